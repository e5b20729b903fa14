#include "core/jobend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/scoped_env.h"

namespace zvk::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A service answer as the push sees it: 0 is success, any other number an APIError with that
// status, -1 a transport failure.
Result<void> Answer(int code) {
  if (code == 0) return {};
  if (code < 0) return Fail("connection refused");
  return Fail(errors::NewAPIError("PUT", "http://127.0.0.1/api/agent/status",
                                  std::to_string(code) + " Whatever", ""));
}

std::shared_ptr<const structs::JobStatus> Status(std::string status, std::string run_id,
                                                 nlohmann::json extra = nlohmann::json::object()) {
  extra["run_id"] = std::move(run_id);
  return std::make_shared<const structs::JobStatus>(structs::JobStatus{
      .Type = "apply", .Status = std::move(status), .Data = *structs::JSONMap::FromJSON(extra)});
}

structs::JSONMap Identity(const std::string& run_id) {
  return *structs::JSONMap::FromJSON(nlohmann::json{{"run_id", run_id}});
}

// A JobEnd over a record in a temporary folder and a scripted service: each push is recorded
// ("<agent>/<job status>/<run_id>") and answered by `answer`.
struct Fixture {
  fakes::TempDir dir;
  std::string path = (fs::path(dir.path()) / std::string(kRunningJobFile)).string();
  telemetry::MemoryScope scope{false};
  std::mutex mu;
  std::vector<std::string> pushes;
  std::vector<std::shared_ptr<const structs::JobStatus>> sent;
  std::function<Result<void>(const std::string&, const Context&)> answer =
      [](const std::string&, const Context&) { return Result<void>(); };

  std::unique_ptr<JobEnd> Make(JobEnd::Settings settings = {.FinalStatusRetries = 3,
                                                            .FinalStatusRetryWait = 1ms,
                                                            .FinalBound = 60s}) {
    auto end = std::make_unique<JobEnd>(
        settings, [this](const std::string& agent, const std::shared_ptr<const structs::JobStatus>& js,
                         const Context& ctx) {
          std::string what = agent;
          if (js) what += "/" + js->Status + "/" + js->Data.String("run_id").value_or("");
          {
            std::lock_guard lock(mu);
            pushes.push_back(what);
            if (js) sent.push_back(js);
          }
          return answer(what, ctx);
        });
    end->Open(path, scope.tel);
    return end;
  }
  std::vector<std::string> Pushes() {
    std::lock_guard lock(mu);
    return pushes;
  }
  std::vector<nlohmann::json> Record() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
};

TEST(JobEndTest, AnswersThatEndAJobsReport) {
  const struct {
    int code;
    bool answered;
    bool rejected;
  } cases[] = {{0, true, false},    {202, true, false},  {404, true, false}, {409, true, false},
               {-1, false, false},  {429, false, false}, {503, false, false}, {400, false, false},
               {401, false, true},  {403, false, true},  {410, false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(JobReportAnswered(Answer(c.code)), c.answered) << c.code;
    EXPECT_EQ(PushRejected(Answer(c.code)), c.rejected) << c.code;
  }
}

// The final status is in the record before it is pushed; unanswered, it stays there and the next
// start reports exactly it (text and data), not a lost job.
TEST(JobEndTest, TheRecordHoldsTheOutcomeAndTheNextStartReportsIt) {
  Fixture f;
  f.answer = [&f](const std::string& what, const Context&) {
    if (what.starts_with("idle/finished")) {
      // Known before its push: a crash now would leave the outcome behind.
      auto lines = f.Record();
      EXPECT_EQ(lines.size(), 1u);
      if (!lines.empty()) {
        EXPECT_EQ(lines[0]["outcome"]["status"], "finished");
      }
      return Answer(503);
    }
    return Answer(0);
  };
  {
    auto end = f.Make();
    end->Start("apply", Identity("r-1"));
    EXPECT_EQ(f.Record(),
              std::vector<nlohmann::json>({{{"type", "apply"}, {"data", {{"run_id", "r-1"}}}}}));
    ASSERT_TRUE(end->Push(PushKind::kJobStatus, "busy", Status("running", "r-1"), Background()));
    end->Ended(0);
    auto ok = end->Finish({Status("finished", "r-1", {{"resources", 3}})}, Background());
    ASSERT_FALSE(ok);
    EXPECT_EQ(AnswerStatusCode(ok.error()), 503);
  }
  EXPECT_THAT(f.Pushes(), ElementsAre("busy/running/r-1", "idle/finished/r-1", "idle/finished/r-1",
                                      "idle/finished/r-1", "idle/finished/r-1"));
  auto lines = f.Record();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["reported"], true);

  f.answer = [](const std::string&, const Context&) { return Answer(0); };
  f.sent.clear();
  auto next = f.Make();
  next->ReportEarlierJobs(Background());
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0]->Status, "finished");
  EXPECT_EQ(f.sent[0]->Error, "");
  EXPECT_EQ(f.sent[0]->Data.JSON(), nlohmann::json({{"run_id", "r-1"}, {"resources", 3}}));
  EXPECT_FALSE(fs::exists(f.path));
}

