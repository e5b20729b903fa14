// WaitGroup and Once, after Go's sync package.
//
// Lock order: each type has one mutex. WaitGroup::Wait(ctx) registers a context callback (which
// takes the group's mutex) only while that mutex is not held. Once::Do holds its mutex while `fn`
// runs, so `fn` must not call Do on the same Once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "lib/base/context.h"

namespace zvk {

// Counts outstanding tasks: Add before starting one, Done when it ends, Wait for the count to
// reach zero. A count below zero is a programming error and aborts.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(std::int64_t delta);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();
  // Blocks until the count is zero (true) or `ctx` is done first (false).
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

// Runs a function once: the first Do runs `fn`, concurrent callers wait until it has returned,
// later callers return at once.
class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <class F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(fn)();
    done_.store(true, std::memory_order_release);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace zvk
