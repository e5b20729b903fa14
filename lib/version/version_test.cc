/*
 * Drives version parsing, ordering and constraint matching, mostly with tables of literal inputs
 * and expected results. V and C turn literals into values and record a failure when one does not
 * parse, while malformed input goes to the parsing functions directly so that the error can be
 * read. Expectations build on each other: parsing settles the padded segments and the pre-release,
 * Compare ranks by those, and Check adds pre-release rules on top. The tests share no state, so
 * their order does not matter.
 */
#include "lib/version/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zvk::version {
namespace {

// A literal that does not parse marks the test failed without ending it, and 0.0.0 is used
// instead, so later mismatches in the same test may only follow from the first.
Version V(std::string_view s) {
  Result<Version> v = NewVersion(s);
  EXPECT_TRUE(v.has_value()) << s << ": " << (v ? "" : v.error().Message());
  return v ? *v : Version();
}

// Falls back to an empty list after recording the failure. Such a list admits every version and
// has no element 0, so indexing the result relies on a literal that parses.
Constraints C(std::string_view s) {
  Result<Constraints> c = NewConstraint(s);
  EXPECT_TRUE(c.has_value()) << s << ": " << (c ? "" : c.error().Message());
  return c ? *c : Constraints();
}

TEST(NewVersion, ParsesBothGrammars) {
  // Rejected rows give only the input and the two flags; the other members keep their empty
  // defaults and are not compared, because the loop moves on first.
  struct Case {
    std::string_view in;
    bool loose = false, strict = false;
    std::string_view canonical = {}, pre = {}, metadata = {};
    std::vector<int64_t> segments = {};
  };
  // A hyphen separates the pre-release only when an identifier character follows it: "1.2.3--x"
  // gives "-x" in both grammars, while the lone hyphen of "1.2.3-" becomes the pre-release itself,
  // and the canonical text adds another. "1.2.3.beta" fails because a dot continues the segments
  // only before a digit, which leaves ".beta" unmatched. Metadata starts at the first "+", so
  // "1.2.3+a+b" fails on the second one inside "a+b".
  for (const Case& c : std::initializer_list<Case>{
           {"1.2.3", true, true, "1.2.3", "", "", {1, 2, 3}},
           {"v1.2", true, true, "1.2.0", "", "", {1, 2, 0}},
           {"1", true, true, "1.0.0", "", "", {1, 0, 0}},
           {"1.2.3.4", true, true, "1.2.3.4", "", "", {1, 2, 3, 4}},
           {"01.002.3", true, true, "1.2.3", "", "", {1, 2, 3}},
           {"1.0.0-rc.1+build.5", true, true, "1.0.0-rc.1+build.5", "rc.1", "build.5", {1, 0, 0}},
           {"v1.0.0-rc.1+build.5", true, true, "1.0.0-rc.1+build.5", "rc.1", "build.5", {1, 0, 0}},
           {"1.0.0-1a~b.c-d", true, true, "1.0.0-1a~b.c-d", "1a~b.c-d", "", {1, 0, 0}},
           {"1.0.0+exp.sha.5114f85",
            true,
            true,
            "1.0.0+exp.sha.5114f85",
            "",
            "exp.sha.5114f85",
            {1, 0, 0}},
           {"1.2.3beta", true, false, "1.2.3-beta", "beta", "", {1, 2, 3}},
           {"1.2.3~x", true, false, "1.2.3-~x", "~x", "", {1, 2, 3}},
           {"1.2.3--x", true, true, "1.2.3--x", "-x", "", {1, 2, 3}},
           // Without a "-" the loose identifier may itself begin with "-".
           {"1.2.3-", true, false, "1.2.3--", "-", "", {1, 2, 3}},
           {"1.2.3-.a", true, false, "1.2.3--.a", "-.a", "", {1, 2, 3}},
           {"", false, false},
           {"v", false, false},
           {"vv1", false, false},
           {"1.", false, false},
           {".1", false, false},
           {"1..2", false, false},
           {"1.2.3-a..b", false, false},
           {"1.2.3-a.", false, false},
           {"1.2.3+", false, false},
           {"1.2.3+a+b", false, false},
           {"1.2.3+a_b", false, false},
           {"1.2.3.beta", false, false},
           {" 1.2.3", false, false},
           {"1.2.3 ", false, false},
           {"1.2.3-a b", false, false},
       }) {
    SCOPED_TRACE(c.in);
    Result<Version> loose = NewVersion(c.in);
    Result<Version> strict = NewSemver(c.in);
    // A wrong verdict ends the whole test here, so the code below never asks a result for a value
    // or an error it does not hold.
    ASSERT_EQ(loose.has_value(), c.loose);
    ASSERT_EQ(strict.has_value(), c.strict);
    if (!c.loose) {
      EXPECT_EQ(loose.error().Message(), "malformed version: " + std::string(c.in));
      continue;
    }
    if (!c.strict) {
      EXPECT_EQ(strict.error().Message(), "malformed version: " + std::string(c.in));
    }
    EXPECT_EQ(loose->String(), c.canonical);
    EXPECT_EQ(loose->MarshalText(), c.canonical);
    EXPECT_EQ(loose->Value(), c.canonical);
    EXPECT_EQ(loose->Original(), c.in);
    EXPECT_EQ(loose->Prerelease(), c.pre);
    EXPECT_EQ(loose->Metadata(), c.metadata);
    EXPECT_EQ(loose->Segments64(), c.segments);
    EXPECT_EQ(loose->Segments(), c.segments);
    EXPECT_EQ(loose->Prefix(), "");
  }
}

TEST(NewVersion, ReportsSegmentOutOfRangeAndPrefix) {
  // Twenty nines exceed even an unsigned 64-bit integer, so the digit conversion itself reports
  // the overflow. The error quotes the offending segment, not the whole text.
  Result<Version> v = NewVersion("1.99999999999999999999");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            R"(error parsing version: parsing "99999999999999999999": value out of range)");
  ASSERT_TRUE(NewSemver("9223372036854775807.0.0"));
  // One above the int64_t maximum still converts as unsigned, so this case depends on the separate
  // comparison with the signed limit.
  ASSERT_FALSE(NewSemver("9223372036854775808.0.0"));

