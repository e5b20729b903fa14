// Artifact transfer of the stack jobs through pre-signed URLs (uploads of bytes and files, the
// state snapshot download), the writers of the shared artifacts, the task that uploads interim
// change descriptions while a plan or apply runs, the decoders of job data objects that several
// job kinds share, and the lock-guarded state snapshot of a running apply.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/components/stacks/events.h"
#include "core/components/stacks/orchestrate/orchestrate.h"
#include "core/components/stacks/zvstacksagent1/snapshot.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/url/url.h"

namespace google::protobuf {
class Any;
}  // namespace google::protobuf
namespace zorvane1::stacks {
class AppliedChange_ChangeDescription;
}  // namespace zorvane1::stacks

namespace zvk::stacks {

using StackState = zvstacksagent1::StackState;
using AppliedChangeDescription = ::zorvane1::stacks::AppliedChange_ChangeDescription;

// What the framework and the transfers use of an operation's change description.
class changeDescription : public orchestrate::ChangeOutline {
 public:
  // The JSON document, marked as interim or final.
  [[nodiscard]] virtual Result<std::string> MarshalAsJSON(bool interim) const = 0;
  // Output name -> JSON text of its value, for stack output aggregation (sensitive and unknown
  // outputs left out).
  [[nodiscard]] virtual Result<std::map<std::string, std::string>> OutputValuesForStackAggregation()
      const = 0;
};

// What the transfers use of a state description.
class stateDescription {
 public:
  virtual ~stateDescription() = default;
  [[nodiscard]] virtual Result<std::string> MarshalAsJSON() const = 0;
};

// PUTs the bytes to the URL with the content type; a status below 400 is success. A retry sends
// the same bytes again.
[[nodiscard]] Result<void> putBytesToURL(const Context& ctx, const telemetry::Telemetry& tel,
                                         std::string bytes, const url::URL& target,
                                         std::string_view content_type);
// The same with a file's content, read again from its start on a retry.
[[nodiscard]] Result<void> putFileToURL(const Context& ctx, const telemetry::Telemetry& tel,
                                        const std::string& path, const url::URL& target,
                                        std::string_view content_type);
// GETs a protobuf blob (Accept: application/x-protobuf) in a trace span named `span` and hands
// its body to `decode`. A status of 400 or more fails with "request failed: STATUS"; an answer
// that succeeded is logged as "successful WHAT request" with its size before it is decoded.
[[nodiscard]] Result<void> fetchProtobufBlob(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& source,
    std::string_view span, std::string_view what,
    const std::function<Result<void>(const zvstacksagent1::ReadFn& body)>& decode);
// The record of the protobuf blob at `source`, read with `read` (such as
// zvstacksagent1::ReadPlan); the errors of reading and decoding are returned unchanged.
template <class T>
[[nodiscard]] Result<std::unique_ptr<T>> fetchSnapshotRecord(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& source,
    std::string_view span, std::string_view what,
    Result<zvstacksagent1::Decoded<T>> (*read)(const zvstacksagent1::ReadFn&)) {
  std::unique_ptr<T> record;
  auto r = fetchProtobufBlob(ctx, tel, source, span, what,
                             [&](const zvstacksagent1::ReadFn& body) -> Result<void> {
                               auto decoded = read(body);
                               if (!decoded) return Fail(decoded.error());
                               if (decoded->error) return Fail(*decoded->error);
                               record = std::move(decoded->record);
                               return {};
                             });
  if (!r) return Fail(r.error());
  return record;
}
// The state snapshot at the URL; without a URL a new, empty state.
[[nodiscard]] Result<std::unique_ptr<StackState>> fetchStateSnapshot(
    const Context& ctx, const telemetry::Telemetry& tel, const std::optional<url::URL>& source);

// Whether an upload was attempted, and its failure if any. Callers count an upload as done only
// when it was attempted without error.
struct writeOutcome {
  bool attempted = false;
  std::optional<Error> err;
};

writeOutcome writeChangeDescription(const Context& ctx, const telemetry::Telemetry& tel,
                                    const changeDescription& desc,
                                    const std::optional<url::URL>& target, bool interim);
[[nodiscard]] Result<void> writeDeploymentOutputValues(const Context& ctx,
                                                       const telemetry::Telemetry& tel,
                                                       const changeDescription& desc,
                                                       const std::optional<url::URL>& target,
                                                       std::string_view deployment_name);

class safeStackState;

[[nodiscard]] Result<void> writeStateSnapshot(const Context& ctx, const telemetry::Telemetry& tel,
                                              const StackState* state,
                                              const std::optional<url::URL>& target);
[[nodiscard]] Result<void> writeStateSnapshotSafe(const Context& ctx,
                                                  const telemetry::Telemetry& tel,
                                                  safeStackState* state,
                                                  const std::optional<url::URL>& target);
// `attempted` here means written: the upload succeeded.
writeOutcome writeStateDescription(const Context& ctx, const telemetry::Telemetry& tel,
                                   const stateDescription* desc,
                                   const std::optional<url::URL>& target);
[[nodiscard]] Result<void> writeStateSnapshotAndDescription(
    const Context& ctx, const telemetry::Telemetry& tel, const StackState* state,
    const stateDescription* desc, const std::optional<url::URL>& snapshot_url,
    const std::optional<url::URL>& desc_url, Sender& sender);
[[nodiscard]] Result<void> writeStateSnapshotAndDescriptionSafe(
    const Context& ctx, const telemetry::Telemetry& tel, safeStackState* state,
    const stateDescription* desc, const std::optional<url::URL>& snapshot_url,
    const std::optional<url::URL>& desc_url, Sender& sender);

// The two controls of the interim change description task.
struct interimSnapshots {
  // Marks the description changed since the last upload.
  std::function<void()> MarkUpdated;
  // Ends the task (finishing an upload under way) and waits for it; call once.
  std::function<void()> StopAndWait;
};

inline constexpr std::chrono::nanoseconds kInterimSnapshotPeriod = std::chrono::seconds(5);

// Starts the task that, once per `period`, uploads the description as interim when it was
// marked updated since the last tick, and calls `after_upload` after each upload without error.
// Failures are logged and ignored. The description must outlive the task.
interimSnapshots startInterimChangeDescriptionSnapshots(
    const Context& ctx, const telemetry::Telemetry& tel,
    std::shared_ptr<const changeDescription> desc, std::optional<url::URL> target,
    std::function<void()> after_upload, std::chrono::nanoseconds period = kInterimSnapshotPeriod);

struct deploymentMeta {
  std::string name;
};

struct orchestrationConfig {
  bool disable = false;
};

// Decoders of one JSON value of the job data (null pointer: the key is absent).
[[nodiscard]] Result<deploymentMeta> decodeDeploymentMeta(const nlohmann::json* value);
[[nodiscard]] Result<std::optional<url::URL>> decodeURLFromJSON(const nlohmann::json* value);
[[nodiscard]] Result<orchestrationConfig> decodeOrchestrationConfig(const nlohmann::json* value);

// The state snapshot of a running apply: the apply's event reader changes it (write lock) while
// the interim state task serialises it (read lock).
class safeStackState {
 public:
  explicit safeStackState(std::unique_ptr<StackState> state);
  ~safeStackState();

  void SetRaw(const std::string& key, const google::protobuf::Any& value);
  void DeleteRaw(const std::string& key);
  void SetDescription(const std::string& key, const AppliedChangeDescription& desc);
  void DeleteDescription(const std::string& key);
  // The protobuf encoding under the read lock.
  [[nodiscard]] Result<std::string> Marshal() const;
  void ReadLocked(const std::function<void(const StackState&)>& fn) const;
  void WriteLocked(const std::function<void(StackState&)>& fn);
  // Without locking: only once no writer is left.
  StackState* GetUnsafe() { return state_.get(); }

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<StackState> state_;
};

}  // namespace zvk::stacks
