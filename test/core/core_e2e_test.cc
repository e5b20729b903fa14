// Drives the real zvk-agent-core program through the plugin host, as the launcher does, against
// the fake service, and checks what the service heard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/plugin/plugin.h"
#include "lib/plugin/client.h"
#include "test/core/core_process.h"
#include "test/core/scripted_component.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_service.h"
#include "version/version.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The status pushes from index `from` on, each as "agent" or "agent/job status".
std::vector<std::string> PushesFrom(const fakes::FakeService& svc, size_t from) {
  std::vector<std::string> out;
  auto statuses = svc.Statuses();
  for (size_t i = from; i < statuses.size(); ++i) {
    const auto& s = statuses[i];
    out.push_back(s.Job ? s.Status + "/" + s.Job->Status : s.Status);
  }
  return out;
}

// The configuration the tests initialize the core with: the fake service, its token and a data
// directory below `dir`.
config::Config CoreConfig(const fakes::FakeService& fake, const fs::path& dir) {
  config::Config cfg;
  cfg.Address = fake.URL();
  cfg.Token = "secret";
  cfg.DataDir = (dir / "data").string();
  cfg.LogLevel = "debug";
  return cfg;
}

TEST(CoreProgram, ServesTheLauncherAgainstTheService) {
  const fs::path dir = fs::temp_directory_path() / ("core_e2e_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  // Requests are watched as they arrive: the test scripts answers from here.
  std::mutex hook_mu;
  std::function<void(const fakes::RecordedRequest&)> hook;
  auto svc = fakes::FakeService::Start(
      {.Token = "secret", .RetryAfter = "1", .OnRequest = [&](const fakes::RecordedRequest& r) {
         std::function<void(const fakes::RecordedRequest&)> f;
         {
           std::lock_guard lock(hook_mu);
           f = hook;
         }
         if (f) f(r);
       }});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  auto set_hook = [&](std::function<void(const fakes::RecordedRequest&)> f) {
    std::lock_guard lock(hook_mu);
    hook = std::move(f);
  };

  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start());
  auto& core = proc.core;
  auto& host = proc.host;
  auto& out = proc.out;

  auto version = core->Version();
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, agentversion::Version().String());

  const config::Config cfg = CoreConfig(fake, dir);
  auto init = core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();

  // Registration first, without the agent identifier; everything after it carries it.
  ASSERT_TRUE(fake.WaitFor([](const auto& reqs) { return reqs.size() >= 2; }, 10s));
  {
    auto reqs = fake.Requests();
    EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path, "POST /api/agent/register");
    EXPECT_FALSE(reqs[0].HasHeader("Zvk-Agent-Id"));
    EXPECT_EQ(reqs[1].Header("Zvk-Agent-Id"), "agent-fake");
  }

  // Job 1: no job at the first fetch (Retry-After 1), the job at the second.
  set_hook([&](const fakes::RecordedRequest& r) {
    if (r.Path == "/api/agent/jobs" && fake.Requests("GET", "/api/agent/jobs").size() == 2) {
      fake.QueueJob(PlanJob("run-1", R"({"statuses":["running","planned"],"final":"finished"})"));
    }
  });
  auto handled = core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  {
    auto fetches = fake.Requests("GET", "/api/agent/jobs");
    ASSERT_EQ(fetches.size(), 2u);
    const auto wait = fetches[1].Time - fetches[0].Time;
    EXPECT_GE(wait, 1s);  // Retry-After
    EXPECT_LT(wait, 5s);  // plus jitter below 3 s, with room for a slow machine

    auto pushes = fake.Requests("PUT", "/api/agent/status");
    ASSERT_GE(pushes.size(), 3u);
    EXPECT_EQ(pushes[0].Header("Zvk-Agent-Message-Index"), "0");
    EXPECT_EQ(pushes[1].Header("Zvk-Agent-Message-Index"), "1");  // from the first answer
    EXPECT_EQ(fake.MessageIndexMismatches(), 0);

    auto got = PushesFrom(fake, 0);
    EXPECT_EQ(got[0], "idle");
    EXPECT_THAT(got[1], ::testing::StartsWith("busy"));
    std::vector<std::string> job_statuses;
    for (size_t i = 1; i < got.size(); ++i) {
      const auto slash = got[i].find('/');
      if (slash != std::string::npos) job_statuses.push_back(got[i].substr(slash + 1));
    }
    // The final status goes first at the job's end: "running" and "planned", when still queued
    // or under way then, give way to it; what went out went in order.
    ASSERT_FALSE(job_statuses.empty());
    EXPECT_EQ(job_statuses.back(), "finished");
    const std::vector<std::string> order{"running", "planned", "finished"};
    auto at = order.begin();
    for (const std::string& js : job_statuses) {
      at = std::find(at, order.end(), js);
      EXPECT_NE(at, order.end()) << js << " out of order";
    }
    // "idle" (with whatever statuses were left) came before HandleNextJob returned.
    EXPECT_THAT(got.back(), ::testing::StartsWith("idle"));
  }

  // Job 2: a cancel signal in the answer to the push that reports "running".
  const size_t before_job2 = fake.Statuses().size();
  std::atomic<bool> signalled{false};
  set_hook([&](const fakes::RecordedRequest& r) {
    if (r.Path == "/api/agent/status" && r.Body.find("\"running\"") != std::string::npos &&
        !signalled.exchange(true)) {
      auto sig = std::make_shared<structs::JobSignal>();
      sig->JobType = "plan";
      sig->Data = *structs::JSONMap::Parse(R"({"signal":"cancel","run_id":"run-2"})");
      fake.QueueSignal(structs::Signal{.JobSignal = sig, .FlashMessages = {}});
    }
  });
  fake.QueueJob(PlanJob("run-2", R"({"statuses":["running"],"await_signal":true})"));
  handled = core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  {
    EXPECT_TRUE(signalled);
    auto statuses = fake.Statuses();
    std::string canceled_with;
    for (size_t i = before_job2; i < statuses.size(); ++i) {
      if (statuses[i].Job && statuses[i].Job->Status == "canceled") {
        canceled_with = statuses[i].Job->Data.String("signal").value_or("");
      }
    }
    EXPECT_EQ(canceled_with, "cancel");
    EXPECT_THAT(PushesFrom(fake, before_job2).back(), ::testing::StartsWith("idle"));
  }

  // The service stops accepting the agent: the job fetch answers 401.
  set_hook(nullptr);
  fake.QueueResponse("GET", "/api/agent/jobs", {401, R"({"error":"agent token revoked"})", {}});
  handled = core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  auto fatal = core->Error();
  ASSERT_TRUE(fatal);
  EXPECT_EQ(*fatal, "GET " + fake.URL() +
                        "/api/agent/jobs: unexpected status code (401 Unauthorized): agent token "
                        "revoked");

  // Shutdown: exactly one "exited", the last push, after the last job's "idle".
  const size_t before_shutdown = fake.Statuses().size();
  ASSERT_TRUE(core->Shutdown());
  auto tail = PushesFrom(fake, before_shutdown);
  EXPECT_EQ(tail, std::vector<std::string>{"exited"});
  auto all = PushesFrom(fake, 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "exited"), 1);

  host->Kill();
  EXPECT_TRUE(host->Exited());

  // The core's log lines travelled on its standard output stream.
  const std::string log = out->Text();
  EXPECT_THAT(log, HasSubstr("Agent registered successfully with QRM Zorvane"));
  EXPECT_THAT(log, HasSubstr("Received signal: job_type=plan run_id=run-2"));
  EXPECT_THAT(log, HasSubstr("Shutdown complete"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("secret")));
  fs::remove_all(dir);
}

