/*
 * Checks how the plan, state, provider schema and version records read and write JSON. Whole
 * documents go through Unmarshal and Marshal and are compared with stored fixtures, while small
 * inline documents pin single rules: which number text survives, how resource values are ordered,
 * which format versions pass and what message the others give. The last test leaves JSON aside and
 * calls the predicates of Actions directly.
 */
#include "lib/zvjson/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/zvjson/testing.h"

namespace zvk::zvjson {
namespace {

// Reads `in`, writes it back and compares with the reviewed `out` (rewritten instead when
// ZVJSON_UPDATE_FIXTURES is set).
template <class T>
void CheckFixture(const std::string& in, const std::string& out) {
  SCOPED_TRACE(in);
  T doc;
  auto r = Unmarshal(testing::ReadSourceFile("lib/zvjson/testdata/" + in), doc);
  // ASSERT returns from this helper alone, so one broken fixture does not keep the calls after it
  // from running. The streamed message is evaluated only when the check fails, so error() is not
  // reached on success.
  ASSERT_TRUE(r) << r.error().Message();
  auto text = Marshal(doc);
  ASSERT_TRUE(text) << text.error().Message();
  *text += "\n";
  // The text ends with a newline by now, as the stored files do; Marshal itself writes none.
  EXPECT_TRUE(testing::MatchesFixture(*text, "lib/zvjson/testdata/" + out));
}

TEST(Records, RoundTripMatchesReviewedFixtures) {
  CheckFixture<Plan>("plan.json", "plan.out.json");
  CheckFixture<ProviderSchemas>("schemas.json", "schemas.out.json");
  CheckFixture<VersionOutput>("version.json", "version.out.json");
  CheckFixture<State>("state.json", "state.out.json");
}

// The 25-digit integer, the trailing zero of 1.50, the sign of -0 and the form 1E+2 would be lost
// if numbers passed through a double. The two members differ in layout: `values` is written again
// in name order, so exp moves before neg, while `sensitive_values` keeps even its inner spaces.
TEST(Records, NumbersAndRawMembersKeepTheirBytes) {
  State s;
  ASSERT_TRUE(Unmarshal(R"({"format_version":"1.0","values":{"root_module":{"resources":[
      {"address":"a","values":{"big":1234567890123456789012345,"dec":1.50,"neg":-0,"exp":1E+2},
       "sensitive_values":{ "b" : [ true ] }}]}}})",
                        s));
  auto text = Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"format_version":"1.0","values":{"root_module":{"resources":[{"address":"a",)"
            R"("schema_version":0,"values":{"big":1234567890123456789012345,"dec":1.50,)"
            R"("exp":1E+2,"neg":-0},"sensitive_values":{ "b" : [ true ] }}]}}})");
}

// Resource values are held as one object: written in name order, left out when empty, and
// refused when they are not an object.
TEST(Records, ResourceValuesAreOneObject) {
  struct Case {
    std::string_view values, want;
  };
  // `want` opens with a comma because it directly follows schema_version. In the first case the
  // names are sorted at both levels and the null under x is kept, while a null in place of the
  // whole object counts as empty.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"b":1,"a":{"y":2,"x":null}})", R"(,"values":{"a":{"x":null,"y":2},"b":1})"},
           {"{}", ""},
           {"null", ""}}) {
    SCOPED_TRACE(c.values);
    State s;
    ASSERT_TRUE(Unmarshal(std::string(R"({"format_version":"1.0","values":{"root_module":{)") +
                              R"("resources":[{"address":"a","values":)" + std::string(c.values) +
                              "}]}}}",
                          s));
    auto text = Marshal(s);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string(R"({"format_version":"1.0","values":{"root_module":{)") +
                         R"("resources":[{"address":"a","schema_version":0)" + std::string(c.want) +
                         "}]}}}");
  }
  State s;
  auto r = Unmarshal(
      R"({"format_version":"1.0","values":{"root_module":{"resources":[{"values":"x"}]}}})", s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("expected object, got string"));
}

