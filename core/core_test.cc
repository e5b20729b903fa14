#include "core/core.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/platform.h"
#include "test/core/scripted_component.h"
#include "test/fakes/fake_service.h"

namespace zvk::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class CaptureWriter : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// "agent" or "agent/job status" for each status push, in order.
std::vector<std::string> Summary(const std::vector<structs::Status>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses) out.push_back(s.Job ? s.Status + "/" + s.Job->Status : s.Status);
  return out;
}

structs::Job PlanJob(const std::string& script_json, const std::string& run_id = "run-1") {
  auto data = structs::JSONMap::Parse(
      nlohmann::json{{"run_id", run_id}, {"script", nlohmann::json::parse(script_json)}}.dump());
  return structs::Job{.Version = 1, .Type = "plan", .Features = {}, .Data = *data};
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("core_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    StartFake({});
  }
  void TearDown() override {
    core_.reset();
    fake_.reset();
    fs::remove_all(dir_);
  }

  void StartFake(fakes::FakeServiceOptions opts) {
    fake_.reset();
    opts.Token = "secret";
    opts.OnRequest = [this](const fakes::RecordedRequest& r) {
      std::function<void(const fakes::RecordedRequest&)> f;
      {
        std::lock_guard lock(hook_mu_);
        f = on_request_;
      }
      if (f) f(r);
    };
    auto svc = fakes::FakeService::Start(std::move(opts));
    ASSERT_TRUE(svc) << svc.error().Message();
    fake_ = std::move(*svc);
  }

  void OnRequest(std::function<void(const fakes::RecordedRequest&)> f) {
    std::lock_guard lock(hook_mu_);
    on_request_ = std::move(f);
  }

  config::Config Config() const {
    config::Config c;
    c.Address = fake_->URL();
    c.Token = "secret";
    c.DataDir = (dir_ / "data").string();
    c.LogLevel = "debug";
    return c;
  }

  Core& NewCore(std::vector<ComponentSpec> components = coretest::ComponentsWithScriptedRun(),
                Timing timing = {}) {
    Options o;
    o.LogOutput = log_;
    o.Components = std::move(components);
    o.Timing = timing;
    core_ = std::make_unique<Core>(std::move(o));
    return *core_;
  }

  Core& Started(std::vector<ComponentSpec> components = coretest::ComponentsWithScriptedRun(),
                Timing timing = {}) {
    Core& c = NewCore(std::move(components), timing);
    auto ok = c.Initialize(Config());
    EXPECT_TRUE(ok) << ok.error().Message();
    return c;
  }

  // Waits until the fake has received `n` status pushes.
  bool WaitForPushes(size_t n, std::chrono::milliseconds timeout = 60s) {
    return fake_->WaitFor(
        [n](const std::vector<fakes::RecordedRequest>& reqs) {
          size_t k = 0;
          for (const auto& r : reqs) k += r.Path == "/api/agent/status";
          return k >= n;
        },
        timeout);
  }

  fs::path dir_;
  std::shared_ptr<CaptureWriter> log_ = std::make_shared<CaptureWriter>();
  std::unique_ptr<fakes::FakeService> fake_;
  std::mutex hook_mu_;
  std::function<void(const fakes::RecordedRequest&)> on_request_;
  std::unique_ptr<Core> core_;
};

TEST_F(CoreTest, RegistersReportsIdleAndExitsOnceOnShutdown) {
  Core& c = Started();
  ASSERT_TRUE(WaitForPushes(1));
  EXPECT_EQ(c.AgentID(), "agent-fake");
  ASSERT_TRUE(c.Shutdown());
  ASSERT_TRUE(c.Shutdown());  // the second call does nothing

  auto reqs = fake_->Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path, "POST /api/agent/register");
  EXPECT_FALSE(reqs[0].HasHeader("Zvk-Agent-Id"));
  auto reg = structs::DecodeRegistration(reqs[0].Body);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->OS, "linux");
  EXPECT_EQ(reg->Arch, std::string(platform::Arch()));
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].Header("Zvk-Agent-Id"), "agent-fake");

  EXPECT_THAT(Summary(fake_->Statuses()), ElementsAre("idle", "exited"));
  auto pushes = fake_->Requests("PUT", "/api/agent/status");
  EXPECT_EQ(pushes[0].Header("Zvk-Agent-Message-Index"), "0");
  EXPECT_EQ(pushes[1].Header("Zvk-Agent-Message-Index"), "1");
  EXPECT_THAT(log_->Text(), HasSubstr("Shutdown complete"));
  EXPECT_EQ(c.Error().value(), "");
}

