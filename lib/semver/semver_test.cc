/*
 * Table-driven tests for parsing, ordering, set membership and constraint parsing of versions.
 * Versions are written as text and turned into values by V, so the ordering and set tests depend
 * on ParseVersion as well. Error texts are compared in full: rewording a message means changing
 * its row here. SCOPED_TRACE names the failing row, and ASSERT is used where the next step would
 * need a value that is absent.
 */
#include "lib/semver/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace zvk::semver {
namespace {

// The ASSERT macros need a function that returns void, so a failed parse is reported with EXPECT
// and replaced by 0.0.0. Later failures in the same test may then be mere consequences of that
// fallback.
Version V(std::string_view text) {
  Result<Version> v = ParseVersion(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().Message();
  return v.value_or(Version{});
}

TEST(ParseVersion, AcceptsExactVersions) {
  struct Case {
    std::string_view text;
    Version want;
    std::string_view printed;
  };
  // The rows pin details that are easy to lose: missing numbers become 0, 05 may start with a zero
  // because it is metadata, 0a because it is not all digits, and 18446744073709551615, the largest
  // uint64_t, still fits.
  for (const Case& c : std::initializer_list<Case>{
           {"1", {1, 0, 0}, "1.0.0"},
           {"1.2", {1, 2, 0}, "1.2.0"},
           {"0.0.0", {0, 0, 0}, "0.0.0"},
           {"1.2.3-beta.1+build.05", {1, 2, 3, "beta.1", "build.05"}, "1.2.3-beta.1+build.05"},
           {"1.2.3-x-y--z.0a", {1, 2, 3, "x-y--z.0a", ""}, "1.2.3-x-y--z.0a"},
           {"1.2+meta", {1, 2, 0, "", "meta"}, "1.2.0+meta"},
           {"18446744073709551615.0.1", {18446744073709551615u, 0, 1}, "18446744073709551615.0.1"},
       }) {
    SCOPED_TRACE(c.text);
    Result<Version> got = ParseVersion(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->String(), c.printed);
  }
}

TEST(ParseVersion, RefusesAnythingButOneExactVersion) {
  struct Case {
    std::string_view text, error;
  };
  // One more than the largest uint64_t must be refused, not wrapped to 0. The row "1.2.3 - 2.0.0"
  // also fixes which complaint wins: the pre-release is blamed, although the blank before the
  // hyphen does not belong to a number either.
  for (
      const Case& c : std::initializer_list<Case>{
          {"", "empty version string"},
          {"v1.2.3", R"(malformed version "v1.2.3": a "v" prefix is not allowed)"},
          {" 1.2.3",
           R"(malformed version " 1.2.3": expected one to three dot-separated decimal numbers)"},
          {">=1.2",
           R"(malformed version ">=1.2": expected one to three dot-separated decimal numbers)"},
          {"1.2.*",
           R"(malformed version "1.2.*": expected one to three dot-separated decimal numbers)"},
          {"1,2",
           R"(malformed version "1,2": expected one to three dot-separated decimal numbers)"},
          {"1..2",
           R"(malformed version "1..2": expected one to three dot-separated decimal numbers)"},
          {"1.2.3 - 2.0.0",
           R"(malformed version "1.2.3 - 2.0.0": pre-release may hold only ASCII letters, digits, hyphens and dots)"},
          {"1.2.3.4", R"(malformed version "1.2.3.4": more than three version numbers)"},
          {"01.2.3", R"(malformed version "01.2.3": number 01 has a leading zero)"},
          {"18446744073709551616",
           R"(malformed version "18446744073709551616": number 18446744073709551616 is too large)"},
          {"1.2.3-", R"(malformed version "1.2.3-": pre-release is empty)"},
          {"1.2.3-a..b", R"(malformed version "1.2.3-a..b": pre-release has an empty identifier)"},
          {"1.2.3-01",
           R"(malformed version "1.2.3-01": pre-release has a numeric identifier with a leading zero)"},
          {"1.2.3+", R"(malformed version "1.2.3+": build metadata is empty)"},
          {"1.2.3+a_b",
           R"(malformed version "1.2.3+a_b": build metadata may hold only ASCII letters, digits, hyphens and dots)"},
      }) {
    SCOPED_TRACE(c.text);
    Result<Version> got = ParseVersion(c.text);
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(Compare, PrecedenceIgnoresMetadata) {
  // Each is lower than the next.
  std::vector<std::string_view> ascending = {
      "0.9.99",      "1.0.0-2",       "1.0.0-11",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",       "2.0.0",         "18446744073709551615.0.0"};
  // Checks all 225 ordered pairs, not just neighbours, so a comparison that is wrong in one
  // direction fails too. The last major number would be negative as a signed 64-bit value and
  // would then sort first.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(fmt::format("{} vs {}", ascending[i], ascending[j]));
      EXPECT_EQ(Compare(V(ascending[i]), V(ascending[j])), i < j ? -1 : (i > j ? 1 : 0));
    }
  }
  EXPECT_EQ(Compare(V("1.0.0+a"), V("1.0.0+b")), 0);
  EXPECT_NE(V("1.0.0+a"), V("1.0.0+b"));
  // Full equality keys maps: the two builds are two keys.
  std::unordered_map<Version, int> m{{V("1.0.0+a"), 1}, {V("1.0.0+b"), 2}, {V("1.0"), 3}};
  EXPECT_EQ(m.size(), 3u);
  // The key was stored from "1.0", so the filled-in patch number must give the same hash and
  // compare equal to 1.0.0.
  EXPECT_EQ(m.at(V("1.0.0")), 3);
}

TEST(Sort, IsStableForEqualPrecedence) {
  // Three versions share the precedence of 1.0.0 and arrive as +b, +a and plain; breaking ties by
  // ascending metadata would reverse them.
  std::vector<Version> vs = {V("1.0.0+b"), V("2.0.0"), V("0.9.0"),
                             V("1.0.0+a"), V("1.0.0"), V("1.0.0-rc.1")};
  Sort(vs);
  std::vector<std::string> got;
  for (const Version& v : vs) got.push_back(v.String());
  EXPECT_EQ(got, (std::vector<std::string>{"0.9.0", "1.0.0-rc.1", "1.0.0+b", "1.0.0+a", "1.0.0",
                                           "2.0.0"}));
}

TEST(Set, Membership) {
  // Bounds go by precedence alone: 2.0.0-rc.1 is below 2.0.0 and so inside this range, while
  // 1.0.0-rc.1 is below 1.0.0 and outside. The similar range in the ParseConstraints test leaves
  // 2.0.0-rc.1 out, because pre-releases are opt-in there.
  Set range = Set::AtLeast(V("1.0.0")).Intersection(Set::LessThan(V("2.0.0")));
  struct Case {
    std::string_view name;
    Set set;
    std::vector<std::string_view> in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"all", Set::All(), {"0.0.0", "1.0.0-rc.1"}, {}},
           {"none", Set::None(), {}, {"0.0.0", "1.0.0"}},
           {"exactly", Set::Exactly(V("1.2.0")), {"1.2.0", "1.2.0+build"}, {"1.2.1", "1.2.0-rc"}},
           {"releases", Set::Releases(), {"1.0.0", "1.0.0+b"}, {"1.0.0-rc"}},
           {"range", range, {"1.0.0", "1.9.9", "2.0.0-rc.1"}, {"0.9.0", "2.0.0", "1.0.0-rc.1"}},
           {"greater", Set::GreaterThan(V("1.0.0")), {"1.0.1"}, {"1.0.0", "0.1.0"}},
           {"at most", Set::AtMost(V("1.0.0")), {"1.0.0", "0.1.0"}, {"1.0.1"}},
           {"union",
            Set::Exactly(V("1.0.0")).Union(Set::Exactly(V("3.0.0"))),
            {"1.0.0", "3.0.0"},
            {"2.0.0"}},
           {"subtract", range.Subtract(Set::Exactly(V("1.5.0"))), {"1.4.0"}, {"1.5.0", "2.0.0"}},
           {"any of none", Set::AnyOf({}), {}, {"1.0.0"}},
           {"all of none", Set::AllOf({}), {"1.0.0"}, {}},
       }) {
    SCOPED_TRACE(c.name);
    for (std::string_view v : c.in) EXPECT_TRUE(c.set.Has(V(v))) << v;
    for (std::string_view v : c.out) EXPECT_FALSE(c.set.Has(V(v))) << v;
  }
}

TEST(ParseConstraints, Membership) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> in, out;
  };
  // A short version is filled with zeros and is no wildcard: "= 1.2" refuses 1.2.1. For "~>
  // 18446744073709551615" the upper limit, major plus one, would wrap to 0 in uint64_t and leave
  // nothing below it; the row demands that later minor versions stay in. A named pre-release can
  // still be taken out by another constraint, as the row with "!=" shows.
  for (const Case& c : std::initializer_list<Case>{
           // Unconstrained: every release, never a pre-release.
           {"", {"0.0.1", "99.0.0", "1.0.0+meta"}, {"1.0.0-rc.1"}},
           {"  ", {"1.0.0"}, {"1.0.0-rc.1"}},
           {"1.2.3", {"1.2.3", "1.2.3+b"}, {"1.2.4", "1.2.3-rc"}},
           {"= 1.2", {"1.2.0"}, {"1.2.1"}},
           {"!= 1.2.3", {"1.2.4", "1.0.0"}, {"1.2.3", "1.2.4-rc"}},
           {">= 1.2, < 2.0", {"1.2.0", "1.99.0"}, {"1.1.9", "2.0.0", "2.0.0-rc.1", "1.5.0-rc"}},
           {">1.2.0", {"1.2.1"}, {"1.2.0"}},
           {"<=1.2.0", {"1.2.0", "0.1.0"}, {"1.2.1"}},
           {"~> 1.2", {"1.2.0", "1.9.0"}, {"1.1.9", "2.0.0"}},
           {"~> 1.2.3", {"1.2.3", "1.2.9"}, {"1.2.2", "1.3.0"}},
           {"~> 1", {"1.0.0", "1.9.0"}, {"0.9.0", "2.0.0"}},
           {"~> 18446744073709551615", {"18446744073709551615.1.0"}, {"1.0.0"}},
           // A pre-release is held only when named exactly.
           {"1.0.0-beta", {"1.0.0-beta"}, {"1.0.0-rc", "1.0.0"}},
           {">= 1.0.0-beta", {"1.0.0-beta", "1.0.0", "1.1.0"}, {"1.0.0-rc", "1.1.0-beta"}},
           {">= 1.0.0-beta, != 1.0.0-beta", {"1.0.0"}, {"1.0.0-beta"}},
           {"~> 1.2.3-beta", {"1.2.3-beta", "1.2.5"}, {"1.2.3-rc", "1.3.0"}},
       }) {
    SCOPED_TRACE(c.text);
    Result<Set> set = ParseConstraints(c.text);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    for (std::string_view v : c.in) EXPECT_TRUE(set->Has(V(v))) << v;
    for (std::string_view v : c.out) EXPECT_FALSE(set->Has(V(v))) << v;
  }
}

