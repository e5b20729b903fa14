// Identity-token credentials through the real zvk-agent-core: a query run whose record configures
// AWS, Azure, Google Cloud, Kubernetes and Tencent Cloud hands the stand-in CLI its files and
// variables, a record that fails the payload check never reaches a step, and no identity token
// shows in the agent's trace log or in what it tells the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test/core/run_env.h"
#include "test/fakes/fake_cli.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// These are the values the two payloads below put in their identity_token fields, and both tests
// search the agent's texts for each of them. A token added to a payload has to be added here too,
// or its leak goes unnoticed.
const std::vector<std::string> kIdentityTokens = {
    "tok-aws-def", "tok-aws-prod", "tok-az", "tok-gcp-def", "tok-gcp-wp", "tok-k8s", "tok-tc"};

// Every text the agent produced about the runs so far: its own output streams (once they hold
// `marker`: they reach the test through the plugin's synced output, which may lag a little), the
// runs' logs and every status push as sent.
std::string AgentTexts(RunEnv& env, const std::string& marker, std::vector<std::string> runs) {
  using namespace std::chrono_literals;
  std::string all;
  // 1200 polls of 50 ms wait about 60 s for the marker. Running out of polls is no failure here:
  // the function goes on with whatever text has arrived, so a caller that depends on the marker
  // must check the text itself.
  for (int i = 0; i < 1200; ++i) {
    // Assigned afresh on each poll, because Text() is read whole each time and appending would
    // repeat the earlier output.
    all = env.proc.out->Text() + env.proc.err->Text();
    if (all.find(marker) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // Added after the wait, so the marker can be found only in the process's own two streams and not
  // in a run log or a status body.
  for (const std::string& id : runs) all += env.RunLog(id);
  for (const auto& r : env.svc->Requests("PUT", "/api/agent/status")) all += r.Body;
  return all;
}

TEST(IdentityTokenCredentials, QueryRunHandsEveryKindToTheCLIAndLeavesNothingBehind) {
  RunEnv env;
  // The search for tokens covers the trace lines as well; the check for "[TRACE]" near the end
  // proves that such lines really were in the searched text.
  env.log_level = "trace";
  ASSERT_NO_FATAL_FAILURE(env.SetUp("cred_e2e_kinds_", {}));
  const std::string id = "run-cred";
  const std::string rd = env.RunDir(id).string();
  // A full provider name, which the alias's audience must carry unchanged. The default gives
  // separate parts instead, and 123, "pool" and "prov" must come out as
  // projects/123/locations/global/workloadIdentityPools/pool/providers/prov.
  const std::string gcpPool = "projects/9/locations/global/workloadIdentityPools/p/providers/q";
  // Defaults alone give environment entries (Azure, Kubernetes with an empty alias list); a
  // default beside aliases (AWS, Google Cloud) and aliases alone (Tencent Cloud) give only the
  // JSON variable.
  const nlohmann::json jit = {
      {"aws_authentication", {{"identity_token", "tok-aws-def"}, {"role_arn", "arn:aws:r/def"}}},
      {"aws_authentication_aliases",
       {{{"alias_name", "prod"}, {"identity_token", "tok-aws-prod"}, {"role_arn", "arn:aws:r/p"}}}},
      {"azure_authentication", {{"identity_token", "tok-az"}, {"client_id", "cid-1"}}},
      {"gcp_authentication",
       {{"identity_token", "tok-gcp-def"},
        {"project_number", "123"},
        {"workload_pool_id", "pool"},
        {"workload_provider_id", "prov"},
        {"service_account_email", "sa@p.example"}}},
      {"gcp_authentication_aliases",
       {{{"alias_name", "wp"},
         {"identity_token", "tok-gcp-wp"},
         {"workload_provider_name", gcpPool},
         {"principal_type", "workload_pool"}}}},
      {"kubernetes_authentication", {{"identity_token", "tok-k8s"}}},
      {"kubernetes_authentication_aliases", nlohmann::json::array()},
      {"tencentcloud_authentication_aliases",
       {{{"alias_name", "tc"}, {"identity_token", "tok-tc"}, {"role_arn", "qcs::cam::role/t"}}}}};
  auto at = [&](const std::string& name) { return rd + "/" + name; };
  // Compared as text, not as parsed JSON, so the order of the keys and the lack of spaces count.
  // The service account email in the payload is what appears in the impersonation URL.
  const std::string gcpDefault =
      R"({"type":"external_account","audience":"//iam.googleapis.com/projects/123/locations/)"
      R"(global/workloadIdentityPools/pool/providers/prov","subject_token_type":)"
      R"("urn:ietf:params:oauth:token-type:jwt","token_url":"https://sts.googleapis.com/v1/token",)"
      R"("credential_source":{"file":")" +
      at("zvk-gcp-token") +
      R"("},"service_account_impersonation_url":"https://iamcredentials.googleapis.com/v1/)"
      R"(projects/-/serviceAccounts/sa@p.example:generateAccessToken"})";
  // With principal_type "workload_pool" and no service account, the expected text has no
  // impersonation URL; it has universe_domain and a format entry that the default's text lacks.
  const std::string gcpAlias =
      R"({"universe_domain":"googleapis.com","type":"external_account","audience":)"
      R"("//iam.googleapis.com/)" +
      gcpPool +
      R"(","subject_token_type":"urn:ietf:params:oauth:token-type:jwt","token_url":)"
      R"("https://sts.googleapis.com/v1/token","credential_source":{"file":")" +
      at("wp-zvk-gcp-token") + R"(","format":{"type":"text"}}})";
  // Keys are names relative to the run directory. An alias's files carry its name and a dash in
  // front, so alias "prod" turns zvk-aws-token into prod-zvk-aws-token and cannot overwrite the
  // default's file. The session name in the AWS configs ends in the run id, and the Tencent Cloud
  // values are wrapped in small JSON objects rather than written bare.
  const std::map<std::string, std::string> files = {
      {"zvk-aws-token", "tok-aws-def"},
      {"zvk-aws-shared-config", "\n[default]\nrole_arn=arn:aws:r/def\nweb_identity_token_file=" +
                                    at("zvk-aws-token") + "\nrole_session_name=zorvane-run-cred\n"},
      {"prod-zvk-aws-token", "tok-aws-prod"},
      {"prod-zvk-aws-shared-config",
       "\n[default]\nrole_arn=arn:aws:r/p\nweb_identity_token_file=" + at("prod-zvk-aws-token") +
           "\nrole_session_name=zorvane-run-cred\n"},
      {"zvk-azure-token", "tok-az"},
      {"zvk-azure-client-id", "cid-1"},
      {"zvk-gcp-token", "tok-gcp-def"},
      {"zvk-google-application-credentials", gcpDefault},
      {"wp-zvk-gcp-token", "tok-gcp-wp"},
      {"wp-zvk-google-application-credentials", gcpAlias},
      {"zvk-k8s-token", "tok-k8s"},
      {"tc-zvk-tencentcloud-token", R"({"web_identity_token":"tok-tc"})"},
      {"tc-zvk-tencentcloud-role-arn", R"({"role_arn":"qcs::cam::role/t"})"}};
  nlohmann::json record = nlohmann::json::array();
  for (const auto& [name, content] : files) record.push_back(at(name));
  ASSERT_NO_FATAL_FAILURE(
      env.Run(env.QueryJob(id, {{"record_files", record}, {"output", {{{"stdout", "queried"}}}}},
                           "10m", jit, {"tencent-dynamic-credentials"})));
  EXPECT_EQ(env.Outcome(id), "finished");

  // While the CLI ran, every file held its content, readable by the agent's user alone.
  auto log = fakes::ReadFakeCLILog(env.CliLog());
  ASSERT_TRUE(log);
  std::map<std::string, std::string> seen;
  for (const auto& f : log->Files) {
    EXPECT_EQ(f.Mode, 0600) << f.Path;
    // Cuts the run directory and the slash after it, so that rd + "/zvk-k8s-token" becomes
    // "zvk-k8s-token" and matches the keys of `files`.
    seen[f.Path.substr(rd.size() + 1)] = f.Content;
  }
  // Comparing the whole maps also catches an expected file that was never recorded, which the loop
  // above would pass over.
  EXPECT_EQ(seen, files);

  const auto calls = env.QueryCalls();
  // Must stop the test on a mismatch, because calls[0] is read next; `e` refers into `calls` and
  // is valid only as long as that vector.
  ASSERT_EQ(calls.size(), 1u);
  const auto& e = calls[0].Env;
  auto absent = [&](const char* key) { return e.count(key) == 0; };
  EXPECT_EQ(e.at("ARM_USE_OIDC"), "true");
  EXPECT_EQ(e.at("ARM_OIDC_TOKEN"), "tok-az");
  EXPECT_EQ(e.at("ARM_CLIENT_ID"), "cid-1");
  EXPECT_EQ(e.at("KUBE_TOKEN"), "tok-k8s");
  for (const char* key :
       {"AWS_SHARED_CREDENTIALS_FILE", "GOOGLE_APPLICATION_CREDENTIALS",
        "TENCENTCLOUD_ASSUME_ROLE_WEB_IDENTITY_TOKEN_FILE", "TENCENTCLOUD_ASSUME_ROLE_ARNN_FILE"}) {
    EXPECT_TRUE(absent(key)) << key;
  }
  // Both "default" and "aliases" are expected in each variable even when one has nothing to say:
  // no aliases is an empty object, and the missing Tencent Cloud default is two empty strings.
  // json::object() is spelled out because empty braces would make a JSON null.
  const std::map<std::string, nlohmann::json> variables = {
      {"ZV_VAR_zvk_aws_dynamic_credentials",
       {{"default", {{"shared_config_file", at("zvk-aws-shared-config")}}},
        {"aliases", {{"prod", {{"shared_config_file", at("prod-zvk-aws-shared-config")}}}}}}},
      {"ZV_VAR_zvk_azure_dynamic_credentials",
       {{"default",
         {{"client_id_file_path", at("zvk-azure-client-id")},
          {"oidc_token_file_path", at("zvk-azure-token")}}},
        {"aliases", nlohmann::json::object()}}},
      {"ZV_VAR_zvk_gcp_dynamic_credentials",
       {{"default", {{"credentials", at("zvk-google-application-credentials")}}},
        {"aliases", {{"wp", {{"credentials", at("wp-zvk-google-application-credentials")}}}}}}},
      {"ZV_VAR_zvk_kubernetes_dynamic_credentials",
       {{"default", {{"token_path", at("zvk-k8s-token")}}}, {"aliases", nlohmann::json::object()}}},
      {"ZV_VAR_zvk_tencentcloud_dynamic_credentials",
       {{"default", {{"web_identity_token_file", ""}, {"role_arn_file", ""}}},
        {"aliases",
         {{"tc",
           {{"web_identity_token_file", at("tc-zvk-tencentcloud-token")},
            {"role_arn_file", at("tc-zvk-tencentcloud-role-arn")}}}}}}}};
  for (const auto& [key, want] : variables) {
    ASSERT_EQ(e.count(key), 1u) << key;
    // Parsed before comparing, so key order and spacing in the variable do not matter, unlike in
    // the Google credential files above.
    EXPECT_EQ(nlohmann::json::parse(e.at(key)), want) << key;
  }

  // All of it went with the run directory.
  EXPECT_FALSE(fs::exists(rd));
  // Waiting for the clean-up message makes the searched text reach past the CLI's step to the
  // removal of the directory.
  const std::string texts = AgentTexts(env, "Removing temp dir", {id});
  // These two positive checks keep the token search from passing merely because little or no
  // output arrived.
  EXPECT_THAT(texts, HasSubstr("Preparing authentication for Tencent Cloud provider"));
  EXPECT_THAT(texts, HasSubstr("[TRACE]"));
  for (const std::string& token : kIdentityTokens) {
    EXPECT_THAT(texts, Not(HasSubstr(token))) << token;
  }
}

