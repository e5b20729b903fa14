/*
 * Checks Chan with real threads, at capacity 0 for the handover path and at larger capacities for
 * the buffered one. Several tests run a waiting call in a std::async task, let Blocked confirm
 * that it has not finished, then close, cancel or serve the channel and let Ready bound the wait
 * before get() reads the result. The last test joins its producers before closing, so its totals
 * can be compared exactly.
 */
#include "lib/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zvk {
namespace {

using namespace std::chrono_literals;

constexpr auto kChanWaitLimit = 10s;  // upper bound only reached when something is broken

// Returns as soon as the result exists, so the long limit costs a passing run nothing. The result
// stays in the future for a later get().
template <class T>
bool Ready(std::future<T>& f) {
  return f.wait_for(kChanWaitLimit) == std::future_status::ready;
}

// True when the future stays unready for a short while (the operation is blocked).
template <class T>
bool Blocked(std::future<T>& f) {
  return f.wait_for(20ms) == std::future_status::timeout;
}

TEST(Chan, BufferedOrderLenAndTryOps) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_FALSE(ch.TryReceive());
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Len(), 2u);
  Chan<int> same = ch;  // copies are handles to one channel
  EXPECT_EQ(same.TryReceive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.Send("a"));
  ASSERT_TRUE(ch.Send("b"));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.Closed());
  // Two of the three slots are taken, so this refusal comes from the closed flag and not from a
  // full buffer.
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_FALSE(ch.TrySend("c"));
  auto send = ch.Send(Background(), "c");
  ASSERT_FALSE(send);
  EXPECT_TRUE(send.error().Is(kChanClosed));
  EXPECT_EQ(send.error().Message(), "channel closed");

  // ReceiveLocked looks at the closed flag only when the buffer is empty, so both earlier values
  // still come out, in order.
  EXPECT_EQ(ch.Receive(), "a");
  auto b = ch.Receive(Background());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  auto end = ch.Receive(Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kChanClosed));
  auto timed = ch.ReceiveFor(1h);  // closed and drained: no waiting
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(kChanClosed));
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  for (std::size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    Chan<int> empty(cap);
    Chan<int> full(cap);
    // With capacity 1 the slot must be filled to make the next send wait for room. With capacity 0
    // a send with no receiver waits by itself, for its value to be picked up, so the two rounds
    // block in different loops of SendLocked.
    if (cap > 0) {
      ASSERT_TRUE(full.TrySend(0));
    }
    // The tasks use the channels by reference. The futures are declared after the channels and are
    // destroyed first, and the destructor of a std::async future waits for its task.
    auto receiver = std::async(std::launch::async, [&] { return empty.Receive(); });
    auto sender = std::async(std::launch::async, [&] { return full.Send(1); });
    EXPECT_TRUE(Blocked(receiver));
    EXPECT_TRUE(Blocked(sender));
    empty.Close();
    full.Close();
    ASSERT_TRUE(Ready(receiver));
    ASSERT_TRUE(Ready(sender));
    EXPECT_EQ(receiver.get(), std::nullopt);
    // A buffered channel keeps what was sent before; a rendezvous send that nobody took fails.
    EXPECT_FALSE(sender.get());
    EXPECT_EQ(full.TryReceive(), cap > 0 ? std::optional<int>(0) : std::nullopt);
  }
}

TEST(Chan, CancellationWakesBlockedSendersAndReceivers) {
  for (std::size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    auto [ctx, cancel] = WithCancel(Background());
    Chan<int> empty(cap);
    Chan<int> full(cap);
    if (cap > 0) {
      ASSERT_TRUE(full.TrySend(0));
    }
    auto receiver = std::async(std::launch::async, [&, ctx = ctx] { return empty.Receive(ctx); });
    auto sender = std::async(std::launch::async, [&, ctx = ctx] { return full.Send(ctx, 1); });
    EXPECT_TRUE(Blocked(receiver));
    EXPECT_TRUE(Blocked(sender));
    // Both tasks wait on this one context, so the call runs two wake-up callbacks on this thread,
    // one for each channel.
    cancel();
    ASSERT_TRUE(Ready(receiver));
    ASSERT_TRUE(Ready(sender));
    auto r = receiver.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCanceled));
    auto s = sender.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kCanceled));
    EXPECT_EQ(full.Len(), cap > 0 ? 1u : 0u);  // the cancelled value was not left behind
    EXPECT_FALSE(full.Closed());

    // Already cancelled: fails at once, even when the operation could wait.
    EXPECT_FALSE(empty.Receive(ctx));
    // At capacity 1 the slot still holds 0, so the send stops before pushing. At capacity 0 the 2
    // is pushed and then taken back, because the context has already ended.
    EXPECT_FALSE(full.Send(ctx, 2));
  }
}

