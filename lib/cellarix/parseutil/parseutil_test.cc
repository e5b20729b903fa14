/*
 * Checks the parsers on inputs of different kinds and compares the exact error texts, since these
 * name the offending input. Overflow is recognised by the shared error value instead of by its
 * text.
 */
#include "lib/cellarix/parseutil/parseutil.h"

#include <gtest/gtest.h>

namespace zvk::cellarix::parseutil {
namespace {

using namespace std::chrono_literals;

TEST(ParseDurationSecond, AcceptsSecondsDaysAndDurationTexts) {
  struct Case {
    Input in;
    std::chrono::nanoseconds want;
  };
  // A text without a unit means seconds, "3d" is three times 24 h, and 2.9 loses its fraction.
  for (const Case& c : std::initializer_list<Case>{
           {std::monostate{}, 0s},
           {std::string(""), 0s},
           {std::string("30"), 30s},
           {std::string("-5"), -5s},
           {std::string("3d"), 72h},
           {std::string("1h"), 1h},
           {std::string("1m30s"), 90s},
           {JSONNumber{"45"}, 45s},
           {std::int64_t{7}, 7s},
           {2.9, 2s},
           {std::chrono::nanoseconds(5ms), 5ms},
       }) {
    auto got = ParseDurationSecond(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The error quotes what is left once the 'd' is cut off.
  EXPECT_EQ(ParseDurationSecond(std::string("1.5d")).error().Message(),
            "parsing \"1.5\": invalid syntax");
  // 10^10 seconds are 10^19 ns, above the int64 limit of about 9.22 * 10^18.
  EXPECT_TRUE(ParseDurationSecond(std::int64_t{10'000'000'000})
                  .error()
                  .Is(ErrDurationMultiplicationOverflow));
  // The count itself fits in int64; the multiplication by the length of a day overflows.
  EXPECT_TRUE(ParseDurationSecond(std::string("200000000000d"))
                  .error()
                  .Is(ErrDurationMultiplicationOverflow));
  EXPECT_EQ(ParseDurationSecond(true).error().Message(), "could not parse duration from input");
  EXPECT_FALSE(ParseDurationSecond(std::string("soon")));
}

TEST(ParseInt, RangesAndKinds) {
  EXPECT_EQ(*ParseInt(std::string("")), 0);
  EXPECT_EQ(*ParseInt(JSONNumber{"-12"}), -12);
  EXPECT_EQ(*ParseInt(std::uint64_t{~0ull}), -1);  // the bit pattern is kept
  EXPECT_EQ(ParseInt(2.5).error().Message(), "could not parse value from input");
  // One above the largest int64: the digits are valid, hence "out of range" and not "invalid
  // syntax".
  EXPECT_EQ(ParseInt(std::string("9223372036854775808")).error().Message(),
            "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(SafeParseIntRange(std::int64_t{0}, 1, 10).error().Message(),
            "error parsing int value; out of range [1 to 10]: 0");
  // The upper bound itself is accepted.
  EXPECT_EQ(*SafeParseIntRange(std::string("10"), 1, 10), 10);
}

TEST(ParseBool, LenientConversion) {
  EXPECT_TRUE(*ParseBool(std::string("true")));
  EXPECT_FALSE(*ParseBool(std::string("")));
  EXPECT_FALSE(*ParseBool(std::string("0")));
  EXPECT_TRUE(*ParseBool(JSONNumber{"2"}));
  EXPECT_FALSE(*ParseBool(JSONNumber{"0.0"}));
  EXPECT_TRUE(*ParseBool(std::int64_t{-1}));
  // The message of ParseBoolText is nested in that of ParseBool, so the text is quoted twice.
  EXPECT_EQ(ParseBool(std::string("yes")).error().Message(),
            "cannot parse \"yes\" as bool: parsing \"yes\": invalid syntax");
  EXPECT_FALSE(ParseBool(Unsupported{}));
}

}  // namespace
}  // namespace zvk::cellarix::parseutil
