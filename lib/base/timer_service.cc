#include "lib/base/timer_service.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zvk::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Set when the service is being destroyed at exit. Constant-initialised with a trivial
// destructor, so it stays readable by objects destroyed after the service.
constinit std::atomic<bool> g_shut_down{false};

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  ~TimerService() { g_shut_down.store(true); }  // thread_ is joined by its own destructor next

  TimerId Schedule(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    TimerId id = ++last_id_;
    auto it = queue_.emplace(Key{when, id}, std::move(fn)).first;
    index_.emplace(id, when);
    if (it == queue_.begin()) {
      changed_ = true;
      cv_.notify_one();
    }
    return id;
  }

  bool Cancel(TimerId id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
    return true;
  }

 private:
  using Key = std::pair<Clock::time_point, TimerId>;

  TimerService() : thread_([this](std::stop_token st) { Run(st); }) {}

  void Run(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (!queue_.empty() && queue_.begin()->first.first <= Clock::now()) {
        auto node = queue_.extract(queue_.begin());
        index_.erase(node.key().second);
        lock.unlock();
        node.mapped()();
        node = {};  // drop the callback's captures before taking the lock again
        lock.lock();
        continue;
      }
      changed_ = false;
      if (queue_.empty()) {
        cv_.wait(lock, st, [this] { return changed_; });
      } else {
        const Clock::time_point next = queue_.begin()->first.first;  // the entry may go away
        cv_.wait_until(lock, st, next, [this] { return changed_; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<TimerId, Clock::time_point> index_;
  TimerId last_id_ = 0;
  bool changed_ = false;  // a new earliest entry arrived while the task slept
  std::jthread thread_;   // last member: stopped and joined before the rest is destroyed
};

}  // namespace

TimerId ScheduleTimer(Clock::time_point when, std::function<void()> fn) {
  if (g_shut_down.load()) return 0;
  return TimerService::Get().Schedule(when, std::move(fn));
}

bool CancelTimer(TimerId id) {
  if (id == 0 || g_shut_down.load()) return false;
  return TimerService::Get().Cancel(id);
}

}  // namespace zvk::internal