TEST(Records, ValidationFailures) {
  struct Case {
    std::string_view doc, error;
  };
  // An empty `error` means the document must be accepted. The lower bound 0.1 is included and 2.0
  // is not, and the message shows the version filled up to three parts, so "2.0" is reported as
  // 2.0.0. A prior state is validated as a document of its own, unless it is null.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"format_version":"1.2"})", ""},
           {R"({"format_version":"0.1"})", ""},
           {R"({"format_version":"2.0"})",
            R"(unsupported plan format version: "2.0.0" does not satisfy ">= 0.1, < 2.0")"},
           {R"({"zorvane_version":"1.0"})", "unexpected plan input, format version is missing"},
           {R"({"format_version":"abc"})",
            R"(invalid format version "abc": malformed version: abc)"},
           {R"({"format_version":"1.0","prior_state":{"values":{}}})",
            "unexpected state input, format version is missing"},
           {R"({"format_version":"1.0","prior_state":null})", ""},
       }) {
    SCOPED_TRACE(c.doc);
    Plan p;
    auto r = Unmarshal(std::string(c.doc), p);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // States share the version range of plans but name their own kind in the message; provider
  // schemas have a wording of their own for a missing version.
  State s;
  auto r = Unmarshal(R"({"format_version":"3"})", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"(unsupported state format version: "3.0.0" does not satisfy ">= 0.1, < 2.0")");
  ProviderSchemas ps;
  r = Unmarshal("{}", ps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected provider schema data, format version is missing");
}

TEST(Records, MalformedDocumentsFail) {
  std::string deep(600, '[');
  // Two truncated texts, an object where a list belongs, an output type that is only ["list"], and
  // 600 arrays opened and not closed.
  for (std::string_view doc :
       {std::string_view(R"({"format_version":"1.0","variables":{)"), std::string_view("{"),
        std::string_view(R"({"format_version":"1.0","resource_changes":{}})"),
        std::string_view(
            R"({"format_version":"1.0","planned_values":{"outputs":{"a":{"type":["list"]}}}})"),
        std::string_view(deep)}) {
    // Cut to 80 characters so that the 600 brackets do not flood a failure report.
    SCOPED_TRACE(doc.substr(0, 80));
    Plan p;
    EXPECT_FALSE(Unmarshal(std::string(doc), p));
  }
}

TEST(Records, ActionPredicates) {
  struct Case {
    Actions a;
    std::string_view yes;  // the predicates answering yes, by initial
  };
  // Collects the initials in a fixed order, so one string comparison also proves that the
  // predicates not listed answered no.
  auto answers = [](const Actions& a) {
    std::string s;
    if (a.NoOp()) s += "N";
    if (a.Create()) s += "C";
    if (a.Read()) s += "R";
    if (a.Update()) s += "U";
    if (a.Delete()) s += "D";
    if (a.DestroyBeforeCreate()) s += "d";
    if (a.CreateBeforeDestroy()) s += "c";
    if (a.Replace()) s += "P";
    if (a.Forget()) s += "F";
    return s;
  };
  // The order of a pair decides its kind: delete then create gives "dP", create then delete gives
  // "cP". Neither pair answers to Create or Delete alone, and a repeated action or a third one
  // matches nothing.
  for (const Case& c : std::initializer_list<Case>{{{"no-op"}, "N"},
                                                   {{"create"}, "C"},
                                                   {{"read"}, "R"},
                                                   {{"update"}, "U"},
                                                   {{"delete"}, "D"},
                                                   {{"delete", "create"}, "dP"},
                                                   {{"create", "delete"}, "cP"},
                                                   {{"forget"}, "F"},
                                                   {{}, ""},
                                                   {{"create", "create"}, ""},
                                                   {{"delete", "create", "x"}, ""}}) {
    EXPECT_EQ(answers(c.a), c.yes);
  }
}

}  // namespace
}  // namespace zvk::zvjson
