// Run jobs through the real zvk-agent-core whose programs leave processes behind on their output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test/core/run_env.h"
#include "test/fakes/fake_cli.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Whether process `pid` ends (or is a zombie) within a generous bound.
bool Ends(int pid) {
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
  }
  return false;
}

// A hook and the CLI that each leave a process holding their output: after the output wait the
// processes get SIGTERM (and SIGKILL after a grace), and both the run log and the agent log say
// which program left them. A hook's background process that writes nowhere is stopped when the
// hook exits as well.
TEST(RunLeftovers, ProcessesLeftOnTheOutputAreStoppedAndReported) {
  RunEnv env;
  ASSERT_NO_FATAL_FAILURE(
      env.SetUp("run_e2e_leftover_", {{"zorvane-pre-query",
                                       "#!/bin/sh\n"
                                       "/bin/sleep 300 &\n"
                                       "echo $! > \"$OUTSIDE/hook-leftover\"\n"},
                                      // A background process that holds nothing of the hook's: only
                                      // its process group ties it to the hook.
                                      {"zorvane-post-query",
                                       "#!/bin/sh\n"
                                       "/usr/bin/nohup /bin/sleep 300 >/dev/null 2>&1 &\n"
                                       "echo $! > \"$OUTSIDE/post-hook-leftover\"\n"}}));
  ASSERT_NO_FATAL_FAILURE(env.Run(env.QueryJob(
      "run-l", {{"output", {{{"stdout", "query output"}}}}, {"leave_running", true}})));
  EXPECT_EQ(env.Outcome("run-l"), "finished");

  const std::string log = env.RunLog("run-l");
  EXPECT_THAT(log, HasSubstr("WARNING: The pre-query hook exited, but processes it started kept "
                             "its output open.\nThose leftover processes were stopped.\n"));
  EXPECT_THAT(log, HasSubstr("WARNING: zorvane query exited, but processes it started kept its "
                             "output open.\nThose leftover processes were stopped.\n"));
  EXPECT_THAT(log, HasSubstr("WARNING: The post-query hook exited, but processes it started were "
                             "still running.\nThose leftover processes were stopped.\n"));

  const std::string agent_log = env.proc.out->Text() + env.proc.err->Text();
  const std::string warning =
      "Command exited but processes it started keep its output open; stopping them";
  size_t hook_warning = std::string::npos, cli_warning = std::string::npos;
  for (size_t at = agent_log.find(warning); at != std::string::npos;
       at = agent_log.find(warning, at + 1)) {
    const std::string line = agent_log.substr(at, agent_log.find('\n', at) - at);
    if (line.find("zorvane-pre-query") != std::string::npos) hook_warning = at;
    if (line.find(" query") != std::string::npos &&
        line.find("zorvane-pre-query") == std::string::npos) {
      cli_warning = at;
    }
  }
  EXPECT_NE(hook_warning, std::string::npos) << agent_log;
  EXPECT_NE(cli_warning, std::string::npos) << agent_log;

  const int hook_leftover = std::stoi("0" + ReadAll(env.dir / "outside" / "hook-leftover"));
  ASSERT_GT(hook_leftover, 0);
  EXPECT_TRUE(Ends(hook_leftover));
  // The core still runs: what ended the post hook's leftover was the end of the hook.
  const int post_leftover = std::stoi("0" + ReadAll(env.dir / "outside" / "post-hook-leftover"));
  ASSERT_GT(post_leftover, 0);
  const bool post_ended = Ends(post_leftover);
  if (!post_ended) ::kill(post_leftover, SIGKILL);
  EXPECT_TRUE(post_ended);
  auto cli = fakes::ReadFakeCLILog(env.CliLog());
  ASSERT_TRUE(cli) << cli.error().Message();
  ASSERT_EQ(cli->Leftovers.size(), 1u);
  const int cli_leftover = cli->Leftovers[0];
  EXPECT_TRUE(Ends(cli_leftover));
  // Asked to end first: its handler recorded the terminate signal, and nothing else came first.
  cli = fakes::ReadFakeCLILog(env.CliLog());
  ASSERT_TRUE(cli);
  std::vector<std::string> got;
  for (const auto& s : cli->Signals) {
    if (s.Pid == cli_leftover) got.push_back(s.Signal);
  }
  EXPECT_EQ(got, std::vector<std::string>{"SIGTERM"});
}

}  // namespace
}  // namespace zvk::coretest
