/*
 * Checks the back-off schedule and the retry loop with hardly any real waiting. Schedule tests use
 * a clock moved by hand, fixed or absent randomness and exact expected waits; most retry tests
 * swap in a sleeper that records the wait or advances the clock. Only the cancellation test uses
 * the default sleeper and a second thread.
 */
#include "lib/backoff/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zvk::backoff {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A clock that moves only when the test moves it.
struct FakeClock {
  SteadyClock::time_point t{};
  // The returned function holds a pointer to this clock, so the clock must stay in place and
  // outlive every back-off that reads it.
  std::function<SteadyClock::time_point()> fn() {
    return [this] { return t; };
  }
};

// Stops early when the back-off gives up, so the result is then shorter than n and a comparison
// with the expected list fails.
std::vector<nanoseconds> Draw(Exponential& b, int n) {
  std::vector<nanoseconds> out;
  for (int i = 0; i < n; ++i) {
    auto w = b.Next();
    if (!w) break;
    out.push_back(*w);
  }
  return out;
}

std::vector<nanoseconds> Secs(std::initializer_list<int> s) {
  std::vector<nanoseconds> out;
  for (int v : s) out.emplace_back(seconds(v));
  return out;
}

TEST(Exponential, GrowsByFactorUpToCap) {
  struct Case {
    const char* name;
    Options opts;
    std::vector<nanoseconds> want;
  };
  FakeClock clock;
  // With a 10 s interval and factor 0.5 the sum is 10 - 5 + 0.5 * 10 = 10 s, so the expected waits
  // can be written exactly.
  const auto mid = [] { return 0.5; };  // the draw lands on the current interval
  // The clock stands still throughout, so elapsed time is zero and the watcher's hour is never
  // used up by waits of at most 300 s. The lists run past the cap on purpose: 160 s would double
  // to 320 s but is cut to 300 s, and 750 ms times 1.5 is cut from 1125 ms to 1 s.
  for (const Case& c : std::initializer_list<Case>{
           // The broker link's redial: 1 s doubling to 128 s, no randomisation, never giving up.
           {"redial",
            {.InitialInterval = seconds(1),
            .Multiplier = 2,
            .RandomizationFactor = 0,
            .MaxInterval = seconds(128),
            .MaxElapsedTime = nanoseconds::zero(),
            .Clock = clock.fn(),
            .Random = nullptr},
            Secs({1, 2, 4, 8, 16, 32, 64, 128, 128, 128})},
           // The token watcher: 10 s doubling to 5 minutes.
           {"watcher",
            {.InitialInterval = seconds(10),
            .Multiplier = 2,
            .RandomizationFactor = 0.5,
            .MaxInterval = minutes(5),
            .MaxElapsedTime = minutes(60),
            .Clock = clock.fn(),
            .Random = mid},
            Secs({10, 20, 40, 80, 160, 300, 300})},
           {"fractional factor",
            {.InitialInterval = milliseconds(500),
            .Multiplier = 1.5,
            .RandomizationFactor = 0,
            .MaxInterval = seconds(1),
            .MaxElapsedTime = nanoseconds::zero(),
            .Clock = clock.fn(),
            .Random = nullptr},
            {milliseconds(500), milliseconds(750), seconds(1), seconds(1)}},
       }) {
    SCOPED_TRACE(c.name);
    Exponential b(c.opts);
    EXPECT_EQ(Draw(b, static_cast<int>(c.want.size())), c.want);
  }
}