TEST_F(CoreTest, HandleNextJobReturnsAfterEveryStatusIsPushed) {
  Core& c = Started();
  ASSERT_TRUE(WaitForPushes(1));
  fake_->QueueJob(PlanJob(R"({"statuses":["running","planning","planned"],"final":"finished"})"));
  ASSERT_TRUE(c.HandleNextJob());

  // Nothing of the job is pushed after HandleNextJob has returned.
  const std::vector<std::string> got = Summary(fake_->Statuses());
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "idle");
  EXPECT_THAT(got[1], ::testing::StartsWith("busy"));
  std::vector<std::string> job_statuses;
  bool idle_seen = false;
  for (size_t i = 1; i < got.size(); ++i) {
    const auto slash = got[i].find('/');
    const std::string agent = got[i].substr(0, slash);
    if (agent == "idle") idle_seen = true;
    if (idle_seen) {
      EXPECT_EQ(agent, "idle") << "busy after idle at " << i;
    }
    if (slash != std::string::npos) job_statuses.push_back(got[i].substr(slash + 1));
  }
  EXPECT_TRUE(idle_seen);
  // The job ends as soon as it has sent them: its final status goes first, and the earlier ones
  // still queued or under way then are dropped (a push cut short leaves the message index as a
  // push without an answer does). What went out went in order.
  ASSERT_FALSE(job_statuses.empty());
  EXPECT_EQ(job_statuses.back(), "finished");
  const std::vector<std::string> order{"running", "planning", "planned", "finished"};
  auto at = order.begin();
  for (const std::string& js : job_statuses) {
    at = std::find(at, order.end(), js);
    EXPECT_NE(at, order.end()) << js << " out of order";
  }
  EXPECT_LE(fake_->MessageIndexMismatches(), 1);
  EXPECT_THAT(log_->Text(), HasSubstr("Job received: job_type=plan job_id=run-1"));

  ASSERT_TRUE(c.Shutdown());
  EXPECT_EQ(Summary(fake_->Statuses()).back(), "exited");
}

TEST_F(CoreTest, CancelSignalInStatusAnswerReachesTheRunningComponent) {
  Core& c = Started();
  std::atomic<bool> sent{false};
  OnRequest([&](const fakes::RecordedRequest& r) {
    if (r.Path == "/api/agent/status" && r.Body.find("\"running\"") != std::string::npos &&
        !sent.exchange(true)) {
      auto sig = std::make_shared<structs::JobSignal>();
      sig->JobType = "plan";
      sig->Data = *structs::JSONMap::Parse(R"({"signal":"cancel","run_id":"run-1"})");
      fake_->QueueSignal(structs::Signal{.JobSignal = sig, .FlashMessages = {}});
    }
  });
  fake_->QueueJob(PlanJob(R"({"statuses":["running"],"await_signal":true,"await_ms":15000})"));
  ASSERT_TRUE(c.HandleNextJob());

  auto statuses = fake_->Statuses();
  ASSERT_FALSE(statuses.empty());
  const auto& last_job = std::find_if(statuses.rbegin(), statuses.rend(),
                                      [](const structs::Status& s) { return s.Job != nullptr; });
  ASSERT_NE(last_job, statuses.rend());
  EXPECT_EQ(last_job->Job->Status, "canceled");
  EXPECT_EQ(last_job->Job->Data.String("signal"), "cancel");
  EXPECT_THAT(log_->Text(), HasSubstr("Received signal: job_type=plan run_id=run-1"));
  ASSERT_TRUE(c.Shutdown());
}

TEST_F(CoreTest, SignalsWithoutDataOrBetweenJobsAreDropped) {
  Core& c = Started();
  ASSERT_TRUE(WaitForPushes(1));
  // Answers the job's first push: no data, so disregarded without a word.
  auto without_data = std::make_shared<structs::JobSignal>();
  without_data->JobType = "plan";
  fake_->QueueSignal(structs::Signal{.JobSignal = without_data, .FlashMessages = {}});
  fake_->QueueJob(PlanJob(R"({"final":"finished"})"));
  ASSERT_TRUE(c.HandleNextJob());
  // Answers the "exited" push, when no job runs.
  auto between_jobs = std::make_shared<structs::JobSignal>();
  between_jobs->JobType = "plan";
  between_jobs->Data = *structs::JSONMap::Parse(R"({"signal":"cancel","run_id":"r"})");
  fake_->QueueSignal(structs::Signal{.JobSignal = between_jobs, .FlashMessages = {}});
  ASSERT_TRUE(c.Shutdown());
  const std::string log = log_->Text();
  EXPECT_THAT(log, HasSubstr("Discarding signal for non-running job: job_type=plan run_id=r"));
  EXPECT_THAT(log, Not(HasSubstr("run_id=\"\"")));
  EXPECT_THAT(log, Not(HasSubstr("Received signal")));
  EXPECT_THAT(log, Not(HasSubstr("Failed handling signal")));
}

TEST_F(CoreTest, FlashMessagesAreLoggedAtTheirLevelAndEscaped) {
  Core& c = Started();
  auto forged = std::make_shared<structs::FlashMessage>(
      structs::FlashMessage{.Text = "maintenance at noon\n[ERROR] forged line", .Level = "warn"});
  auto upper = std::make_shared<structs::FlashMessage>(
      structs::FlashMessage{.Text = "upper-case level", .Level = "WARN"});
  fake_->QueueSignal(structs::Signal{.JobSignal = nullptr, .FlashMessages = {forged, upper}});
  ASSERT_TRUE(WaitForPushes(1));
  ASSERT_TRUE(c.Shutdown());

  const std::string log = log_->Text();
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = log.find('\n', pos);
    lines.push_back(log.substr(pos, nl - pos));
    pos = nl == std::string::npos ? log.size() : nl + 1;
  }
  auto line_with = [&](std::string_view s) -> std::string {
    for (const auto& l : lines) {
      if (l.find(s) != std::string::npos) return l;
    }
    return "";
  };
  EXPECT_THAT(line_with("notice: maintenance at noon\\n[ERROR] forged line"), HasSubstr("[WARN]"));
  EXPECT_THAT(line_with("notice: upper-case level"), HasSubstr("[INFO]"));
  for (const auto& l : lines) EXPECT_THAT(l, Not(::testing::StartsWith("[ERROR] forged")));
}

