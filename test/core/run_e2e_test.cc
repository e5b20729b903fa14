// Runs query jobs through the real zvk-agent-core against the fake service: the run downloads the
// zipped stand-in CLI and the configuration from the blob store, runs the operator's shell-script
// hooks and the CLI's init and query, and reports what the query found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/components/zorvane/prep_test_util.h"
#include "internal/hyok/kms.h"
#include "lib/json/writer.h"
#include "test/core/run_env.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/cellarix/cellarix_standin.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/fake_service.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace preptest = zorvane::preptest;

const std::string kListLine =
    R"({"type":"list_complete","list_complete":{"address":"list.a","resource_type":"x_thing","total":3}})";

bool Gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

TEST(QueryRun, RunsEndToEndWithHooksAndReportsWhatItFound) {
  RunEnv env;
  ASSERT_NO_FATAL_FAILURE(
      env.SetUp("run_e2e_query_",
                {{"zorvane-pre-query",
                  "#!/bin/sh\n"
                  "echo \"pre hook home=$HOME\"\n"
                  "umask 022\n"
                  "echo HOOK_STORED=1 > \"$ZVK_AGENT_ENV\"\n"
                  "/usr/bin/stat -c 'env mode %a' \"$ZVK_AGENT_ENV\"\n"
                  "/bin/ln -s \"$OUTSIDE\" \"$HOME/outside-link\"\n"
                  "/usr/bin/env > \"$OUTSIDE/hook-env\"\n"},
                 {"zorvane-post-query", "#!/bin/sh\necho \"post hook env=[$ZVK_AGENT_ENV]\"\n"}}));
  ASSERT_NO_FATAL_FAILURE(env.Run(env.QueryJob(
      "run-q",
      {{"output",
        {{{"stdout", kListLine}}, {{"stderr", R"(Zorvane has no command named "query".)"}}}}})));

  const auto statuses = env.JobStatuses("run-q");
  ASSERT_EQ(statuses.size(), 2u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses[1], "finished");
  std::optional<structs::JobStatus> last;
  for (const auto& s : env.svc->Statuses()) {
    if (s.Job && s.Job->Status == "finished") last = *s.Job;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Data.String("operation").value_or(""), "query");
  std::string data;
  {
    ::zvk::json::Writer w(data);
    last->Data.WriteJSON(w);
  }
  EXPECT_THAT(data, HasSubstr(R"("resources_discovered":3)"));
  EXPECT_THAT(
      data,
      HasSubstr(
          R"("list_completions":[{"address":"list.a","resource_type":"x_thing","total":3}])"));

  const std::string log = env.RunLog("run-q");
  const std::string home = env.RunDir("run-q").string();
  std::vector<std::string> in_order = {
      "Executing pre-query hook...\npre hook home=" + home + "\nenv mode 600\n",
      "Initializing plugins and modules...\n", kListLine + "\n", "\"type\":\"diagnostic\"}\n",
      "Executing post-query hook...\npost hook env=[]\n"};
  size_t at = 0;
  for (const std::string& part : in_order) {
    const size_t found = log.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in\n" << log;
    at = found + part.size();
  }
  EXPECT_THAT(log, Not(HasSubstr("init says hello")));  // a successful init stays quiet

  // What the pre hook saw, and what it left for the CLI.
  std::ifstream hook_env(env.dir / "outside" / "hook-env");
  std::string seen((std::istreambuf_iterator<char>(hook_env)), {});
  EXPECT_THAT(seen, HasSubstr("ZVK_AGENT_ENV=" + home + "/env\n"));
  EXPECT_THAT(seen, Not(HasSubstr("PATH=")));
  const auto calls = env.QueryCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Env.at("HOOK_STORED"), "1");

  // The run directory is gone; the link inside it went with it, its target did not.
  EXPECT_FALSE(fs::exists(env.RunDir("run-q")));
  EXPECT_TRUE(fs::exists(env.dir / "outside" / "keep"));
}

