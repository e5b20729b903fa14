// Building blocks of the session and its streams: coalescing wake-up signals, queued frames, a
// timer task and the buffers of the receive path.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/braidline/conn.h"
#include "lib/braidline/const.h"

namespace zvk::braidline::internal {

using Clock = std::chrono::steady_clock;

// Hand-offs between the session's tasks and the application come in quick succession while data
// flows; checking for a short while before sleeping saves the cost of waking a sleeping thread,
// which on a busy machine is far larger than that of staying runnable. Only a few threads of the
// process check at a time: many (one per busy stream) would only take turns on the processors.
inline std::atomic<int> g_spinners{0};

template <class Pred>
bool SpinBriefly(Pred ready) {
  constexpr int kMaxSpinners = 2;
  if (g_spinners.fetch_add(1, std::memory_order_relaxed) >= kMaxSpinners) {
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
    return ready();
  }
  bool got = false;
  for (int i = 0; i < 64 && !got; ++i) {
    got = ready();
    if (!got) std::this_thread::yield();
  }
  g_spinners.fetch_sub(1, std::memory_order_relaxed);
  return got || ready();
}

// Sleeps while `word` holds `value`, at most until `deadline`; false once the deadline has passed.
// Returns early when woken, interrupted or when the word no longer holds the value.
bool FutexSleep(std::atomic<uint32_t>& word, uint32_t value,
                std::optional<Clock::time_point> deadline);
// Wakes up to `count` threads sleeping on `word`.
void FutexWake(std::atomic<uint32_t>& word, int count);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "futex words are plain 32-bit integers");

// A wake-up signal with room for one pending entry: a notification that finds one pending is
// absorbed, so the notifier never waits for the waiter. A notification that finds nobody waiting
// costs one atomic store and load; a sleeping waiter costs one futex wake and nothing else (no
// lock is handed back and forth between the two).
//
// A waiter that reads the session's connection itself while it waits (see Session::awaitSignal)
// sleeps in poll rather than on the futex: it names an eventfd with SetKick, and a notification
// then also writes to that descriptor.
class Signal {
 public:
  void Notify() {
    pending_.store(1, std::memory_order_seq_cst);
    if (armed_.load(std::memory_order_seq_cst)) {
      // Under the lock: once SetKick(-1) returns, the descriptor is never written to again.
      std::lock_guard lock(mu_);
      if (kick_ >= 0) Kick(kick_);
    }
    // A waiter registers before it looks at pending_ and sleeps only while pending_ is still 0 (the
    // kernel compares it), so either it sees this notification or it is counted here.
    if (waiters_.load(std::memory_order_seq_cst) > 0) FutexWake(pending_, 1);
  }
  // Waits for a pending notification and consumes it; false when `deadline` passed first.
  bool WaitUntil(std::optional<Clock::time_point> deadline) {
    if (SpinBriefly([&] { return pending_.load(std::memory_order_acquire) != 0; }) && take()) {
      return true;
    }
    for (;;) {
      if (take()) return true;
      waiters_.fetch_add(1, std::memory_order_seq_cst);
      bool in_time = true;
      if (pending_.load(std::memory_order_seq_cst) == 0)
        in_time = FutexSleep(pending_, 0, deadline);
      waiters_.fetch_sub(1, std::memory_order_seq_cst);
      if (!in_time) return take();
    }
  }
  // Consumes a pending notification without waiting.
  bool TryTake() { return pending_.load(std::memory_order_acquire) != 0 && take(); }
  // Names the descriptor a notification kicks (-1: none). After setting it, check TryTake once
  // more before sleeping: a notification between the two is seen by one or the other.
  void SetKick(int fd) {
    std::lock_guard lock(mu_);
    kick_ = fd;
    armed_.store(fd >= 0, std::memory_order_seq_cst);
  }
  // Wakes a poll on the eventfd `fd`.
  static void Kick(int fd);

 private:
  bool take() { return pending_.exchange(0, std::memory_order_seq_cst) != 0; }

  std::mutex mu_;  // guards kick_
  std::atomic<uint32_t> pending_{0};
  std::atomic<int> waiters_{0};
  std::atomic<bool> armed_{false};
  int kick_ = -1;  // guarded by mu_
};

