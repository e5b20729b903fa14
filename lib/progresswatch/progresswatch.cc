#include "lib/progresswatch/progresswatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "lib/pgwatch/pgwatch.h"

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

std::chrono::nanoseconds SamplePeriod(const Rule& rule) {
  return std::clamp<std::chrono::nanoseconds>(std::min(rule.Deadline, rule.Window) / 20,
                                              std::chrono::milliseconds(5),
                                              std::chrono::milliseconds(500));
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
  const auto poll = SamplePeriod(rule_);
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

namespace {

// The whole content of a small /proc file ("" when it cannot be read: the process ended, or it
// belongs to another user).
std::string readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) break;
  }
  ::close(fd);
  return out;
}

// The bytes process `pid` has read so far, from its "rchar" line.
std::optional<uint64_t> readCounter(pid_t pid) {
  const std::string io = readSmall("/proc/" + std::to_string(pid) + "/io");
  constexpr std::string_view kKey = "rchar:";
  const size_t at = io.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(io.c_str() + at + kKey.size(), nullptr, 10);
}

}  // namespace

uint64_t GroupReceipts::Sample() {
  const pid_t pgid = pgid_.load();
  std::set<pid_t> live;
  if (pgid > 0) {
    for (const pid_t pid : pgwatch::Members(pgid)) {
      const auto counter = readCounter(pid);
      if (!counter) continue;
      live.insert(pid);
      Member& m = members_[pid];
      // A counter that went back belongs to a new process under a reused id.
      if (*counter < m.last) {
        ended_ += m.last;
        m = Member{};
      }
      m.last = *counter;
    }
  }
  uint64_t total = ended_;
  for (auto it = members_.begin(); it != members_.end();) {
    total += it->second.last;
    if (live.contains(it->first)) {
      ++it;
    } else {
      ended_ += it->second.last;
      it = members_.erase(it);
    }
  }
  return total;
}

std::string Seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::max<int64_t>(1, std::chrono::floor<std::chrono::seconds>(d).count())) +
         "s";
}

}  // namespace zvk::progresswatch