// What a pre hook leaves at ZVK_AGENT_ENV: a FIFO or a symbolic link is refused (the run errors,
// naming the file, and never waits on the FIFO), a NUL byte and a file over the bound too; "\r\n"
// ends a line, and an over-long line is skipped without ending the lines after it.
TEST(QueryRun, TheHooksEnvironmentFileIsReadSafely) {
  struct Case {
    std::string name, hook;
    std::string error;  // empty: the run finishes
  };
  for (const Case& c : std::vector<Case>{
           {"fifo", "/bin/rm -f \"$ZVK_AGENT_ENV\"\n/usr/bin/mkfifo \"$ZVK_AGENT_ENV\"\n",
            "env: not a regular file"},
           {"symlink",
            "echo STORED=outside > \"$OUTSIDE/target\"\n/bin/rm -f \"$ZVK_AGENT_ENV\"\n"
            "/bin/ln -s \"$OUTSIDE/target\" \"$ZVK_AGENT_ENV\"\n",
            "env: not a regular file"},
           {"nul", "/usr/bin/printf 'STORED=a\\000b\\n' > \"$ZVK_AGENT_ENV\"\n",
            "holds a NUL byte on line 1"},
           {"crlf and a long line",
            "/usr/bin/printf 'LONG=%070000d\\nSTORED=crlf\\r\\n' 0 > \"$ZVK_AGENT_ENV\"\n", ""},
           // Short lines past the bound: refused whole, never read past the bound.
           {"over the bound", "/usr/bin/yes A=1 | /usr/bin/head -c 1100000 > \"$ZVK_AGENT_ENV\"\n",
            "env is larger than 1048576 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    RunEnv env;
    ASSERT_NO_FATAL_FAILURE(
        env.SetUp("run_e2e_envfile_", {{"zorvane-pre-query", "#!/bin/sh\n" + c.hook}}));
    auto handled = env.Handle(env.QueryJob("run-env", {{"output", {{{"stdout", kListLine}}}}}));
    const auto statuses = env.JobStatuses("run-env");
    ASSERT_FALSE(statuses.empty());
    if (c.error.empty()) {
      ASSERT_TRUE(handled) << handled.error().Message();
      EXPECT_EQ(statuses.back(), "finished");
      const auto calls = env.QueryCalls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].Env.at("STORED"), "crlf");
      EXPECT_EQ(calls[0].Env.count("LONG"), 0u);
    } else {
      EXPECT_THAT(statuses.back(), ::testing::StartsWith("errored: "));
      EXPECT_THAT(statuses.back(), HasSubstr(c.error));
      // The service hears of the file by its name, not by where the agent keeps it.
      EXPECT_THAT(statuses.back(), Not(HasSubstr(env.dir.string())));
      EXPECT_TRUE(env.QueryCalls().empty());
    }
  }
}

TEST(QueryRun, CancelInterruptsTheQueryAndForceCancelKillsIt) {
  RunEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("run_e2e_cancel_", {}));
  env.SignalDuringQuery("run-c", "cancel");
  ASSERT_NO_FATAL_FAILURE(env.Run(env.QueryJob("run-c", {{"sleep_ms", 60000}})));
  auto statuses = env.JobStatuses("run-c");
  ASSERT_EQ(statuses.size(), 2u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses[1], "canceled: operation failed: failed running zorvane query (exit -1)");
  auto log = fakes::ReadFakeCLILog(env.CliLog());
  ASSERT_TRUE(log);
  const auto calls = env.QueryCalls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> got;
  for (const auto& s : log->Signals) {
    if (s.Pid == calls[0].Pid) got.push_back(s.Signal);
  }
  EXPECT_EQ(got, std::vector<std::string>{"SIGINT"});
  EXPECT_THAT(env.RunLog("run-c"),
              HasSubstr("Cancel received. Attempting to gracefully stop the operation."));

  env.SignalDuringQuery("run-f", "force-cancel");
  ASSERT_NO_FATAL_FAILURE(
      env.Run(env.QueryJob("run-f", {{"ignore_sigint", true}, {"sleep_ms", 60000}})));
  EXPECT_EQ(env.JobStatuses("run-f"), std::vector<std::string>{"running"});
  const auto forced = env.QueryCalls();
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_TRUE(Gone(forced[1].Pid));
  EXPECT_FALSE(fs::exists(env.RunDir("run-f")));
}

