/*
 * Tests rendering from JSON text to JSON text. Small helpers build a renderer with a fixed salt,
 * render a plan and marshal the result, which also runs the lazy second redaction of the resource
 * lists. The cases compare a fixture plan with its stored output, check single changes against
 * their sensitivity marks, and pin the exact error texts of failed redactions and refused
 * documents.
 */
#include "internal/redactor/render.h"

#include <gtest/gtest.h>

#include "lib/zvjson/codec.h"
#include "lib/zvjson/testing.h"

namespace zvk::redactor {
namespace {

using zvjson::testing::ReadSourceFile;

feature::Flags Prune(bool on) {
  feature::Flags f;
  f.Set("redacted-plan-prune", on);
  return f;
}

Result<std::unique_ptr<JsonPlanRenderer>> Renderer(std::string plan, std::string schemas,
                                                   bool prune = false) {
  // The fixed salt makes digests repeatable, without which the output could not be compared with a
  // stored fixture.
  return internal::NewJsonPlanRendererWith(Prune(prune), {}, std::move(plan), std::move(schemas),
                                           NewRedactorWithSaltForTest("saltsalt"));
}

Result<std::string> RenderText(std::string plan, std::string schemas, bool prune = false) {
  auto r = Renderer(std::move(plan), std::move(schemas), prune);
  if (!r) return Fail(r.error());
  auto rp = (*r)->Render();
  if (!rp) return Fail(rp.error());
  // Marshalling is part of what is tested: resource changes and drift get the digests seen in the
  // text only here, as they are encoded.
  return zvjson::Marshal(*rp);
}

// The digests are recomputed by testdata/check_digests.py.
TEST(Render, RedactsAndPrunesTheFixturePlan) {
  auto out = RenderText(ReadSourceFile("lib/zvjson/testdata/plan.json"),
                        ReadSourceFile("lib/zvjson/testdata/schemas.json"), /*prune=*/true);
  ASSERT_TRUE(out) << out.error().Message();
  *out += "\n";
  EXPECT_TRUE(zvjson::testing::MatchesFixture(*out, "internal/redactor/testdata/redacted.json"));
  // Independent of the fixture: if it were regenerated from output that leaks a value, the
  // comparison above would pass and this loop would still fail.
  for (std::string_view secret : {"drift-secret-1", "drift-secret-2", "change-secret-1",
                                  "outchange-secret-1", "outchange-secret-2", "action-secret-1"}) {
    EXPECT_EQ(out->find(secret), std::string::npos) << secret;
  }
}

TEST(Render, WithoutTheFlagSchemasStayWhole) {
  std::string schemas = ReadSourceFile("lib/zvjson/testdata/schemas.json");
  auto out = RenderText(ReadSourceFile("lib/zvjson/testdata/plan.json"), schemas);
  ASSERT_TRUE(out) << out.error().Message();
  zvjson::ProviderSchemas parsed;
  ASSERT_TRUE(zvjson::Unmarshal(schemas, parsed));
  // The expected text is made by decoding and marshalling the input again, so spacing and member
  // order in the source file do not matter.
  std::string whole = R"("provider_schemas":)" + *zvjson::Marshal(parsed.Schemas);
  EXPECT_NE(out->find(whole), std::string::npos);
}

// The smallest schema document that is accepted; without format_version it is refused, as a later
// case shows.
constexpr std::string_view kSchemas = R"({"format_version":"1.0"})";

// `change` is pasted in as raw JSON, so it has to be a complete object.
std::string PlanWithChange(std::string_view change) {
  return R"({"format_version":"1.0","resource_changes":[{"address":"a.b","mode":"managed",)"
         R"("type":"a","provider_name":"p","change":)" +
         std::string(change) + "}]}";
}

// The change of the one resource change in a rendering of PlanWithChange.
zvjson::FreeValue RenderedChange(std::string_view change) {
  auto out = RenderText(PlanWithChange(change), std::string(kSchemas));
  // ASSERT_TRUE cannot be used in a function that returns a value. After a failed rendering the
  // code goes on with "null", and at(0) throws on an empty list instead of reading past its end.
  EXPECT_TRUE(out) << out.error().Message();
  auto doc = zvjson::FreeValue::Parse(out ? *out : "null");
  return doc->Find("resource_changes").Elements().at(0).Find("change");
}

// A digest shows up as 64 lowercase hexadecimal digits.
bool IsDigest(const zvjson::FreeValue& v) {
  return v.IsString() && v.AsString().size() == 64 &&
         v.AsString().find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Render, RedactsChangesAgainstTheirSensitivity) {
  auto c = RenderedChange(
      R"({"before":{"k":"s"},"after":{"k":"s"},"before_sensitive":true,"after_sensitive":false})");
  EXPECT_TRUE(IsDigest(c.Find("before")));
  EXPECT_EQ(*c.Find("after").Marshal(), R"({"k":"s"})");

  c = RenderedChange(
      R"({"before":{"k":"s","j":null},"after":{"k":"s","m":"s"},)"
      R"("before_sensitive":{"k":true,"j":true},"after_sensitive":{"k":true,"m":true}})");
  // The path is part of what is digested: "s" gives the same digest at k on both sides, but a
  // different one at m.
  EXPECT_TRUE(IsDigest(c.Find("before").Find("k")));
  EXPECT_EQ(c.Find("before").Find("k").AsString(), c.Find("after").Find("k").AsString());
  EXPECT_NE(c.Find("after").Find("m").AsString(), c.Find("after").Find("k").AsString());
  // A null stays null even under a true mark, and j is written before k although the input has
  // them the other way round.
  EXPECT_EQ(*c.Find("before").Marshal(),
            R"({"j":null,"k":")" + std::string(c.Find("before").Find("k").AsString()) + R"("})");
  // The sensitivity members stay as they were.
  EXPECT_EQ(*c.Find("after_sensitive").Marshal(), R"({"k":true,"m":true})");

  // Null under a list of marks passes, and in a list just the marked element is replaced: "a"
  // stays and "b" becomes a digest.
  c = RenderedChange(
      R"({"after":{"l":null,"t":["a","b"]},"after_sensitive":{"l":[true],"t":[false,true]}})");
  EXPECT_TRUE(c.Find("after").Find("l").IsAbsent());
  EXPECT_EQ(c.Find("after").Find("t").Elements()[0].AsString(), "a");
  EXPECT_TRUE(IsDigest(c.Find("after").Find("t").Elements()[1]));

  // Marks whose shape does not fit the value must stop the rendering: a text marked like an
  // object, and a second element for which there is no mark.
  for (const auto& [change, error] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"({"after":{"s":"text"},"after_sensitive":{"s":{"k":true}}})",
            "failed redacting resource_changes: redaction failed at s"},
           {R"({"after":{"l":["a","b"]},"after_sensitive":{"l":[true]}})",
            "failed redacting resource_changes: redaction failed at l.1"}}) {
    auto out = RenderText(PlanWithChange(change), std::string(kSchemas));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "1 error occurred:\n\t* " + std::string(error) + "\n\n");
  }
}