TEST(ParseConstraints, Refusals) {
  struct Case {
    std::string_view text, error;
  };
  // A trailing comma leaves an empty constraint, which is an error although a wholly blank text is
  // not. In "=> 1.0" the "=" is taken as the operator, so the complaint is about the version ">
  // 1.0".
  for (
      const Case& c : std::initializer_list<Case>{
          {"1.0,", R"(empty version constraint in "1.0,")"},
          {">= v1.0",
           R"(invalid version constraint ">= v1.0": malformed version "v1.0": a "v" prefix is not allowed)"},
          {"=> 1.0",
           R"(invalid version constraint "=> 1.0": malformed version "> 1.0": expected one to three dot-separated decimal numbers)"},
          {">=", R"(invalid version constraint ">=": empty version string)"},
      }) {
    SCOPED_TRACE(c.text);
    Result<Set> got = ParseConstraints(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    // A version's own refusal stays reachable as the cause.
    if (c.text != "1.0,") {
      EXPECT_NE(got.error().Cause(), nullptr);
    }
  }
}

TEST(ParseConstraints, ManyConstraintsStayFlat) {
  std::string text = ">= 1.0.0";
  // Combining the constraints pairwise would nest the set 50,000 levels deep, and a recursive
  // membership check or destructor could then exhaust the stack. The added constraints exclude
  // only 0.0.1, so the first one alone decides both checks below.
  for (int i = 0; i < 50000; ++i) text += ", != 0.0.1";
  Result<Set> set = ParseConstraints(text);
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->Has(V("1.0.0")));
  EXPECT_FALSE(set->Has(V("0.9.0")));
}

}  // namespace
}  // namespace zvk::semver
