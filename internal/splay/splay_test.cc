/*
 * Draws many values for each duration and checks both the bounds and the spread, then tries a
 * duration close to the largest one. The draws are random, so the checks rest on ranges and not on
 * exact values.
 */
#include "internal/splay/splay.h"

#include <gtest/gtest.h>

namespace zvk::splay {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Splay, StaysWithinTheJitterSpan) {
  struct Case {
    nanoseconds d, lo, hi;  // [lo, hi)
  };
  // A tenth of 120 s is 12 s, above the 3 s minimum; for 10 s, zero and -5 s the minimum applies.
  for (const Case& c : std::initializer_list<Case>{
           {seconds(30), seconds(30), seconds(33)},
           {hours(1), minutes(60), minutes(66)},
           {seconds(120), seconds(120), seconds(132)},
           {seconds(0), seconds(0), seconds(3)},
           {seconds(-5), seconds(-5), seconds(-2)},
           {seconds(10), seconds(10), seconds(13)},
       }) {
    SCOPED_TRACE(c.d.count());
    // Starting from the opposite extremes makes the first draw replace both.
    nanoseconds min = nanoseconds::max(), max = nanoseconds::min();
    for (int i = 0; i < 2000; ++i) {
      nanoseconds got = Splay(c.d);
      ASSERT_GE(got, c.lo);
      ASSERT_LT(got, c.hi);
      min = std::min(min, got);
      max = std::max(max, got);
    }
    // The draws spread over the span rather than sticking to one end.
    const nanoseconds span = c.hi - c.lo;
    EXPECT_LT(min - c.lo, span / 4);
    EXPECT_GT(max - c.lo, span * 3 / 4);
  }
}

TEST(Splay, SaturatesInsteadOfOverflowing) {
  // A tenth of this duration is about 29 years against 1 ms of room, so practically every draw
  // saturates.
  EXPECT_GE(Splay(nanoseconds::max() - milliseconds(1)), nanoseconds::max() - milliseconds(1));
}

}  // namespace
}  // namespace zvk::splay