// JSON from the service nested 150,000 levels deep (300 KB) is refused while it is parsed: the
// job is reported errored with its identifiers and the cause, the status push fails with a clear
// error, and the core lives on to run the next job.
TEST(CoreProgram, RefusesDeeplyNestedJSONFromTheService) {
  const fs::path dir = fs::temp_directory_path() / ("core_e2e_deep_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;

  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  // The answer to the first status push carries a job signal with that data.
  fake.QueueResponse("PUT", "/api/agent/status",
                     {200,
                      R"({"job":{"type":"plan","data":{"x":)" + deep + "}}}",
                      {{"Zvk-Agent-Message-Index", "1"}}});
  fake.QueueRawJob(R"({"version":1,"type":"plan","data":{"run_id":"run-deep","x":)" + deep + "}}");
  fake.QueueJob(PlanJob("run-ok", R"({"statuses":["running"],"final":"finished"})"));

  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start());
  const config::Config cfg = CoreConfig(fake, dir);
  auto init = proc.core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();

  auto deep_job = proc.core->HandleNextJob();
  ASSERT_FALSE(deep_job);
  EXPECT_EQ(deep_job.error().Message(), "failed decoding job: JSON nested deeper than 512 levels");
  auto handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_EQ(fake.Requests("GET", "/api/agent/jobs").size(), 2u);
  // Only the second job ran; the first was reported.
  int finished = 0, errored = 0;
  for (const auto& s : fake.Statuses()) {
    finished += s.Job && s.Job->Status == "finished";
    errored += s.Job && s.Job->Status == "errored" && s.Job->Data.String("run_id") == "run-deep";
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(errored, 1);
  ASSERT_TRUE(proc.core->Shutdown());
  EXPECT_FALSE(proc.host->Exited());  // the core did not crash

  const std::string log = proc.out->Text();
  EXPECT_THAT(log, HasSubstr("failed decoding job: JSON nested deeper than 512 levels"));
  EXPECT_THAT(log, HasSubstr("failed decoding response body: JSON nested deeper than 512 levels"));
  proc.host->Kill();
  fs::remove_all(dir);
}

// A job whose data holds a lone surrogate escape ("\udc80", which the JSON grammar allows) or
// bytes that are not UTF-8 is decoded with U+FFFD in their place and runs to its end: each job is
// reported, and the job queued after them is not fetched.
TEST(CoreProgram, RunsJobsWhoseDataHoldsALoneSurrogateEscapeOrInvalidBytes) {
  const fs::path dir = fs::temp_directory_path() / ("core_e2e_lone_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  const std::vector<std::string> notes = {R"(x\udc80y)", "x\xffy", "x\xc3(y"};
  for (const std::string& note : notes) {
    fake.QueueRawJob(R"({"version":1,"type":"plan","data":{"run_id":"run-odd","note":")" + note +
                     R"(","script":{"statuses":["running"],"final":"finished"}}})");
  }
  fake.QueueJob(PlanJob("run-ok", R"({"statuses":["running"],"final":"finished"})"));

  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start());
  auto init = proc.core->Initialize(CoreConfig(fake, dir));
  ASSERT_TRUE(init) << init.error().Message();
  for (size_t i = 0; i < notes.size(); ++i) {
    auto handled = proc.core->HandleNextJob();
    ASSERT_TRUE(handled) << handled.error().Message();
  }
  EXPECT_EQ(fake.Requests("GET", "/api/agent/jobs").size(), notes.size());
  int finished = 0;
  for (const auto& s : fake.Statuses()) finished += s.Job && s.Job->Status == "finished";
  EXPECT_EQ(finished, static_cast<int>(notes.size()));
  ASSERT_TRUE(proc.core->Shutdown());
  EXPECT_THAT(proc.out->Text(), ::testing::Not(HasSubstr("failed decoding job")));
  proc.host->Kill();
  fs::remove_all(dir);
}

