// A run lost with its core: the real core, killed outright while the stand-in CLI (with a child
// of its own) runs a query. The job's processes must end with the core, and the next core on the
// same data directory reports the run errored and removes what it left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/core.h"
#include "test/core/run_env.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gone, or a zombie waiting for whoever inherited it to reap it.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat", std::ios::binary);
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

TEST(LostJob, ARunLostWithItsCoreEndsItsProcessesAndTheNextStartReportsIt) {
  RunEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("lost_job_e2e", {}));
  const fs::path release = env.dir / "release";
  const structs::Job job =
      env.QueryJob("run-lost", {{"child", true}, {"output", {{{"await_file", release.string()}}}}});
  env.svc->QueueJob(job);
  std::thread handler([core = env.proc.core] { (void)core->HandleNextJob(); });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{handler};

  std::vector<pid_t> job_pids;
  for (const auto end = std::chrono::steady_clock::now() + 120s;
       job_pids.empty() && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    auto log = fakes::ReadFakeCLILog(env.CliLog());
    if (log && !log->Children.empty()) {
      job_pids = {log->Children[0].Pid, log->Children[0].Child};
    }
  }
  ASSERT_EQ(job_pids.size(), 2u) << "the query did not start";
  struct KillLeftovers {
    pid_t group;
    ~KillLeftovers() { ::kill(-group, SIGKILL); }
  } leftovers{job_pids[0]};
  // The run's directory, with the CLI configuration that holds the run token.
  EXPECT_TRUE(fs::exists(env.RunDir("run-lost") / ".zorvanerc"));
  const fs::path record = env.dir / "data" / core::kRunningJobFile;
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto reattach = env.proc.host->GetReattachConfig();
  ASSERT_TRUE(reattach);
  ASSERT_GT(reattach->Pid, 0);
  ::kill(reattach->Pid, SIGKILL);
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = ProcessGone(job_pids[0]) && ProcessGone(job_pids[1]);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the run's CLI or its child outlived the core";
  handler.join();
  EXPECT_THAT(env.JobStatuses("run-lost"), ::testing::ElementsAre("running"));

  // The next start on the same data directory.
  CoreProcess next;
  ASSERT_NO_FATAL_FAILURE(env.StartCore(next));
  EXPECT_THAT(env.JobStatuses("run-lost"),
              ::testing::ElementsAre("running",
                                     std::string("errored: ") + std::string(core::kLostJobError)));
  const auto statuses = env.svc->Statuses();
  const auto lost = std::find_if(statuses.rbegin(), statuses.rend(),
                                 [](const structs::Status& s) { return s.Job != nullptr; });
  ASSERT_NE(lost, statuses.rend());
  EXPECT_EQ(lost->Job->Type, "query");
  EXPECT_EQ(lost->Job->Data.String("operation").value_or(""), "query");
  EXPECT_EQ(lost->Job->Data.String("run_type").value_or(""), "query");
  EXPECT_FALSE(fs::exists(env.RunDir("run-lost")));
  EXPECT_FALSE(fs::exists(record));
  ASSERT_TRUE(next.core->Shutdown());
  next.host->Kill();
}

}  // namespace
}  // namespace zvk::coretest