TEST(QueryRun, QueryOverTheRunTimeOutIsKilledWithItsMessage) {
  RunEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("run_e2e_timeout_", {}));
  ASSERT_NO_FATAL_FAILURE(env.Run(env.QueryJob("run-t", {{"sleep_ms", 60000}}, "2s")));
  auto statuses = env.JobStatuses("run-t");
  ASSERT_EQ(statuses.size(), 2u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses[1], "errored: operation failed: failed running zorvane query (exit -1)");
  EXPECT_THAT(env.RunLog("run-t"),
              HasSubstr("ERROR: This query has timed out and will now terminate!\n\nA 2s maximum "
                        "run time for this operation is enforced."));
}

TEST(QueryRun, CellarixCredentialsReachTheCLIAndAreRevokedAtTeardown) {
  RunEnv env;
  env.log_level = "trace";
  // The pre hook runs after the credential steps with the run directory as HOME: it copies the
  // credential files out before the teardown removes them.
  ASSERT_NO_FATAL_FAILURE(
      env.SetUp("run_e2e_cellarix_",
                {{"zorvane-pre-query", "#!/bin/sh\n/bin/cp \"$HOME\"/*zvk-* \"$OUTSIDE/\"\n"}}));
  // The default server over plain http on loopback; the alias over https with a throw-away CA
  // that only its "encoded_cacert" makes trusted.
  fakes::CellarixStandIn cx;
  cx.AllowLogin("jwt");
  cx.SetSecret("aws/creds/dev", R"({"access_key":"AK-1","secret_key":"SK-1"})", 900);
  cx.SetSecret("gcp/roleset/rs/token", R"({"token":"ya29.gcp"})");
  const auto certs = fakes::MakeCellarixCerts((env.dir / "outside").string());
  fakes::CellarixStandIn tls({.tls = &certs});
  tls.AllowLogin("team-jwt");
  tls.SetSecret("azure/creds/app", R"({"client_id":"cid-9","client_secret":"cs-9"})");
  const nlohmann::json jit = {
      {"cellarix_authentication",
       {{"address", cx.server().URL()}, {"identity_token", "id-default"}, {"role", "runner"}}},
      {"cellarix_authentication_aliases",
       {{{"alias_name", "sec"},
         {"address", tls.server().URL()},
         {"identity_token", "id-alias"},
         {"role", "team"},
         {"auth_path", "team-jwt"},
         {"encoded_cacert", hyok::EncodeBase64(preptest::Slurp(certs.CA))}}}},
      {"cellarix_backed_aws_authentication", {{"auth_type", "iam_user"}, {"role", "dev"}}},
      {"cellarix_backed_azure_authentication_aliases",
       {{{"alias_name", "az"}, {"role", "app"}, {"cellarix_config", "sec"}}}},
      {"cellarix_backed_gcp_authentication",
       {{"auth_type", "roleset/access_token"}, {"roleset", "rs"}}}};
  ASSERT_NO_FATAL_FAILURE(
      env.Run(env.QueryJob("run-cx", {{"output", {{{"stdout", kListLine}}}}}, "10m", jit)));

  const auto statuses = env.JobStatuses("run-cx");
  ASSERT_EQ(statuses.size(), 2u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses[1], "finished");

  // The logins carried the identity tokens to the configured auth paths.
  ASSERT_EQ(cx.Logins().size(), 1u);
  EXPECT_EQ(cx.Logins()[0].jwt, "id-default");
  ASSERT_EQ(tls.Logins().size(), 1u);
  EXPECT_EQ(tls.Logins()[0].jwt, "id-alias");
  EXPECT_EQ(tls.Logins()[0].authPath, "team-jwt");

  // What the CLI got: with a Cellarix alias list only the JSON variable names the tokens.
  const auto calls = env.QueryCalls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& e = calls[0].Env;
  const std::string rd = env.RunDir("run-cx").string();
  EXPECT_EQ(e.count("CELLARIX_TOKEN"), 0u);
  EXPECT_EQ(e.at("ZV_VAR_zvk_cellarix_dynamic_credentials"),
            R"({"default":{"token_filename":")" + rd + R"(/zvk-cellarix-token","address":")" +
                cx.server().URL() + R"(","namespace":"","ca_cert_file":""},"aliases":{"sec":)" +
                R"({"token_filename":")" + rd + R"(/sec-zvk-cellarix-token","address":")" +
                tls.server().URL() + R"(","namespace":"","ca_cert_file":")" + rd +
                R"(/sec-zvk-ca-cert.pem"}}})");
  EXPECT_EQ(e.at("AWS_ACCESS_KEY_ID"), "AK-1");
  EXPECT_EQ(e.at("AWS_SECRET_ACCESS_KEY"), "SK-1");
  EXPECT_EQ(e.at("AWS_SESSION_TOKEN"), "");
  EXPECT_EQ(e.at("GOOGLE_OAUTH_ACCESS_TOKEN"), "ya29.gcp");
  EXPECT_EQ(e.count("ARM_CLIENT_ID"), 0u);
  EXPECT_EQ(e.at("ZV_VAR_zvk_cellarix_backed_azure_dynamic_credentials"),
            R"({"default":{"client_id_file_path":"","client_secret_file_path":""},"aliases":)"
            R"({"az":{"client_id_file_path":")" +
                rd + R"(/az-zvk-azure-client-id","client_secret_file_path":")" + rd +
                R"(/az-zvk-azure-client-secret"}}})");
  const fs::path out = env.dir / "outside";
  EXPECT_EQ(preptest::Slurp((out / "zvk-cellarix-token").string()), "cx-token-1");
  EXPECT_EQ(preptest::Slurp((out / "sec-zvk-cellarix-token").string()), "cx-token-1");
  EXPECT_EQ(preptest::Slurp((out / "sec-zvk-ca-cert.pem").string()), preptest::Slurp(certs.CA));
  EXPECT_EQ(preptest::Slurp((out / "zvk-cellarix-backed-aws-shared-credentials").string()),
            "\n[default]\naws_access_key_id=AK-1\naws_secret_access_key=SK-1\naws_session_"
            "token=\n");
  EXPECT_EQ(preptest::Slurp((out / "az-zvk-azure-client-secret").string()), "cs-9");
  EXPECT_EQ(preptest::Slurp((out / "zvk-cellarix-backed-gcp-token").string()), "ya29.gcp");

  // Every token was revoked at teardown; none appears in the run's log or the core's trace log.
  EXPECT_EQ(cx.Revoked(), std::set<std::string>{"cx-token-1"});
  EXPECT_EQ(tls.Revoked(), std::set<std::string>{"cx-token-1"});
  // The core's log reaches the test through the plugin's synced output, which may lag a little.
  for (int i = 0;
       i < 1200 && env.proc.out->Text().find("Revoking Cellarix token") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(env.proc.out->Text(), HasSubstr("Revoking Cellarix token"));
  EXPECT_THAT(env.proc.out->Text(), HasSubstr("[TRACE]"));
  const std::string logs = env.RunLog("run-cx") + env.proc.err->Text() + env.proc.out->Text();
  for (const char* secret : {"cx-token-1", "id-default", "id-alias", "SK-1", "cs-9", "ya29.gcp"}) {
    EXPECT_THAT(logs, Not(HasSubstr(secret))) << secret;
  }
  for (const auto& s : env.svc->Statuses()) {
    if (s.Job) {
      EXPECT_THAT(s.Job->Error, Not(HasSubstr("cx-token-1")));
    }
  }
  EXPECT_FALSE(fs::exists(env.RunDir("run-cx")));
}

}  // namespace
}  // namespace zvk::coretest
