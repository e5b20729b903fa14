/*
 * Feeds JSON text through the policy job and signal decoders and checks both the records that come
 * out and the messages of the errors. Text goes through json::Document::Parse, then DecodePolicy
 * or DecodeSignal, and the record that results is handed to Validate or Check, so a refusal can be
 * pinned to the stage that makes it. Most tests are tables of cases run by one loop, and the
 * validation table derives its inputs from one valid job by replacing a piece of its text.
 * Messages are mostly compared in full, so rewording an error means changing its case here too.
 */
#include "core/components/policy/job.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace zvk::policy {
namespace {

// The text must be well-formed JSON, as only the decoder's own verdict is returned for the caller
// to examine. The check is an EXPECT because gtest's fatal ASSERT macros need a function that
// returns void.
Result<policy> DecodeText(std::string_view text) {
  auto doc = json::Document::Parse(std::string(text));
  EXPECT_TRUE(doc.has_value()) << text;
  return DecodePolicy(doc->root());
}

// Signal counterpart of DecodeText, with the same need for well-formed JSON.
Result<signal> DecodeSignalText(std::string_view text) {
  auto doc = json::Document::Parse(std::string(text));
  EXPECT_TRUE(doc.has_value()) << text;
  return DecodeSignal(doc->root());
}

// The input also carries members the records lack, "unknown" at the top and "extra" in a subject,
// so the test fails if job decoding starts to refuse them.
TEST(PolicyJob, DecodesEveryField) {
  auto p = DecodeText(R"({
    "policy_evaluation_id": "poleval-1", "unknown": [1, 2],
    "subjects": [
      {"name": "plan", "url": "https://x/plan", "extra": true,
       "hyok_context": {"encryption_context": "obj-1",
                        "hyok_config": {"identity_token": "t"}}},
      {"name": "run", "format": "json", "data": {"a": [1, {"b": null}]}},
      {"name": "state", "url": "https://x/state", "data": null}
    ],
    "policy_sets": [
      {"name": "ver", "policy_set_outcome_id": "psout-1", "kind": "opa",
       "archive": {"url": "https://x/a.tar.gz", "workdir": "sub"},
       "bin_url": "https://x/opa", "bin_checksum": "ab", "is_opa_wrapper": true,
       "bin_version": "0.61.0",
       "policies": [{"enforcement_level": "advisory", "name": "p1", "description": "d",
                     "save_as": "p1.rego", "url": "https://x/p1", "query": "data.p1"}],
       "params": {"k": "v"}},
      {"name": "man", "policy_set_outcome_id": "psout-2", "kind": "pravik",
       "archive": {"url": "", "workdir": ""}, "bin_url": "u", "bin_checksum": "c",
       "bin_version": "1.0", "policies": []}
    ]})");
  // ASSERT stops the test here on a refusal, since the lines below dereference p.
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->PolicyEvaluationID, "poleval-1");
  ASSERT_EQ(p->Subjects.size(), 3u);
  const Subject& plan = p->Subjects[0];
  EXPECT_EQ(plan.Format, "json");  // an empty format becomes json
  EXPECT_FALSE(plan.Data.has_value());
  ASSERT_TRUE(plan.HYOKContext.has_value());
  EXPECT_EQ(plan.HYOKContext->EncryptionContext, "obj-1");
  EXPECT_EQ(plan.HYOKContext->HYOKConfig.IdentityToken, "t");
  // The data is kept as the subject's own text, spaces included, so the comparison is byte for
  // byte. Parsing and printing it again with other spacing would fail here.
  EXPECT_EQ(p->Subjects[1].Data.text, std::optional<std::string>(R"({"a": [1, {"b": null}]})"));
  EXPECT_FALSE(p->Subjects[1].HYOKContext.has_value());
  EXPECT_FALSE(p->Subjects[2].Data.has_value());  // null data counts as absent

  ASSERT_EQ(p->PolicySets.size(), 2u);
  const PolicySet& ver = p->PolicySets[0];
  EXPECT_EQ(ver.Kind, "opa");
  ASSERT_TRUE(ver.Archive.has_value());
  EXPECT_EQ(ver.Archive->WorkDir, "sub");
  EXPECT_TRUE(ver.IsOpaWrapper);
  EXPECT_EQ(ver.BinVersion, "0.61.0");
  EXPECT_EQ(ver.Params.text, std::optional<std::string>(R"({"k": "v"})"));
  EXPECT_EQ(ver.SetKind(), "versioned");
  auto p1 = ver.Policy("p1");
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(p1->SaveAs, "p1.rego");
  EXPECT_EQ(p1->Query, "data.p1");
  EXPECT_EQ(p1->EnforcementLevel, "advisory");
  // A name that no policy in the set has gives an empty optional, not an error.
  EXPECT_FALSE(ver.Policy("p2").has_value());
  // An archive without a url does not make a set versioned.
  EXPECT_EQ(p->PolicySets[1].SetKind(), "managed");
  // The second set leaves out "is_opa_wrapper", so the field keeps its default of false.
  EXPECT_FALSE(p->PolicySets[1].IsOpaWrapper);
}

