/*
 * Lets a GET download survive cut connections and ends it when no progress is made. A clock runs
 * down between answers: Answered pauses it, BodyEnded charges it for the body and starts it again,
 * and running out cancels the context with kErrNoProgress. ResumingBody takes the place of a
 * response body; when a read is cut it asks for the rest under that same context, so the clock
 * also bounds the waits between attempts. The outcome of the latest attempt is kept under the
 * mutex, and Summary and Failure turn it into the error text.
 */
#include "lib/retryhttp/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lib/base/gofmt.h"
#include "lib/base/timer.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/http.h"

namespace zvk::retryhttp {
namespace {
// The cause of a download context ended by its deadline.
const Error kErrNoProgress("download made no progress");
// A later attempt brought another file than the first, and the reader cannot start over.
const Error kErrChanged("the file changed on the server during the download");

// The validator that If-Range may carry: a strong ETag, else Last-Modified ("" when neither).
std::string Validator(const HttpResponse& r) {
  const std::string etag = r.Header.Get("ETag");
  // W/ marks a weak tag, which does not promise byte-for-byte equality, so pieces of two answers
  // could not be joined on its strength.
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return r.Header.Get("Last-Modified");
}

// The first byte and the whole length (-1: "*") of "bytes <first>-<last>/<length>".
std::optional<std::pair<int64_t, int64_t>> ParseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto number = [](std::string_view d) -> std::optional<int64_t> {
    // Eighteen digits stay below 10^18, so the sum below cannot overflow an int64_t.
    if (d.empty() || d.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const size_t dash = v.find('-');
  const size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = number(v.substr(0, dash));
  const auto last = number(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  const std::string_view total = v.substr(slash + 1);
  if (total == "*") return std::pair{*first, int64_t{-1}};
  const auto length = number(total);
  if (!length || *length <= *last) return std::nullopt;
  return std::pair{*first, *length};
}

// The body of a download's answer that survives cuts (Download::Resumable).
class ResumingBody final : public ReadCloser {
 public:
  // Takes the body out of first and reads its headers for the validator. wait_ is read through
  // download_, so download_ must stay declared ahead of it.
  ResumingBody(std::shared_ptr<Download> download, std::shared_ptr<RoundTripper> transport,
               std::shared_ptr<const HttpRequest> req, HttpResponse& first)
      : download_(std::move(download)),
        transport_(std::move(transport)),
        req_(std::move(req)),
        body_(std::move(first.Body)),
        validator_(Validator(first)),
        length_(first.ContentLength),
        wait_(download_->Rule().RetryWait) {}
  ~ResumingBody() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail("http: read on closed response body");
    // Answered before the body is touched, because a 0 from the body is passed on as its end.
    if (buf.empty()) return size_t{0};
    for (;;) {
      // A failed resume is final: later reads repeat its error and send nothing.
      if (failed_) return Fail(*failed_);
      auto n = body_->Read(buf);
      if (n) {
        size_t got = *n;
        if (got == 0) return got;
        if (skip_ > 0) {
          // With skip_ at 300, a read of 1000 drops 300 bytes and moves the other 700 to the front
          // of buf. A read of 200 is dropped whole and the loop reads again, since returning 0
          // would look like the end.
          const size_t dropped = static_cast<size_t>(std::min<int64_t>(skip_, got));
          skip_ -= static_cast<int64_t>(dropped);
          got -= dropped;
          if (got == 0) continue;
          std::memmove(buf.data(), buf.data() + dropped, got);
        }
        offset_ += static_cast<int64_t>(got);
        // After a restart offset_ falls to 0 but high_ stays. If 500 bytes were read before, only
        // byte 501 onwards counts as progress, so an answer that keeps breaking off earlier
        // neither refills the deadline nor resets the wait.
        if (offset_ > high_) {
          high_ = offset_;
          if (!moved_) {
            moved_ = true;
            if (cuts_ > 0) download_->Progressed();
          }
        }
        return got;
      }
      // Only a cut is resumed, and only while the context is live; other errors go to the reader
      // unchanged.
      if (n.error().As<TransferCutError>() == nullptr || download_->ctx().Done()) return n;
      if (auto r = Resume(n.error()); !r) {
        failed_ = r.error();
        return Fail(*failed_);
      }
    }
  }

  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    return body_->Close();
  }

 private:
  // Sends the request again after a cut until an answer carries the rest of the body (or the
  // whole of it); fails with the cut when the download's deadline ends first.
  Result<void> Resume(const Error& cut) {
    (void)body_->Close();  // the download's clock runs again
    ++cuts_;
    // The wait starts over only if the attempt just cut brought new bytes; otherwise it goes on
    // doubling from where the last resume left it.
    if (moved_) wait_ = download_->Rule().RetryWait;
    moved_ = false;
    Error last = cut;
    for (;;) {
      const Context& ctx = download_->ctx();
      // When the deadline ended the wait, the reader gets the last real failure; a cancellation
      // from elsewhere gives the context's own error.
      if (!SleepFor(ctx, wait_)) {
        if (download_->Expired()) return Fail(last);
        return Fail(ctx.Err().value_or(kCanceled));
      }
      // A RetryWait of 1s gives waits of 1s, 2s, 4s and so on, capped at the rule's Window.
      wait_ = std::min<std::chrono::nanoseconds>(wait_ * 2, download_->Rule().Window);
      // Each attempt changes its own copy, so the shared request stays as it was for the next one.
      auto next = std::make_shared<HttpRequest>(*req_);
      next->Body.reset();
      next->GetBody = nullptr;
      next->ContentLength = 0;
      next->Header.Del("Range");
      next->Header.Del("If-Range");
      const bool ranged = !validator_.empty() && offset_ > 0;
      // With If-Range the server sends the part only if the file still matches the validator, and
      // otherwise the whole file with a 200. After 500 bytes, numbered 0 to 499, the header is
      // "bytes=500-".
      if (ranged) {
        next->Header.Set("Range", fmt::format("bytes={}-", offset_));
        next->Header.Set("If-Range", validator_);
      }
      auto sent = transport_->RoundTrip(*next);
      if (!sent) {
        if (!BaseRetryPolicy(nullptr, &sent.error())) return Fail(sent.error());
        last = sent.error();
        continue;
      }
      HttpResponse& r = **sent;
      r.Request = next;
      const int code = r.StatusCode;
      if (code == 206 && ranged) {
        const auto range = ParseContentRange(r.Header.Get("Content-Range"));
        // The part must start exactly at the next byte the reader expects. Total lengths are
        // compared only when both are known, as -1 stands for unknown.
        if (!range || range->first != offset_ ||
            (length_ >= 0 && range->second >= 0 && range->second != length_)) {
          const std::string got = r.Header.Get("Content-Range");
          (void)r.Body->Close();
          return Fail(Permanent(Error(fmt::format(
              "resuming the download at byte {}: the server answered with Content-Range {}",
              offset_, Quote(got)))));
        }
        body_ = std::move(r.Body);
        return {};
      }
      if (code == 200) {
        const std::string validator = Validator(r);
        // No value means no restart callback is set; a failed one ends the download; a successful
        // one lets the reader take the file from byte 0, even if it has changed.
        if (auto restarted = download_->Restart()) {
          if (!*restarted) {
            (void)r.Body->Close();
            return Fail(restarted->error());
          }
          offset_ = 0;
          skip_ = 0;
        } else if (validator == validator_) {
          // The same file from its start: the bytes read already are passed over.
          skip_ = offset_;
        } else {
          (void)r.Body->Close();
          return Fail(kErrChanged);
        }
        // Later cuts must be resumed against the file now being read, which may differ from the
        // first.
        validator_ = validator;
        length_ = r.ContentLength;
        body_ = std::move(r.Body);
        return {};
      }
      (void)DrainAndClose(r, kRespReadLimit);
      if (BaseRetryPolicy(&r, nullptr)) {
        last = Error(fmt::format("resuming the download: {}", r.Status));
        continue;
      }
      return Fail(Permanent(
          Error(fmt::format("the download could not resume: the last answer was {}", r.Status))));
    }
  }

  const std::shared_ptr<Download> download_;
  const std::shared_ptr<RoundTripper> transport_;
  const std::shared_ptr<const HttpRequest> req_;
  std::unique_ptr<ReadCloser> body_;
  std::string validator_;
  int64_t length_;
  std::chrono::nanoseconds wait_;
  int64_t offset_ = 0;  // bytes handed to the reader
  int64_t high_ = 0;    // the most bytes ever handed to the reader
  int64_t skip_ = 0;    // bytes of the current answer the reader has had already
  int cuts_ = 0;
  bool moved_ = false;  // the current attempt brought bytes not read before
  bool closed_ = false;
  std::optional<Error> failed_;
};

}  // namespace

// Wraps only a 200 to a GET without its own Range, because ResumingBody counts offsets from the
// start of the file. Other responses keep their body as it is.
void Download::Resumable(HttpResponse& resp, std::shared_ptr<RoundTripper> transport) {
  const HttpRequest* req = resp.Request.get();
  if (req == nullptr || !transport || !resp.Body || resp.StatusCode != 200 ||
      req->Method != "GET" || req->Header.Has("Range")) {
    return;
  }
  resp.Body =
      std::make_unique<ResumingBody>(shared_from_this(), std::move(transport), resp.Request, resp);
}

void Download::SetRestart(std::function<Result<void>()> restart) {
  std::lock_guard lock(mu_);
  restart_ = std::move(restart);
}

// The callback is copied under the lock and run outside it, so it may call back into this object.
std::optional<Result<void>> Download::Restart() {
  std::function<Result<void>()> restart;
  {
    std::lock_guard lock(mu_);
    restart = restart_;
  }
  if (!restart) return std::nullopt;
  return restart();
}

void Download::Progressed() {
  std::lock_guard lock(mu_);
  // Gives back the full deadline, but only while the clock is paused; a running timer was set from
  // the old left_ and would not follow the change.
  if (!running_since_) left_ = rule_.Deadline;
}

std::shared_ptr<Download> Download::Start(const Context& parent, ProgressRule rule) {
  std::shared_ptr<Download> d(new Download(parent, rule));
  // Run needs weak_from_this, which works only once a shared_ptr owns the object, so the
  // constructor cannot start the clock.
  d->Run();
  return d;
}

Download::Download(const Context& parent, ProgressRule rule) : rule_(rule), left_(rule.Deadline) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Download::~Download() {
  CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    stop = std::move(stop_timer_);
  }
  if (stop) stop();
}