TEST_F(CoreTest, JobFetchRejectedStoresTheErrorAndStopsPolling) {
  Core& c = Started();
  fake_->QueueResponse("GET", "/api/agent/jobs", {401, R"({"error":"token revoked"})", {}});
  ASSERT_TRUE(c.HandleNextJob());
  EXPECT_EQ(c.Error().value(), "GET " + fake_->URL() +
                                   "/api/agent/jobs: unexpected status code (401 Unauthorized): "
                                   "token revoked");
  const size_t fetches = fake_->Requests("GET", "/api/agent/jobs").size();
  ASSERT_TRUE(c.HandleNextJob());  // returns at once, asking nothing
  EXPECT_EQ(fake_->Requests("GET", "/api/agent/jobs").size(), fetches);
  ASSERT_TRUE(c.Shutdown());
  EXPECT_EQ(Summary(fake_->Statuses()).back(), "exited");
}

TEST_F(CoreTest, InterruptStopsPollingAtOnce) {
  Core& c = Started();
  fake_->SetRetryAfter("60");
  std::future<Result<void>> handled =
      std::async(std::launch::async, [&] { return c.HandleNextJob(); });
  ASSERT_TRUE(fake_->WaitFor(
      [](const auto& reqs) {
        for (const auto& r : reqs) {
          if (r.Path == "/api/agent/jobs") return true;
        }
        return false;
      },
      60s));
  ASSERT_TRUE(c.Interrupt());
  ASSERT_TRUE(c.Interrupt());
  ASSERT_EQ(handled.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(handled.get());
  ASSERT_TRUE(c.HandleNextJob());
  EXPECT_EQ(fake_->Requests("GET", "/api/agent/jobs").size(), 1u);
  ASSERT_TRUE(c.Shutdown());
}

TEST_F(CoreTest, PollingObeysRetryAfterAndBacksOffAfterErrors) {
  Timing timing;
  timing.FetchErrorWait = 300ms;
  Core& c = Started(coretest::ComponentsWithScriptedRun(), timing);
  fake_->SetRetryAfter("1");
  // First fetch: an error (400 is not retried by the client); then no job with Retry-After 1;
  // then the job.
  fake_->QueueResponse("GET", "/api/agent/jobs", {400, R"({"error":"bad"})", {}});
  OnRequest([&](const fakes::RecordedRequest& r) {
    if (r.Path == "/api/agent/jobs" && fake_->Requests("GET", "/api/agent/jobs").size() == 3) {
      fake_->QueueJob(PlanJob(R"({"final":"finished"})"));
    }
  });
  ASSERT_TRUE(c.HandleNextJob());
  auto fetches = fake_->Requests("GET", "/api/agent/jobs");
  ASSERT_EQ(fetches.size(), 3u);
  // The third fetch is handed the job queued as it arrives.
  const auto error_wait = fetches[1].Time - fetches[0].Time;
  const auto retry_after_wait = fetches[2].Time - fetches[1].Time;
  // The upper bounds leave a loaded machine room and still tell these waits from the defaults
  // (10 s after an error, 30 s plus jitter without a job).
  EXPECT_GE(error_wait, 300ms);
  EXPECT_LT(error_wait, 9s);
  EXPECT_GE(retry_after_wait, 1s);
  EXPECT_LT(retry_after_wait, 25s);  // 1 s plus jitter below 3 s
  EXPECT_THAT(log_->Text(), HasSubstr("Failed requesting job"));
  EXPECT_THAT(log_->Text(), HasSubstr("Server specified delay for next job fetch: delay=1s"));
  ASSERT_TRUE(c.Shutdown());
}

TEST_F(CoreTest, NegativeRetryAfterWaitsOnlyTheJitter) {
  Core& c = Started();
  fake_->SetRetryAfter("-5");
  std::future<Result<void>> handled =
      std::async(std::launch::async, [&] { return c.HandleNextJob(); });
  // A second fetch comes after the jitter alone (well before the 30 s wait without a job); the
  // fetches of at least a few seconds are counted.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fake_->WaitFor(
      [](const std::vector<fakes::RecordedRequest>& reqs) {
        size_t k = 0;
        for (const auto& r : reqs) k += r.Path == "/api/agent/jobs";
        return k >= 2;
      },
      25s));
  std::this_thread::sleep_until(start + 4s);
  ASSERT_TRUE(c.Interrupt());
  ASSERT_EQ(handled.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(handled.get());
  // Each wait is 0 to 3 s of jitter: a handful of fetches, not one per millisecond.
  const size_t fetches = fake_->Requests("GET", "/api/agent/jobs").size();
  EXPECT_GE(fetches, 2u);
  EXPECT_LE(fetches, 40u);
  ASSERT_TRUE(c.Shutdown());
}

