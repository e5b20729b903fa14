/*
 * Streams the server's log lines to a reader through a bounded queue. Sys::Monitor opens the
 * request under a cancellable context and hands both to a LogMonitor, whose task splits the body
 * into lines and closes the queue at the end.
 */
#include "lib/cellarix/api/sys_monitor.h"

#include <fmt/format.h>

#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {
namespace {
constexpr std::size_t kMaxLine = 64 << 10;
}  // namespace

LogMonitor::LogMonitor(const Context& ctx, CancelFunc cancel, std::unique_ptr<Response> resp)
    : resp_(std::move(resp)), cancel_(std::move(cancel)) {
  // Started in the constructor body, once every member the task uses has been built.
  task_ = std::jthread([this, ctx] { Run(ctx); });
}

LogMonitor::~LogMonitor() {
  // Cancelling must come before the join, or a task blocked in a read could keep the destructor
  // waiting.
  cancel_();
  // A read waiting for the server's next line ends with the request's context.
  if (task_.joinable()) task_.join();
}

void LogMonitor::Run(Context ctx) {
  std::string pending;
  std::vector<char> buf(4096);
  std::uint64_t dropped = 0;
  bool eof = false;
  while (!ctx.Done()) {
    auto nl = pending.find('\n');
    if (nl == std::string::npos && !eof) {
      if (pending.size() >= kMaxLine) break;  // a line that does not fit ends the stream
      auto n = resp_->Body().Read(buf);
      if (!n) break;
      if (*n == 0) {
        eof = true;
      } else {
        pending.append(buf.data(), *n);
      }
      continue;
    }
    if (nl == std::string::npos && pending.empty()) break;  // the end of the body
    std::string line = nl == std::string::npos ? std::move(pending) : pending.substr(0, nl);
    pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
    // One read can push `pending` past the limit with the newline included, so the finished line
    // is measured again.
    if (line.size() + 1 > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (dropped > 0) {
      // The notice needs room too. If it finds none, the current line is dropped and counted as
      // well, so 6 becomes 7.
      if (lines_.TrySend(
              fmt::format("Monitor dropped {} logs during monitor request\n", dropped))) {
        dropped = 0;
      } else {
        ++dropped;
        continue;
      }
    }
    if (!lines_.TrySend(std::move(line))) ++dropped;
  }
  resp_->CloseBody();
  lines_.Close();
}

Result<std::unique_ptr<LogMonitor>> Sys::Monitor(const Context& ctx, const std::string& level,
                                                 const std::string& format) {
  auto [run, cancel] = WithCancel(ctx);
  Request r = c_->NewRequest("GET", "/v1/sys/monitor");
  r.Params["log_level"] = {level.empty() ? "info" : level};
  r.Params["log_format"] = {format.empty() ? "standard" : format};
  r.Stream = true;
  RawResponse raw = c_->RawRequestWithContext(run, r);
  if (raw.err || !raw.resp) {
    if (raw.resp) raw.resp->CloseBody();
    cancel();
    if (raw.err) return Fail(*raw.err);
    return Fail("no response from the monitor request");
  }
  return std::make_unique<LogMonitor>(run, cancel, std::move(raw.resp));
}

}  // namespace zvk::cellarix::api
