/*
 * Spools the core's debug output to a file and waits for a core operation to end. Output passes
 * through the line redactor into the file until the upload flushes what is left, closes the
 * descriptor and sends the file. The wait has two stages: the first ends with the reader's outcome
 * or with the context, and only in the latter case does a Stop and a second, bounded wait follow.
 */
#include "core/components/stacks/core_run.h"

#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/components/stacks/transfer.h"
#include "core/components/stacks/zvcorerpc/run.h"
#include "lib/base/gofmt.h"

namespace zvk::stacks {

Result<std::shared_ptr<coreDebugLog>> coreDebugLog::Create(const std::string& path) {
  // O_EXCL makes the open fail when the path already exists, and O_CLOEXEC keeps the descriptor
  // out of programs this process executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("creating debug log file: {}", std::strerror(errno)));
  return std::shared_ptr<coreDebugLog>(new coreDebugLog(path, fd));
}

coreDebugLog::~coreDebugLog() {
  if (fd_ >= 0) ::close(fd_);
}

// The log leaves the machine: it passes the URL redactor a line at a time.
Result<size_t> coreDebugLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Reporting the full size makes output that arrives after the upload look written, so the sender
  // sees no error.
  if (fd_ < 0) return bytes.size();
  if (auto written = writeLocked(lines_.Take(bytes)); !written) return Fail(written.error());
  // The count is that of the input, since the redacted text written to the file can differ in
  // length.
  return bytes.size();
}

Result<void> coreDebugLog::writeLocked(std::string_view text) {
  size_t done = 0;
  // A write may accept only part of the text: if 6 of 10 bytes are taken, the next call starts at
  // offset 6 with 4 left. An interrupted call is retried from the same offset.
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("writing debug log: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void coreDebugLog::Upload(const Context& ctx, const telemetry::Telemetry& tel,
                          const url::URL& target, std::string_view content_type) {
  {
    // The lock covers only the flush and close, so a late Write does not wait for the transfer.
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      (void)writeLocked(lines_.Rest());
      ::close(fd_);
    }
    // Keeps later writes and the destructor from using a descriptor number that is already closed.
    fd_ = -1;
  }
  if (auto r = putFileToURL(ctx, tel, path_, target, content_type); !r) {
    tel.LogError("failed to upload debug log", "error", r.error().Message());
    (void)putBytesToURL(ctx, tel, std::string(kDebugLogFallback), target, content_type);
  }
}

bool wantsDebugLog(const std::optional<url::URL>& target) {
  if (!target) return false;
  const std::string text = target->String();
  return text.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
}

coreWaitOutcome waitForCoreOperation(const Context& ctx, const telemetry::Telemetry& tel,
                                     const coreOutcomeQueue& queue, zvcorerpc::Client& client,
                                     std::string_view operation, std::chrono::nanoseconds bound) {
  coreWaitOutcome out;
  auto v = queue.Receive(ctx);
  if (v) {
    out.err = std::move(*v);
    return out;
  }
  // A closed channel means the stream ended without an error, so `err` stays empty. Past this line
  // the context has ended.
  if (v.error().Is(kChanClosed)) return out;

  tel.LogInfo("cancel request received, stopping Zorvane Core operations");
  {
    // A fresh call context is used because `ctx` has already ended.
    grpc::ClientContext call;
    ::zorvane1::setup::Stop::Request req;
    ::zorvane1::setup::Stop::Response resp;
    (void)client.Setup()->Stop(&call, req, &resp);
  }
  out.stopped = true;

  // Takes no `ctx`, which would end this wait at once. If the channel closes in time, `err` stays
  // empty and only `stopped` tells this from an undisturbed finish.
  auto after = queue.ReceiveFor(bound);
  if (after) {
    out.err = std::move(*after);
  } else if (!after.error().Is(kChanClosed)) {
    tel.LogError("Zorvane Core did not stop in time, killing it", "bound", FormatDuration(bound));
    (void)client.Close();
    out.killed = true;
    out.err =
        Error(fmt::format("Zorvane Core did not end the {} operation within {} of the stop "
                          "request; it was killed",
                          operation, FormatDuration(bound)));
  }
  return out;
}

}  // namespace zvk::stacks