TEST(Chan, DeadlinesEndWaits) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  auto r = ch.Receive(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));

  // This wait is timed by the condition variable itself, with no context or callback, yet it
  // reports the same error as the context's deadline did above.
  auto timed = ch.ReceiveFor(10ms);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(kDeadlineExceeded));

  ASSERT_TRUE(ch.Send(7));
  auto s = ch.Send(ctx, 8);  // full and the context has ended
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kDeadlineExceeded));
  auto ready =
      ch.ReceiveUntil(SteadyClock::now() - 1s);  // a ready value is taken even past the time
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 7);
}

TEST(Chan, FailedSendLeavesValueWithCaller) {
  Chan<std::unique_ptr<int>> full(1);
  ASSERT_TRUE(full.TrySend(std::make_unique<int>(1)));
  auto v = std::make_unique<int>(2);
  // std::move is just a cast here. TrySend moves the value in Push, after it has found room, so v
  // must still own its integer after the refusal.
  EXPECT_FALSE(full.TrySend(std::move(v)));
  ASSERT_NE(v, nullptr);
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_FALSE(full.Send(ctx, std::move(v)));
  ASSERT_NE(v, nullptr);

  Chan<std::unique_ptr<int>> rendezvous;  // nobody receives: the value is taken back
  // The send above returned because ctx ended, so this one does not sleep: it pushes v, finds the
  // context done and moves v back out of the buffer.
  EXPECT_FALSE(rendezvous.Send(ctx, std::move(v)));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(rendezvous.Len(), 0u);
}

TEST(Chan, RendezvousHandsOver) {
  Chan<int> ch;                 // capacity 0
  EXPECT_FALSE(ch.TrySend(1));  // no receiver waiting
  EXPECT_EQ(ch.Len(), 0u);
  // One time limit bounds both polling loops below.
  const auto give_up = SteadyClock::now() + kChanWaitLimit;

  auto sender = std::async(std::launch::async, [&] { return ch.Send(1); });
  EXPECT_TRUE(Blocked(sender));  // Send waits for a receiver
  // Blocked can also report true before the task has entered Send, so TryReceive is repeated until
  // the sender's value is in the buffer.
  std::optional<int> got;
  while (!(got = ch.TryReceive()) && SteadyClock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(got, 1);
  ASSERT_TRUE(Ready(sender));
  EXPECT_TRUE(sender.get());

  auto receiver = std::async(std::launch::async, [&] { return ch.Receive(); });
  // TrySend needs waiting_receivers above zero, which holds only once the task is inside its wait,
  // hence the retries.
  bool sent = false;
  while (!(sent = ch.TrySend(2)) && SteadyClock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(sent);  // succeeds once the receiver waits
  ASSERT_TRUE(Ready(receiver));
  EXPECT_EQ(receiver.get(), 2);
}

TEST(Chan, ManyProducersAndConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 200;
  for (std::size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < kConsumers; ++c) {
        // c is copied because the loop changes it while the thread runs.
        consumers.emplace_back([&, c, ctx = ctx] {
          for (;;) {
            // Mix the blocking forms; each ends when the channel is closed and drained.
            std::optional<int> v;
            // Consumer 0 receives without a context and the others with one. The context is not
            // cancelled while they run, so an empty v means closed and drained in both forms.
            if (c == 0) {
              v = ch.Receive();
            } else if (auto r = ch.Receive(ctx)) {
              v = *r;
            }
            if (!v) return;
            sum += *v;
            ++count;
          }
        });
      }
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p, ctx = ctx] {
          for (int i = 1; i <= kPerProducer; ++i) {
            // The producers' ranges do not overlap: p = 0 sends 1 to 200 and p = 3 sends 601 to
            // 800, so together they send 1 to 800 once each.
            int v = p * kPerProducer + i;
            if (i % 2) {
              EXPECT_TRUE(ch.Send(v));
            } else {
              EXPECT_TRUE(ch.Send(ctx, v));
            }
          }
        });
      }
      // Destroying the jthreads joins them, so all sends are over before Close; a send still
      // waiting would fail. The consumers are joined at the end of this block, before the totals
      // are read.
      producers.clear();
      ch.Close();
    }
    constexpr int kTotal = kProducers * kPerProducer;
    EXPECT_EQ(count, kTotal);
    // For 800 values this is 800 * 801 / 2 = 320400. The count alone would miss one value lost and
    // another delivered twice.
    EXPECT_EQ(sum, static_cast<long>(kTotal) * (kTotal + 1) / 2);
  }
}

}  // namespace
}  // namespace zvk
