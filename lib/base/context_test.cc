/*
 * Checks the contract of the context tree: ending a node by cancel, deadline or expire reaches its
 * descendants and leaves its ancestors alone, and the first end fixes the error and cause. A
 * typical test builds a small tree from Background(), ends one node and inspects the others
 * through ExpectErr. Callback tests depend on the lifetime of the handle that AfterFunc returns,
 * since dropping it unregisters the callback unless Detach was called. Deadlines of 30 minutes or
 * more are not expected to pass during a test, while those of 20ms are meant to fire.
 */
#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvk {
namespace {

using namespace std::chrono_literals;

// Upper bound for things that should happen at once; only reached when something is broken.
constexpr auto kContextWaitLimit = 10s;

// Compares identity through SameAs, so an error with the same text, or one that merely wraps
// `want`, does not match. The ASSERT returns from this helper only: it prevents reading an empty
// Err(), and the calling test carries on.
void ExpectErr(const Context& ctx, const Error& want) {
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->SameAs(want)) << ctx.Err()->Message();
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  ContextCallback cb = AfterFunc(bg, [] { FAIL() << "ran on Background"; });
  // The first Stop takes back a callback that has not run; the second finds nothing left to take
  // back.
  EXPECT_TRUE(cb.Stop());
  EXPECT_FALSE(cb.Stop());
}

// The tree is root -> mid -> valued -> leaf, with sibling directly under root. Cancelling mid must
// end the three nodes from mid down and leave root and sibling running.
TEST(Context, CancelPropagatesDownNotUp) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [mid, cancel_mid] = WithCancel(root);
  static const ContextKey<int> kN("n");
  Context valued = WithValue(mid, kN, 1);  // value nodes pass cancellation on
  auto [leaf, cancel_leaf] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_mid();
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(leaf.Done());
  ExpectErr(leaf, kCanceled);
  EXPECT_EQ(leaf.Err()->Message(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_root();
  cancel_root();  // idempotent
  ExpectErr(sibling, kCanceled);

  // A child of a finished context is born finished.
  auto [late, cancel_late] = WithCancel(root);
  ExpectErr(late, kCanceled);
}

// Err() and Cause() are separate: a cancel with a cause still reports kCanceled from Err(), and
// the given error appears only in Cause(). Without a cause, Cause() falls back to kCanceled.
TEST(Context, CancelCauseIsKeptAndInherited) {
  const Error cause("agent shutting down");
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(cause);
  cancel(Error("second cause is ignored"));
  ExpectErr(ctx, kCanceled);
  EXPECT_TRUE(ctx.Cause()->SameAs(cause));
  ExpectErr(child, kCanceled);
  EXPECT_TRUE(child.Cause()->SameAs(cause));

  auto [plain, cancel_plain] = WithCancel(Background());
  cancel_plain();
  EXPECT_TRUE(plain.Cause()->SameAs(kCanceled));
}

TEST(Context, DeadlineFiresCallbacksWithoutWaiters) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [ctx, cancel] = WithTimeout(parent, 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  // A child made by WithCancel has no deadline of its own, so it reports the one it inherits.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  // Nobody waits on the context: the timer task ends it (on a loaded machine possibly before
  // AfterFunc, which then runs the callback at once).
  std::promise<void> ran;
  // Registered on the child, so the deadline has to travel from ctx to child before the callback
  // can run. `ran` is declared before `cb` and therefore outlives it.
  auto cb = AfterFunc(child, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kContextWaitLimit), std::future_status::ready);
  ExpectErr(ctx, kDeadlineExceeded);
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Cause()->SameAs(kDeadlineExceeded));
  ExpectErr(child, kDeadlineExceeded);
  EXPECT_FALSE(parent.Done());
  // The callback may still be returning after set_value, but it has started, so Stop can no longer
  // claim it.
  EXPECT_FALSE(cb.Stop());
}

TEST(Context, DeadlinesNestAndPastDeadlinesEndAtOnce) {
  auto [outer, c1] = WithTimeout(Background(), 1h);
  auto [later, c2] = WithTimeout(outer, 2h);
  EXPECT_EQ(later.Deadline(), outer.Deadline());  // never later than the parent's
  auto [sooner, c3] = WithTimeout(outer, 30min);
  // The parent's deadline is only an upper limit: 30 minutes lies inside the 1 hour of outer and
  // is kept, whereas the 2 hours above were cut to it.
  EXPECT_LT(*sooner.Deadline(), *outer.Deadline());

  auto [past, c4] = WithDeadline(outer, SteadyClock::now() - 1s);
  ExpectErr(past, kDeadlineExceeded);
  auto [zero, c5] = WithTimeout(Background(), 0s);
  ExpectErr(zero, kDeadlineExceeded);

  // One cancel of outer ends both children, although neither of their deadlines has come.
  c1();  // cancelling before the deadline reports kCanceled
  ExpectErr(later, kCanceled);
  ExpectErr(sooner, kCanceled);
}