// Three of the four workers fail and the action succeeds, so the message counts three errors in
// slot order. The mismatches sit at the top of their values, where the path is empty, so nothing
// follows "at".
TEST(Render, GathersWorkerFailuresAndRendersOnce) {
  auto r = Renderer(R"({"format_version":"1.0",
      "resource_drift":[{"address":"a","change":{"after":"x","after_sensitive":[true]}}],
      "resource_changes":[{"address":"a","change":{"after":[1],"after_sensitive":{"k":true}}}],
      "output_changes":{"o":{"before":{},"before_sensitive":[true]}},
      "action_invocations":[{"config_values":{"k":"v"},"config_sensitive":{"k":true}}]})",
                    std::string(kSchemas));
  // Marks that do not fit are no reason to refuse the document; they are found only by Render.
  ASSERT_TRUE(r) << r.error().Message();
  auto rp = (*r)->Render();
  ASSERT_FALSE(rp);
  EXPECT_EQ(rp.error().Message(),
            "3 errors occurred:\n"
            "\t* failed redacting resource_drift: redaction failed at \n"
            "\t* failed redacting resource_changes: redaction failed at \n"
            "\t* failed redacting output_changes: redaction failed at \n\n");
  // The failed attempt counts as the one rendering.
  auto again = (*r)->Render();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "the plan has already been rendered");
}

TEST(Render, RefusesEmptyAndInvalidDocuments) {
  struct Case {
    std::string plan, schemas, error;
  };
  // Empty texts are refused before any parsing. The version "9" is completed to "9.0.0" in the
  // message.
  for (const Case& c : std::initializer_list<Case>{
           {"", "{}", "plan JSON buffer cannot be nil or empty"},
           {"{}", "", "providers schema JSON buffer cannot be nil or empty"},
           {R"({"format_version":"9"})", std::string(kSchemas),
            R"(unsupported plan format version: "9.0.0" does not satisfy ">= 0.1, < 2.0")"},
           {R"({"format_version":"1.0"})", "{}",
            "unexpected provider schema data, format version is missing"},
       }) {
    auto r = NewJsonPlanRenderer({}, {}, c.plan, c.schemas);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// The plan is checked one list element at a time; a malformed part anywhere still gives the
// error of reading the whole plan into its records.
TEST(Render, MalformedPlanPartsGiveTheReadersError) {
  struct Case {
    std::string plan, error;
  };
  // Both faults sit in parts that rendering does not use, planned_values and prior_state, which
  // shows that the whole plan is checked.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"format_version":"1.0","planned_values":{"root_module":{"resources":{}}}})",
            R"(decoding "resources": expected array, got object)"},
           {R"({"format_version":"1.0","prior_state":{"format_version":"1.0","values":)"
            R"({"root_module":{"child_modules":[{"address":7}]}}}})",
            R"(decoding "address": expected string, got number)"},
       }) {
    SCOPED_TRACE(c.plan);
    auto r = NewJsonPlanRenderer({}, {}, c.plan, std::string(kSchemas));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace zvk::redactor
