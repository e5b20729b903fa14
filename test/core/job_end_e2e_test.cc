// A job's end against a failing service, with the real core program: whatever the status
// endpoint answers the job's final status, whichever push is waiting on the service when the job
// ends, in multi mode, single mode and under a stop, the service hears the job's true final
// status exactly once (from this process, or from the next start, which reports the record), and
// no earlier push keeps it from being sent before the core's end. And a record of many jobs the
// service never answered is reported whole after a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/jobend.h"
#include "test/core/core_process.h"
#include "test/core/scripted_component.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest::jobend_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How the status endpoint answers the job's final status while the first core runs.
enum class Answer {
  k503After5, k503After90, k503After3600, k429, kSilence, kStalledHead, kCutBody,
  k200Unreadable, k401, k403, k404, k409, k410,
};
// Which push is waiting on the service (a 503 with Retry-After 3600) when the job ends.
enum class Waiting { kNone, kIdle, kRunning, kHeartbeat };
enum class Mode { kMulti, kSingle, kStop };

struct Cell {
  Answer answer;
  Waiting waiting;
  Mode mode;
  std::string Name() const {
    static const char* answers[] = {"503-RA5", "503-RA90", "503-RA3600", "429", "silence",
                                    "stalled-head", "cut-body", "200-unreadable", "401", "403",
                                    "404", "409", "410"};
    static const char* waits[] = {"none", "idle", "running", "heartbeat"};
    static const char* modes[] = {"multi", "single", "stop"};
    return fmt::format("{}/{}/{}", answers[static_cast<int>(answer)],
                       waits[static_cast<int>(waiting)], modes[static_cast<int>(mode)]);
  }
  // Answers the hostile peer gives itself, below the HTTP layer of the service.
  std::optional<fakes::Hostility> Raw() const {
    switch (answer) {
      case Answer::kSilence: return fakes::Hostility::kNeverRead;
      case Answer::kStalledHead: return fakes::Hostility::kNeverAnswer;
      case Answer::kCutBody: return fakes::Hostility::kCloseMidBody;
      default: return std::nullopt;
    }
  }
  // Whether the answer ends the job's report (see JobReportAnswered).
  bool Terminal() const {
    return answer == Answer::kCutBody || answer == Answer::k200Unreadable ||
           answer == Answer::k404 || answer == Answer::k409;
  }
  fakes::ScriptedResponse Scripted() const {
    switch (answer) {
      case Answer::k503After5: return {503, "{}", {{"Retry-After", "5"}}};
      case Answer::k503After90: return {503, "{}", {{"Retry-After", "90"}}};
      case Answer::k503After3600: return {503, "{}", {{"Retry-After", "3600"}}};
      case Answer::k429: return {429, "{}", {}};
      case Answer::k200Unreadable: return {200, "<html>not json", {}};
      case Answer::k401: return {401, R"({"error":"no"})", {}};
      case Answer::k403: return {403, R"({"error":"no"})", {}};
      case Answer::k404: return {404, R"({"error":"no"})", {}};
      case Answer::k409: return {409, R"({"error":"no"})", {}};
      case Answer::k410: return {410, R"({"error":"gone"})", {}};
      default: return {200, "{}", {}};
    }
  }
};

// The body of the final push: the scripted component's "finished", with "idle".
std::string FinalBody() {
  auto body = structs::Encode(structs::Status{
      .Status = "idle",
      .Job = std::make_shared<const structs::JobStatus>(
          structs::JobStatus{.Type = "plan", .Status = "finished"})});
  return body.value_or("");
}

// How many of `reqs` are status pushes of `agent` status carrying the job status `job` ("" for
// none).
int Pushes(const std::vector<fakes::RecordedRequest>& reqs, std::string_view agent,
           std::string_view job) {
  int n = 0;
  for (const auto& r : reqs) {
    if (r.Path != "/api/agent/status") continue;
    auto s = structs::DecodeStatus(r.Body);
    if (s && s->Status == agent && (s->Job ? s->Job->Status : "") == job) ++n;
  }
  return n;
}

bool IsFinal(const std::string& body) {
  auto s = structs::DecodeStatus(body);
  return s && s->Job && s->Job->Status == "finished";
}

// The shutdown bound of the test's cores: the whole bound of a job's final pushes.
constexpr auto kBound = 4s;
// What the core logs when the job's final status had no answer that ends its report.
constexpr std::string_view kGivingUp = "Giving up on reporting the job's last status";