TEST(Context, ExpirableDeadlineEndsEarlyAsItsDeadlineWould) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  ExpirableContext limited = WithExpirableDeadline(parent, SteadyClock::now() + 30min);
  EXPECT_LT(*limited.ctx.Deadline(), *parent.Deadline());
  auto [child, cancel_child] = WithCancel(limited.ctx);
  // A plain bool is enough because the test expects expire() to run the callback before it
  // returns, on this thread.
  bool ran = false;
  auto cb = AfterFunc(child, [&] { ran = true; });
  EXPECT_FALSE(limited.ctx.Done());

  limited.expire();  // long before the deadline
  EXPECT_TRUE(ran);
  for (const Context* c : {&limited.ctx, &child}) {
    ExpectErr(*c, kDeadlineExceeded);
    EXPECT_TRUE(c->Cause()->SameAs(kDeadlineExceeded));
  }
  limited.cancel();  // later ends change nothing
  ExpectErr(limited.ctx, kDeadlineExceeded);
  EXPECT_FALSE(parent.Done());

  // Cancelled first, it stays cancelled; a parent's earlier deadline is kept, and the parent's
  // end still ends it.
  ExpirableContext cancelled = WithExpirableDeadline(parent, SteadyClock::now() + 30min);
  cancelled.cancel();
  cancelled.expire();
  ExpectErr(cancelled.ctx, kCanceled);
  // The requested 2 hours exceed the parent's 1 hour, so the parent's deadline is taken over
  // exactly.
  ExpirableContext inner = WithExpirableDeadline(parent, SteadyClock::now() + 2h);
  EXPECT_EQ(inner.ctx.Deadline(), parent.Deadline());
  cancel_parent();
  ExpectErr(inner.ctx, kCanceled);

  // Unexpired, its own deadline ends it.
  ExpirableContext timed = WithExpirableDeadline(Background(), SteadyClock::now() + 20ms);
  ASSERT_TRUE(timed.ctx.WaitFor(kContextWaitLimit));
  ExpectErr(timed.ctx, kDeadlineExceeded);
}

// The chain is a (name) -> b (count) -> c (cancel only) -> d (name again). A lookup starts at the
// node asked and moves towards the parents, so c sees the outer name while d sees its own.
TEST(Context, ValuesAreFoundThroughChildren) {
  static const ContextKey<std::string> kName("name");
  static const ContextKey<std::string> kOther("other");
  static const ContextKey<int> kCount("count");

  Context a = WithValue(Background(), kName, "outer");
  Context b = WithValue(a, kCount, 7);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, kName, std::string("inner"));

  // Value returns a pointer that is null when the key is absent, so this check guards the
  // dereference that follows.
  ASSERT_TRUE(c.Value(kName));
  EXPECT_EQ(*c.Value(kName), "outer");
  EXPECT_EQ(*c.Value(kCount), 7);
  EXPECT_EQ(*d.Value(kName), "inner");  // nearest wins
  EXPECT_EQ(*a.Value(kName), "outer");  // parents are unchanged
  EXPECT_EQ(d.Value(kOther), nullptr);  // same type, different key
  EXPECT_EQ(a.Value(kCount), nullptr);
  EXPECT_EQ(Background().Value(kName), nullptr);
  cancel();
  EXPECT_EQ(*d.Value(kCount), 7);  // values outlive cancellation
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0, stopped_runs = 0, dropped_runs = 0, detached_runs = 0;
  std::vector<int> order;
  auto cb = AfterFunc(ctx, [&] {
    ++runs;
    order.push_back(1);
  });
  // cb2 is not used again, but the name keeps the handle alive until cancel(). An unnamed handle
  // would be destroyed at the end of the statement and its callback dropped, as happens to
  // `dropped` below.
  auto cb2 = AfterFunc(ctx, [&] { order.push_back(2); });
  auto stopped = AfterFunc(ctx, [&] { ++stopped_runs; });
  EXPECT_TRUE(stopped.Stop());
  {
    auto dropped = AfterFunc(ctx, [&] { ++dropped_runs; });
  }
  // Detach gives up the handle without unregistering, so this callback still runs although nothing
  // holds on to it.
  AfterFunc(ctx, [&] { ++detached_runs; }).Detach();

  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  // Callbacks run in the order they were registered.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(stopped_runs, 0);
  EXPECT_EQ(dropped_runs, 0);
  EXPECT_EQ(detached_runs, 1);
  EXPECT_FALSE(cb.Stop());

  // Registering on a finished context runs the callback at once, here.
  bool now = false;
  auto late = AfterFunc(ctx, [&] { now = true; });
  EXPECT_TRUE(now);
  EXPECT_FALSE(late.Stop());
}