// Every line is read and reported, those of the older form (without an outcome) as lost jobs;
// the unanswered ones stay, marked reported; an unreadable line is named in the log.
TEST(JobEndTest, EveryLineIsReportedAndTheUnansweredStay) {
  Fixture f;
  {
    std::ofstream out(f.path);
    for (int i = 0; i < 40; ++i) {
      out << nlohmann::json{{"type", "apply"}, {"data", {{"run_id", "r-" + std::to_string(i)}}}}
                 .dump()
          << "\n";
    }
    out << "not json\n";
    out << R"({"type":"plan","data":{"run_id":"r-x"},"outcome":{"type":"plan","status":"canceled","error":"stopped"}})"
        << "\n";
  }
  // Every other report is answered.
  std::atomic<int> n{0};
  f.answer = [&n](const std::string&, const Context&) {
    return Answer(n.fetch_add(1) % 2 == 0 ? 0 : 503);
  };
  auto end = f.Make(JobEnd::Settings{.FinalStatusRetries = 0, .FinalBound = 60s});
  end->ReportEarlierJobs(Background());
  std::vector<std::string> reported;
  for (const auto& js : f.sent) reported.push_back(js->Data.String("run_id").value_or(""));
  ASSERT_EQ(reported.size(), 41u);
  EXPECT_EQ(reported.front(), "r-0");
  EXPECT_EQ(reported[39], "r-39");
  EXPECT_EQ(f.sent[0]->Status, "errored");
  EXPECT_EQ(f.sent[0]->Error, kLostJobError);
  EXPECT_EQ(f.sent.back()->Status, "canceled");
  EXPECT_EQ(f.sent.back()->Error, "stopped");
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("Discarding an unreadable line"));

  auto lines = f.Record();
  ASSERT_EQ(lines.size(), 20u);  // the odd ones
  EXPECT_EQ(lines[0]["data"]["run_id"], "r-1");
  EXPECT_EQ(lines.back()["data"]["run_id"], "r-39");
  for (const auto& l : lines) EXPECT_EQ(l["reported"], true);
}

// A full record gives up its oldest reported entry first, naming it; never the running job's.
TEST(JobEndTest, AFullRecordDropsTheOldestReportedEntryNeverTheRunningOne) {
  Fixture f;
  {
    std::ofstream out(f.path);
    out << R"({"type":"apply","data":{"run_id":"old-unreported"}})" << "\n";
    out << R"({"type":"apply","data":{"run_id":"old-reported"},"reported":true})" << "\n";
    out << R"({"type":"apply","data":{"run_id":"newer-reported"},"reported":true})" << "\n";
  }
  // The start's reports are not sent (their bound has passed): nothing changes in their state.
  auto end = f.Make({.FinalStatusRetries = 0, .FinalBound = 60s, .MaxRecordedJobs = 3});
  auto [done, cancel] = WithCancel(Background());
  cancel();
  end->ReportEarlierJobs(done);
  EXPECT_TRUE(f.Pushes().empty());
  ASSERT_EQ(f.Record().size(), 3u);

  end->Start("apply", Identity("running"));
  std::vector<std::string> ids;
  for (const auto& l : f.Record()) ids.push_back(l["data"]["run_id"]);
  EXPECT_THAT(ids, ElementsAre("old-unreported", "newer-reported", "running"));
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("giving up the oldest job in it"));
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("old-reported"));

  // With a cap of one, only the running job's line is left.
  Fixture g;
  auto one = g.Make({.FinalStatusRetries = 0, .FinalBound = 60s, .MaxRecordedJobs = 1});
  g.answer = [](const std::string&, const Context&) { return Answer(503); };
  one->Start("apply", Identity("a"));
  one->Ended(0);
  (void)one->Finish({Status("finished", "a")}, Background());
  one->Start("apply", Identity("b"));
  auto lines = g.Record();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["run_id"], "b");
}