structs::Job WaitingJob(const std::string& run_id, const fs::path& release) {
  return ReleasableJob(run_id, release.string());
}

std::vector<std::string> CoreEnv(std::chrono::milliseconds heartbeat) {
  return {std::string(kShutdownBoundSetting) + "=" +
              std::to_string(std::chrono::milliseconds(kBound).count()),
          // Long beside the bound, which ends a stalled final push: a busy machine's slow answer
          // to the job fetch is not taken for a lost one (the service would not hand the job
          // out again).
          std::string(kHeaderTimeoutSetting) + "=30000",
          std::string(kServiceBodyTimeoutSetting) + "=30000",
          std::string(kHeartbeatSetting) + "=" + std::to_string(heartbeat.count())};
}

config::Config CoreConfig(const std::string& url, const fs::path& dir, bool single) {
  config::Config cfg;
  cfg.Address = url;
  cfg.Token = "secret";
  cfg.DataDir = (dir / "data").string();
  cfg.LogLevel = "debug";
  cfg.Single = single;
  return cfg;
}

// Runs one cell; failures name it.
void RunCell(const Cell& cell) {
  SCOPED_TRACE(cell.Name());
  fakes::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path release = dir / "release";
  const std::string final_body = FinalBody();

  std::atomic<int> running_pushes{0};
  std::atomic<int> idle_pushes{0};
  std::atomic<int> heard{0};           // final pushes the service answered for good
  std::atomic<int> finals{0};          // final pushes that reached the service
  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  fake.ServeRoute("PUT", "/api/agent/status", [&](const fakes::RecordedRequest& r) {
    fakes::ScriptedResponse ok{200, "{}", {}};
    if (auto index = r.Header("Zvk-Agent-Message-Index"); !index.empty()) {
      ok.Headers.emplace_back("Zvk-Agent-Message-Index", std::to_string(std::stoll(index) + 1));
    }
    const fakes::ScriptedResponse wait{503, "{}", {{"Retry-After", "3600"}}};
    auto s = structs::DecodeStatus(r.Body);
    if (!s) return fakes::ScriptedResponse{400, "{}", {}};
    if (IsFinal(r.Body)) {
      ++finals;
      if (cell.Terminal()) ++heard;
      return cell.Scripted();
    }
    if (!s->Job && s->Status == "idle" && idle_pushes.fetch_add(1) == 0 &&
        cell.waiting == Waiting::kIdle) {
      return wait;
    }
    if (s->Job && s->Job->Status == "running") {
      const int n = running_pushes.fetch_add(1);
      if ((n == 0 && cell.waiting == Waiting::kRunning) ||
          (n == 1 && cell.waiting == Waiting::kHeartbeat)) {
        return wait;
      }
    }
    return ok;
  });
  // In front of the service: the answers below HTTP, to the final push only (known by its size).
  std::atomic<int> raw_finals{0};
  fakes::HostilePeer peer({.Rule =
                               [&](const fakes::PeerRequest& r, int) {
                                 if (!cell.Raw() || r.Method != "PUT" ||
                                     r.Header("Content-Length") !=
                                         std::to_string(final_body.size())) {
                                   return fakes::Hostility::kPass;
                                 }
                                 ++raw_finals;
                                 if (cell.Terminal()) ++heard;
                                 return *cell.Raw();
                               },
                           .UpstreamPort = fake.Port()});

  const bool single = cell.mode == Mode::kSingle;
  CoreProcess proc;
  proc.Env = CoreEnv(cell.waiting == Waiting::kHeartbeat ? 200ms : 60s);
  ASSERT_NO_FATAL_FAILURE(proc.Start());
  ASSERT_TRUE(proc.core);
  std::future<Result<void>> handled;
  std::future<Result<void>> stopped;
  // Whatever fails, the core goes first, so that the calls above return.
  struct KillCore {
    CoreProcess& p;
    ~KillCore() { p.host->Kill(); }
  } kill_core{proc};
  auto init = proc.core->Initialize(CoreConfig(peer.URL(""), dir, single));
  ASSERT_TRUE(init) << init.error().Message();
  if (cell.waiting == Waiting::kIdle) {
    ASSERT_TRUE(fake.WaitFor([](const auto& reqs) { return Pushes(reqs, "idle", "") > 0; }, 120s));
  }
  fake.QueueJob(WaitingJob("run-1", release));
  handled = std::async(std::launch::async, [&] { return proc.core->HandleNextJob(); });
  if (cell.waiting == Waiting::kIdle) {
    // Behind the waiting "idle" nothing of the job reaches the service: its start shows in the
    // running-job record.
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(dir / "data" / core::kRunningJobFile) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(dir / "data" / core::kRunningJobFile))
        << "the job did not start; the core's log:\n"
        << proc.out->Text();
  }
  // The job has started: its "running" has reached the service (or, behind a waiting "idle",
  // the job has been handed out) and the push that is to wait is waiting.
  ASSERT_TRUE(fake.WaitFor(
      [&](const auto& reqs) {
        if (cell.waiting == Waiting::kIdle) {
          return std::any_of(reqs.begin(), reqs.end(),
                             [](const auto& r) { return r.Path == "/api/agent/jobs"; });
        }
        return Pushes(reqs, "busy", "running") >= (cell.waiting == Waiting::kHeartbeat ? 2 : 1);
      },
      120s))
      << "the job did not start; the core's log:\n"
      << proc.out->Text();
  if (cell.mode == Mode::kStop) {
    stopped = std::async(std::launch::async, [&] { return proc.core->Shutdown(); });
  }
  std::ofstream(release) << "go";
  // The final status is sent at once: the job's end returns within the bound, never after the
  // earlier push's Retry-After (minutes).
  ASSERT_EQ(handled.wait_for(kBound + 60s), std::future_status::ready)
      << "the job's end is held up; the core's log:\n"
      << proc.out->Text();
  (void)handled.get();
  if (cell.mode == Mode::kStop) {
    ASSERT_EQ(stopped.wait_for(kBound + 60s), std::future_status::ready);
    (void)stopped.get();
  } else {
    (void)proc.core->Shutdown();
  }
  // The core's log is whole once its process has ended and its output has been read.
  proc.host->Kill();
  // On a loaded machine the bound can pass before the final push has its answer: it never left,
  // or the service took it but its answer had not reached the core. The core cannot know that the
  // service heard the end, so the next start must report it; then, and only then, the service may
  // hear it twice. Only a give-up for the bound counts: after an answer that does not end the
  // report the service never heard the end, and the strict count below is the same check.
  const std::string core_log = proc.out->Text();
  bool unanswered = false;
  for (size_t at = core_log.find(kGivingUp); at != std::string::npos;
       at = core_log.find(kGivingUp, at + 1)) {
    const std::string line = core_log.substr(at, core_log.find('\n', at) - at);
    unanswered = unanswered || line.find("context canceled") != std::string::npos ||
                 line.find("context deadline exceeded") != std::string::npos ||
                 line.find("bound") != std::string::npos;
  }
  EXPECT_TRUE(finals + raw_finals >= 1 || unanswered)
      << "the final status was not sent by the core; its log:\n"
      << core_log;

  // What the next start reports: the record's outcome, exactly the job's final status (the
  // start's reports are shown by ManyUnansweredJobsAndACrashAreAllReportedAtTheNextStart).
  const fs::path record = dir / "data" / core::kRunningJobFile;
  int next_start = 0;
  if (fs::exists(record)) {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(entry.is_object()) << line;
      EXPECT_EQ(entry.value("data", nlohmann::json()).value("run_id", ""), "run-1") << line;
      ASSERT_TRUE(entry.contains("outcome")) << "reported as lost: " << line;
      EXPECT_EQ(entry["outcome"], nlohmann::json({{"type", "plan"}, {"status", "finished"}}));
      ++next_start;
    }
  }
  // Heartbeats repeat the job's latest status while it runs, so a terminal answer may come more
  // than once before the end: the service heard the end now, or the next start tells it.
  if (unanswered) {
    EXPECT_EQ(next_start, 1) << "the next start does not report the unanswered end; the core's "
                                "log:\n"
                             << core_log;
  } else {
    EXPECT_EQ((heard.load() > 0 ? 1 : 0) + next_start, 1)
        << "the service hears the job's end this often (now " << heard.load() << ", next start "
        << next_start << "); the core's log:\n"
        << core_log;
  }
  for (const auto& s : fake.Statuses()) {
    if (s.Job) {
      EXPECT_NE(s.Job->Status, "errored") << s.Job->Error;
    }
  }
}

