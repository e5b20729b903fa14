// One download under the progress rule (lib/retryhttp/progress.h): its context, the clock of its
// time without progress, and what the peer did, for a failure text that names the cause.
//
//   auto dl = retryhttp::Download::Start(ctx);
//   auto req = retryhttp::NewRequestWithContext(dl->ctx(), "GET", url);
//   dl->Bind(req->http());
//   auto resp = client->Do(*req);            // the body is read under the floor rate
//   if (!resp) return Fail(dl->Failure(resp.error()));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/retryhttp/progress.h"

namespace zvk::retryhttp {

struct HttpRequest;
struct HttpResponse;
class RoundTripper;

class Download : public std::enable_shared_from_this<Download> {
 public:
  // Starts the download's clock. Its context ends with `parent`, or once the download has spent
  // rule.Deadline without progress.
  static std::shared_ptr<Download> Start(const Context& parent,
                                         ProgressRule rule = kDownloadProgress);
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  const Context& ctx() const { return ctx_; }
  const ProgressRule& Rule() const { return rule_; }
  // Puts `req` (and the redirects and retries made from it) under this download: its context,
  // its head bound and the floor rate for its body.
  void Bind(HttpRequest& req);
  // The deadline ended the download, not its parent.
  bool Expired() const { return expired_.load(); }
  // The failure of the download, naming its cause: once the deadline is used, "no progress for
  // <deadline>: <what the peer did>"; otherwise `err`, followed by the last answer when the
  // attempts ended on answers that were retried. `err` stays the cause.
  Error Failure(const Error& err) const;
  // What the peer did last: no answer, a refused connection, a status with the number of times
  // it came in a row, or a transfer that stalled after some bytes ("" before any attempt ended).
  std::string Summary() const;

  // Makes the body of `resp`, the "200" answer to a GET of this download sent through
  // `transport`, survive a cut: once the connection is reset or closed before the body's end, the
  // request (the last of its redirects, with the same headers) is sent again after RetryWait
  // for the bytes not read yet, with "Range" guarded by "If-Range" carrying the first answer's
  // validator (a strong ETag, else Last-Modified). A "206" whose Content-Range starts at the
  // next byte goes on with the body; a "200" is the whole body again: the reader's restart
  // (SetRestart) is called and the body is read from the start, or, without one, the bytes read
  // already are skipped when the validator is the same, and the read fails when it changed.
  // 5xx, 429 and another cut are tried again under the rule; another status ends the read.
  // Other answers and requests come back unchanged.
  void Resumable(HttpResponse& resp, std::shared_ptr<RoundTripper> transport);
  // Set by a reader that can take the body again from its start (a file it truncates): called
  // when a later attempt brings the whole body, before its first byte is read. Absent: see
  // Resumable.
  void SetRestart(std::function<Result<void>()> restart);

  // Told by the transport.
  // An attempt ended without a response head.
  void Attempted(const Error& err);
  // A response head came: the clock stops while its body is read.
  void Answered(int status, const std::string& status_text);
  // The body of an answer ended (read whole, failed or closed early) after `bytes`: the clock
  // goes on, charged with `charged` (the waiting in a window that did not make the floor).
  // `stalled` says the body failed the floor rate; `err` is the failure of a body that did not
  // end well otherwise (absent: it ended well or was closed early).
  void BodyEnded(int64_t bytes, std::chrono::nanoseconds charged, bool stalled, const Error* err);
  // A resumed attempt brought bytes not read before: the deadline is whole again.
  void Progressed();
  // Runs the restart set by the reader; false when there is none.
  std::optional<Result<void>> Restart();

 private:
  Download(const Context& parent, ProgressRule rule);
  // Starts the clock with what is left (or ends the download when nothing is); call without
  // mu_ held.
  void Run();
  // Stops the clock; returns the timer to stop once mu_ is released.
  CancelFunc Pause(std::unique_lock<std::mutex>& lock);
  void Fire(uint64_t generation);
  void Expire();

  enum class Last { kNone, kNoAnswer, kRefused, kStatus, kStalled, kFailed };

  const ProgressRule rule_;
  Context ctx_;
  CancelCauseFunc cancel_;
  std::atomic<bool> expired_{false};

  mutable std::mutex mu_;
  std::chrono::nanoseconds left_;
  std::optional<SteadyClock::time_point> running_since_;
  int open_answers_ = 0;
  CancelFunc stop_timer_;
  uint64_t generation_ = 0;  // bumps on each start of the clock: a stale expiry is ignored
  Last last_ = Last::kNone;
  int last_count_ = 0;
  int last_status_ = 0;
  int stalls_before_ = 0;  // the row of stalls an answer under way may continue
  std::string last_text_;  // the status, or the error of a failed attempt
  int64_t last_bytes_ = 0;
  std::function<Result<void>()> restart_;
};

}  // namespace zvk::retryhttp