TEST(Exponential, RandomisationStaysWithinFactor) {
  FakeClock clock;
  // The back-off reads r by reference, so changing it between calls picks where the next draw
  // lands.
  double r = 0;
  Exponential b({.InitialInterval = seconds(10),
                 .Multiplier = 2,
                 .RandomizationFactor = 0.5,
                 .MaxInterval = minutes(5),
                 .MaxElapsedTime = nanoseconds::zero(),
                 .Clock = clock.fn(),
                 .Random = [&] { return r; }});
  EXPECT_EQ(b.Next(), seconds(5));  // half of 10 s
  // The interval has grown to 20 s by now, so the draw is 20 - 10 + 0.999999 * 20, about 29.99998
  // s.
  r = 0.999999;
  const nanoseconds high = *b.Next();  // just under one and a half times 20 s
  EXPECT_LT(high, seconds(30));
  EXPECT_GT(high, milliseconds(29990));

  // With the real generator every draw lies in [0.5, 1.5] of the interval.
  Exponential real({.InitialInterval = seconds(10),
                    .Multiplier = 1,
                    .RandomizationFactor = 0.5,
                    .MaxInterval = seconds(10),
                    .MaxElapsedTime = nanoseconds::zero(),
                    .Clock = clock.fn(),
                    .Random = nullptr});
  // The interval starts at the cap and stays at 10 s, so the same bounds of 5 s and 15 s hold for
  // every draw.
  for (int i = 0; i < 1000; ++i) {
    const nanoseconds w = *real.Next();
    ASSERT_GE(w, seconds(5));
    ASSERT_LE(w, seconds(15));
  }
}

// It gives up once the time passed plus the drawn wait would exceed the total allowed; Reset
// starts both the interval and the total over.
TEST(Exponential, GivesUpAfterTotalTimeAndResets) {
  FakeClock clock;
  Exponential b({.InitialInterval = seconds(10),
                 .Multiplier = 2,
                 .RandomizationFactor = 0,
                 .MaxInterval = minutes(5),
                 .MaxElapsedTime = seconds(45),
                 .Clock = clock.fn(),
                 .Random = nullptr});
  EXPECT_EQ(b.Next(), seconds(10));
  // Next only computes a wait and does not sleep, so the test moves the clock by the wait it was
  // given.
  clock.t += seconds(10);
  EXPECT_EQ(b.Next(), seconds(20));
  clock.t += seconds(20);
  EXPECT_EQ(b.Elapsed(), seconds(30));
  EXPECT_EQ(b.Next(), std::nullopt);  // 30 s + 40 s > 45 s
  // The interval grows even on the call that gives up, so it stands at 80 s here and Reset has to
  // bring it back to 10 s.
  b.Reset();
  EXPECT_EQ(b.CurrentInterval(), seconds(10));
  EXPECT_EQ(b.Next(), seconds(10));

  // A huge factor saturates instead of overflowing.
  Exponential big({.InitialInterval = seconds(1),
                   .Multiplier = 1e30,
                   .RandomizationFactor = 0,
                   .MaxInterval = nanoseconds::max(),
                   .MaxElapsedTime = nanoseconds::zero(),
                   .Clock = clock.fn(),
                   .Random = nullptr});
  EXPECT_EQ(big.Next(), seconds(1));
  // The growth step computes 1e9 ns times 1e30, far beyond the integer range, and the clamp turns
  // it into the largest duration. The total is zero, so the budget check does not cut in.
  EXPECT_EQ(big.Next(), nanoseconds::max());
}

// Notes each wait and returns at once. It returns false when the context is done, as Sleeper
// requires, and its function points at this object, which must outlive the Retry call.
struct Recorder {
  std::vector<nanoseconds> waits;
  Sleeper sleeper() {
    return [this](const Context& ctx, nanoseconds d) {
      waits.push_back(d);
      return !ctx.Done();
    };
  }
};

// Gives exact waits of 1, 2, 4, 8, 8 s and so on, and with the default total of zero it never
// gives up. It reads the steady clock, which does not matter while there is no total.
Exponential Fixed(nanoseconds total = nanoseconds::zero()) {
  return Exponential({.InitialInterval = seconds(1),
                      .Multiplier = 2,
                      .RandomizationFactor = 0,
                      .MaxInterval = seconds(8),
                      .MaxElapsedTime = total,
                      .Clock = nullptr,
                      .Random = nullptr});
}