TEST(IdentityTokenCredentials, PayloadCheckFailureEndsTheRunBeforeAnyStep) {
  RunEnv env;
  env.log_level = "trace";
  ASSERT_NO_FATAL_FAILURE(env.SetUp("cred_e2e_payload_", {}));
  // Four faults in four entries: an empty AWS token, an alias that climbs out of its directory, an
  // alias holding a slash, and an empty Tencent Cloud role. The three aliases still carry real
  // tokens, so the leak search at the end has something to find.
  const nlohmann::json jit = {
      {"aws_authentication", {{"identity_token", ""}, {"role_arn", "arn:aws:r/def"}}},
      {"aws_authentication_aliases",
       {{{"alias_name", "../up"}, {"identity_token", "tok-aws-prod"}, {"role_arn", "arn"}}}},
      {"kubernetes_authentication_aliases",
       {{{"alias_name", "a/b"}, {"identity_token", "tok-k8s"}}}},
      {"tencentcloud_authentication_aliases",
       {{{"alias_name", "tc"}, {"identity_token", "tok-tc"}, {"role_arn", ""}}}}};
  auto handled = env.Handle(env.QueryJob("run-bad", {{"output", {{{"stdout", "x"}}}}}, "10m", jit,
                                         {"tencent-dynamic-credentials"}));
  ASSERT_FALSE(handled);
  // What the service was told must be the same error that the call returned; the next check then
  // pins its exact words.
  EXPECT_EQ(env.Outcome("run-bad"), "errored: " + handled.error().Message());
  // All four faults are reported together instead of stopping at the first. The order is not the
  // payload's: missing fields come first and alias names after them, so Tencent Cloud, last in the
  // payload, is second here. The closing blank line is part of the message.
  EXPECT_EQ(handled.error().Message(),
            "failed evaluating run: failed validating authentication configuration: 4 errors "
            "occurred:\n"
            "\t* identity token is required for AWS authentication\n"
            "\t* role ARN is required for Tencent Cloud authentication for alias 'tc'\n"
            "\t* invalid alias name \"../up\" for AWS authentication: only letters, digits, \"-\" "
            "and \"_\" are allowed\n"
            "\t* invalid alias name \"a/b\" for Kubernetes authentication: only letters, digits, "
            "\"-\" and \"_\" are allowed\n\n");
  // No step ran: the CLI was never called and no run directory was made.
  auto log = fakes::ReadFakeCLILog(env.CliLog());
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->Calls.empty());
  EXPECT_FALSE(fs::exists(env.RunDir("run-bad")));
  // Where the "../up" alias would have put its token: the run directory plus "../up-zvk-aws-token"
  // is a file beside that directory, which the check above would not see.
  EXPECT_FALSE(fs::exists(env.RunDir("run-bad").parent_path() / "up-zvk-aws-token"));
  const std::string texts = AgentTexts(env, "errored", {"run-bad"});
  for (const std::string& token : kIdentityTokens) {
    EXPECT_THAT(texts, Not(HasSubstr(token))) << token;
  }
}

}  // namespace
}  // namespace zvk::coretest
