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
#include "lib/json/writer.h"
#include "test/core/run_env.h"
#include "test/fakes/blob_store.h"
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
                  "echo HOOK_STORED=1 > \"$ZVK_AGENT_ENV\"\n"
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
    json::Writer w(data);
    last->Data.WriteJSON(w);
  }
  EXPECT_THAT(data, HasSubstr(R"("resources_discovered":3)"));
  EXPECT_THAT(
      data,
      HasSubstr(
          R"("list_completions":[{"address":"list.a","resource_type":"x_thing","total":3}])"));

  const std::string log = env.RunLog("run-q");
  const std::string home = env.RunDir("run-q").string();
  std::vector<std::string> in_order = {"Executing pre-query hook...\npre hook home=" + home + "\n",
                                       "Initializing plugins and modules...\n", kListLine + "\n",
                                       "\"type\":\"diagnostic\"}\n",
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

}  // namespace
}  // namespace zvk::coretest
