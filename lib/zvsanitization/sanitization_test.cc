/*
 * Runs small plan and state documents through the sanitizer and checks the JSON text that comes
 * out, or the exact error message. The record path decodes into structs, sanitizes them in place
 * and encodes them again; the stream path writes straight from the parsed document. The record
 * path's output is the reference against which the stream path is compared. Helpers pass a failure
 * at any stage back as an error, so a test can either stop on it or compare its message. The
 * larger plan tests read one shared fixture, while the edge cases use JSON written inline.
 */
#include "lib/zvsanitization/sanitization.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/zvjson/codec.h"
#include "lib/zvjson/testing.h"

namespace zvk::zvsanitization {
namespace {

// Every secret of the plan fixture, one in each sensitive place.
constexpr std::string_view kSecrets[] = {
    "var-secret-1",          "out-secret-1",           "attr-secret-1",
    "drift-secret-1",        "drift-secret-2",         "change-secret-1",
    "outchange-secret-1",    "outchange-secret-2",     "prior-out-secret-1",
    "prior-secret-1",        "deferred-secret-1",      "action-secret-1",
    "root-default-secret-1", "child-default-secret-1", "grand-default-secret-1"};

// Leaves Salt empty and SaltWithPath false, because a phrase excludes both; the conflict test sets
// them afterwards by hand.
SanitizationOptions Phrase(std::string phrase) {
  SanitizationOptions o;
  o.RedactionPhrase = std::move(phrase);
  return o;
}

// Pass a non-empty salt when outputs are to be compared: an empty one makes the sanitizer draw a
// random salt, so two runs would differ.
SanitizationOptions Salted(std::string salt, bool with_path = false) {
  SanitizationOptions o;
  o.Salt = std::move(salt);
  o.SaltWithPath = with_path;
  return o;
}

// The record path. The fixture is read and decoded anew on every call because SanitizePlan changes
// the plan it is given, so one call's options can't affect the next.
Result<std::string> SanitizedPlan(const SanitizationOptions& opts) {
  zvjson::Plan plan;
  if (auto r =
          zvjson::Unmarshal(zvjson::testing::ReadSourceFile("lib/zvjson/testdata/plan.json"), plan);
      !r) {
    return Fail(r.error());
  }
  if (auto r = SanitizePlan(&plan, opts); !r) return Fail(r.error());
  return zvjson::Marshal(plan);
}

TEST(SanitizePlan, RedactionPhraseLeavesNoSecret) {
  auto out = SanitizedPlan(Phrase("[REDACTED]"));
  ASSERT_TRUE(out) << out.error().Message();
  // Searching the whole encoded text also catches a secret that survived inside a nested object or
  // list, wherever it sits.
  for (std::string_view secret : kSecrets) {
    EXPECT_EQ(out->find(secret), std::string::npos) << secret;
  }
  // Unmarked values and the sensitivity members stay.
  for (std::string_view kept :
       {R"("tags":["a","[REDACTED]"])", R"("alpha":{"nested":["a","b"],"pw":"[REDACTED]"})",
        R"("region":{"value":"eu-west-1"})", R"("after_sensitive":{"tags":[false,true]})",
        R"("config_values":{"key":"[REDACTED]","url":"u"})",
        R"("deep":{"default":"[REDACTED]","sensitive":true})",
        R"("password":{"sensitive":true,"value":"[REDACTED]")"}) {
    // A fragment must match byte for byte, neighbours included, so redacting too much fails here
    // just as a fragment with an unredacted value does: `"a"` has to survive beside the replaced
    // second tag.
    EXPECT_NE(out->find(kept), std::string::npos) << kept;
  }
}

// The digests are checked by testdata/check_digests.py against the plan fixture.
TEST(SanitizePlan, SaltedDigestsMatchReviewedFixture) {
  // Only a fixed salt gives digests that can be compared with a stored file. Salting with the path
  // as well makes the fixture depend on how each path is spelled.
  auto out = SanitizedPlan(Salted("test-salt", true));
  ASSERT_TRUE(out) << out.error().Message();
  *out += "\n";
  EXPECT_TRUE(
      zvjson::testing::MatchesFixture(*out, "lib/zvsanitization/testdata/plan.salted.json"));
  // Independent of the fixture: were a secret ever saved into it, the comparison above would still
  // pass and this search would fail.
  for (std::string_view secret : kSecrets) EXPECT_EQ(out->find(secret), std::string::npos);
}

// The sanitized plan written from the parsed text, with real digests or with placeholders.
Result<std::string> StreamedPlan(const SanitizationOptions& opts, bool digests = true) {
  auto doc = json::Document::Parse(zvjson::testing::ReadSourceFile("lib/zvjson/testdata/plan.json"),
                                   zvjson::kReadLimits);
  if (!doc) return Fail(doc.error());
  auto s = StreamSanitizer::New(opts);
  if (!s) return Fail(s.error());
  std::string out;
  zvjson::Encoder e(out);
  // Plan takes shared ownership of a const document, hence the move out of the Result into a
  // shared_ptr. The encoder writes into `out`, which therefore has to be declared before it and is
  // returned only after Finish succeeds.
  auto r = s->Plan(std::make_shared<const json::Document>(std::move(*doc)), e, digests);
  if (!r) return Fail(r.error());
  if (auto st = e.Finish(); !st) return Fail(st.error());
  return out;
}

TEST(StreamSanitizer, WritesWhatTheRecordsWrite) {
  // Covers a phrase, digests with the path and digests without it. A random salt can't be among
  // them, since the two paths would each draw their own and never match.
  for (const SanitizationOptions& opts :
       {Phrase("[REDACTED]"), Salted("test-salt", true), Salted("test-salt")}) {
    SCOPED_TRACE(opts.Salt + opts.RedactionPhrase);
    auto want = SanitizedPlan(opts);
    ASSERT_TRUE(want) << want.error().Message();
    auto got = StreamedPlan(opts);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *want);
    // Placeholders take the digests' room exactly.
    auto measured = StreamedPlan(opts, /*digests=*/false);
    ASSERT_TRUE(measured) << measured.error().Message();
    // Only sizes are compared, as the placeholder text differs from the digest. A SHA-512 digest
    // in hex takes 128 characters, and a placeholder must take as many.
    EXPECT_EQ(measured->size(), want->size());
  }
}

// Demands that both paths fail, not that they give the same message, since the stream path's error
// may differ from the record path's.
TEST(StreamSanitizer, FailsWhereTheRecordsFail) {
  for (std::string_view plan : {
           R"({"format_version":"3.0"})",
           R"({"format_version":"1.0","prior_state":{"format_version":"7"}})",
           R"({"format_version":"1.0","resource_changes":{}})",
           R"({"format_version":"1.0","resource_changes":[{"address":"a","change":{)"
           R"("after":"text","after_sensitive":{"k":true}}}]})",
           R"({"format_version":"1.0","planned_values":{"outputs":{}}})",
           R"({"format_version":"1.0","planned_values":{"root_module":{"resources":[null]}}})",
           R"({"format_version":"1.0","planned_values":{"root_module":{"child_modules":[null]}}})",
           R"({"format_version":"1.0","variables":{"v":{"value":"x"}}})",
           R"({"format_version":"1.0","complete":"yes"})",
       }) {
    SCOPED_TRACE(plan);
    zvjson::Plan records;
    auto want = zvjson::UnmarshalView(plan, records);
    // Some inputs may be refused while decoding and others only while sanitizing, such as a
    // variable without configuration; either counts as the record path's failure. Sanitizing is
    // skipped when decoding failed, which keeps the first error in `want`.
    if (want) want = SanitizePlan(&records, Phrase("x"));
    ASSERT_FALSE(want);
    auto doc = json::Document::ParseView(plan, zvjson::kReadLimits);
    // The text itself must parse, so that the failure expected below comes from the sanitizer and
    // not from malformed JSON.
    ASSERT_TRUE(doc);
    std::string out;
    zvjson::Encoder e(out);
    // Plan itself has to report the failure; Finish is not called, so an error that surfaced only
    // there would not satisfy the test.
    EXPECT_FALSE(StreamSanitizer::New(Phrase("x"))
                     ->Plan(std::make_shared<const json::Document>(std::move(*doc)), e));
  }
}

TEST(SanitizePlan, RefusesConflictingOptions) {
  zvjson::Plan plan;
  plan.PlannedValues.emplace();  // no root module: would fail if the options passed
  SanitizationOptions both = Phrase("x"), with_path = Phrase("x");
  both.Salt = "s";
  // Salt stays empty here: the flag alone must already conflict with a phrase.
  with_path.SaltWithPath = true;
  for (const auto& [opts, error] :
       std::initializer_list<std::pair<SanitizationOptions, std::string>>{
           {both, "cannot provide both a redaction phrase and a Salt"},
           {with_path, "cannot provide a redaction phrase and Salt with path"}}) {
    auto r = SanitizePlan(&plan, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), error);
  }
  // Default options are valid, so the null document is the one thing left to report.
  EXPECT_EQ(SanitizePlan(nullptr, {}).error().Message(), "invalid plan: plan is nil");
  EXPECT_EQ(SanitizeState(nullptr, {}).error().Message(), "invalid state: state is nil");
}