void Download::Bind(HttpRequest& req) {
  req.Ctx = ctx_;
  req.Progress = shared_from_this();
}

void Download::Run() {
  SteadyClock::time_point at{};
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // The clock stays stopped while any answer is open: with two open, the end of the first
    // changes nothing and the end of the second starts it.
    if (running_since_ || open_answers_ > 0 || expired_) return;
    // Charged time can push left_ below zero: 20s left and 25s charged gives -5s, and the download
    // expires without a timer.
    if (left_ <= std::chrono::nanoseconds::zero()) {
      expired_ = true;
    } else {
      running_since_ = SteadyClock::now();
      at = *running_since_ + left_;
      gen = ++generation_;
    }
  }
  if (expired_) return Expire();
  // Registered without the lock: a timer already due runs its callback on this thread.
  auto [timer, stop] = WithDeadline(Background(), at);
  // A weak pointer, so a pending timer does not keep the download alive.
  std::weak_ptr<Download> weak = weak_from_this();
  AfterFunc(timer, [weak, gen, at] {
    // A timer stopped before it was due does nothing, and takes no lock.
    if (SteadyClock::now() < at) return;
    if (auto self = weak.lock()) self->Fire(gen);
  }).Detach();
  {
    std::lock_guard lock(mu_);
    // Pause or Fire may have run since the lock was released; the new generation then makes this
    // timer stale, and it is stopped instead of stored.
    if (generation_ == gen) {
      stop_timer_ = stop;
      return;
    }
  }
  stop();  // the clock stopped meanwhile
}