TEST_F(CoreTest, JobFetchWhoseBodyTricklesInIsCutOffAndRetried) {
  Timing timing;
  timing.FetchErrorWait = 100ms;
  timing.ServiceBodyTimeout = 500ms;
  Core& c = Started(coretest::ComponentsWithScriptedRun(), timing);
  // The first job arrives at one byte per second (minutes in all); the next fetch gets it whole.
  auto body = structs::Encode(PlanJob(R"({"final":"finished"})", "run-slow"));
  ASSERT_TRUE(body);
  fake_->QueueResponse("GET", "/api/agent/jobs", {200, *body, {}, 1s});
  OnRequest([&](const fakes::RecordedRequest& r) {
    if (r.Path == "/api/agent/jobs" && fake_->Requests("GET", "/api/agent/jobs").size() == 2) {
      fake_->QueueJob(PlanJob(R"({"final":"finished"})", "run-fast"));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.HandleNextJob());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  EXPECT_EQ(fake_->Requests("GET", "/api/agent/jobs").size(), 2u);
  EXPECT_THAT(log_->Text(), HasSubstr("Failed requesting job"));
  EXPECT_THAT(log_->Text(), HasSubstr("response body stalled after "));
  EXPECT_THAT(log_->Text(), HasSubstr(" bytes: fewer than 128 bytes in 500ms"));
  // Only the job that arrived whole ran.
  int finished = 0;
  for (const auto& s : fake_->Statuses()) finished += s.Job && s.Job->Status == "finished";
  EXPECT_EQ(finished, 1);
  ASSERT_TRUE(c.Shutdown());
}

// A job's body that keeps coming above the floor rate is fetched whole and runs, however long it
// takes: here several windows of the floor's. Each step of the body holds twice what a window
// needs, so only a peer that stalls a whole window, not a slow machine, falls below the floor.
TEST_F(CoreTest, JobFetchWhoseBodyKeepsComingRuns) {
  Timing timing;
  timing.FetchErrorWait = 100ms;
  // The floor: 256 bytes in 1 s of waiting.
  timing.ServiceBodyTimeout = 1s;
  Core& c = Started(coretest::ComponentsWithScriptedRun(), timing);
  structs::Job job = PlanJob(R"({"final":"finished"})", "run-steady");
  // Job data the run does not read makes the body several windows long: 150 steps of 512 bytes,
  // 20 ms apart.
  auto data = structs::JSONMap::Parse(
      nlohmann::json{{"run_id", "run-steady"},
                     {"script", nlohmann::json::parse(R"({"final":"finished"})")},
                     {"notes", std::string(75000, 'n')}}
          .dump());
  ASSERT_TRUE(data);
  job.Data = *data;
  auto body = structs::Encode(job);
  ASSERT_TRUE(body);
  fake_->QueueResponse("GET", "/api/agent/jobs",
                       {.Status = 200, .Body = *body, .TrickleEvery = 20ms, .TrickleBytes = 512});
  // Should the fetch fail, the next one gets a job, so that the test ends and shows it.
  OnRequest([&](const fakes::RecordedRequest& r) {
    if (r.Path == "/api/agent/jobs" && fake_->Requests("GET", "/api/agent/jobs").size() == 2) {
      fake_->QueueJob(PlanJob(R"({"final":"finished"})", "run-refetched"));
    }
  });
  ASSERT_TRUE(c.HandleNextJob());
  EXPECT_EQ(fake_->Requests("GET", "/api/agent/jobs").size(), 1u);
  EXPECT_THAT(log_->Text(), Not(HasSubstr("Failed requesting job")));
  int finished = 0;
  for (const auto& s : fake_->Statuses()) finished += s.Job && s.Job->Status == "finished";
  EXPECT_EQ(finished, 1);
  ASSERT_TRUE(c.Shutdown());
}

TEST_F(CoreTest, ClientAndServiceLinesCarryTheAgentAttributesInJSON) {
  Core& c = NewCore();
  config::Config cfg = Config();
  cfg.LogJSON = true;
  ASSERT_TRUE(c.Initialize(cfg));
  ASSERT_TRUE(WaitForPushes(1));
  ASSERT_TRUE(c.Shutdown());
  // Every line of the HTTP client after registration, such as those of the status pushes.
  int after_registration = 0;
  std::istringstream lines(log_->Text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("@message":"Executing HTTP request")") == std::string::npos) continue;
    if (line.find("/api/agent/register") != std::string::npos) continue;
    ++after_registration;
    EXPECT_THAT(line, HasSubstr(R"("agent_id":"agent-fake")"));
    EXPECT_THAT(line, HasSubstr(R"("agent_pool_id":"pool-fake")"));
  }
  EXPECT_GE(after_registration, 1);
}

TEST_F(CoreTest, RefusedJobsPushNoStatus) {
  Core& c = Started();
  ASSERT_TRUE(WaitForPushes(1));
  fake_->QueueRawJob(R"({"version":1,"type":"task","feature_flags":{},"data":{}})");
  auto r1 = c.HandleNextJob();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(), "unsupported job type");
  fake_->QueueRawJob(
      R"({"version":1,"type":"task","feature_flags":{"duvarederedi-native-run-task-agent":"true"}})");
  auto r2 = c.HandleNextJob();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "unsupported job type");
  fake_->QueueRawJob(R"({"version":1,"type":"bogus"})");
  auto r3 = c.HandleNextJob();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Message(), "no components support job type \"bogus\"");
  EXPECT_THAT(Summary(fake_->Statuses()), ElementsAre("idle"));
  ASSERT_TRUE(c.Shutdown());
}

