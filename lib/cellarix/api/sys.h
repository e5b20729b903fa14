// The server's system backend (paths under "/v1/sys/") and the small shared pieces of the client:
// plugin and renew-behaviour enumerations, replication status and the table of paths that need
// the sudo capability. Every form without "WithContext" runs under a background context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/cellarix/api/client.h"

namespace zvk::cellarix::api {

class Sys {
 public:
  explicit Sys(std::shared_ptr<Client> c) : c_(std::move(c)) {}

  // Leases.
  Result<std::optional<Secret>> Renew(const std::string& lease_id, std::int64_t increment);
  Result<std::optional<Secret>> RenewWithContext(const Context& ctx, const std::string& lease_id,
                                                 std::int64_t increment);

  // MFA validation of a login.
  Result<Secret> MFAValidateWithContext(const Context& ctx, const std::string& request_id,
                                        const FreeMap& payload);

 private:
  std::shared_ptr<Client> c_;
};

}  // namespace zvk::cellarix::api