// The agent's own run component: the final status of a run follows its teardown (the log's full
// upload and the removal of the run directory), and a run id that would leave the component's
// directories ends "errored" before anything is made.
TEST(CoreProgram, RunComponentReportsAfterItsTeardown) {
  const fs::path dir = fs::temp_directory_path() / ("core_e2e_run_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store) << store.error().Message();

  auto run_job = [&](const std::string& run_id) {
    nlohmann::json data{{"run_id", run_id},
                        {"operation", "plan"},
                        {"zorvane_url", (*store)->URL("/releases/missing.zip")},
                        {"zorvane_checksum", "ab"},
                        {"zorvane_log_url", (*store)->URL("/logs/" + run_id + "?sig=s")},
                        {"configuration_version_url", "https://config.invalid/c"},
                        {"organization_name", "org"},
                        {"workspace_name", "ws"},
                        {"token", "run-token"},
                        {"timeout", "10m"}};
    return structs::Job{.Version = 1,
                        .Type = "plan",
                        .Features = {},
                        .Data = *structs::JSONMap::Parse(data.dump())};
  };

  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start(false));
  const config::Config cfg = CoreConfig(fake, dir);
  auto init = proc.core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();

  auto job_statuses = [&](size_t from) {
    std::vector<std::pair<std::string, std::string>> out;
    auto statuses = fake.Statuses();
    for (size_t i = from; i < statuses.size(); ++i) {
      if (statuses[i].Job) out.emplace_back(statuses[i].Job->Status, statuses[i].Job->Error);
    }
    return out;
  };

  fake.QueueJob(run_job("run-9"));
  ASSERT_TRUE(proc.core->HandleNextJob());
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(
      job_statuses(0),
      ::testing::ElementsAre(
          Pair{"running", ""},
          ::testing::Pair("errored", HasSubstr("operation failed: failed fetching Zorvane"))));
  // The log's full upload came before the push that reported the end.
  std::optional<std::chrono::system_clock::time_point> put_at, errored_at;
  for (const auto& r : (*store)->Requests()) {
    if (r.Method == "PUT" && r.Path == "/logs/run-9") put_at = r.Time;
  }
  for (const auto& r : fake.Requests("PUT", "/api/agent/status")) {
    if (!errored_at && r.Body.find("\"errored\"") != std::string::npos) errored_at = r.Time;
  }
  ASSERT_TRUE(put_at && errored_at);
  EXPECT_LE(*put_at, *errored_at);
  const fs::path runs = dir / "data" / "component" / "zorvane" / "runs";
  EXPECT_TRUE(fs::is_directory(runs));
  EXPECT_FALSE(fs::exists(runs / "run-9"));

  const size_t before = fake.Statuses().size();
  fake.QueueJob(run_job(".."));
  // The core hands the validation error back to the launcher as well.
  EXPECT_FALSE(proc.core->HandleNextJob());
  EXPECT_THAT(
      job_statuses(before),
      ::testing::ElementsAre(
          Pair{"running", ""},
          Pair{"errored", "failed evaluating run: run_id must be a single path component"}));
  EXPECT_TRUE(fs::is_directory(runs));
  EXPECT_TRUE(fs::is_empty(runs));

  ASSERT_TRUE(proc.core->Shutdown());
  proc.host->Kill();
  fs::remove_all(dir);
}