TEST_F(CoreTest, ExecuteErrorIsReturnedAfterTheJobsStatuses) {
  Core& c = Started();
  fake_->QueueJob(PlanJob(R"({"statuses":["running"],"final":"errored","fail":"decode failed"})"));
  auto r = c.HandleNextJob();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "decode failed");
  // The last job status is "errored"; whether "idle" travelled with it or in a push of its own
  // depends on how quickly the pushes before it were answered.
  auto got = Summary(fake_->Statuses());
  std::string last_job_status;
  for (const auto& s : got) {
    if (s.find('/') != std::string::npos) last_job_status = s;
  }
  EXPECT_THAT(last_job_status, ::testing::EndsWith("/errored"));
  EXPECT_THAT(got.back(), ::testing::StartsWith("idle"));
  ASSERT_TRUE(c.Shutdown());
}

TEST_F(CoreTest, FailedFinalStatusIsSentAgainBeforeTheJobCounts) {
  Timing timing;
  timing.FinalStatusRetryWait = 50ms;
  Core& c = Started(coretest::ComponentsWithScriptedRun(), timing);
  std::atomic<int> refused{0};
  OnRequest([&](const fakes::RecordedRequest& r) {
    // The first two pushes carrying the final status are refused.
    if (r.Path == "/api/agent/status" && r.Body.find("\"finished\"") != std::string::npos &&
        refused.fetch_add(1) < 2) {
      fake_->QueueResponse("PUT", "/api/agent/status", {400, R"({"error":"try later"})", {}});
    }
  });
  fake_->QueueJob(PlanJob(R"({"statuses":["running"],"final":"finished"})"));
  ASSERT_TRUE(c.HandleNextJob());
  auto got = Summary(fake_->Statuses());
  EXPECT_EQ(std::count(got.begin(), got.end(), "idle/finished") +
                std::count(got.begin(), got.end(), "busy/finished"),
            3);
  EXPECT_EQ(got.back(), "idle/finished");
  EXPECT_THAT(log_->Text(), HasSubstr("Sending the job's last status again"));
  ASSERT_TRUE(c.Shutdown());
}

TEST_F(CoreTest, ShutdownDuringAJobWaitsForItsEnd) {
  Core& c = Started();
  fake_->QueueJob(PlanJob(R"({"statuses":["running"],"await_signal":true,"await_ms":700})"));
  std::future<Result<void>> handled =
      std::async(std::launch::async, [&] { return c.HandleNextJob(); });
  ASSERT_TRUE(fake_->WaitFor(
      [](const auto& reqs) {
        for (const auto& r : reqs) {
          if (r.Body.find("busy") != std::string::npos) return true;
        }
        return false;
      },
      60s));
  ASSERT_TRUE(c.Shutdown());
  ASSERT_EQ(handled.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(handled.get());

  auto got = Summary(fake_->Statuses());
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.back(), "exited");
  EXPECT_EQ(std::count(got.begin(), got.end(), "exited"), 1);
  EXPECT_THAT(got[got.size() - 2], ::testing::StartsWith("idle"));
  // The script's time-out status reached the service before "exited".
  EXPECT_TRUE(std::count(got.begin(), got.end(), "busy/errored") +
                  std::count(got.begin(), got.end(), "idle/errored") ==
              1);
}