TEST(JobEnd, TheTrueFinalStatusIsHeardOnceWhateverTheServiceAnswers) {
  std::deque<Cell> cells;
  for (int a = 0; a <= static_cast<int>(Answer::k410); ++a) {
    for (int w = 0; w <= static_cast<int>(Waiting::kHeartbeat); ++w) {
      for (int m = 0; m <= static_cast<int>(Mode::kStop); ++m) {
        cells.push_back({static_cast<Answer>(a), static_cast<Waiting>(w), static_cast<Mode>(m)});
      }
    }
  }
  if (const char* only = std::getenv("ZVK_JOB_END_CELL"); only != nullptr && *only != '\0') {
    std::erase_if(cells, [&](const Cell& c) { return c.Name().find(only) == std::string::npos; });
  }
  // Cells spend most of their time waiting on bounds: several run side by side.
  std::mutex mu;
  std::vector<std::thread> workers;
  for (int i = 0; i < 16; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        Cell cell;
        {
          std::lock_guard lock(mu);
          if (cells.empty()) return;
          cell = cells.front();
          cells.pop_front();
        }
        RunCell(cell);
      }
    });
  }
  for (auto& w : workers) w.join();
}

// Forty jobs whose final statuses the service never answers, then a crash in the forty-first:
// the next start reports all forty outcomes and the lost job, and the record is gone.
TEST(JobEnd, ManyUnansweredJobsAndACrashAreAllReportedAtTheNextStart) {
  fakes::TempDir tmp;
  const fs::path dir = tmp.path();
  std::atomic<int> phase{1};
  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  fake.ServeRoute("PUT", "/api/agent/status", [&](const fakes::RecordedRequest& r) {
    auto s = structs::DecodeStatus(r.Body);
    if (phase == 1 && s && s->Job && s->Job->Status != "running") {
      return fakes::ScriptedResponse{400, R"({"error":"not now"})", {}};
    }
    return fakes::ScriptedResponse{200, "{}", {}};
  });
  constexpr int kJobs = 40;
  {
    CoreProcess proc;
    // A short bound: each unanswered job costs it.
    proc.Env = {std::string(kShutdownBoundSetting) + "=300", std::string(kHeartbeatSetting) + "=60000"};
    ASSERT_NO_FATAL_FAILURE(proc.Start());
    ASSERT_TRUE(proc.core);
    ASSERT_TRUE(proc.core->Initialize(CoreConfig(fake.URL(), dir, false)));
    for (int i = 1; i <= kJobs; ++i) {
      fake.QueueJob(PlanJob("run-" + std::to_string(i), R"({"statuses":["running"]})"));
      ASSERT_TRUE(proc.core->HandleNextJob());
    }
    fake.QueueJob(WaitingJob("run-crash", dir / "never"));
    auto handled = std::async(std::launch::async, [&] { return proc.core->HandleNextJob(); });
    // The forty-first job has started once its line is in the record (its "running" may give
    // way to its end, as the others' did).
    std::vector<std::string> lines;
    for (const auto end = std::chrono::steady_clock::now() + 120s;
         lines.size() <= static_cast<size_t>(kJobs) && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      lines.clear();
      std::ifstream in(dir / "data" / core::kRunningJobFile);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), static_cast<size_t>(kJobs + 1));
    const auto reattach = proc.host->GetReattachConfig();
    ASSERT_TRUE(reattach);
    ::kill(reattach->Pid, SIGKILL);
    (void)handled.get();
    proc.host->Kill();
  }

  phase = 2;
  const size_t before = fake.Statuses().size();
  CoreProcess next;
  next.Env = {std::string(kHeartbeatSetting) + "=60000"};
  ASSERT_NO_FATAL_FAILURE(next.Start());
  ASSERT_TRUE(next.core);
  ASSERT_TRUE(next.core->Initialize(CoreConfig(fake.URL(), dir, false)));
  int finished = 0;
  std::vector<std::string> lost;
  for (const auto& js : JobStatusesSince(fake, before)) {
    if (js.Status == "finished") ++finished;
    if (js.Status == "errored") {
      EXPECT_EQ(js.Error, core::kLostJobError);
      lost.push_back(js.Data.String("run_id").value_or(""));
    }
  }
  EXPECT_EQ(finished, kJobs);
  EXPECT_THAT(lost, ::testing::ElementsAre("run-crash"));
  EXPECT_FALSE(fs::exists(dir / "data" / core::kRunningJobFile));
  (void)next.core->Shutdown();
  next.host->Kill();
}

}  // namespace
}  // namespace zvk::coretest::jobend_e2e