// The caller must hold mu_, and must call the returned function, if there is one, after releasing
// it, since a timer callback may take mu_ through Fire. With 60s left and 15s run, 45s remain for
// the next Run.
CancelFunc Download::Pause(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  if (!running_since_) return nullptr;
  left_ -=
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - *running_since_);
  running_since_.reset();
  ++generation_;
  return std::move(stop_timer_);
}

void Download::Fire(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // A timer that came due just as the clock was paused or restarted carries an old generation
    // and is ignored.
    if (generation != generation_ || !running_since_) return;
    running_since_.reset();
    left_ = std::chrono::nanoseconds::zero();
    expired_ = true;
  }
  Expire();
}

// Both callers release mu_ first, as ending the context can set off other callbacks.
void Download::Expire() { cancel_(kErrNoProgress); }

void Download::Attempted(const Error& err) {
  std::lock_guard lock(mu_);
  Last kind = Last::kFailed;
  if (err.As<ConnectionRefusedError>() != nullptr) {
    kind = Last::kRefused;
  } else if (err.Is(kErrResponseHeaderTimeout) ||
             err.Message().find("timeout") != std::string::npos ||
             err.Message().find("timed out") != std::string::npos) {
    kind = Last::kNoAnswer;
  }
  // Counts a row of outcomes of one kind: timeout, timeout, refused gives 1, 2, 1.
  last_count_ = last_ == kind ? last_count_ + 1 : 1;
  last_ = kind;
  last_text_ = err.Message();
  last_bytes_ = 0;
}