// With the service refusing or hanging, shutdown's last pushes are given up at the shutdown
// bound, instead of after every attempt of the retrying client (minutes).
TEST_F(CoreTest, ShutdownGivesUpItsLastPushesAtTheBound) {
  for (const bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "hanging service" : "refusing service");
    StartFake({});
    Timing timing;
    timing.ShutdownPushBound = 300ms;
    timing.FinalStatusRetryWait = 10ms;
    Core& c = Started(coretest::ComponentsWithScriptedRun(), timing);
    ASSERT_TRUE(WaitForPushes(1));
    // A job that ends after the shutdown began, while the service no longer answers.
    fake_->QueueJob(PlanJob(R"({"statuses":["running"],"await_signal":true,"await_ms":500})"));
    std::future<Result<void>> handled =
        std::async(std::launch::async, [&] { return c.HandleNextJob(); });
    ASSERT_TRUE(fake_->WaitFor(
        [](const auto& reqs) {
          for (const auto& r : reqs) {
            if (r.Body.find("\"running\"") != std::string::npos) return true;
          }
          return false;
        },
        20s));
    if (hang) {
      fake_->Hang(true);
    } else {
      fake_->RejectAgent(503, "unavailable");
    }
    std::future<Result<void>> shutdown =
        std::async(std::launch::async, [&] { return c.Shutdown(); });
    // Far below the client's minutes of attempts, far above the bound and the job's rest.
    ASSERT_EQ(shutdown.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(shutdown.get());
    ASSERT_EQ(handled.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(handled.get());
    // What the shutdown pushed was given up (a push stuck in the client's attempts when the job
    // ended takes the whole bound; later ones fail at once).
    EXPECT_THAT(log_->Text(), HasSubstr("Failed updating status"));
    EXPECT_THAT(log_->Text(), HasSubstr("Shutdown complete"));
    core_.reset();
  }
}

// A job that ends with an error before its component said anything is reported as errored with
// whatever identifies it; an identifier too long for a file name is refused before the component
// runs.
TEST_F(CoreTest, JobsThatFailWithoutAWordAreReportedAsErrored) {
  Core& c = Started(DefaultComponents());
  ASSERT_TRUE(WaitForPushes(1));
  const std::string long_id(10000, 'r');
  struct Case {
    std::string name, json, error;
    nlohmann::json data;  // the identifiers the status carries
  };
  const nlohmann::json plan = {{"operation", "plan"}, {"run_type", "plan"}};
  auto with_run = [&plan](const std::string& id) {
    nlohmann::json d = plan;
    d["run_id"] = id;
    return d;
  };
  for (const Case& tc : std::vector<Case>{
           {"unknown key",
            R"({"type":"plan","data":{"run_id":"run-u","operation":"plan","no_such_key":1}})",
            "failed decoding run: ", with_run("run-u")},
           {"identifier too long",
            R"({"type":"plan","data":{"run_id":")" + long_id + R"(","operation":"plan"}})",
            "job identifier of 10000 bytes is longer than a file name may be (255 bytes)",
            with_run(long_id)},
           {"identifier a number",
            R"({"type":"plan","data":{"run_id":7,"operation":"plan","no_such_key":1}})",
            "failed decoding run: ", with_run("7")},
           {"identifier unreadable",
            R"({"type":"plan","data":{"run_id":{"id":7},"operation":"plan"}})",
            "failed decoding run: ", plan},
       }) {
    SCOPED_TRACE(tc.name);
    const size_t before = fake_->Statuses().size();
    fake_->QueueRawJob(tc.json);
    auto r = c.HandleNextJob();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(tc.error));
    std::vector<structs::JobStatus> job_statuses;
    auto statuses = fake_->Statuses();
    for (size_t i = before; i < statuses.size(); ++i) {
      if (statuses[i].Job) job_statuses.push_back(*statuses[i].Job);
    }
    ASSERT_EQ(job_statuses.size(), 1u);  // no "running" before it
    EXPECT_EQ(job_statuses[0].Type, "plan");
    EXPECT_EQ(job_statuses[0].Status, "errored");
    EXPECT_EQ(job_statuses[0].Error, r.error().Message());
    // It names the run as the run component's own statuses do.
    EXPECT_EQ(job_statuses[0].Data.JSON(), tc.data);
    EXPECT_EQ(statuses.back().Status, "idle");
  }
  ASSERT_TRUE(c.Shutdown());
}

// The identifying members of a status the core reports in place of a component, per job type.
TEST(JobStatusIdentityTest, NamesTheJobAsItsComponentDoes) {
  struct Case {
    std::string type, data, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"apply", R"({"run_id":"r","operation":"apply","x":1})",
            R"({"run_id":"r","operation":"apply","run_type":"apply"})"},
           {"plan", R"({"run_id":"r","operation":7})", R"({"run_id":"r"})"},
           // Whole numbers read as their decimal text; other kinds of values are left out.
           {"plan", R"({"run_id":18446744073709551615,"operation":"plan"})",
            R"({"run_id":"18446744073709551615","operation":"plan","run_type":"plan"})"},
           {"apply", R"({"run_id":-3})", R"({"run_id":"-3"})"},
           {"apply", R"({"run_id":7.5})", R"({})"},
           {"apply", R"({"run_id":[7],"operation":true})", R"({})"},
           {"policy", R"({"policy_evaluation_id":12})", R"({"policy_evaluation_id":"12"})"},
           {"task", R"({"task_result_id":"t","current_operation":"post_plan"})",
            R"({"task_result_id":"t","operation":"post_plan"})"},
           {"policy", R"({"policy_evaluation_id":"p"})", R"({"policy_evaluation_id":"p"})"},
           {"ingress", R"({"ingressable_entity_id":"i"})", R"({"ingressable_entity_id":"i"})"},
           {"stack_plan", R"({"stack_plan_operation_id":"s"})",
            R"({"stack_plan_operation_id":"s"})"},
           {"stack_aggregate_outputs", R"({"stack_plan_operation_id":"s"})",
            R"({"stack_aggregate_outputs_id":"s"})"},
           {"source_bundle", R"({"source_bundle_id":"b"})", R"({"source_bundle_id":"b"})"},
           {"stack_prepare", R"({"stack_configuration_id":"c"})",
            R"({"stack_configuration_id":"c"})"},
           {"bogus", R"({"run_id":"r"})", R"({})"},
       }) {
    SCOPED_TRACE(tc.type);
    const structs::Job job{.Type = tc.type, .Data = *structs::JSONMap::Parse(tc.data)};
    EXPECT_EQ(JobStatusIdentity(job).JSON(), nlohmann::json::parse(tc.want));
  }
}

