#include "lib/progresswatch/progresswatch.h"

#include <algorithm>

namespace zvk::progresswatch {

using Clock = std::chrono::steady_clock;

Watch::Watch(Rule rule, std::function<Sample()> sample, std::function<void()> progressed,
             std::function<void(const Stall&)> stalled)
    : rule_(rule),
      sample_(std::move(sample)),
      progressed_(std::move(progressed)),
      stalled_(std::move(stalled)) {
  thread_ = std::jthread([this] { run(); });
}

Watch::~Watch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

std::optional<Stall> Watch::Stalled() const {
  std::lock_guard lock(mu_);
  return stall_;
}

Tracker::Tracker(Rule rule, Clock::time_point start)
    : rule_(rule), start_(start), last_progress_(start), spent_(rule.Spent), window_{{start, 0}} {}

bool Tracker::Observe(uint64_t bytes, Clock::time_point now) {
  while (window_.size() > 1 && now - window_[1].first >= rule_.Window) window_.pop_front();
  bool progress = false;
  if (bytes > bytes_) {
    // During the first window any growth counts: a handshake or a request writes little.
    const double seconds = std::chrono::duration<double>(rule_.Window).count();
    progress =
        now - start_ < rule_.Window || static_cast<double>(bytes - window_.front().second) >=
                                           static_cast<double>(rule_.FloorBytesPerSecond) * seconds;
    bytes_ = bytes;
  }
  // Readings closer together than a sixty-fourth of the window share one entry: a counter read
  // on every chunk of a fast transfer keeps the list short.
  if (window_.size() > 1 && now - window_.back().first < rule_.Window / 64) {
    window_.back().second = bytes_;
  } else {
    window_.emplace_back(now, bytes_);
  }
  if (progress) {
    last_progress_ = now;
    spent_ = std::chrono::nanoseconds::zero();
  }
  return progress;
}

std::chrono::nanoseconds Tracker::Idle(Clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_progress_) + spent_;
}

void Watch::run() {
  // Often enough that a stall is seen soon after the deadline, rarely enough to cost nothing.
  const auto poll =
      std::clamp<Clock::duration>(std::min(rule_.Deadline, rule_.Window) / 20,
                                  std::chrono::milliseconds(5), std::chrono::milliseconds(500));
  Tracker tracker(rule_);
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, poll, [&] { return stop_; });
    if (stop_) return;
    lock.unlock();
    const Sample s = sample_();
    const Clock::time_point now = Clock::now();
    if (tracker.Observe(s.Bytes, now) && progressed_) progressed_();
    if (tracker.Stalled(now)) {
      const Stall stall{s.Phase, tracker.Idle(now), rule_.Deadline, tracker.Bytes()};
      lock.lock();
      stall_ = stall;
      lock.unlock();
      if (stalled_) stalled_(stall);
      return;
    }
    lock.lock();
  }
}

std::string Seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::max<int64_t>(1, std::chrono::floor<std::chrono::seconds>(d).count())) +
         "s";
}

}  // namespace zvk::progresswatch