void Download::Answered(int status, const std::string& status_text) {
  CancelFunc stop;
  {
    std::unique_lock lock(mu_);
    stop = Pause(lock);
    ++open_answers_;
    // An answer whose body then stalls continues a row of stalls.
    stalls_before_ = last_ == Last::kStalled ? last_count_ : 0;
    last_count_ = last_ == Last::kStatus && last_text_ == status_text ? last_count_ + 1 : 1;
    last_ = Last::kStatus;
    last_text_ = status_text;
    last_status_ = status;
    last_bytes_ = 0;
  }
  if (stop) stop();
}

void Download::BodyEnded(int64_t bytes, std::chrono::nanoseconds charged, bool stalled,
                         const Error* err) {
  {
    std::lock_guard lock(mu_);
    if (open_answers_ > 0) --open_answers_;
    left_ -= charged;
    if (stalled) {
      last_count_ = stalls_before_ + 1;
      last_ = Last::kStalled;
      last_bytes_ = bytes;
    } else if (err != nullptr) {
      last_count_ = 1;
      last_ = Last::kFailed;
      last_text_ = fmt::format("the transfer failed after {} bytes: {}", bytes, err->Message());
    }
  }
  Run();
}

std::string Download::Summary() const {
  std::lock_guard lock(mu_);
  // A count of 3 with "attempt" gives " (3 attempts in a row)"; a count of 1 adds nothing.
  const auto times = [&](std::string_view one) {
    return last_count_ > 1 ? fmt::format(" ({} {}s in a row)", last_count_, one) : std::string();
  };
  switch (last_) {
    case Last::kNone:
      return "";
    case Last::kNoAnswer:
      return fmt::format("no answer: {}{}", last_text_, times("attempt"));
    case Last::kRefused:
      return fmt::format("connection refused{}", times("attempt"));
    case Last::kStatus:
      return fmt::format("the last answer was {}{}", last_text_, times("time"));
    case Last::kStalled:
      return fmt::format("the transfer stalled after {} bytes: fewer than {} bytes in {}{}",
                         last_bytes_, rule_.FloorBytes(), FormatDuration(rule_.Window),
                         times("attempt"));
    case Last::kFailed:
      // A row of this kind can mix different errors, so only the latest text is given, without a
      // count.
      return last_text_;
  }
  return "";
}

Error Download::Failure(const Error& err) const {
  // Summary locks mu_ itself, so it must be called before the lock is taken below.
  std::string summary = Summary();
  if (expired_) {
    if (summary.empty()) summary = "no answer";
    return Error(fmt::format("no progress for {}: {}", FormatDuration(rule_.Deadline), summary),
                 {err});
  }
  bool status;
  {
    std::lock_guard lock(mu_);
    status = last_ == Last::kStatus && last_status_ >= 300;
  }
  // A client that gave up on answers it retried says how many attempts it made, not what came.
  if (status && err.Message().find(summary) == std::string::npos) {
    return Error(fmt::format("{}: {}", err.Message(), summary), {err});
  }
  return err;
}

}  // namespace zvk::retryhttp