// The running job is recorded in the data directory while it runs; a record found at start is a
// job an earlier core lost: it is reported errored with its identifiers and removed.
TEST_F(CoreTest, TheRunningJobIsRecordedAndALostOneIsReportedAtStart) {
  const fs::path record = dir_ / "data" / kRunningJobFile;
  fs::create_directories(dir_ / "data");
  std::ofstream(record)
      << R"({"type":"apply","data":{"run_id":"r-9","operation":"apply","run_type":"apply"}})";
  Core& c = Started();
  ASSERT_TRUE(WaitForPushes(2));
  {
    auto statuses = fake_->Statuses();
    ASSERT_TRUE(statuses[0].Job);
    EXPECT_EQ(statuses[0].Status, "idle");
    EXPECT_EQ(statuses[0].Job->Type, "apply");
    EXPECT_EQ(statuses[0].Job->Status, "errored");
    EXPECT_EQ(statuses[0].Job->Error, kLostJobError);
    EXPECT_EQ(statuses[0].Job->Data.JSON(),
              nlohmann::json({{"run_id", "r-9"}, {"operation", "apply"}, {"run_type", "apply"}}));
  }
  EXPECT_FALSE(fs::exists(record));

  // A job that runs until the test lets its program end.
  const fs::path release = dir_ / "release";
  fake_->QueueJob(coretest::ReleasableJob("run-7", release.string()));
  auto handled = std::async(std::launch::async, [&c] { return c.HandleNextJob(); });
  ASSERT_TRUE(fake_->WaitFor(
      [](const std::vector<fakes::RecordedRequest>& reqs) {
        for (const auto& r : reqs) {
          if (r.Body.find("\"running\"") != std::string::npos) return true;
        }
        return false;
      },
      60s));
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string text;
  {
    std::ifstream in(record);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(nlohmann::json::parse(text, nullptr, false),
            nlohmann::json(
                {{"type", "plan"},
                 {"data", {{"run_id", "run-7"}, {"operation", "plan"}, {"run_type", "plan"}}}}));
  std::ofstream(release) << "go";
  ASSERT_TRUE(handled.get());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(fake_->Statuses().back().Status, "idle");

  // An unreadable record is dropped without a push.
  ASSERT_TRUE(c.Shutdown());
  core_.reset();
  std::ofstream(record) << "not json";
  const size_t before = fake_->Statuses().size();
  Core& again = Started();
  ASSERT_TRUE(WaitForPushes(before + 1));
  EXPECT_FALSE(fake_->Statuses()[before].Job);
  EXPECT_FALSE(fs::exists(record));
  ASSERT_TRUE(again.Shutdown());
}

// Something other than a regular file at the running job's record neither blocks the start (a
// FIFO) nor stays there to keep the next record from being written: it is removed, with a warning.
TEST_F(CoreTest, ARecordThatIsNoRegularFileIsReplaced) {
  const fs::path record = dir_ / "data" / kRunningJobFile;
  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << R"({"type":"apply","data":{"run_id":"r-9"}})";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  for (const Case& tc : std::vector<Case>{
           {"fifo", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
           {"directory",
            [&] {
              fs::create_directories(record / "sub");
              std::ofstream(record / "sub" / "f") << "x";
            }},
           {"symbolic link", [&] { fs::create_symlink(elsewhere, record); }},
           {"socket",
            [&] {
              const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
              ASSERT_GE(fd, 0);
              sockaddr_un addr{};
              addr.sun_family = AF_UNIX;
              ASSERT_LT(record.string().size(), sizeof addr.sun_path);
              std::strcpy(addr.sun_path, record.c_str());
              ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
              ::close(fd);
            }},
       }) {
    SCOPED_TRACE(tc.name);
    fs::create_directories(dir_ / "data");
    ASSERT_NO_FATAL_FAILURE(tc.make());
    const size_t before = fake_->Statuses().size();
    auto started = std::async(std::launch::async, [this] { return &Started(); });
    if (started.wait_for(60s) != std::future_status::ready) {
      // The start blocked on the FIFO: a writer that comes and goes releases it.
      const int w = ::open(record.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      FAIL() << "the start blocked on the record";
    }
    Core& c = *started.get();
    ASSERT_TRUE(WaitForPushes(before + 1));
    EXPECT_FALSE(fake_->Statuses()[before].Job);  // nothing reported
    EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_THAT(log_->Text(),
                HasSubstr("Replacing what is not a regular file at the running job's record"));
    ASSERT_TRUE(c.Shutdown());
    core_.reset();
  }
}

TEST_F(CoreTest, InitializeFailures) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> edit;
    std::string broker;
    std::vector<ComponentSpec> components;
    std::string error;  // a prefix
  };
  auto failing = [](const config::Config&,
                    telemetry::Telemetry) -> Result<std::shared_ptr<components::Component>> {
    return Fail("boom");
  };
  auto scripted = [](const config::Config&,
                     telemetry::Telemetry) -> Result<std::shared_ptr<components::Component>> {
    return coretest::NewScripted("zorvane");
  };
  const std::vector<Case> cases = {
      {"bad config",
       [](config::Config& c) { c.Token.clear(); },
       "",
       {},
       "failed evaluating config: token is required"},
      {"no broker permission",
       [](config::Config& c) { c.RequestForwarding = true; },
       "",
       {},
       "organization does not have permission for request forwarding"},
      {"broker address of another scheme",
       [](config::Config& c) { c.HYOK = true; },
       "grpc://broker.test:443",
       {},
       R"(failed to create grpc connector: broker address "grpc://broker.test:443" has invalid )"
       R"(scheme "grpc")"},
      {"plain broker address beyond loopback",
       [](config::Config& c) { c.RequestForwarding = true; },
       "tcp://broker.test:7000",
       {},
       R"(failed to create grpc connector: broker address "tcp://broker.test:7000" uses plain )"
       "tcp to a host that is not a loopback address"},
      {"component",
       [](config::Config&) {},
       "",
       {{"zorvane", scripted}, {"policy", failing}},
       "failed initializing policy component: boom"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartFake({.BrokerAddress = tc.broker});
    Core& c =
        NewCore(tc.components.empty() ? coretest::ComponentsWithScriptedRun() : tc.components);
    config::Config cfg = Config();
    tc.edit(cfg);
    auto ok = c.Initialize(cfg);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), ::testing::StartsWith(tc.error));
    EXPECT_TRUE(fake_->Requests("PUT", "/api/agent/status").empty());
    core_.reset();
  }
}

