// Read-your-writes: the replication states a server returns in "X-Cellarix-Index" are kept per
// client (and its clones) and sent back on later requests, so that a standby answers only once it
// has caught up with this client's writes.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace zvk::cellarix::api {

struct WALState {
  std::string ClusterID;
  std::uint64_t LocalIndex = 0;
  std::uint64_t ReplicatedIndex = 0;
};

// Parses base64("v1:<cluster>:<local>:<replicated>:<hex HMAC>"); with `hmac_key`, the HMAC-SHA256
// of everything before the last colon must match.
[[nodiscard]] Result<WALState> ParseReplicationState(std::string_view raw,
                                                     std::optional<std::string_view> hmac_key);

// The states to keep after the server returned `new_state`.
[[nodiscard]] std::vector<std::string> MergeReplicationStates(const std::vector<std::string>& old,
                                                              const std::string& new_state);

// The stored states of a client, shared with its clones.
class replicationStateStore {
 public:
  void recordState(const std::string& state);
  std::vector<std::string> states() const;

 private:
  mutable std::shared_mutex m;
  std::vector<std::string> store;
};

}  // namespace zvk::cellarix::api
