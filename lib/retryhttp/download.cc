#include "lib/retryhttp/download.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"
#include "lib/retryhttp/http.h"

namespace zvk::retryhttp {
namespace {
// The cause of a download context ended by its deadline.
const Error kErrNoProgress("download made no progress");
}  // namespace

std::shared_ptr<Download> Download::Start(const Context& parent, ProgressRule rule) {
  std::shared_ptr<Download> d(new Download(parent, rule));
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
    if (running_since_ || open_answers_ > 0 || expired_) return;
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
  std::weak_ptr<Download> weak = weak_from_this();
  AfterFunc(timer, [weak, gen, at] {
    // A timer stopped before it was due does nothing, and takes no lock.
    if (SteadyClock::now() < at) return;
    if (auto self = weak.lock()) self->Fire(gen);
  }).Detach();
  {
    std::lock_guard lock(mu_);
    if (generation_ == gen) {
      stop_timer_ = stop;
      return;
    }
  }
  stop();  // the clock stopped meanwhile
}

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
    if (generation != generation_ || !running_since_) return;
    running_since_.reset();
    left_ = std::chrono::nanoseconds::zero();
    expired_ = true;
  }
  Expire();
}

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
      return last_text_;
  }
  return "";
}

Error Download::Failure(const Error& err) const {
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