// A job whose "data" is not an object is not run, but reported errored in the push that carries
// "idle" (never after it), and HandleNextJob hands the error back; polling goes on.
TEST(CoreProgram, AJobWhoseDataIsNotAnObjectIsReportedErrored) {
  const fs::path dir = fs::temp_directory_path() / ("core_e2e_data_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto svc = fakes::FakeService::Start({.Token = "secret", .RetryAfter = "1"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start());
  auto init = proc.core->Initialize(CoreConfig(fake, dir));
  ASSERT_TRUE(init) << init.error().Message();

  for (const auto& [data, type] : std::vector<std::pair<std::string, std::string>>{
           {R"("x")", "string"}, {"42", "number"}, {R"(["a"])", "array"}}) {
    SCOPED_TRACE(data);
    const size_t before = fake.Statuses().size();
    fake.QueueRawJob(R"({"version":1,"type":"plan","data":)" + data + "}");
    auto handled = proc.core->HandleNextJob();
    ASSERT_FALSE(handled);
    const std::string error =
        "failed decoding job: json: cannot unmarshal " + type + " into Job.data of type map";
    EXPECT_EQ(handled.error().Message(), error);
    const auto statuses = fake.Statuses();
    std::vector<std::string> pushes;
    for (size_t i = before; i < statuses.size(); ++i) {
      const auto& st = statuses[i];
      pushes.push_back(st.Job ? st.Status + "/" + st.Job->Status + ": " + st.Job->Error
                              : st.Status);
    }
    // Its end goes with "idle", not after it (the job's "busy" gives way to its end).
    const auto idle = std::find_if(pushes.begin(), pushes.end(), [](const std::string& p) {
      return p.starts_with("idle/");
    });
    ASSERT_NE(idle, pushes.end()) << ::testing::PrintToString(pushes);
    EXPECT_EQ(*idle, "idle/errored: " + error) << ::testing::PrintToString(pushes);
  }
  EXPECT_FALSE(fs::exists(dir / "data" / std::string(core::kRunningJobFile)));
  ASSERT_TRUE(proc.core->Shutdown());
  proc.host->Kill();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zvk::coretest