// One frame waiting for the send task, and the slot its result comes back in. A stream reuses one
// per direction; once a sender stops waiting for a frame (time-out or shutdown) the stream takes a
// fresh one, so a late result can only land in the abandoned frame and never reaches a later
// sender.
struct SendReady {
  header Hdr;
  std::mutex mu;
  // The payload: the sender's bytes while it waits, or `own` after it gave up waiting. The send
  // task takes it under `mu` and sets `taken`.
  std::span<const char> Body;
  std::vector<char> own;
  bool taken = false;
  bool wants_result = true;
  // Body holds the unwritten rest of a frame whose writer gave up part-way (header included when
  // it was not written in full); the send task writes it as it is.
  bool raw = false;
  // Progress of the send task on a taken frame: header and body bytes written so far (guarded by
  // the session's I/O lock). A sender that gives up on a taken frame replaces Body by a copy of its
  // unwritten rest and sets `off` to 0.
  size_t hdrOff = 0, off = 0;
  // A coalescing window update: the send task has taken it out of the queue (guarded by the
  // session's send lock); until then further grants of its stream are added to its length.
  bool popped = false;
  bool done = false;
  // The sender waits on this word (a futex) without the lock: kDone once `done` is set, kWoken when
  // the session's end wakes the sender, kSleeping while the sender sleeps (so that only then a
  // result costs a wake-up call).
  static constexpr uint32_t kDone = 1, kWoken = 2, kSleeping = 4;
  std::atomic<uint32_t> state{0};
  std::optional<zvk::Error> err;
};

// Deadline-ordered callbacks run by one task. Callbacks run without the queue's lock held.
class TimerQueue {
 public:
  using Id = uint64_t;
  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Id Schedule(Clock::time_point when, std::function<void()> fn);
  // Removes a callback that has not started; false when it ran, runs or was never there.
  bool Cancel(Id id);
  // Drops pending callbacks and joins the task; not from inside a callback.
  void Stop();

 private:
  void Run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  Id next_id_ = 1;
  std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> queue_;
  std::unordered_map<Id, decltype(queue_)::iterator> index_;
  std::jthread thread_;
};

// A read of the socket found nothing to read (BufReader on a socket).
inline const zvk::Error kErrWouldBlock("read would block");

// Reads a connection through a fixed buffer; large reads go straight into the caller's memory.
class BufReader {
 public:
  // `fd`, when not -1, is the socket under `conn`: its reads do not block, and a read that finds
  // nothing to read fails with kErrWouldBlock (the caller waits for the socket itself).
  BufReader(std::shared_ptr<Conn> conn, size_t size, int fd = -1)
      : conn_(std::move(conn)), buf_(size), fd_(fd) {}
  // Reads at least one byte into dst with at most one read of the connection: buffered bytes
  // first. Over a socket, one read fills dst and then up to `ahead` bytes of the buffer, so that
  // the next frames' headers and small frames come with the same read; over other connections a
  // large rest goes straight into dst and a small one through the buffer.
  IOResult ReadSome(std::span<char> dst, size_t ahead = SIZE_MAX);
  // Drops up to n bytes with at most one read of the connection.
  IOResult DiscardSome(size_t n);
  // Bytes read from the connection and not yet consumed.
  size_t Buffered() const { return w_ - r_; }
  // Nothing is buffered and the last read of the socket found fewer bytes than it asked for, so
  // the socket is most likely empty: the caller waits for it before the next read.
  bool Drained() const { return short_ && r_ == w_; }
  void ClearDrained() { short_ = false; }

 private:
  IOResult read(std::span<char> dst);
  // One non-blocking read of the socket into `iov` (fd_ only).
  IOResult readv(iovec* iov, size_t n_iov);

  std::shared_ptr<Conn> conn_;
  std::vector<char> buf_;
  int fd_;
  size_t r_ = 0, w_ = 0;
  bool short_ = false;
};

// The received bytes of a stream not yet read: [r, w) of one allocation. Only the receive task
// writes at the end (and may move or grow the buffer); readers consume from the front.
struct ByteBuf {
  std::unique_ptr<char[]> data;
  size_t cap = 0, r = 0, w = 0;
  size_t Len() const { return w - r; }
  // Makes room for n more bytes at the end.
  void Reserve(size_t n);
};

}  // namespace zvk::braidline::internal