// A push waiting on the service (a Retry-After, a back-off) gives way at once to the job's end,
// an "idle" from before the job's start included; no "idle" starts during a job, no push of the
// job after its end.
TEST(JobEndTest, PushesInAWaitGiveWayToTheJobsStartAndEnd) {
  Fixture f;
  std::promise<void> waiting_promise;
  std::atomic<bool> signalled{false};
  f.answer = [&](const std::string&, const Context& ctx) {
    if (!signalled.exchange(true)) waiting_promise.set_value();
    ctx.Wait();  // as long as an hour's Retry-After: only its cut ends it
    return Result<void>(Fail("context canceled"));
  };
  auto end = f.Make();

  auto waiting = waiting_promise.get_future();
  auto idle = std::async(std::launch::async, [&] {
    return end->Push(PushKind::kIdle, "idle", nullptr, Background());
  });
  waiting.wait();
  end->Start("apply", Identity("r-1"));
  EXPECT_THAT(end->Push(PushKind::kIdle, "idle", nullptr, Background()).error().Message(),
              HasSubstr("a job has started"));
  end->Ended(0);
  ASSERT_EQ(idle.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(idle.get());

  // The job's earlier status (a later one queued) and a heartbeat are cut; a push that carries
  // the job's final status goes on as the final push, within the final bound, its outcome in
  // the record.
  const struct {
    const char* what;
    PushKind kind;
    const char* status;
    size_t queued;
    bool cut;
  } cases[] = {{"running", PushKind::kJobStatus, "running", 1, true},
               {"heartbeat", PushKind::kHeartbeat, "running", 0, true},
               {"final", PushKind::kJobStatus, "finished", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture g;
    std::promise<void> p;
    std::atomic<bool> once{false};
    g.answer = [&](const std::string&, const Context& ctx) {
      if (!once.exchange(true)) p.set_value();
      ctx.Wait();
      return Result<void>(Fail("context canceled"));
    };
    auto job = g.Make({.FinalStatusRetries = 0, .FinalBound = c.cut ? 3600s : 1s});
    job->Start("apply", Identity("r-2"));
    auto w = p.get_future();
    auto during = std::async(std::launch::async, [&] {
      return job->Push(c.kind, "busy", Status(c.status, "r-2"), Background());
    });
    w.wait();
    job->Ended(c.queued);
    auto lines = g.Record();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].contains("outcome"), !c.cut);
    ASSERT_EQ(during.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(during.get());
    EXPECT_THAT(job->Push(PushKind::kHeartbeat, "busy", nullptr, Background()).error().Message(),
                HasSubstr("the job has ended"));
  }
}

// The final status goes alone: the statuses it supersedes are dropped. 410 ends the resending
// and comes back as the service's typed answer; a 2xx of any kind removes the job's line.
TEST(JobEndTest, TheFinalStatusGoesAloneAndA410IsNotSentAgain) {
  Fixture f;
  f.answer = [](const std::string&, const Context&) { return Answer(410); };
  auto end = f.Make();
  end->Start("apply", Identity("r-1"));
  end->Ended(0);
  auto ok = end->Finish({Status("running", "r-1"), Status("finished", "r-1")}, Background());
  ASSERT_FALSE(ok);
  ASSERT_NE(ok.error().As<errors::APIError>(), nullptr);
  EXPECT_EQ(AnswerStatusCode(ok.error()), 410);
  EXPECT_THAT(f.Pushes(), ElementsAre("idle/finished/r-1"));
  ASSERT_EQ(f.Record().size(), 1u);
  EXPECT_EQ(f.Record()[0]["outcome"]["status"], "finished");

  f.answer = [](const std::string&, const Context&) { return Answer(202); };
  end->Start("apply", Identity("r-2"));
  end->Ended(0);
  (void)end->Finish({Status("errored", "r-2")}, Background());
  auto lines = f.Record();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["run_id"], "r-1");

  // A job that could not report its end is reported by the fallback.
  end->Start("apply", Identity("r-3"));
  end->SetFallback(Status("errored", "r-3"), 0);
  end->Ended(0);
  (void)end->Finish({}, Background());
  EXPECT_EQ(f.Pushes().back(), "idle/errored/r-3");
}

}  // namespace
}  // namespace zvk::core
