#include "lib/tokenbucket/tokenbucket.h"

#include <gtest/gtest.h>

namespace zvk::tokenbucket {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, StartsFullThenPacesAtTheRate) {
  Limiter lim(1000, 3);
  EXPECT_EQ(lim.Limit(), 1000);
  EXPECT_EQ(lim.Burst(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.Allow());
  EXPECT_FALSE(lim.Allow());
  // The next token is about a millisecond away.
  EXPECT_TRUE(lim.Wait(Background()));
}

TEST(Limiter, WaitEndsWithTheContext) {
  Limiter slow(0.001, 1);
  ASSERT_TRUE(slow.Allow());
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  EXPECT_EQ(slow.Wait(ctx).error().Message(), "rate: Wait(n=1) would exceed context deadline");
  auto [c2, cancel2] = WithCancel(Background());
  cancel2();
  EXPECT_TRUE(slow.Wait(c2).error().Is(kCanceled));
  EXPECT_FALSE(Limiter(1, 0).Wait(Background()));
}

}  // namespace
}  // namespace zvk::tokenbucket
