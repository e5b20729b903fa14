// Building blocks of the session and its streams: coalescing wake-up signals, queued frames, a
// timer task and the buffers of the receive path.
#pragma once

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
// flows; checking for a short while before sleeping saves the cost of waking a sleeping thread.
template <class Pred>
bool SpinBriefly(Pred ready) {
  for (int i = 0; i < 64; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

// A wake-up signal with room for one pending entry: a notification that finds one pending is
// absorbed, so the notifier never waits for the waiter.
class Signal {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
      pending_fast_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
  }
  // Waits for a pending notification and consumes it; false when `deadline` passed first.
  bool WaitUntil(std::optional<Clock::time_point> deadline) {
    SpinBriefly([&] { return pending_fast_.load(std::memory_order_acquire); });
    std::unique_lock lock(mu_);
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, [&] { return pending_; })) return false;
    } else {
      cv_.wait(lock, [&] { return pending_; });
    }
    pending_ = false;
    pending_fast_.store(false, std::memory_order_relaxed);
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::atomic<bool> pending_fast_{false};  // pending_, readable without the lock
};

// One frame waiting for the send task, and the slot its result comes back in. A stream reuses one
// per direction; once a sender stops waiting for a frame (time-out or shutdown) the stream takes a
// fresh one, so a late result can only land in the abandoned frame and never reaches a later
// sender.
struct SendReady {
  header Hdr;
  std::mutex mu;
  std::condition_variable cv;
  // The payload: the sender's bytes while it waits, or `own` after it gave up waiting. The send
  // task takes it under `mu` and sets `taken`.
  std::span<const char> Body;
  std::vector<char> own;
  bool taken = false;
  bool wants_result = true;
  bool done = false;
  std::atomic<bool> done_fast{false};  // done, readable without the lock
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

// Reads a connection through a fixed buffer; large reads go straight into the caller's memory.
class BufReader {
 public:
  BufReader(std::shared_ptr<Conn> conn, size_t size) : conn_(std::move(conn)), buf_(size) {}
  // Reads exactly dst.size() bytes unless the stream fails or ends first; returns the count.
  IOResult ReadFull(std::span<char> dst);
  // Reads and drops n bytes.
  IOResult Discard(size_t n);

 private:
  std::shared_ptr<Conn> conn_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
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
