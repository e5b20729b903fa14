// The real zvk-agent-core program against hostile peers: every request it makes (registration,
// job fetches, status pushes, a job's log and artifact uploads) ends within its bounds and
// retries as its policy says, and a stop does not wait for the running job's retries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/components/zorvane/blob_uploader.h"
#include "internal/http/http.h"
#include "test/core/core_process.h"
#include "test/core/run_env.h"
#include "test/core/scripted_component.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/hostile_peer.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Hostility;
using ::testing::HasSubstr;
using ::testing::Not;

// A generous bound for what must end: a request left waiting for ever fails the test at it.
constexpr auto kBound = 90s;

// The core's log reaches the test through its output pipe, possibly after the call that wrote it
// has returned: the log is read until it holds `text`, or the bound has passed.
std::string LogOnceItHolds(telemetry::MemoryLog& out, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  std::string log = out.Text();
  while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    log = out.Text();
  }
  return log;
}

// The core program behind a hostile peer that passes to the fake service whatever `rule` lets
// through. The core waits 300 ms for a response head and for a service answer's body.
struct HostileCore {
  fs::path dir;
  std::unique_ptr<fakes::FakeService> svc;
  std::unique_ptr<fakes::HostilePeer> peer;
  CoreProcess proc;

  void Start(const std::string& name, std::function<Hostility(const fakes::PeerRequest&, int)> rule,
             std::vector<std::string> env = {}) {
    dir = fs::temp_directory_path() / (name + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    auto s = fakes::FakeService::Start({.Token = "secret"});
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
    peer = std::make_unique<fakes::HostilePeer>(
        fakes::HostilePeerOptions{.Rule = std::move(rule), .UpstreamPort = svc->Port()});
    // The settings of `env` come first: they win over the defaults here.
    proc.Env = std::move(env);
    for (std::string setting : {std::string(kHeaderTimeoutSetting) + "=300",
                                std::string(kServiceBodyTimeoutSetting) + "=300",
                                std::string(kHeartbeatSetting) + "=300"}) {
      proc.Env.push_back(std::move(setting));
    }
    ASSERT_NO_FATAL_FAILURE(proc.Start());
  }

  // Initialize against the peer; a call that has not ended within the bound fails the test.
  Result<void> Initialize() { return InitializeCore(proc); }
  // The same for another core on the same data directory (the agent's next start).
  Result<void> InitializeCore(CoreProcess& p) {
    config::Config cfg;
    cfg.Address = peer->URL("");
    cfg.Token = "secret";
    cfg.DataDir = (dir / "data").string();
    cfg.LogLevel = "debug";
    auto done = std::async(std::launch::async, [&] { return p.core->Initialize(cfg); });
    const bool ended = done.wait_for(kBound) == std::future_status::ready;
    EXPECT_TRUE(ended) << "Initialize did not end within " << kBound.count() << " s";
    if (!ended) p.host->Kill();
    return done.get();
  }

  fs::path Record() const { return dir / "data" / std::string(core::kRunningJobFile); }

  // Stops the core (a drain) while its run waits for `release`; then `silent` is set (what the
  // peer does from now on) and the run ends. The stop must end within the bound.
  void DrainAndRelease(const fs::path& release, std::future<Result<void>>& handled,
                       std::atomic<bool>& silent) {
    auto stopped = std::async(std::launch::async, [&] { return proc.core->Shutdown(); });
    silent = true;
    std::ofstream(release) << "go";
    const bool ended = stopped.wait_for(kBound) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop outlasted its bound";
    if (!ended) proc.host->Kill();
    (void)stopped.get();
    (void)handled.get();
  }

  // The agent's next start on the same data directory, with the status pushes let through: it
  // reports run `run_id` errored as a lost job and removes the record.
  // The next start reports the run once with `status` ("status" or "status: error").
  void ExpectNextStartReports(const std::string& run_id, const std::string& status);

  // Initializes the core and hands it run "run-1", whose CLI stands in as a command that waits
  // for the file `release`; returns once the run's "running" has been pushed.
  void StartRunAwaiting(const fs::path& release, std::future<Result<void>>& handled) {
    auto init = Initialize();
    ASSERT_TRUE(init) << init.error().Message();
    const nlohmann::json command{
        {"path", "/bin/sh"},
        {"args", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done", release.string()}}};
    svc->QueueJob(
        PlanJob("run-1", nlohmann::json{{"statuses", {"running"}}, {"command", command}}.dump()));
    handled = std::async(std::launch::async, [this] { return proc.core->HandleNextJob(); });
    ASSERT_TRUE(svc->WaitFor(
        [](const std::vector<fakes::RecordedRequest>& reqs) {
          for (const auto& r : reqs) {
            if (r.Path == "/api/agent/status" && r.Body.find("\"running\"") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        kBound));
  }

  // Runs `call`; when it has not returned within the bound, the core is killed so that it does.
  Result<void> Bounded(const std::function<Result<void>()>& call) {
    auto done = std::async(std::launch::async, call);
    const bool ended = done.wait_for(kBound) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the call did not end within " << kBound.count() << " s";
    if (!ended) proc.host->Kill();
    return done.get();
  }

  ~HostileCore() {
    if (proc.host) proc.host->Kill();
    peer.reset();
    fs::remove_all(dir);
  }
};

// Registration meets a peer that never answers (the attempt times out after its body went out),
// one that stalls after the head, one that closes mid-body and one that declares a huge body:
// each is a failed attempt, and the retry gets through to the service.
TEST(HostilePeers, RegistrationEnds) {
  for (const Hostility h : {Hostility::kNeverAnswer, Hostility::kStallAfterHeaders,
                            Hostility::kCloseMidBody, Hostility::kHugeBody}) {
    SCOPED_TRACE(static_cast<int>(h));
    HostileCore core;
    ASSERT_NO_FATAL_FAILURE(
        core.Start("hostile_register_", fakes::FirstOf("POST", "/api/agent/register", 1, h)));
    auto init = core.Initialize();
    const auto seen = core.peer->Requests();
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(init) << init.error().Message();
    // The retry reached the service (after, for the silent peer, the first attempt's whole body
    // had reached it).
    if (h == Hostility::kNeverAnswer) {
      EXPECT_EQ(std::to_string(seen[0].BodyBytes), seen[0].Header("Content-Length"));
    }
    EXPECT_EQ(core.svc->Requests("POST", "/api/agent/register").size(), 1u);
  }
}

// A stop while the core registers against a peer that takes the request and never answers (the
// client would wait its full header time-out, then retry for minutes): Shutdown ends the
// registration at once, and Initialize fails saying so.
TEST(HostilePeers, AStopEndsTheRegistration) {
  HostileCore core;
  // The agent's own 30 s wait for a response head: the stop, not the time-out, ends the attempt.
  ASSERT_NO_FATAL_FAILURE(core.Start(
      "hostile_register_stop_",
      [](const fakes::PeerRequest&, int) { return Hostility::kNeverAnswer; },
      {std::string(kHeaderTimeoutSetting) + "=600000"}));
  auto init = std::async(std::launch::async, [&] { return core.Initialize(); });
  ASSERT_TRUE(core.peer->WaitForRequests("POST", "/api/agent/register", 1, kBound));
  auto stopped = core.Bounded([&] { return core.proc.core->Shutdown(); });
  EXPECT_TRUE(stopped) << stopped.error().Message();
  auto result = init.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "agent registration failed: the agent is stopping");
  EXPECT_EQ(core.peer->Requests().size(), 1u);
}

// The first job fetch and the first two status pushes meet the hostile peer; the job is still
// fetched and run, and its last status reaches the service.
TEST(HostilePeers, JobFetchesAndStatusPushesEnd) {
  for (const Hostility h :
       {Hostility::kNeverAnswer, Hostility::kStallAfterHeaders, Hostility::kCloseMidBody}) {
    SCOPED_TRACE(static_cast<int>(h));
    HostileCore core;
    ASSERT_NO_FATAL_FAILURE(
        core.Start("hostile_push_", [h](const fakes::PeerRequest& r, int earlier) {
          if (r.Method == "GET" && r.Path() == "/api/agent/jobs" && earlier < 1) return h;
          if (r.Method == "PUT" && r.Path() == "/api/agent/status" && earlier < 2) return h;
          return Hostility::kPass;
        }));
    auto init = core.Initialize();
    ASSERT_TRUE(init) << init.error().Message();
    core.svc->QueueJob(PlanJob("run-1", R"({"statuses":["running"]})"));
    auto handled = core.Bounded([&] { return core.proc.core->HandleNextJob(); });
    EXPECT_TRUE(handled) << handled.error().Message();
    EXPECT_TRUE(core.peer->WaitForRequests("PUT", "/api/agent/status", 3, kBound));
    EXPECT_TRUE(core.peer->WaitForRequests("GET", "/api/agent/jobs", 2, kBound));
    EXPECT_TRUE(core.svc->WaitFor(
        [](const std::vector<fakes::RecordedRequest>& reqs) {
          for (const auto& r : reqs) {
            if (r.Path == "/api/agent/status" &&
                r.Body.find(R"("status":"finished")") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        kBound));
    auto stopped = core.Bounded([&] { return core.proc.core->Shutdown(); });
    EXPECT_TRUE(stopped);
  }
}

// A job's artifact upload (a PUT of known length to a pre-signed URL through a client of the
// agent's factory) against a store that takes the body and never answers: each attempt ends
// after the header time-out and the upload fails with it.
TEST(HostilePeers, ArtifactUploadEnds) {
  fakes::HostilePeer store;
  auto client = http::NewClient(mvlog::LoggerPtr(), {http::WithResponseHeaderTimeout(300ms)});
  client->RetryMax = 1;
  client->Sleeper = [](const Context&, std::chrono::nanoseconds) { return true; };
  zorvane::blobUploader uploader{.client = client};
  auto done = std::async(std::launch::async, [&] {
    return uploader.upload(store.URL("/plan/run-1?sig=s"), std::string(64 << 10, 'p'));
  });
  const bool ended = done.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(ended);
  if (!ended) store.Refuse();
  auto uploaded = done.get();
  ASSERT_FALSE(uploaded);
  EXPECT_THAT(uploaded.error().Message(), HasSubstr("giving up after 2 attempt(s): "));
  EXPECT_THAT(uploaded.error().Message(),
              ::testing::EndsWith("net/http: timeout awaiting response headers"));
  const auto seen = store.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_EQ(r.BodyBytes, 64u << 10);
}

// A drain while a run is under way changes nothing about the run: it goes on past the shutdown
// bound (1 s here), and its log upload, which meets one 503 after the bound has passed since the
// stop, is retried as the run's policy says and gets through; the run finishes as without the
// stop.
TEST(HostilePeers, ADrainLeavesTheRunningJobItsRetries) {
  RunEnv env;
  env.proc.Env = {std::string(kShutdownBoundSetting) + "=1000"};
  ASSERT_NO_FATAL_FAILURE(env.SetUp("hostile_drain_", {}));
  const fs::path release = env.dir / "release";
  const auto job = env.RunJob(
      "run-drain", "query",
      {{"init", {{{"output", {{{"stdout", "init"}}}}}}},
       {"query", {{{"output", {{{"stdout", "a line"}}, {{"await_file", release.string()}}}}}}}});
  env.svc->QueueJob(job);
  auto handled = std::async(std::launch::async, [&] { return env.proc.core->HandleNextJob(); });
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (env.QueryCalls().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(env.QueryCalls().empty());
  auto stopped = std::async(std::launch::async, [&] { return env.proc.core->Shutdown(); });
  // Well past the bound since the stop: a stop that cut the run's retries would have done so.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout)
      << "the stop did not wait for the run";
  env.store->Script("PUT", "/logs/run-drain", {.Status = 503});
  std::ofstream(release) << "go";
  const bool ended = stopped.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop did not end after the run";
  if (!ended) env.proc.host->Kill();
  (void)stopped.get();
  auto result = handled.get();
  EXPECT_TRUE(result) << result.error().Message();
  const auto statuses = env.JobStatuses("run-drain");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "finished");
  EXPECT_THAT(env.RunLog("run-drain"), HasSubstr("a line"));
  EXPECT_GE(env.StoreRequests("PUT", "/logs/run-drain").size(), 2u);
  const std::string log = env.proc.out->Text();
  EXPECT_THAT(log, Not(HasSubstr("retries stopped")));
}

// After a drained run has ended, its last statuses, "idle" and "exited" meet a status endpoint
// that never answers: they share the shutdown bound (1 s here), counted from the run's end, and
// the stop ends soon after it instead of waiting out every attempt of every push.
TEST(HostilePeers, SilentStatusEndpointAfterTheJobEndsWithinTheBound) {
  std::atomic<bool> silent{false};
  HostileCore core;
  ASSERT_NO_FATAL_FAILURE(core.Start(
      "hostile_final_",
      [&silent](const fakes::PeerRequest& r, int) {
        return silent && r.Method == "PUT" && r.Path() == "/api/agent/status"
                   ? Hostility::kNeverAnswer
                   : Hostility::kPass;
      },
      {std::string(kShutdownBoundSetting) + "=1000"}));
  const fs::path release = core.dir / "release";
  std::future<Result<void>> handled;
  ASSERT_NO_FATAL_FAILURE(core.StartRunAwaiting(release, handled));
  core.DrainAndRelease(release, handled, silent);
  const std::string given_up = "status update given up: the shutdown bound of 1s has passed";
  EXPECT_THAT(LogOnceItHolds(*core.proc.out, given_up), HasSubstr(given_up));
}

// The statuses (with their errors) that the service heard for run `run_id`.
[[maybe_unused]] std::vector<std::string> RunStatuses(const fakes::FakeService& svc, const std::string& run_id) {
  std::vector<std::string> out;
  for (const auto& st : svc.Statuses()) {
    if (!st.Job || st.Job->Data.String("run_id").value_or("") != run_id) continue;
    out.push_back(st.Job->Error.empty() ? st.Job->Status : st.Job->Status + ": " + st.Job->Error);
  }
  return out;
}

void HostileCore::ExpectNextStartReports(const std::string& run_id, const std::string& status) {
  CoreProcess next;
  ASSERT_NO_FATAL_FAILURE(next.Start());
  auto again = InitializeCore(next);
  ASSERT_TRUE(again) << again.error().Message();
  // The last job status the service heard (the scripted run's own statuses carry no run_id).
  std::string last;
  for (const auto& st : svc->Statuses()) {
    if (st.Job) last = st.Job->Error.empty() ? st.Job->Status : st.Job->Status + ": " + st.Job->Error;
  }
  EXPECT_EQ(last, status) << run_id;
  EXPECT_FALSE(fs::exists(Record()));
  next.host->Kill();
}

// The rule of a peer that leaves every status push without an answer while `silent` is set.
std::function<Hostility(const fakes::PeerRequest&, int)> SilentStatusPushes(
    const std::atomic<bool>& silent) {
  return [&silent](const fakes::PeerRequest& r, int) {
    return silent && r.Method == "PUT" && r.Path() == "/api/agent/status" ? Hostility::kNeverAnswer
                                                                          : Hostility::kPass;
  };
}

// A heartbeat that the service answers 503 with a Retry-After far beyond the shutdown bound is
// waiting when a drained run ends: it gives way at once, and the run's final status, "idle" and
// "exited" go out within the bound. The record of the run goes once its end has been answered.
TEST(HostilePeers, AHeartbeatWaitingOnRetryAfterGivesWayToTheFinalStatus) {
  HostileCore core;
  ASSERT_NO_FATAL_FAILURE(core.Start(
      "hostile_heartbeat_", [](const fakes::PeerRequest&, int) { return Hostility::kPass; },
      {std::string(kShutdownBoundSetting) + "=5000"}));
  // The run's "running" is answered; every heartbeat that repeats it meets 503 with a Retry-After
  // far beyond the bound.
  std::atomic<int> running_pushes{0};
  std::atomic<int> refusals{0};
  core.svc->ServeRoute("PUT", "/api/agent/status", [&](const fakes::RecordedRequest& r) {
    if (r.Body.find("\"status\":\"busy\"") != std::string::npos &&
        r.Body.find("\"running\"") != std::string::npos && ++running_pushes > 1) {
      ++refusals;
      return fakes::ScriptedResponse{
          .Status = 503, .Body = "", .Headers = {{"Retry-After", "600"}}};
    }
    return fakes::ScriptedResponse{.Status = 204};
  });
  const fs::path release = core.dir / "release";
  std::future<Result<void>> handled;
  ASSERT_NO_FATAL_FAILURE(core.StartRunAwaiting(release, handled));
  // A heartbeat now waits out its Retry-After.
  for (const auto until = std::chrono::steady_clock::now() + kBound;
       refusals.load() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(refusals.load(), 0);
  std::atomic<bool> unused{false};
  core.DrainAndRelease(release, handled, unused);
  const auto statuses = core.svc->Statuses();
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const structs::Status& st) {
    return st.Status == "idle" && st.Job && st.Job->Status == "finished";
  })) << core.proc.out->Text();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().Status, "exited");
  EXPECT_FALSE(fs::exists(core.Record()));
}

// The service does not answer the last pushes of a drained run within the bound: the record of the
// run stays, and the next start reports the run errored (and then removes the record).
TEST(HostilePeers, ARunWhoseEndWasNotAnsweredIsReportedByTheNextStart) {
  std::atomic<bool> silent{false};
  HostileCore core;
  ASSERT_NO_FATAL_FAILURE(core.Start("hostile_unanswered_", SilentStatusPushes(silent),
                                     {std::string(kShutdownBoundSetting) + "=1000"}));
  const fs::path release = core.dir / "release";
  std::future<Result<void>> handled;
  ASSERT_NO_FATAL_FAILURE(core.StartRunAwaiting(release, handled));
  core.DrainAndRelease(release, handled, silent);
  core.proc.host->Kill();
  EXPECT_TRUE(fs::exists(core.Record())) << "the record went without an answer";
  silent = false;
  // Its true end, not a lost job.
  core.ExpectNextStartReports("run-1", "finished");
}

// A start whose report of a lost job meets a status endpoint that never answers keeps the
// record; the next start, against a service that answers, reports the job and removes it.
TEST(HostilePeers, ALostJobWhoseReportFailedIsReportedAgainByTheNextStart) {
  std::atomic<bool> silent{true};
  HostileCore core;
  ASSERT_NO_FATAL_FAILURE(core.Start("hostile_lost_report_", SilentStatusPushes(silent),
                                     {std::string(kShutdownBoundSetting) + "=1000"}));
  std::ofstream(core.Record()) << R"({"type":"plan","data":{"run_id":"run-lost"}})"
                               << "\n";
  auto init = core.Initialize();
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_THAT(LogOnceItHolds(*core.proc.out, "Failed reporting the lost job"),
              HasSubstr("Failed reporting the lost job"));
  EXPECT_TRUE(fs::exists(core.Record())) << "the record went without an answer";
  core.proc.host->Kill();
  silent = false;
  core.ExpectNextStartReports("run-lost", std::string("errored: ") + std::string(core::kLostJobError));
}

// With the service gone at a stop, the last pushes are given up at the shutdown bound, and the
// log says that the bound cut them.
TEST(HostilePeers, ShutdownBoundCuttingTheLastPushesIsLogged) {
  HostileCore core;
  ASSERT_NO_FATAL_FAILURE(
      core.Start("hostile_bound_", [](const fakes::PeerRequest&, int) { return Hostility::kPass; },
                 {std::string(kShutdownBoundSetting) + "=1000"}));
  auto init = core.Initialize();
  ASSERT_TRUE(init) << init.error().Message();
  ASSERT_TRUE(core.svc->WaitFor(
      [](const std::vector<fakes::RecordedRequest>& reqs) {
        for (const auto& r : reqs) {
          if (r.Path == "/api/agent/status") return true;
        }
        return false;
      },
      kBound));
  core.peer->Refuse();
  auto stopped = core.Bounded([&] { return core.proc.core->Shutdown(); });
  EXPECT_TRUE(stopped);
  const std::string given_up = "status update given up: the shutdown bound of 1s has passed";
  EXPECT_THAT(LogOnceItHolds(*core.proc.out, given_up), HasSubstr(given_up));
}

}  // namespace
}  // namespace zvk::coretest