TEST(SanitizePlan, GathersTheFailuresOfSeveralWorkers) {
  zvjson::Plan plan;
  // Three parts are broken independently: a variable with no configuration, planned values with no
  // root module, and a prior state with no root module. One failure must not hide the others, and
  // the message lists them in a fixed order whichever is found first.
  ASSERT_TRUE(zvjson::Unmarshal(R"({"format_version":"1.0","variables":{"a":{"value":1}},
      "planned_values":{},"prior_state":{"format_version":"1.0","values":{}}})",
                                plan));
  auto r = SanitizePlan(&plan, Salted("s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "3 errors occurred:\n"
            "\t* failed to sanitize plan variables: invalid plan: variable configuration missing\n"
            "\t* failed to sanitize planned values: invalid state values: root module missing\n"
            "\t* failed to sanitize prior state: invalid state values: root module missing\n\n");
}

// Sanitizes one resource whose values and sensitive values are given.
Result<std::string> SanitizeResource(std::string_view values, std::string_view sensitive,
                                     const SanitizationOptions& opts) {
  // Both JSON texts are spliced in unquoted, so they must be complete JSON values. The resource's
  // address `a.b` is the start of the path that error messages and path-salted digests use.
  zvjson::State state;
  std::string doc =
      std::string(R"({"format_version":"1.0","values":{"root_module":{"resources":[)") +
      R"({"address":"a.b","values":)" + std::string(values) + R"(,"sensitive_values":)" +
      std::string(sensitive) + "}]}}}";
  if (auto r = zvjson::Unmarshal(doc, state); !r) return Fail(r.error());
  if (auto r = SanitizeState(&state, opts); !r) return Fail(r.error());
  // Index 0 exists because the document built above holds exactly one resource. Only its values
  // are encoded, so the expected texts don't repeat the sensitivity.
  return zvjson::Marshal(state.Values->RootModule->Resources[0]->AttributeValues);
}

