/*
 * Checks error values together with the Go-style quoting and duration helpers. The error tests
 * build small cause trees and search them by identity or payload type; the others run tables of
 * inputs against exact expected text, error messages included.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include "lib/base/gofmt.h"

namespace zvk {
namespace {

const Error kErrSentinel("sentinel");

struct APIError {
  int ResponseStatus;
};

// Errorf both prints its Error arguments and keeps them as causes, so Is can walk outer -> inner
// -> kErrSentinel.
TEST(Error, WrapKeepsCauseAndSentinelIdentity) {
  Error inner = Errorf("read failed: {}", kErrSentinel);
  Error outer = Errorf("failed decoding run: {}", inner);
  EXPECT_EQ(outer.Message(), "failed decoding run: read failed: sentinel");
  EXPECT_TRUE(outer.Is(kErrSentinel));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Error("sentinel")));  // same text, different identity
  EXPECT_EQ(Wrap("ctx", inner).Message(), "ctx: read failed: sentinel");
}

TEST(Error, AsFindsTypedPayloadAlongChain) {
  // APIError has no Is member, so this payload can be found by type through As but adds no
  // matching rule of its own.
  Error api = Error::Typed(APIError{503}, "service unavailable");
  Error outer = Errorf("agent registration failed: {}", api);
  ASSERT_NE(outer.As<APIError>(), nullptr);
  EXPECT_EQ(outer.As<APIError>()->ResponseStatus, 503);
  EXPECT_EQ(Error("x").As<APIError>(), nullptr);
}

// Two causes under one node: b is reached only after the search through a has failed.
TEST(Error, IsSearchesEveryCause) {
  Error a("a"), b("b");
  Error both("two", {a, b});
  EXPECT_TRUE(both.Is(a));
  EXPECT_TRUE(both.Is(b));
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string_view in, want;
  };
  // The last three rows are valid but unprintable characters, below and above U+FFFF, and an
  // encoded surrogate, which is invalid UTF-8 and so is escaped byte by byte.
  for (const Case& c : std::initializer_list<Case>{
           {"abc", R"("abc")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           {std::string_view("\x01\x7f", 2), R"("\x01\x7f")"},
           {"\xff", R"("\xff")"},
           {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
           {"\xc2\xa0", R"("\u00a0")"},
           {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  // Quoting keeps an item that contains a space recognisable as one item.
  EXPECT_EQ(QuoteList({"a", "b c"}), R"(["a" "b c"])");
}

TEST(Duration, FormatsLikeGo) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string_view want;
  };
  // Once minutes appear, zero seconds are still written, as in 10m0s. The last row has no positive
  // counterpart in 64 bits, so it tests how the sign is removed.
  for (const Case& c : std::initializer_list<Case>{
           {0s, "0s"},
           {1ns, "1ns"},
           {1500ns, "1.5\xc2\xb5s"},
           {250ms, "250ms"},
           {90s, "1m30s"},
           {10min, "10m0s"},
           {2h, "2h0m0s"},
           {-1500ms, "-1.5s"},
           {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
       }) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Duration, Parses) {
  using namespace std::chrono;
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // Covers a bare zero without a unit, a sign that applies to the whole sum, and a fraction with
  // no digits before the point.
  for (const Case& c : std::initializer_list<Case>{
           {"2h", 2h}, {"1.5s", 1500ms}, {"30m", 30min}, {"0", 0s}, {"-1m30s", -90s},
           {"1h2m3.5s", 1h + 2min + 3500ms}, {".5ms", 500us}, {"3us", 3us}}) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  struct Bad {
    std::string_view in, err;
  };
  for (const Bad& c : std::initializer_list<Bad>{
           {"", R"(time: invalid duration "")"},
           {"1", R"(time: missing unit in duration "1")"},
           {"1x", R"(time: unknown unit "x" in duration "1x")"},
           {".s", R"(time: invalid duration ".s")"},
           {"9999999999h", R"(time: invalid duration "9999999999h")"}}) {
    auto got = ParseDuration(c.in);
    // Must stop the test here, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace zvk
