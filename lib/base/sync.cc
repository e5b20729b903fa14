#include "lib/base/sync.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace zvk {

void WaitGroup::Add(std::int64_t delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("zvk::WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return true;
  }
  // Declared before the lock: stopped only after the mutex is released.
  ContextCallback wake = AfterFunc(ctx, [this] {
    { std::lock_guard g(mu_); }  // a waiter is either before its check or asleep
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0 || ctx.Done(); });
  return count_ == 0;
}

}  // namespace zvk
