// A set of tasks (threads) owned by one object and joined when it is done with them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zvk::plugin {

// Starts tasks and joins them: finished tasks are joined whenever a new one starts, the rest by
// Wait or the destructor. Go may be called from any task, Wait not from one of the group's own.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn) {
    std::list<Task> finished;
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          })});
    for (Task& t : finished) t.thread.join();
  }

  // Joins every task, including those started while waiting.
  void Wait() {
    for (;;) {
      std::list<Task> all;
      {
        std::lock_guard lock(mu_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (Task& t : all) t.thread.join();
    }
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace zvk::plugin

namespace zvk::plugin {

// A signal raised once; any number of tasks wait for it.
class Event {
 public:
  // True for the call that raised it.
  bool Raise() {
    {
      std::lock_guard lock(mu_);
      if (raised_) return false;
      raised_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool Raised() {
    std::lock_guard lock(mu_);
    return raised_;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }
  // False when the time passed first.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace zvk::plugin