TEST(Retry, RetriesUntilSuccessPermanentOrGivingUp) {
  const Error boom("boom");
  {
    SCOPED_TRACE("succeeds on the third call");
    Recorder rec;
    Exponential b = Fixed();
    int calls = 0;
    std::vector<std::string> notified;
    auto ok = Retry(Background(), b,
                    [&]() -> Result<void> {
                      // Two failures mean two waits and two notifications; the success on the
                      // third call returns before another wait is drawn.
                      if (++calls < 3) return Fail(boom);
                      return {};
                    },
                    {.Sleep = rec.sleeper(), .Notify = [&](const Error& e, nanoseconds) {
                       notified.push_back(e.Message());
                     }});
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(rec.waits, Secs({1, 2}));
    EXPECT_THAT(notified, ::testing::ElementsAre("boom", "boom"));
  }
  {
    SCOPED_TRACE("a permanent failure ends at once, unwrapped");
    Recorder rec;
    Exponential b = Fixed();
    int calls = 0;
    auto ok =
        Retry(Background(), b, [&]() -> Result<void> { return ++calls, Fail(Permanent(boom)); },
              {.Sleep = rec.sleeper(), .Notify = nullptr});
    ASSERT_FALSE(ok.has_value());
    // Comparing with SameAs shows that the caller gets the original error back rather than the
    // mark around it.
    EXPECT_TRUE(ok.error().SameAs(boom));
    EXPECT_EQ(calls, 1);
    // Retry looks for the mark before it asks for a wait, so the sleeper is not reached.
    EXPECT_TRUE(rec.waits.empty());
  }
  {
    SCOPED_TRACE("a permanent failure wrapped by the operation keeps its context");
    Recorder rec;
    Exponential b = Fixed();
    // Here the mark lies below the "renewing" text. Retry still finds it and stops, but must
    // return the whole error, since unwrapping to boom would lose that text.
    auto ok = Retry(Background(), b,
                    [&]() -> Result<void> { return Fail(Wrap("renewing", Permanent(boom))); },
                    {.Sleep = rec.sleeper(), .Notify = nullptr});
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Message(), "renewing: boom");
    EXPECT_TRUE(ok.error().Is(boom));
  }
  {
    SCOPED_TRACE("giving up returns the last failure");
    FakeClock clock;
    Exponential b({.InitialInterval = seconds(1),
                   .Multiplier = 2,
                   .RandomizationFactor = 0,
                   .MaxInterval = seconds(8),
                   .MaxElapsedTime = milliseconds(2500),
                   .Clock = clock.fn(),
                   .Random = nullptr});
    int calls = 0;
    auto ok =
        Retry(Background(), b,
              [&]() -> Result<void> { return Fail(Error("attempt " + std::to_string(++calls))); },
              {.Sleep =
                   [&](const Context&, nanoseconds d) {
                     // The sleeper moves the same clock the back-off reads, so elapsed time grows
                     // by exactly the waits handed out.
                     clock.t += d;
                     return true;
                   },
               .Notify = nullptr});
    ASSERT_FALSE(ok.has_value());
    // The 1 s wait fits in 2.5 s; after it, 1 s + 2 s does not.
    EXPECT_EQ(ok.error().Message(), "attempt 2");
    EXPECT_EQ(calls, 2);
  }
}

// The default sleeper waits on the context: cancelling it ends a long wait at once with the
// context's error.
TEST(Retry, CancelledContextEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Background());
  // The wait is ten minutes long so that the test can finish quickly only if cancelling really
  // interrupts it.
  Exponential b({.InitialInterval = minutes(10),
                 .Multiplier = 2,
                 .RandomizationFactor = 0,
                 .MaxInterval = minutes(10),
                 .MaxElapsedTime = nanoseconds::zero(),
                 .Clock = nullptr,
                 .Random = nullptr});
  // The thread is declared after the context and joins when it is destroyed, so it has ended
  // before the things it refers to go away.
  std::jthread canceller([&, c = cancel] {
    // The pause lets Retry reach its wait. Should the cancel come earlier, the loop's check of the
    // context gives the same error, so the result does not depend on timing.
    std::this_thread::sleep_for(milliseconds(50));
    c();
  });
  auto ok = Retry(ctx, b, []() -> Result<void> { return Fail(Error("down")); });
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().Is(kCanceled));

  // An already-ended context makes no call at all.
  int calls = 0;
  // The operation would succeed if called, so a failure with zero calls shows that the context is
  // checked before the first attempt.
  auto again = Retry(ctx, b, [&]() -> Result<void> { return ++calls, Result<void>{}; });
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zvk::backoff
