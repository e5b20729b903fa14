// What the plan and apply runs share while the Zorvane core works for them: the core's debug log
// spooled to a private file of the job, and the wait for the core's event stream with one Stop
// on cancellation and a bound on how long a stopped core may take to end it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/telemetry/telemetry.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/url/url.h"

namespace zvk::zvcorerpc {
class Client;
}  // namespace zvk::zvcorerpc

namespace zvk::stacks {

// The text uploaded in place of a debug log that could not be uploaded.
inline constexpr std::string_view kDebugLogFallback = "debug logs could not be captured";

// The core's debug output, written to a new 0600 file (never following a link or replacing a
// file) instead of memory, since a core at trace level can write a great deal.
class coreDebugLog final : public mvlog::Writer {
 public:
  [[nodiscard]] static Result<std::shared_ptr<coreDebugLog>> Create(const std::string& path);
  ~coreDebugLog() override;
  coreDebugLog(const coreDebugLog&) = delete;
  coreDebugLog& operator=(const coreDebugLog&) = delete;

  // Appends, with every URL redacted (url::LineRedactor); after Upload the bytes are dropped.
  Result<size_t> Write(std::string_view bytes) override;
  // Ends the writing and uploads the file with `content_type`; when that fails, uploads
  // kDebugLogFallback instead and ignores how that goes.
  void Upload(const Context& ctx, const telemetry::Telemetry& tel, const url::URL& target,
              std::string_view content_type);
  const std::string& path() const { return path_; }

 private:
  coreDebugLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Result<void> writeLocked(std::string_view text);
  std::mutex mu_;  // guards fd_ and lines_ against a write racing the upload
  std::string path_;
  int fd_;
  url::LineRedactor lines_;
};

// Whether a debug log is wanted: a URL whose text is not blank.
bool wantsDebugLog(const std::optional<url::URL>& target);

// How long a core asked to stop may take to end its stream before it is killed.
inline constexpr std::chrono::nanoseconds kCoreStopWaitBound = std::chrono::minutes(5);

// The outcome of a core operation's event reader: an error, or the channel closed at the end of
// the stream. One slot, so that the reader never blocks on its one send.
using coreOutcomeQueue = Chan<Error>;

// How the wait ended.
struct coreWaitOutcome {
  std::optional<Error> err;  // the reader's error, or the bound's
  bool stopped = false;      // a Stop was sent
  bool killed = false;       // the bound passed and the client was closed
};

// Waits for the reader's outcome. On the first end of `ctx` (cancel or deadline) logs the
// cancel request, sends one Stop and from then on waits for the queue alone, at most `bound`;
// past the bound the client is closed, which kills the core's process group, and the outcome is
// an error naming the wait. `operation` names the core's operation in that error ("plan").
coreWaitOutcome waitForCoreOperation(const Context& ctx, const telemetry::Telemetry& tel,
                                     const coreOutcomeQueue& queue, zvcorerpc::Client& client,
                                     std::string_view operation,
                                     std::chrono::nanoseconds bound = kCoreStopWaitBound);

}  // namespace zvk::stacks