TEST(Context, StopWaitsForCallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto cb = AfterFunc(ctx, [&] {
    started.set_value();
    // Keeps the callback busy long enough that a Stop which did not wait would return while
    // `finished` is still false.
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  // The cancel runs on its own thread so that the callback is running there while this thread
  // calls Stop. The jthread is declared last, so it is joined before the objects its callback uses
  // are destroyed.
  std::jthread canceller([&cancel] { cancel(); });
  // Without this wait, Stop could come before the cancel, remove the callback and return true.
  started.get_future().wait();
  EXPECT_FALSE(cb.Stop());
  EXPECT_TRUE(finished);  // Stop returned only after the callback did

  // Stop from inside the callback itself does not wait for itself.
  auto [ctx2, cancel2] = WithCancel(Background());
  // Declared first so that the lambda can refer to it; the assignment is complete before cancel2()
  // runs the callback. A Stop that waited for its own callback would deadlock here.
  ContextCallback self;
  self = AfterFunc(ctx2, [&] { EXPECT_FALSE(self.Stop()); });
  cancel2();
}

TEST(Context, CancelWakesEveryWaiter) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    // Even waiters wait on the child and odd ones on ctx, so both a direct and an inherited end
    // must wake them. The async policy forces real threads; a deferred task would not start until
    // get().
    waiters.push_back(std::async(std::launch::async, [c = i % 2 ? ctx : child] {
      c.Wait();
      return c.WaitFor(kContextWaitLimit);
    }));
  }
  // Gives the waiters time to block first. The result does not depend on it, since waiting on a
  // finished context returns at once.
  std::this_thread::sleep_for(5ms);
  cancel();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kContextWaitLimit), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
}

// Guards against growth in long-lived parents: without unlinking, parent would still hold 1000
// entries after the loop, whether the children were cancelled or simply went out of scope.
TEST(Context, FinishedOrDroppedChildrenAreUnlinked) {
  auto [parent, cancel] = WithTimeout(Background(), 1h);
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    auto [grandchild, cancel_grandchild] = WithCancel(child);
    if (i % 2 == 0) cancel_child();  // odd ones are just dropped
  }
  EXPECT_EQ(internal::RegisteredCallbacksForTest(parent), 0u);

  // Holding the contexts keeps them registered: ten entries, nine once one child is cancelled,
  // none once the parent is.
  std::vector<std::pair<Context, CancelFunc>> live;
  for (int i = 0; i < 10; ++i) live.push_back(WithCancel(parent));
  EXPECT_EQ(internal::RegisteredCallbacksForTest(parent), 10u);
  live[3].second();
  EXPECT_EQ(internal::RegisteredCallbacksForTest(parent), 9u);
  cancel();
  EXPECT_EQ(internal::RegisteredCallbacksForTest(parent), 0u);
  for (auto& [child, c] : live) ExpectErr(child, kCanceled);
}

TEST(Context, ConcurrentCancelAndRegistration) {
  // Cancel from several threads while others add children and callbacks: every callback runs
  // exactly once or is stopped, and every child ends.
  for (int round = 0; round < 10; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> runs{0};
    std::atomic<int> stops{0};
    std::mutex mu;
    std::vector<Context> children;  // kept alive so that every child can still end
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      // Each thread gets its own copy of ctx, while the counters, mutex and vector are shared by
      // reference.
      threads.emplace_back([&, ctx = ctx] {
        for (int i = 0; i < 50; ++i) {
          auto [child, c] = WithCancel(ctx);
          auto cb = AfterFunc(child, [&] { ++runs; });
          if (i % 3 == 0 && cb.Stop()) {
            ++stops;
          } else {
            // Reached when Stop was not tried or came too late. Without Detach, the end of the
            // scope could unregister a pending callback, which would then count neither as run nor
            // as stopped.
            cb.Detach();
          }
          if (i % 5 == 0) c();
          std::lock_guard lock(mu);
          children.push_back(child);
        }
      });
    }
    threads.emplace_back([cancel = cancel] { cancel(); });
    threads.emplace_back([cancel = cancel] { cancel(); });
    // Destroying the jthreads joins them, so the counters are final and `children` can be read
    // without the lock.
    threads.clear();
    // 3 threads times 50 callbacks, each counted exactly once as run or stopped.
    EXPECT_EQ(runs + stops, 150);
    for (const Context& child : children) EXPECT_TRUE(child.Done());
  }
}

}  // namespace
}  // namespace zvk
