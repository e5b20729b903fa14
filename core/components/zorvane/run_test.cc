/*
 * Checks how a run record travels from JSON text to a validated run. DecodeText parses and decodes
 * a text on its own, decodeJobRun decodes the same record out of a job's data, and Eval then
 * validates the decoded run under a set of feature flags and fills in derived fields. Most records
 * come from Plan, which starts from a valid plan and appends overriding keys, so a case differs
 * from a passing record just by what it appends. Decoding has to succeed before Eval is called,
 * because Eval works on the run in place.
 */
#include "core/components/zorvane/run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zvk::zorvane {
namespace {

using namespace std::chrono_literals;

// Chains the two stages and returns whichever error comes first, so a caller sees malformed JSON
// and a refused field through the same Result. The parsed document is local and is gone once this
// returns; the tests read the run after that.
Result<run> DecodeText(const std::string& text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return Fail(doc.error());
  return decodeRun(doc->root());
}

// A valid plan record whose keys the cases below replace or add to.
std::string Plan(std::string extra = "") {
  // `extra` is spliced in just before the closing brace, so it must be empty or start with a
  // comma. A key given again there appears twice in the text, and the cases count on the later one
  // winning: appending "operation":"apply" to this plan yields an apply run.
  return R"({"run_id":"run-1","operation":"plan","zorvane_url":"https://x/z.zip",)"
         R"("zorvane_checksum":"ab","zorvane_log_url":"https://x/log",)"
         R"("configuration_version_url":"https://x/cv","organization_name":"org",)"
         R"("workspace_name":"ws","token":"secret-token","timeout":"1h")" +
         extra + "}";
}

TEST(DecodeRun, FoldsRunTypeIntoOperation) {
  auto r = DecodeText(R"({"run_type":"plan"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->operation, "plan");
  EXPECT_EQ(r->run_type, "");
  // With both keys present the explicit operation wins over run_type, yet run_type still comes out
  // empty, so later code has one field to consult.
  r = DecodeText(R"({"run_type":"plan","operation":"apply"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operation, "apply");
  EXPECT_EQ(r->run_type, "");
}

TEST(DecodeRun, KeysMatchWithoutCaseAndOptionalPresenceIsKept) {
  // Besides the upper-case RUN_ID, this mixes values where presence matters apart from content: an
  // empty URL string and an empty alias list must both be told from a missing key.
  auto r = DecodeText(
      R"({"RUN_ID":"r","runtime_report_url":"","hyok_config":{"encrypted_data_key":{"id":"k"}},)"
      R"("zvpolicy_sets":[{"name":"s","policies":[{"name":"p","url":"u"}],"params":{"a":[1]}}],)"
      R"("parallelism":4.0,"jit_authentication":{"aws_authentication_aliases":[]}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->run_id, "r");
  ASSERT_TRUE(r->runtime_report_url.has_value());  // present but empty still counts
  EXPECT_EQ(r->hyok_config->EncryptedDataKey.Id, "k");
  // A policy parameter keeps the JSON text of its value instead of a decoded form, so the array
  // stays "[1]".
  EXPECT_EQ(r->zvpolicy_sets.at(0).Params.at("a").text, "[1]");
  // The input is 4.0: a number written with a fraction part is accepted for an integer field when
  // it is whole.
  EXPECT_EQ(r->parallelism, 4);
  EXPECT_TRUE(r->jit_authentication->AwsAuthenticationAliases.has_value());
  EXPECT_FALSE(r->jit_authentication->AwsAuthentication.has_value());
  EXPECT_FALSE(DecodeText("{}")->runtime_report_url.has_value());
}

TEST(DecodeRun, RefusesUnknownKeysAndWrongTypesWithoutShowingValues) {
  // The unknown key sits at a different place in each text: at the top level, in nested objects
  // and in array elements. Strictness therefore has to hold at each of these levels, not just for
  // the outer record.
  for (std::string_view text : {
           R"({"extra":1})",
           R"({"jit_authentication":{"aws_authentication":{"identity_token":"t","x":"y"}}})",
           R"({"zvvars":[{"key":"k","other":true}]})",
           R"({"provider_sets":[{"external_id":"a","surprise":""}]})",
           R"({"hyok_config":{"aws_kms_key":{"nope":""}}})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeText(std::string(text)));
  }
  // A number where a string is expected must fail with a message that names the field but leaves
  // out the value, since the value may be a secret that would end up in logs. The array given for
  // ssh_private_key below checks the same for a nested value.
  auto r = DecodeText(R"({"token":12345678901})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("token"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("12345678901"), std::string::npos) << r.error().Message();
  r = DecodeText(R"({"ssh_private_key":["BEGIN-KEY-MATERIAL"]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("BEGIN-KEY-MATERIAL"), std::string::npos);
  // No coercion from text: the string "true" is not a boolean.
  EXPECT_FALSE(DecodeText(R"({"destroy":"true"})"));
}

// A job's data decodes as its text does in one piece, whether its variables are decoded one at
// a time or not: the same run, or the same error.
TEST(DecodeJobRun, DecodesAsTheWholeText) {
  // The value holds JSON escapes for a quote and a newline, so its decoded text differs from the
  // raw bytes between the quotes and a decoder that skipped unescaping would show up.
  const std::string var = R"({"key":"a","value":"x\"\ny","sensitive":true})";
  for (const std::string& extra : std::vector<std::string>{
           R"(,"zvvars":[)" + var + R"(,{"key":"b","vsk":true}])",
           R"(,"zvvars":[])",
           R"(,"zvvars":null)",
           R"(,"ZVVARS":[)" + var + "]",
           R"(,"zvvars":[)" + var + R"(],"ZvVars":[{"key":"c"}])",
           R"(,"zvvar\u017f":[)" + var + R"(],"zvvars":[{"key":"c"}])",
           R"(,"zvvars":[)" + var + R"(,null])",
           R"(,"zvvars":[{"key":"a","other":1}])",
           R"(,"zvvars":[{"key":"a","value":2}])",
           R"(,"zvvars":{"key":"a"})",
           R"(,"zvvars":[{"key":"a"}],"unknown":1)",
           R"(,"zvvars":[{"key":"a","value":"\u2028<&>","vsk":false,"sensitive":true}])",
           R"(,"zvvars":[{"Key":"a","VALUE":"v"},{"key":"b","value":null}])",
           R"(,"zvvars":[{"key":"a","vsk":"true"}])",
           R"(,"zvvars":[{"key":"a","sensitive":1}])",
       }) {
    SCOPED_TRACE(extra);
    auto whole = DecodeText(Plan(extra));
    auto data = structs::JSONMap::Parse(Plan(extra));
    ASSERT_TRUE(data) << data.error().Message();
    auto r = decodeJobRun(*data);
    // Stops the test on disagreement, because the code below reads either both errors or both
    // runs.
    ASSERT_EQ(r.has_value(), whole.has_value());
    if (!r) {
      EXPECT_EQ(r.error().Message(), whole.error().Message());
      continue;
    }
    EXPECT_EQ(r->run_id, whole->run_id);
    EXPECT_EQ(r->token, whole->token);
    // Sizes must match before the loop, which indexes the second list by the length of the first.
    ASSERT_EQ(r->zvvars.size(), whole->zvvars.size());
    for (size_t i = 0; i < r->zvvars.size(); ++i) {
      EXPECT_EQ(r->zvvars[i].key, whole->zvvars[i].key);
      EXPECT_EQ(r->zvvars[i].Text(), whole->zvvars[i].Text());
      EXPECT_EQ(r->zvvars[i].vsk, whole->zvvars[i].vsk);
      EXPECT_EQ(r->zvvars[i].sensitive, whole->zvvars[i].sensitive);
    }
  }
}

// A plain variable's text is the job data's own, not a copy, and the run keeps the data alive
// after the caller lets it go (a use after free here fails the sanitizer build).
TEST(DecodeJobRun, SharesVariableTextsWithTheJobData) {
  // Declared outside the block so that it outlives both the job data and the decode result, which
  // are destroyed at the closing brace.
  run r;
  const char* shared = nullptr;
  {
    auto data = structs::JSONMap::Parse(
        Plan(R"(,"zvvars":[{"key":"a","value":"a long enough text to live on the heap"},)"
             R"({"key":"b","value":"x","vsk":true,"sensitive":false}])"));
    ASSERT_TRUE(data) << data.error().Message();
    auto decoded = decodeJobRun(*data);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    // Remembers where the characters are stored inside the job data. The 38-character text is too
    // long for the small buffer inside a std::string in the common standard libraries, so the
    // address is that of a heap block and identifies the storage itself.
    shared = data->JSON()["zvvars"][0]["value"].get_ref<const std::string&>().data();
    r = std::move(*decoded);
  }
  ASSERT_EQ(r.zvvars.size(), 2u);
  // Compares addresses, not characters: equal content in a different buffer would fail here. The
  // next check then reads the text after the caller's handle on the data is gone.
  EXPECT_EQ(r.zvvars[0].Text().data(), shared);
  EXPECT_EQ(r.zvvars[0].Text(), "a long enough text to live on the heap");
  EXPECT_EQ(r.zvvars[1].Text(), "x");
  EXPECT_TRUE(r.zvvars[1].vsk);
}

// Each row gives a record, the flags turned on and the exact error expected. Rows with two faults
// pin the order of the checks: with configuration_version_url and token both empty, the URL is the
// one reported.
TEST(Eval, ChecksInOrder) {
  struct Case {
    std::string text;
    std::string flags;  // names of flags that are on, comma separated
    std::string error;  // empty: passes
  };
  const std::string ok_vsk =
      R"("provider_sets":[{"external_id":"aws","configuration_vsk":"provider \"aws\" {}"}])";
  // Lacks the closing brace. The opening brace is the 16th character of the unescaped text, which
  // is where the 1,16-17 in the expected message comes from.
  const std::string bad_vsk =
      R"("provider_sets":[{"external_id":"aws","configuration_vsk":"provider \"aws\" {"}])";
  // The policy has no url. Its expected error calls it s-p.pol, the set's name joined to save_as
  // by a dash.
  const std::string bad_set =
      R"("zvpolicy_sets":[{"name":"s","policies":[{"name":"p","save_as":"p.pol"}]}])";
  // Several rows come in pairs that differ by a flag: two invoke_action_addrs or a broken provider
  // VSK pass with no flag and fail once the matching flag is on. Authentication faults are
  // gathered into one message with a count, whereas the other checks report a single fault. For
  // working_directory, "a/../../b" fails because the first ".." cancels "a" and the second climbs
  // out of the configuration directory.
  for (
      const Case& c : std::vector<Case>{
          {Plan(), "", ""},
          {Plan(R"(,"operation":"Plan")"), "",
           "operation must be 'plan', 'apply', 'test', 'test_cleanup', 'query' or "
           "'runtime_report'"},
          {Plan(R"(,"operation":"assessment")"), "",
           "operation must be 'plan', 'apply', 'test', 'test_cleanup', 'query' or "
           "'runtime_report'"},
          {Plan(R"(,"zorvane_checksum":"")"), "", "zorvane_url and zorvane_checksum are required"},
          {Plan(R"(,"zorvane_log_url":"")"), "", "zorvane_log_url is required"},
          {Plan(R"(,"configuration_version_url":"","token":"")"), "",
           "configuration_version_url is required for plan"},
          {Plan(R"(,"operation":"apply")"), "", "filesystem_url is required for plan or apply"},
          {Plan(R"(,"operation":"apply","filesystem_url":"f","configuration_version_url":"")"), "",
           ""},
          {Plan(R"(,"operation":"test_cleanup")"), "",
           "test_cleanup_snapshot_upload_url is required for test_cleanup"},
          {Plan(R"(,"operation":"test_cleanup","test_cleanup_snapshot_upload_url":"u")"), "",
           "previous_test_cleanup_snapshot_download_url is required for test_cleanup"},
          {Plan(R"(,"organization_name":"")"), "", "organization_name is required"},
          {Plan(R"(,"workspace_name":"")"), "", "workspace_name is required for plan or apply"},
          {Plan(R"(,"workspace_name":"","operation":"query")"), "", ""},
          {Plan(R"(,"token":"")"), "", "token is required"},
          {Plan(R"(,"timeout":"")"), "", "timeout is required"},
          {Plan(R"(,"timeout":"10")"), "",
           "failed parsing timeout: time: missing unit in duration \"10\""},
          {Plan(
               R"(,"jit_authentication":{"aws_authentication":{},"tencentcloud_authentication_aliases":[{"identity_token":"t"}]})"),
           "",
           "failed validating authentication configuration: 3 errors occurred:\n"
           "\t* identity token is required for AWS authentication\n"
           "\t* Tencent Cloud alias is missing an alias name\n"
           "\t* role ARN is required for Tencent Cloud authentication for alias ''\n\n"},
          // Alias names become part of file names; the QCX-backed kinds may leave them empty.
          {Plan(
               R"(,"jit_authentication":{"aws_authentication_aliases":[{"alias_name":"../x","identity_token":"t"}],)"
               R"("qcx_backed_gcp_authentication_aliases":[{"alias_name":"a/b"},{"alias_name":""},{"alias_name":"ok-1_B"}]})"),
           "",
           "failed validating authentication configuration: 2 errors occurred:\n"
           "\t* invalid alias name \"../x\" for AWS authentication: only letters, digits, \"-\" "
           "and \"_\" are allowed\n"
           "\t* invalid alias name \"a/b\" for QCX-backed GCP authentication: only letters, "
           "digits, \"-\" and \"_\" are allowed\n\n"},
          {Plan(
               R"(,"jit_authentication":{"qcx_backed_aws_authentication_aliases":[{"alias_name":""}],)"
               R"("kubernetes_authentication_aliases":[{"alias_name":"k8s-Prod_1","identity_token":"t"}]})"),
           "", ""},
          {Plan(R"(,"policy_paths":["p"])"), "", ""},
          {Plan(R"(,"policy_paths":["p"])"), "zvpolicy",
           "zvpolicy URL and checksum fields are required"},
          {Plan(), "zvpolicy-private-beta", ""},
          {Plan("," + bad_set), "zvpolicy-private-beta",
           "zvpolicy URL and checksum fields are required"},
          {Plan("," + bad_set + R"(,"zvpolicy_url":"u","zvpolicy_checksum":"c")"),
           "zvpolicy-private-beta",
           "failed validating UI managed policy configuration: s-p.pol: managed policy url is "
           "required"},
          {Plan(
               R"(,"zvpolicy_url":"u","zvpolicy_checksum":"c","init_zvpolicy_sets":[{"name":"i"}])"),
           "zvpolicy-private-beta",
           "failed validating init zorvane policy configuration: i: one of archive or policies is "
           "required"},
          {Plan(R"(,"invoke_action_addrs":["a","b"])"), "", ""},
          {Plan(R"(,"invoke_action_addrs":["a","b"])"), "actions-alpha",
           "invoke_action_addrs can contain at most one address"},
          {Plan("," + bad_vsk), "", ""},
          {Plan("," + ok_vsk), "provider-sets", ""},
          {Plan("," + bad_vsk), "provider-sets",
           "provider_sets[0]: invalid VSK in provider set aws: provider_aws.zv:1,16-17: Unclosed "
           "configuration block; There is no closing brace for this block before the end of the "
           "file. This may be caused by incorrect brace nesting elsewhere in this file."},
          {Plan(R"(,"provider_sets":[{"external_id":"","configuration_vsk":"x"}])"),
           "provider-sets", "provider_sets[0]: external_id is required"},
          {Plan(R"(,"provider_sets":[)" +
                std::string(R"({"external_id":"a","configuration_vsk":""}])")),
           "provider-sets", "provider_sets[0]: configuration_vsk is required"},
          // The run id names a directory that is removed recursively; paths taken from the job
          // must stay where they belong.
          {Plan(R"(,"run_id":"")"), "", "run_id must be a single path component"},
          {Plan(R"(,"run_id":"..")"), "", "run_id must be a single path component"},
          {Plan(R"(,"run_id":"a/b")"), "", "run_id must be a single path component"},
          {Plan(R"(,"run_id":"a\u0000b")"), "", "run_id must be a single path component"},
          {Plan(R"(,"working_directory":"sub/dir")"), "", ""},
          {Plan(R"(,"working_directory":"/etc")"), "",
           "working_directory must be a relative path inside the configuration directory"},
          {Plan(R"(,"working_directory":"a/../../b")"), "",
           "working_directory must be a relative path inside the configuration directory"},
          {Plan(R"(,"provider_sets":[{"external_id":"../x","configuration_vsk":"a = 1"}])"),
           "provider-sets", "provider_sets[0]: external_id must be a single file name component"},
      }) {
    SCOPED_TRACE(c.text + " flags=" + c.flags);
    auto r = DecodeText(c.text);
    // The bad values in the table are of the right type, so decoding must accept them and leave
    // the refusal to Eval.
    ASSERT_TRUE(r) << r.error().Message();
    feature::Flags flags;
    // Splits the list at commas: "a,b" sets "a", leaves "b", sets it and ends with an empty rest.
    // An empty list never enters the loop, so no flag is set. The views point into the row's own
    // string, which outlives the loop.
    for (std::string_view rest = c.flags; !rest.empty();) {
      auto comma = rest.find(',');
      flags.Set(std::string(rest.substr(0, comma)), true);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    auto ok = Eval(*r, flags);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok);
      // The whole message is compared, so a change of wording, or of which check runs first, shows
      // up here.
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

TEST(Eval, CreatesEnvironmentAndParsesTimeout) {
  auto r = DecodeText(Plan());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->environment.has_value());
  // Eval changes the run it is given: the environment, absent after decoding, exists afterwards
  // and can be written to, and the timeout text "1h" has become a duration of one hour.
  ASSERT_TRUE(Eval(*r, {}));
  ASSERT_TRUE(r->environment.has_value());
  (*r->environment)["A"] = "b";
  EXPECT_EQ(r->timeout_duration, 1h);
}

}  // namespace
}  // namespace zvk::zorvane