  // The prefix is cut off before the grammar is applied, leaving "1.2"; without the option the
  // text would be malformed at its first letter.
  Result<Version> p = NewVersion("release-1.2", ParseOptions{"release-"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "1.2.0");
  EXPECT_EQ(p->Prefix(), "release-");
  Result<Version> missing = NewVersion("1.2", ParseOptions{"release-"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(version "1.2" does not have prefix "release-")");
}

TEST(Version, CoreDropsExtraSegmentsPrereleaseAndMetadata) {
  // Core builds its original text from the three kept segments, so the "v" disappears as well.
  Version core = V("v1.2.3.4-beta+meta").Core();
  EXPECT_EQ(core.String(), "1.2.3");
  EXPECT_EQ(core.Original(), "1.2.3");
  EXPECT_EQ(core.Segments(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(V("2").Core().String(), "2.0.0");
  // Core copies three segments unconditionally; a default version satisfies that because it starts
  // with three zeros.
  EXPECT_EQ(Version().Core().String(), "0.0.0");
}

TEST(Version, CompareOrdersVersions) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Pre-releases are compared part by part. "alpha" against "alpha.1" sets an absent part against
  // a number, and the number is lower; "alpha.beta" against "alpha" sets text against an absent
  // part, and the text is lower. "99999999999999999999" overflows 64 bits, so it counts as text
  // and precedes "a" in byte order. "01" and "1" are equal by value.
  for (const Case& c : std::initializer_list<Case>{
           {"1.2", "1.2.0", 0},
           {"v1.2", "1.2.0", 0},
           {"1.2.0.0", "1.2.0", 0},
           {"1.2.0.0-beta", "1.2.0", 0},  // segment counts differ: trailing zeros decide
           {"1.2.0-beta", "1.2.0", -1},
           {"1.2.0-beta", "1.2.0.0", 0},
           {"1.2.0.1", "1.2.0", 1},
           {"1.2.3", "1.10.0", -1},
           {"2.0.0", "1.99.99", 1},
           {"1.0.0-alpha.beta", "1.0.0-alpha", -1},
           {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
           {"1.0.0-2", "1.0.0-10", -1},
           {"1.0.0-rc", "1.0.0-10", 1},
           {"1.0.0-alpha", "1.0.0-beta", -1},
           {"1.0.0-rc.1", "1.0.0-rc.2", -1},
           {"1.0.0-01", "1.0.0-1", 0},
           {"1.0.0--5", "1.0.0-3", -1},  // "-5" is a negative number
           {"1.0.0-99999999999999999999", "1.0.0-a", -1},
           {"1.0.0+a", "1.0.0+b", 0},
           {"1.0.0-a+x", "1.0.0-a+y", 0},
           {"1.0.0+a", "1.0.0", 0},
       }) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    Version a = V(c.a), b = V(c.b);
    EXPECT_EQ(a.Compare(b), c.want);
    // Swapping the operands must flip the sign, which exercises the mirrored branches for absent
    // parts and exhausted segment lists without a second row.
    EXPECT_EQ(b.Compare(a), -c.want);
    EXPECT_EQ(a.Equal(b), c.want == 0);
    EXPECT_EQ(a.LessThan(b), c.want < 0);
    EXPECT_EQ(a.LessThanOrEqual(b), c.want <= 0);
    EXPECT_EQ(a.GreaterThan(b), c.want > 0);
    EXPECT_EQ(a.GreaterThanOrEqual(b), c.want >= 0);
  }
}

TEST(Version, TextAndScanReplaceOnlyOnSuccess) {
  Version v = V("1.0");
  ASSERT_TRUE(v.UnmarshalText("2.3.4-rc.1"));
  EXPECT_EQ(v.String(), "2.3.4-rc.1");
  EXPECT_EQ(v.Original(), "2.3.4-rc.1");

  Result<void> bad = v.UnmarshalText("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "malformed version: nope");
  // The new version is assigned only after a successful parse, so the failed call leaves the
  // earlier one intact.
  EXPECT_EQ(v.String(), "2.3.4-rc.1");

  // A default ScanValue holds its first alternative, the absent value, which succeeds without
  // touching the version.
  ASSERT_TRUE(v.Scan(ScanValue{}));
  EXPECT_EQ(v.String(), "2.3.4-rc.1");
  ASSERT_TRUE(v.Scan(ScanValue{std::string("1.2.3beta")}));  // loose grammar
  EXPECT_EQ(v.String(), "1.2.3-beta");
  Result<void> other = v.Scan(ScanValue{ScanOther{"int64"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "cannot scan int64 as Version");
  EXPECT_EQ(v.String(), "1.2.3-beta");
}

TEST(Constraint, OperatorsAdmitAndReject) {
  struct Case {
    std::string_view constraint, version;
    bool want;
  };
  // For the ordering operators, a pre-release candidate needs a constraint with a pre-release and
  // identical segments, so "< 2.0" refuses 2.0.0-beta although it orders lower. "=" and "!=" skip
  // that rule. "~>" pins the written segments except the last: "~> 1.2.3" fixes 1 and 2, "~> 1.2"
  // fixes only 1, and "~> 1" fixes none, which is why 7.3.1 passes. With a pre-release in the
  // constraint, "~>" also refuses plain releases, as 1.2.3 against "~> 1.2.3-beta" shows.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0.0", "1.0.0", true},
           {"= 1.0.0", "1.0", true},
           {"=1.0.0", "1.0.1", false},
           {"= 1.0.0", "1.0.0-beta", false},
           {"= 1.0.0-beta", "1.0.0-beta", true},
           {"!= 1.0.0", "1.0.0", false},
           {"!= 1.0.0", "1.0.1", true},
           {"!= 1.0.0", "1.0.0-beta", true},
           {"< 2.0", "1.9.9", true},
           {"< 2.0", "2.0.0", false},
           {"< 2.0", "2.0.0-beta", false},  // pre-release of a release constraint
           {"< 2.0.0-rc", "2.0.0-beta", true},
           {"< 2.0.0-rc", "1.9.0-beta", false},  // pre-releases only of the same segments
           {"<= 2.0", "2.0.0", true},
           {"<= 2.0", "2.0.1", false},
           {"> 1.0", "1.0.1", true},
           {"> 1.0", "1.0.0", false},
           {">1.0", "1.1.0-beta", false},
           {">= 1.0.0", "1.0.0", true},
           {">= 1.0.0", "0.9.9", false},
           {">= 1.0.0", "1.1.0-beta", false},
           {">= 1.1.0-alpha", "1.1.0-beta", true},
           {">= 1.1.0-alpha", "1.2.0", true},
           {">= 1.1.0-alpha", "1.2.0-beta", false},
           {"~> 1.2.3", "1.2.3", true},
           {"~> 1.2.3", "1.2.9", true},
           {"~> 1.2.3", "1.3.0", false},
           {"~> 1.2.3", "1.2.2", false},
           {"~> 1.2", "1.2.0", true},
           {"~> 1.2", "1.9.9", true},
           {"~> 1.2", "2.0.0", false},
           {"~> 1.2", "1.1.9", false},
           {"~> 1", "1.0.0", true},
           {"~> 1", "7.3.1", true},
           {"~> 1", "0.9.0", false},
           {"~> 1.2.3-beta", "1.2.3", false},
           {"~> 1.2.3-beta", "1.2.3-rc", true},
           {"~> 1.2.3-beta", "1.2.4-rc", false},
           {"~> 1.2.3", "1.2.4-beta", false},
           {"~> 1.2.3.4", "1.2.3.5", true},
           {"~> 1.2.3.4", "1.2.4", false},
           {"~> 1.2.3.4", "1.2.4.0", false},
           {">= 1.0, < 2.0", "1.5.0", true},
           {">= 1.0, < 2.0", "2.0.0", false},
           {">= 1.0, < 2.0", "0.5.0", false},
       }) {
    SCOPED_TRACE(fmt::format("{} against {}", c.version, c.constraint));
    EXPECT_EQ(C(c.constraint).Check(V(c.version)), c.want);
  }
  // With nothing to violate, even a pre-release is admitted.
  EXPECT_TRUE(Constraints().Check(V("0.0.1-x")));
}

TEST(NewConstraint, KeepsTextAndOperatorCodes) {
  // Pieces are cut exactly at the comma, so the blank before it stays with the first piece and
  // joining restores the input.
  Constraints list = C(" >= 1.0 ,< 2.0");
  EXPECT_EQ(list.String(), " >= 1.0 ,< 2.0");
  ASSERT_EQ(list.Len(), 2u);
  EXPECT_EQ(list[0].String(), " >= 1.0 ");
  EXPECT_EQ(list[1].String(), "< 2.0");
  EXPECT_EQ(C(">= 1.0, < 2.0").String(), ">= 1.0, < 2.0");

  struct Case {
    std::string_view text;
    int32_t op;
  };
  for (const Case& c : std::initializer_list<Case>{{"<1", 60},
                                                   {"=1", 61},
                                                   {"1", 61},
                                                   {"\t1\n", 61},
                                                   {">1", 62},
                                                   {"~>1", 126},
                                                   {"!=1", 8800},
                                                   {"<=1", 8804},
                                                   {">= v1", 8805}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(C(c.text)[0].Op(), c.op);
  }
  EXPECT_TRUE(C("> 1.0.0-beta")[0].Prerelease());
  EXPECT_FALSE(C("> 1.0.0+meta")[0].Prerelease());
}

TEST(NewConstraint, RejectsMalformedPieces) {
  struct Case {
    std::string_view text, error;
  };
  // An empty text still yields one empty piece, as does a trailing comma, and neither contains a
  // version. In "=> 1.0" the operator "=" is taken first, leaving ">" where the version belongs.
  // "~" alone is no operator, so it is read as the version too. A vertical tab is not among the
  // accepted blanks. The last row passes the grammar and fails only on segment conversion, so the
  // version parser's error comes through unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {"", "malformed constraint: "},
           {">= 1.0,", "malformed constraint: "},
           {">= 1.0, ~ 2", "malformed constraint:  ~ 2"},
           {"=> 1.0", "malformed constraint: => 1.0"},
           {"== 1.0", "malformed constraint: == 1.0"},
           {">= 1.0 beta", "malformed constraint: >= 1.0 beta"},
           {">=", "malformed constraint: >="},
           {"\v1.0", "malformed constraint: \v1.0"},
           {"> 1.99999999999999999999",
            R"(error parsing version: parsing "99999999999999999999": value out of range)"},
       }) {
    SCOPED_TRACE(c.text);
    Result<Constraints> r = NewConstraint(c.text);
    ASSERT_FALSE(r);
    // The message carries only the failing piece with its blanks, not the whole list.
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(Constraints, SortAndEquals) {
  // Pieces after the first keep the blank that follows the comma, hence " = 1" in the check after
  // the swap.
  Constraints list = C("~> 1.0, >= 2.0, < 3, >= 1.5, = 1");
  // Less: operator code first, then version.
  EXPECT_TRUE(list.Less(2, 0));  // '<' before '~'
  EXPECT_TRUE(list.Less(3, 1));  // >= 1.5 before >= 2.0
  EXPECT_FALSE(list.Less(1, 3));
  EXPECT_TRUE(list.Less(4, 0));  // '=' before '~'
  list.Swap(0, 4);
  EXPECT_EQ(list[0].String(), " = 1");
  EXPECT_EQ(list[4].String(), "~> 1.0");

  // Both lists sort "<" (60) ahead of ">=" (8805), so the written order does not matter, and 2
  // equals 2.0.0 after padding.
  EXPECT_TRUE(C(">= 1.0, < 2").Equals(C("<2.0.0,>=1")));
  // With equal operators the version decides the sort, which lines up 1 with 1.0 and 2 with 2.0.
  EXPECT_TRUE(C(">= 1.0, >= 2.0").Equals(C(">= 2, >= 1")));
  EXPECT_FALSE(C(">= 1.0, < 2").Equals(C(">= 1.0, <= 2")));
  EXPECT_FALSE(C(">= 1.0, < 2").Equals(C(">= 1.0")));
  EXPECT_FALSE(C(">= 1.0, < 2").Equals(C(">= 1.0, < 3")));
  EXPECT_TRUE(Constraints().Equals(Constraints()));
  EXPECT_TRUE(C("= 1.0").Equals(C("1")));

  // Equality ignores how many segments were written, although "~>" depends on it: 1.3.0 satisfies
  // "~> 1.2" but not "~>1.2.0".
  EXPECT_TRUE(C("~> 1.2")[0].Equals(C("~>1.2.0")[0]));
  EXPECT_FALSE(C("~> 1.2")[0].Equals(C(">= 1.2")[0]));
}

}  // namespace
}  // namespace zvk::version
