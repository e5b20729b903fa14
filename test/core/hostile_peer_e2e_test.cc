// The real zvk-agent-core program against hostile peers: every request it makes (registration,
// job fetches, status pushes, a job's log and artifact uploads) ends within its bounds and
// retries as its policy says, and a stop does not wait for the running job's retries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
    proc.Env = {std::string(kHeaderTimeoutSetting) + "=300",
                std::string(kServiceBodyTimeoutSetting) + "=300",
                std::string(kHeartbeatSetting) + "=300"};
    proc.Env.insert(proc.Env.end(), env.begin(), env.end());
    ASSERT_NO_FATAL_FAILURE(proc.Start());
  }

  // Initialize against the peer; a call that has not ended within the bound fails the test.
  Result<void> Initialize() {
    config::Config cfg;
    cfg.Address = peer->URL("");
    cfg.Token = "secret";
    cfg.DataDir = (dir / "data").string();
    cfg.LogLevel = "debug";
    return Bounded([&] { return proc.core->Initialize(cfg); });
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

// Registration meets a peer that never answers (the attempt times out after its body went out,
// and registration, which goes through the retrying client's whole policy, is sent again), one
// that stalls after the head and one that closes mid-body (the answer's body fails its read and
// Initialize fails at once).
TEST(HostilePeers, RegistrationEnds) {
  struct Case {
    Hostility hostility;
    std::string error;  // empty: Initialize succeeds
  };
  for (const Case& c :
       std::vector<Case>{{Hostility::kNeverAnswer, ""},
                         {Hostility::kStallAfterHeaders,
                          "agent registration failed: failed decoding registration response: "},
                         {Hostility::kCloseMidBody,
                          "agent registration failed: failed decoding registration response: "}}) {
    SCOPED_TRACE(static_cast<int>(c.hostility));
    HostileCore core;
    ASSERT_NO_FATAL_FAILURE(core.Start(
        "hostile_register_", fakes::FirstOf("POST", "/api/agent/register", 1, c.hostility)));
    auto init = core.Initialize();
    const auto seen = core.peer->Requests();
    ASSERT_FALSE(seen.empty());
    if (c.error.empty()) {
      ASSERT_TRUE(init) << init.error().Message();
      // The first attempt's whole body reached the peer; the retry reached the service.
      EXPECT_EQ(std::to_string(seen[0].BodyBytes), seen[0].Header("Content-Length"));
      EXPECT_EQ(core.svc->Requests("POST", "/api/agent/register").size(), 1u);
    } else {
      ASSERT_FALSE(init);
      EXPECT_THAT(init.error().Message(), HasSubstr(c.error));
    }
  }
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

// A stop while a run is under way and its log cannot be uploaded (the log URL refuses every
// connection): the run's own work goes on to its end, but its log requests retry no further once
// the shutdown bound (2 s here) has passed since the stop began, so the stop does not wait for
// their whole retry schedule (minutes).
TEST(HostilePeers, StopDoesNotWaitForTheRunningJobsRetries) {
  fakes::RefusingPort refusing;
  RunEnv env;
  env.proc.Env = {std::string(kShutdownBoundSetting) + "=2000"};
  ASSERT_NO_FATAL_FAILURE(env.SetUp("hostile_stop_", {}));
  const auto job =
      env.RunJob("run-stop", "query",
                 {{"init", {{{"output", {{{"stdout", "init"}}}}}}},
                  {"query", {{{"output", {{{"stdout", "a line"}}}}, {"sleep_ms", 2000}}}}},
                 {{"zorvane_log_url", refusing.URL("/logs/run-stop?sig=s")}});
  env.svc->QueueJob(job);
  auto handled = std::async(std::launch::async, [&] { return env.proc.core->HandleNextJob(); });
  // The stop comes once the run's CLI is at work (its log uploads have been refused by then).
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (env.QueryCalls().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(env.QueryCalls().empty());
  auto stopped = std::async(std::launch::async, [&] { return env.proc.core->Shutdown(); });
  const bool ended = stopped.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waited for the job's retries";
  if (!ended) env.proc.host->Kill();
  (void)stopped.get();
  (void)handled.get();
  // The run ended on its own and said so; its log requests gave up at the bound.
  const auto statuses = env.JobStatuses("run-stop");
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back(), "running");
  const std::string stopped_retries =
      "retries stopped (the agent is stopping and its shutdown bound of 2s has passed)";
  EXPECT_THAT(LogOnceItHolds(*env.proc.out, stopped_retries), HasSubstr(stopped_retries));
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