// Each input is well-formed JSON that DecodePolicy itself must refuse, before Validate is ever
// called.
TEST(PolicyJob, DecodingRefusals) {
  struct Case {
    const char* name;
    const char* data;
    // An empty string means that a refusal is enough and its wording is not checked.
    const char* error;
  };
  // In the first case "opa" is fine and the second set's "custom" is not, which shows that the
  // check goes beyond the first set. A missing kind decodes as an empty string, hence the two
  // spaces in "policy:  not supported".
  const Case cases[] = {
      {"unknown kind", R"({"policy_sets": [{"kind": "opa"}, {"kind": "custom"}]})",
       "policy: custom not supported"},
      {"missing kind", R"({"policy_sets": [{"name": "s"}]})", "policy:  not supported"},
      {"number for a string", R"({"policy_evaluation_id": 7})", ""},
      {"string for a boolean", R"({"policy_sets": [{"is_opa_wrapper": "true"}]})", ""},
      {"data not an object", R"({"subjects": [{"data": [1]}]})", ""},
      {"params not an object", R"({"policy_sets": [{"kind": "opa", "params": "x"}]})", ""},
      {"not an object", R"([])", ""},
  };
  for (const Case& c : cases) {
    auto p = DecodeText(c.data);
    ASSERT_FALSE(p.has_value()) << c.name;
    if (*c.error != '\0') {
      EXPECT_EQ(p.error().Message(), c.error) << c.name;
    }
  }
}

// A job that passes validation; each case below breaks it in one place.
constexpr std::string_view kValid = R"({
  "policy_evaluation_id": "poleval-1",
  "subjects": [{"name": "plan", "url": "https://x/plan"}, {"name": "run", "data": {}}],
  "policy_sets": [
    {"name": "ver", "policy_set_outcome_id": "o1", "kind": "opa", "bin_url": "u",
     "bin_checksum": "c", "bin_version": "1.0", "archive": {"url": "https://x/a"},
     "policies": [{"name": "p", "save_as": "../../x"}]},
    {"name": "man", "policy_set_outcome_id": "o2", "kind": "pravik", "bin_url": "u",
     "bin_checksum": "c", "bin_version": "1.0",
     "policies": [{"name": "p", "url": "https://x/p", "save_as": "dir/p.sentinel"}]}
  ]})";