TEST(SanitizeState, ValuesAgainstTheirSensitivity) {
  struct Case {
    std::string_view values, sensitive, want;
  };
  // Sensitivity is matched to values member by member and index by index. `true` on an object
  // replaces it whole with one string, yet a null value stays null even when marked. Null
  // sensitivity changes nothing. Shapes must agree: `[true]` against two tags is an error, not a
  // list whose second tag counts as unmarked.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"password":"p","user":"u"})", R"({"password":true})",
            R"({"password":"[REDACTED]","user":"u"})"},
           {R"({"password":null})", R"({"password":true})", R"({"password":null})"},
           {R"({"l":["a","b",{"x":"c","y":"d"}]})", R"({"l":[false,true,{"y":true}]})",
            R"({"l":["a","[REDACTED]",{"x":"c","y":"[REDACTED]"}]})"},
           {R"({"o":{"k":1.50}})", R"({"o":true})", R"({"o":"[REDACTED]"})"},
           {R"({"o":{"k":1}})", "null", R"({"o":{"k":1}})"},
           {R"({"tags":["a","b"]})", R"({"tags":[true]})",
            "failed to sanitize state: incompatible lengths for sensitivity and value slices on "
            "a.b.tags"},
           {R"({"tags":["a"]})", R"({"tags":{"0":true}})",
            "failed to sanitize state: unexpected sensitivity type for a.b.tags, failed to cast to "
            "slice"},
           {R"({"o":{"k":"v"}})", R"({"o":[true]})",
            "failed to sanitize state: unexpected sensitivity type for a.b.o, failed to cast to "
            "map"},
           {R"({"s":"text"})", R"({"s":{"k":true}})",
            "failed to sanitize state: incompatible types for sensitivity and value on a.b.s"},
           {R"({"s":"text"})", "[true]",
            "failed to sanitize state: sensitive attributes was an unexpected format: cannot read "
            "array as an object"},
       }) {
    SCOPED_TRACE(c.values);
    auto out = SanitizeResource(c.values, c.sensitive, Phrase("[REDACTED]"));
    // `want` serves both outcomes: the encoded values on success, the error message on failure.
    EXPECT_EQ(out ? *out : out.error().Message(), c.want);
  }
}

