// The progress rule of a child process that downloads (git): it is stopped once it has made no
// progress for its deadline, in whatever phase it is (connecting, a TLS or ssh handshake, the
// wait for an answer, the transfer). Progress is the bytes the child's process group receives
// (GroupReceipts), whatever the child prints; what it prints only names the phase.
//
// Growth counts as progress while the counter moved at least the floor rate over the last
// window, or at all during the first window (a handshake writes little): a peer that drips a
// byte now and then runs into the deadline, a transfer that keeps going above the floor never
// does. Lives beside lib/pgwatch: the caller stops the child's process group when Watch says so.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "lib/retryhttp/progress.h"

namespace zvk::progresswatch {

// The figures are the agent's one download progress rule (retryhttp::kDownloadProgress): no
// progress for its deadline ends the download, whatever phase it is in, and the floor rate is
// measured over its window.
inline constexpr std::chrono::nanoseconds kDeadline = retryhttp::kDownloadProgress.Deadline;
inline constexpr std::chrono::nanoseconds kWindow = retryhttp::kDownloadProgress.Window;
inline constexpr uint64_t kFloorBytesPerSecond =
    static_cast<uint64_t>(retryhttp::kDownloadProgress.FloorBytesPerSecond);

struct Rule {
  std::chrono::nanoseconds Deadline = kDeadline;
  std::chrono::nanoseconds Window = kWindow;
  uint64_t FloorBytesPerSecond = kFloorBytesPerSecond;
  // Time without progress the download had spent before this child started (earlier attempts):
  // it counts against Deadline until the child's first progress.
  std::chrono::nanoseconds Spent{0};
};

// How often a child's counters are read under `rule`: often enough that a stall is seen soon
// after the deadline, rarely enough to cost nothing.
std::chrono::nanoseconds SamplePeriod(const Rule& rule);

// What the watched child shows at one moment.
struct Sample {
  uint64_t Bytes = 0;  // grows only
  std::string Phase;   // e.g. "during the TLS handshake"; may be empty
};

// The child made no progress for `Idle` (Spent included, at least the rule's `Deadline`) while
// in `Phase`.
struct Stall {
  std::string Phase;
  std::chrono::nanoseconds Idle{0};
  std::chrono::nanoseconds Deadline{0};
  uint64_t Bytes = 0;
};

// The rule applied to successive readings of a byte counter, at times the caller gives (so that
// tests need no clock); not thread-safe. Usable on its own where progress is reported by
// callbacks (the in-process git library's transfer progress).
class Tracker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Tracker(Rule rule, Clock::time_point start = Clock::now());
  // Records the counter `bytes` read at `now`; true when it counts as progress.
  bool Observe(uint64_t bytes, Clock::time_point now);
  // The time without progress at `now`, Spent included until the first progress.
  std::chrono::nanoseconds Idle(Clock::time_point now) const;
  bool Stalled(Clock::time_point now) const { return Idle(now) >= rule_.Deadline; }
  uint64_t Bytes() const { return bytes_; }
  const Rule& rule() const { return rule_; }

 private:
  Rule rule_;
  Clock::time_point start_;
  Clock::time_point last_progress_;
  std::chrono::nanoseconds spent_;
  uint64_t bytes_ = 0;
  // The readings of the last window, oldest first, to measure the rate over it.
  std::deque<std::pair<Clock::time_point, uint64_t>> window_;
};

// Samples the child from a thread of its own until destroyed. `progressed` is called on each
// sample that counts as progress, `stalled` once when the rule is broken (then sampling ends).
// Both run on the watcher's thread.
class Watch {
 public:
  Watch(Rule rule, std::function<Sample()> sample, std::function<void()> progressed,
        std::function<void(const Stall&)> stalled);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The stall that ended the watch, if any.
  std::optional<Stall> Stalled() const;

 private:
  void run();

  Rule rule_;
  std::function<Sample()> sample_;
  std::function<void()> progressed_;
  std::function<void(const Stall&)> stalled_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;           // guarded by mu_
  std::optional<Stall> stall_;  // guarded by mu_
  std::jthread thread_;
};

// What the processes of one process group have received so far: the sum of their read counters
// ("rchar" of /proc/<pid>/io), each whole, members that ended keeping what they had read by the
// last sample. A byte that reaches a git executable is read by some member (ssh from its socket,
// git from its transport helper's pipe), whichever way the helper itself receives it; a byte
// handed on from member to member counts again, and what a member reads of local files (as it
// starts, a pack it checks) counts too, so the figure is at most a small multiple of what
// arrived, and nothing grows while nothing arrives. Meant for the group of a child of this
// process: only a process of the same user can be read.
class GroupReceipts {
 public:
  // The group is set once its leader runs (SetGroup); until then every sample is 0.
  GroupReceipts() = default;
  GroupReceipts(const GroupReceipts&) = delete;
  GroupReceipts& operator=(const GroupReceipts&) = delete;
  // May be called from another thread than Sample.
  void SetGroup(pid_t pgid) { pgid_.store(pgid); }
  // The bytes received so far (never less than an earlier sample); not thread-safe.
  uint64_t Sample();

 private:
  struct Member {
    uint64_t last = 0;  // its counter at the last sample
  };
  std::atomic<pid_t> pgid_{0};
  std::map<pid_t, Member> members_;
  uint64_t ended_ = 0;  // what members that ended had received
};

// A duration as whole seconds (at least one), for error texts ("90s").
std::string Seconds(std::chrono::nanoseconds d);

}  // namespace zvk::progresswatch