std::string Replace(std::string_view from, std::string_view to) {
  std::string s(kValid);
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Runs Validate on the valid job first, so that a refusal in the table below comes from the one
// piece that was changed.
TEST(PolicyJob, Validation) {
  {
    // A versioned set's policies are not examined; an empty data object is data.
    auto p = DecodeText(kValid);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_TRUE(p->Validate().has_value());
  }
  struct Case {
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {R"({"policy_evaluation_id": ""})", "at least one subject is required"},
      {Replace(R"("url": "https://x/plan")", R"("url": "")"),
       "invalid subject: one of url or data is required"},
      {Replace(R"("url": "https://x/plan")", R"("url": "https://x/plan", "data": {})"),
       "invalid subject: subject cannot have both url and data properties"},
      {Replace(R"("name": "plan")", R"("name": "")"), "invalid subject: subject name is required"},
      {Replace(R"("name": "run", "data": {})", R"("name": "run", "data": {}, "format": "yaml")"),
       "invalid subject: subject format yaml unsupported"},
      {Replace(R"("name": "plan")", R"("name": "../plan")"),
       R"(invalid subject: subject name "../plan" is not a single path component)"},
      {Replace(R"("name": "plan")", R"("name": "..")"),
       R"(invalid subject: subject name ".." is not a single path component)"},
      {R"({"subjects": [{"name": "s", "data": {}}], "policy_sets": []})",
       "at least one policy_set is required"},
      {Replace(R"("policy_evaluation_id": "poleval-1")", R"("policy_evaluation_id": "")"),
       "policy_evaluation_id is required"},
      {Replace(R"("policy_evaluation_id": "poleval-1")", R"("policy_evaluation_id": "../x")"),
       R"(policy_evaluation_id "../x" is not a single path component)"},
      {Replace(R"("policy_evaluation_id": "poleval-1")", R"("policy_evaluation_id": ".")"),
       R"(policy_evaluation_id "." is not a single path component)"},
      {Replace(R"("policy_evaluation_id": "poleval-1")", R"("policy_evaluation_id": "a\u0000b")"),
       R"(policy_evaluation_id "a\x00b" is not a single path component)"},
      {Replace(R"("name": "ver")", R"("name": "")"), "policy set name is required"},
      {Replace(R"("name": "ver")", R"("name": "../x")"),
       R"(policy set name "../x" is not a single path component)"},
      {Replace(R"("policy_set_outcome_id": "o1")", R"("policy_set_outcome_id": "")"),
       "policy_set_outcome_id is required"},
      {Replace(R"("bin_url": "u")", R"("bin_url": "")"),
       "ver: binary_url and binary_checksum are required"},
      {Replace(R"("bin_checksum": "c")", R"("bin_checksum": "")"),
       "ver: binary_url and binary_checksum are required"},
      {Replace(R"("bin_version": "1.0")", R"("bin_version": "")"), "ver: bin_version is required"},
      {Replace(R"("bin_version": "1.0")", R"("bin_version": "1/../../x")"),
       R"(ver: bin_version "1/../../x" is not a single path component)"},
      {Replace(R"("archive": {"url": "https://x/a"})", R"("archive": {"url": ""})"),
       "ver: archive url is required"},
      {Replace("\"archive\": {\"url\": \"https://x/a\"},\n     \"policies\": [{\"name\": \"p\", "
               "\"save_as\": \"../../x\"}]",
               R"("policies": [])"),
       "ver: one of archive or policies is required"},
      {Replace(R"("url": "https://x/p")", R"("url": "")"), "man-p: managed policy url is required"},
      {Replace(R"("save_as": "dir/p.sentinel")", R"("save_as": "../../x")"),
       R"(man-p: save_as "../../x" must stay inside the policy set directory)"},
      {Replace(R"("save_as": "dir/p.sentinel")", R"("save_as": "/etc/x")"),
       R"(man-p: save_as "/etc/x" must stay inside the policy set directory)"},
      {Replace(R"("save_as": "dir/p.sentinel")", R"("save_as": "dir/..")"),
       R"(man-p: save_as "dir/.." must stay inside the policy set directory)"},
      {Replace(R"("save_as": "dir/p.sentinel")", R"("save_as": "")"),
       R"(man-p: save_as "" must stay inside the policy set directory)"},
  };
  for (const Case& c : cases) {
    auto p = DecodeText(c.data);
    // Decoding has to succeed for every case, which proves that the refusal checked below comes
    // from Validate.
    ASSERT_TRUE(p.has_value()) << c.data << ": " << p.error().Message();
    auto v = p->Validate();
    ASSERT_FALSE(v.has_value()) << c.error;
    EXPECT_EQ(v.error().Message(), c.error);
  }
}

TEST(PolicyJob, PathComponent) {
  // Only the exact names "." and ".." are special, so "..." and names with inner dots pass, as
  // does a leading "-".
  for (std::string_view ok : {"a", "a.b", "...", "-x", "poleval-1"}) {
    EXPECT_TRUE(IsPathComponent(ok)) << ok;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of "a\0b", 3 bytes. Built from a plain literal, the view
  // would end at the NUL and hold "a", a valid name, and the test would fail.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "a/"sv, "a\0b"sv}) {
    EXPECT_FALSE(IsPathComponent(bad)) << bad;
  }
}

// Covers both stages: members that are absent decode as empty strings and are refused by Check,
// while unknown members and wrong types already fail in DecodeSignal.
TEST(PolicySignal, DecodeAndCheck) {
  struct Case {
    const char* data;
    const char* error;  // "" when the signal is accepted
  };
  const Case cases[] = {
      {R"({"signal": "cancel", "policy_evaluation_id": "e"})", ""},
      {R"({"signal": "force-cancel", "policy_evaluation_id": "e"})", ""},
      {R"({"signal": "stop", "policy_evaluation_id": "e"})", R"(invalid signal type "stop")"},
      {R"({"signal": "cancel"})", "missing policy evaluation id"},
      {R"({"policy_evaluation_id": "e"})", R"(invalid signal type "")"},
  };
  for (const Case& c : cases) {
    auto s = DecodeSignalText(c.data);
    // Even the signals that Check refuses must decode, "stop" and the ones with a missing member
    // included.
    ASSERT_TRUE(s.has_value()) << c.data << ": " << s.error().Message();
    auto r = s->Check();
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << c.data;
    } else {
      ASSERT_FALSE(r.has_value()) << c.data;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Members the signal record lacks, and values of the wrong kind, are decoding errors.
  for (const char* bad : {R"({"signal": "cancel", "policy_evaluation_id": "e", "x": 1})",
                          R"({"signal": 2, "policy_evaluation_id": "e"})"}) {
    // Unlike job data, where "unknown" and "extra" are ignored, the extra "x" is an error here.
    EXPECT_FALSE(DecodeSignalText(bad).has_value()) << bad;
  }
  auto s = DecodeSignalText(R"({"signal": "cancel", "policy_evaluation_id": "e", "x": 1})");
  ASSERT_FALSE(s.has_value());
  // Searches for a part of the message, so the text around it may change without breaking the
  // test.
  EXPECT_NE(s.error().Message().find("unknown key \"x\""), std::string::npos)
      << s.error().Message();
}

}  // namespace
}  // namespace zvk::policy