TEST(SanitizeState, PathSaltingSeparatesEqualValues) {
  auto with_path =
      SanitizeResource(R"({"a":"same","b":"same"})", R"({"a":true,"b":true})", Salted("s", true));
  auto without =
      SanitizeResource(R"({"a":"same","b":"same"})", R"({"a":true,"b":true})", Salted("s"));
  ASSERT_TRUE(with_path && without);
  // {"a":"<128 hex>","b":"<128 hex>"}
  auto digests = [](const std::string& s) {
    // The first digest starts after `{"a":"`, 6 characters. The second starts after the first's
    // 128 and the 7 of `","b":"`, at offset 141.
    return std::pair{s.substr(6, 128), s.substr(6 + 128 + 7, 128)};
  };
  // The paths `a.b.a` and `a.b.b` differ, so equal values get different digests; without the path,
  // salt and value are the same and so are the digests.
  EXPECT_NE(digests(*with_path).first, digests(*with_path).second);
  EXPECT_EQ(digests(*without).first, digests(*without).second);
  // A random salt differs from call to call.
  auto r1 = SanitizeResource(R"({"a":"same"})", R"({"a":true})", {});
  auto r2 = SanitizeResource(R"({"a":"same"})", R"({"a":true})", {});
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(*r1, *r2);
}

TEST(SanitizeState, SensitiveOutputsAndMissingRootModule) {
  zvjson::State state;
  ASSERT_TRUE(zvjson::Unmarshal(R"({"format_version":"1.0","values":{"outputs":{
      "s":{"sensitive":true,"value":{"k":"v"}},"p":{"sensitive":false,"value":"v"},
      "n":{"sensitive":true}},"root_module":{}}})",
                                state));
  // Output `n` is sensitive but has no value, and must not gain one. The empty root module is
  // there because sanitizing fails without it, as `bare` shows below.
  ASSERT_TRUE(SanitizeState(&state, Phrase("[REDACTED]")));
  EXPECT_EQ(*zvjson::Marshal(state.Values->Outputs),
            R"({"n":{"sensitive":true},"p":{"sensitive":false,"value":"v"},)"
            R"("s":{"sensitive":true,"value":"[REDACTED]"}})");

  zvjson::State bare;
  ASSERT_TRUE(zvjson::Unmarshal(R"({"format_version":"1.0","values":{}})", bare));
  auto r = SanitizeState(&bare, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to sanitize state: invalid state values: root module missing");
}

}  // namespace
}  // namespace zvk::zvsanitization