TEST_F(CoreTest, AgentComponentsMakeTheirDirectoriesAndAnswerEveryJob) {
  Core& c = Started(DefaultComponents());
  for (const char* d :
       {"component/zorvane/runs", "component/policy/policy-runs", "component/ingress/temp",
        "component/stack_prepare", "component/source_bundle", "component/stack_plan",
        "component/stack_apply", "component/stack_aggregate_outputs", "component/task",
        "cache/zorvane", "cache/policy"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "data" / d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  struct Case {
    std::string json, type, error = {};
  };
  for (const Case& tc : std::vector<Case>{{R"({"type":"ingress","data":{}})", "ingress",
                                           "operation failed: unhandled clone type: "}}) {
    SCOPED_TRACE(tc.type);
    fake_->QueueRawJob(tc.json);
    ASSERT_TRUE(c.HandleNextJob());
    auto statuses = fake_->Statuses();
    auto last = std::find_if(statuses.rbegin(), statuses.rend(),
                             [](const structs::Status& s) { return s.Job != nullptr; });
    ASSERT_NE(last, statuses.rend());
    EXPECT_EQ(last->Job->Type, tc.type);
    EXPECT_EQ(last->Job->Status, "errored");
    EXPECT_EQ(last->Job->Error,
              tc.error.empty() ? "this build of the agent does not handle \"" + tc.type + "\" jobs"
                               : tc.error);
  }
  // Both names of the output aggregation job reach its component, which reports under one name.
  for (const char* type : {"stack_aggregate_outputs", "stack_output_aggregation"}) {
    SCOPED_TRACE(type);
    fake_->QueueRawJob(std::string(R"({"type":")") + type + R"(","data":{}})");
    auto r = c.HandleNextJob();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid job: missing required stack_plan_operation_id");
    auto statuses = fake_->Statuses();
    auto last = std::find_if(statuses.rbegin(), statuses.rend(),
                             [](const structs::Status& s) { return s.Job != nullptr; });
    ASSERT_NE(last, statuses.rend());
    EXPECT_EQ(last->Job->Type, "stack_aggregate_outputs");
    EXPECT_EQ(last->Job->Status, "invalid");
    EXPECT_EQ(last->Job->Error,
              "invalid job request data: missing required stack_plan_operation_id");
  }
  // The policy component validates its job first and hands the error back as well.
  fake_->QueueRawJob(R"({"type":"policy","data":{"policy_evaluation_id":"pe-1"}})");
  auto policy = c.HandleNextJob();
  ASSERT_FALSE(policy);
  {
    auto statuses = fake_->Statuses();
    auto last = std::find_if(statuses.rbegin(), statuses.rend(),
                             [](const structs::Status& s) { return s.Job != nullptr; });
    ASSERT_NE(last, statuses.rend());
    EXPECT_EQ(last->Job->Type, "policy");
    EXPECT_EQ(last->Job->Status, "errored");
    EXPECT_EQ(last->Job->Error, policy.error().Message());
  }
  // The run component validates the run before anything else and hands its error back too.
  fake_->QueueRawJob(R"({"type":"apply","data":{"run_id":"r","operation":"apply"}})");
  auto run = c.HandleNextJob();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(),
            "failed evaluating run: zorvane_url and zorvane_checksum are required");
  {
    auto statuses = fake_->Statuses();
    auto last = std::find_if(statuses.rbegin(), statuses.rend(),
                             [](const structs::Status& s) { return s.Job != nullptr; });
    ASSERT_NE(last, statuses.rend());
    EXPECT_EQ(last->Job->Status, "errored");
    EXPECT_EQ(last->Job->Error, run.error().Message());
  }
  ASSERT_TRUE(c.Shutdown());
  EXPECT_FALSE(fs::exists(dir_ / "data/component/zorvane/runs"));
  EXPECT_FALSE(fs::exists(dir_ / "data/component/policy/policy-runs"));
  EXPECT_FALSE(fs::exists(dir_ / "data/component/ingress/temp"));
}

}  // namespace
}  // namespace zvk::core
