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
  // Answers a push: `ctx` cuts it on the wire, `retry_stop` ends a wait before another attempt.
  std::function<Result<void>(const std::string&, const Context& ctx, const Context& retry_stop)>
      answer = [](const std::string&, const Context&, const Context&) { return Result<void>(); };

  std::unique_ptr<JobEnd> Make(JobEnd::Settings settings = {.FinalStatusRetries = 3,
                                                            .FinalStatusRetryWait = 1ms,
                                                            .FinalBound = 60s}) {
    auto end = std::make_unique<JobEnd>(
        settings, [this](const std::string& agent, const std::shared_ptr<const structs::JobStatus>& js,
                         const Context& ctx, const Context& retry_stop) {
          std::string what = agent;
          if (js) what += "/" + js->Status + "/" + js->Data.String("run_id").value_or("");
          {
            std::lock_guard lock(mu);
            pushes.push_back(what);
            if (js) sent.push_back(js);
          }
          return answer(what, ctx, retry_stop);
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
  f.answer = [&f](const std::string& what, const Context&, const Context&) {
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

  f.answer = [](const std::string&, const Context&, const Context&) { return Answer(0); };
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
  f.answer = [&n](const std::string&, const Context&, const Context&) {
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
  g.answer = [](const std::string&, const Context&, const Context&) { return Answer(503); };
  one->Start("apply", Identity("a"));
  one->Ended(0);
  (void)one->Finish({Status("finished", "a")}, Background());
  one->Start("apply", Identity("b"));
  auto lines = g.Record();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["run_id"], "b");
}

// Waits for whichever of `a` and `b` is done first.
void WaitEither(const Context& a, const Context& b) {
  auto [either, cancel] = WithCancel(a);
  ContextCallback cb = AfterFunc(b, cancel);
  either.Wait();
  cb.Stop();
  cancel();
}

// A push waiting on the service (a Retry-After, a back-off) gives way at once to the job's end,
// an "idle" from before the job's start included; an attempt on the wire goes on to its answer
// (the message index stays paired); no "idle" starts during a job, no push of the job after its
// end.
TEST(JobEndTest, PushesInAWaitGiveWayToTheJobsStartAndEnd) {
  Fixture f;
  std::promise<void> waiting_promise;
  std::atomic<bool> signalled{false};
  f.answer = [&](const std::string&, const Context& ctx, const Context& retry_stop) {
    if (!signalled.exchange(true)) waiting_promise.set_value();
    WaitEither(ctx, retry_stop);  // as long as an hour's Retry-After
    return Result<void>(Fail("retries stopped"));
  };
  auto end = f.Make();

  auto waiting = waiting_promise.get_future();
  auto idle = std::async(std::launch::async, [&] {
    return end->Push(PushKind::kIdle, "idle", nullptr, Background());
  });
  waiting.wait();
  end->Start("apply", Identity("r-1"));
  ASSERT_EQ(idle.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(idle.get());
  EXPECT_THAT(end->Push(PushKind::kIdle, "idle", nullptr, Background()).error().Message(),
              HasSubstr("a job has started"));

  // At the job's end: {its earlier status (a later one queued), a heartbeat, one that carries
  // the final status} × {in a wait, on the wire}. One in a wait gives way, one on the wire is
  // answered; one carrying the final status is the final push, its outcome in the record.
  const struct {
    const char* what;
    PushKind kind;
    const char* status;
    size_t queued;
    bool final;
  } cases[] = {{"running", PushKind::kJobStatus, "running", 1, false},
               {"heartbeat", PushKind::kHeartbeat, "running", 0, false},
               {"final", PushKind::kJobStatus, "finished", 0, true}};
  for (const auto& c : cases) {
    for (const bool on_wire : {false, true}) {
      if (c.final && !on_wire) continue;  // the final push waits within its own bound
      SCOPED_TRACE(::testing::Message() << c.what << (on_wire ? ", on the wire" : ", in a wait"));
      Fixture g;
      std::promise<void> p;
      std::atomic<bool> once{false};
      Context seen_ctx, seen_stop;
      std::promise<void> release;
      auto released = release.get_future().share();
      g.answer = [&](const std::string&, const Context& ctx, const Context& retry_stop) {
        seen_ctx = ctx;
        seen_stop = retry_stop;
        if (!once.exchange(true)) p.set_value();
        if (on_wire) {
          released.wait();  // the service answers when the test says so
          return Result<void>();
        }
        WaitEither(ctx, retry_stop);
        return Result<void>(Fail("retries stopped"));
      };
      auto job = g.Make({.FinalStatusRetries = 0, .FinalBound = 3600s});
      job->Start("apply", Identity("r-2"));
      auto w = p.get_future();
      auto during = std::async(std::launch::async, [&] {
        return job->Push(c.kind, "busy", Status(c.status, "r-2"), Background());
      });
      w.wait();
      job->Ended(c.queued);
      auto lines = g.Record();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].contains("outcome"), c.final);
      // Whatever the push, an attempt on the wire is never cut by the job's end.
      if (on_wire) {
        EXPECT_FALSE(seen_ctx.Done());
      }
      EXPECT_EQ(seen_stop.Done(), !c.final);
      if (on_wire) release.set_value();
      ASSERT_EQ(during.wait_for(60s), std::future_status::ready);
      EXPECT_EQ(during.get().has_value(), on_wire);
      if (!on_wire) release.set_value();
      EXPECT_THAT(job->Push(PushKind::kHeartbeat, "busy", nullptr, Background()).error().Message(),
                  HasSubstr("the job has ended"));
    }
  }
}

// A peer that holds an attempt on the wire past half the final bound after the job's end has it
// cut, so that the final status keeps the rest of the bound.
TEST(JobEndTest, AnAttemptHeldOnTheWireIsCutAtHalfTheFinalBound) {
  Fixture f;
  std::promise<void> p;
  f.answer = [&](const std::string&, const Context& ctx, const Context&) {
    p.set_value();
    ctx.Wait();
    return Result<void>(Fail("context canceled"));
  };
  auto end = f.Make({.FinalStatusRetries = 0, .FinalBound = 2s});
  end->Start("apply", Identity("r-1"));
  auto w = p.get_future();
  auto during = std::async(std::launch::async, [&] {
    return end->Push(PushKind::kHeartbeat, "busy", Status("running", "r-1"), Background());
  });
  w.wait();
  end->Ended(0);
  ASSERT_EQ(during.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(during.get());
}

// Statuses still queued at the job's end go once each before the final one. 410 ends the
// sending (neither the final status nor a second try follows) and comes back as the service's
// typed answer; a 2xx of any kind removes the job's line.
TEST(JobEndTest, QueuedStatusesGoOnceAndA410EndsTheSending) {
  Fixture f;
  f.answer = [](const std::string& what, const Context&, const Context&) {
    return what.starts_with("busy/") ? Answer(0) : Answer(410);
  };
  auto end = f.Make();
  end->Start("apply", Identity("r-1"));
  end->Ended(0);
  auto ok = end->Finish({Status("running", "r-1"), Status("finished", "r-1")}, Background());
  ASSERT_FALSE(ok);
  ASSERT_NE(ok.error().As<errors::APIError>(), nullptr);
  EXPECT_EQ(AnswerStatusCode(ok.error()), 410);
  EXPECT_THAT(f.Pushes(), ElementsAre("busy/running/r-1", "idle/finished/r-1"));
  ASSERT_EQ(f.Record().size(), 1u);
  EXPECT_EQ(f.Record()[0]["outcome"]["status"], "finished");

  f.answer = [](const std::string&, const Context&, const Context&) { return Answer(202); };
  end->Start("apply", Identity("r-2"));
  end->Ended(0);
  (void)end->Finish({Status("errored", "r-2")}, Background());
  auto lines = f.Record();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["run_id"], "r-1");

  // A status that reaches Push just after the job's end is not lost: it goes before the ones
  // still queued, once, and the final status last.
  f.answer = [](const std::string&, const Context&, const Context&) { return Answer(0); };
  const size_t from = f.Pushes().size();
  end->Start("apply", Identity("r-5"));
  end->Ended(1);
  EXPECT_FALSE(end->Push(PushKind::kJobStatus, "busy", Status("running", "r-5"), Background()));
  ASSERT_TRUE(end->Finish({Status("passed", "r-5"), Status("finished", "r-5")}, Background()));
  const auto pushes = f.Pushes();
  EXPECT_THAT(std::vector<std::string>(pushes.begin() + static_cast<std::ptrdiff_t>(from),
                                       pushes.end()),
              ElementsAre("busy/running/r-5", "busy/passed/r-5", "idle/finished/r-5"));

  // A 410 to a queued status ends the sending there.
  f.answer = [](const std::string&, const Context&, const Context&) { return Answer(410); };
  const size_t before = f.Pushes().size();
  end->Start("apply", Identity("r-4"));
  end->Ended(0);
  ok = end->Finish({Status("running", "r-4"), Status("finished", "r-4")}, Background());
  EXPECT_EQ(AnswerStatusCode(ok.error()), 410);
  EXPECT_EQ(f.Pushes().size(), before + 1);

  // A job that could not report its end is reported by the fallback.
  end->Start("apply", Identity("r-3"));
  end->SetFallback(Status("errored", "r-3"), 0);
  end->Ended(0);
  (void)end->Finish({}, Background());
  EXPECT_EQ(f.Pushes().back(), "idle/errored/r-3");
}

}  // namespace
}  // namespace zvk::core
