/*
 * Exercises wait groups, one-time execution, sleeps, tickers and the thread use of contexts and
 * channels, with real threads and the real clock. Most cancellation checks share one shape: a call
 * that should block runs in a std::async task, a short wait that times out shows it is still
 * blocked, and after the cancel a wait bounded by kSyncWaitLimit shows it was released. The last
 * test compares the process's thread count before, during and after many contexts.
 */
#include "lib/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/timer.h"

namespace zvk {
namespace {

using namespace std::chrono_literals;

constexpr auto kSyncWaitLimit = 10s;  // upper bound only reached when something is broken

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> finished{0};
  std::vector<std::jthread> tasks;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      // Counted before Done, so once Wait returns all four increments have happened.
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, 4);
  EXPECT_TRUE(wg.Wait(Background()));
}

TEST(WaitGroup, WaitWithContextGivesUpWhenCancelled) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Background());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return wg.Wait(ctx); });
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiter.wait_for(kSyncWaitLimit), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  // The count is still 1 and the context is already done, so this returns false without sleeping.
  EXPECT_FALSE(wg.Wait(ctx));

  auto [ctx2, cancel2] = WithCancel(Background());
  auto waiter2 = std::async(std::launch::async, [&, ctx2 = ctx2] { return wg.Wait(ctx2); });
  // Done may run before or after the waiter has begun to wait; both orders must give true.
  wg.Done();
  ASSERT_EQ(waiter2.wait_for(kSyncWaitLimit), std::future_status::ready);
  EXPECT_TRUE(waiter2.get());
}

TEST(Once, RunsOnceAndOthersWaitForIt) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> seen_unfinished{false};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      once.Do([&] {
        std::this_thread::sleep_for(5ms);
        ++runs;
      });
      // Any value but 1 fails: 0 means Do returned early, 2 means the function ran again.
      if (runs != 1) seen_unfinished = true;  // Do returned before fn finished
    });
  }
  // Destroying the jthreads joins them, so the checks below see the final values.
  threads.clear();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(seen_unfinished);
  EXPECT_TRUE(once.Done());
}

TEST(Sleep, EndsEarlyOnCancellation) {
  EXPECT_TRUE(SleepFor(Background(), 1ms));
  auto [ctx, cancel] = WithCancel(Background());
  auto sleeper = std::async(std::launch::async, [ctx = ctx] { return SleepFor(ctx, 1h); });
  EXPECT_EQ(sleeper.wait_for(10ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(sleeper.wait_for(kSyncWaitLimit), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  // Even a zero sleep reports false here, because the context is checked before the time.
  EXPECT_FALSE(SleepFor(ctx, 0s));  // already cancelled
  auto [timed, cancel_timed] = WithTimeout(Background(), 5ms);
  // The 5ms deadline comes long before the 1h wake-up time, so the context ends the sleep.
  EXPECT_FALSE(SleepUntil(timed, SteadyClock::now() + 1h));
}

TEST(Sleep, ExtremeDurationsSaturate) {
  using std::chrono::nanoseconds;
  // Adding the largest duration to the current time would overflow; the deadline must stop at the
  // latest time point instead.
  auto [never, cancel_never] = WithTimeout(Background(), nanoseconds::max());
  EXPECT_FALSE(never.Done());
  EXPECT_EQ(never.Deadline(), SteadyClock::time_point::max());
  auto [past, cancel_past] = WithTimeout(Background(), nanoseconds::min());
  EXPECT_TRUE(past.Done());
  auto timed = Chan<int>(1).ReceiveFor(nanoseconds::min());
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(kDeadlineExceeded));

  auto sleeper = std::async(std::launch::async, [ctx = never] {
    // The two arguments may be evaluated in either order. Whichever comes first blocks until the
    // cancel, the other then returns at once, and the pair is (false, true) both ways.
    return std::pair(SleepFor(ctx, nanoseconds::max()), ctx.WaitFor(nanoseconds::max()));
  });
  EXPECT_EQ(sleeper.wait_for(10ms), std::future_status::timeout);
  cancel_never();
  ASSERT_EQ(sleeper.wait_for(kSyncWaitLimit), std::future_status::ready);
  EXPECT_EQ(sleeper.get(), std::pair(false, true));
}

TEST(Ticker, TicksUntilStopped) {
  Ticker ticker(5ms);
  SteadyClock::time_point last{};
  for (int i = 0; i < 3; ++i) {
    auto tick = ticker.C().ReceiveFor(kSyncWaitLimit);
    ASSERT_TRUE(tick);
    EXPECT_GT(*tick, last);
    last = *tick;
  }
  ticker.Stop();
  EXPECT_FALSE(ticker.C().ReceiveFor(20ms));  // no tick after Stop, not even a stale one
  ticker.Reset(5ms);
  EXPECT_TRUE(ticker.C().ReceiveFor(kSyncWaitLimit));
}

// Linux lists one directory entry per thread of the process here.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Contexts, deadlines and channels run on the caller's threads plus the one timer task: creating
// and cancelling many of them, with threads blocked on them, leaves no thread behind.
TEST(Concurrency, NoThreadsLeak) {
  { auto warm = WithTimeout(Background(), 1h); }  // the timer task exists from here on
  // Taken after the timer task has started, so that its thread is part of the baseline and doesn't
  // look like a leak.
  const std::size_t before = ThreadCount();

  for (int round = 0; round < 3; ++round) {
    auto [root, cancel] = WithCancel(Background());
    std::vector<Context> children;
    for (int i = 0; i < 200; ++i) {
      // Even children expire after 1ms, while odd ones stay pending until the root is cancelled.
      auto [child, c] = WithTimeout(root, i % 2 ? 1h : 1ms);
      children.push_back(child);
    }
    // Nothing is ever sent on `empty`, and the single slot of `full` is taken below, so a receive
    // on one and a send on the other can end only through their context.
    Chan<int> empty(0);
    Chan<int> full(1);
    ASSERT_TRUE(full.TrySend(0));
    WaitGroup wg;
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 6; ++i) {
      // For i from 0 to 5 this picks children 1, 3, 5, 7, 9 and 11, two for each case of the
      // switch.
      Context ctx = children[2 * i + 1];  // odd ones have a long deadline
      switch (i % 3) {
        case 0:
          waiters.emplace_back([&, ctx] { EXPECT_FALSE(empty.Receive(ctx)); });
          break;
        case 1:
          waiters.emplace_back([&, ctx] { EXPECT_FALSE(full.Send(ctx, 1)); });
          break;
        default:
          wg.Add(1);
          waiters.emplace_back([ctx, &wg] {
            ctx.Wait();
            wg.Done();
          });
      }
    }
    // All six waiters are still blocked at this point, so the expected count is the baseline plus
    // 6.
    EXPECT_EQ(ThreadCount(), before + waiters.size());  // no thread per context or deadline
    // Cancelling the root must reach the children, or the waits and joins below would last until
    // the 1h deadlines.
    cancel();
    wg.Wait();
    waiters.clear();
  }
  // A joined thread may linger in /proc for a moment while the kernel reaps it.
  const auto give_up = SteadyClock::now() + kSyncWaitLimit;
  while (ThreadCount() != before && SteadyClock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace zvk
