/*
 * Runs the stack job framework against fakes and checks what the agent would see: the statuses
 * sent, the errors returned, the uploaded artifact and the event stream. A fixture builds a
 * jobKind whose hooks read the fixture's fake job, fake result and work function while a job runs,
 * so a test arranges those and then calls Execute. Statuses land in a buffered channel that Drain
 * turns into comparable values, and uploads land in a local blob store. Tests of cancelling run
 * Execute on a second thread and wait for the work to begin before they signal. The last tests
 * cover combineErrors and reportPanics without the fixture.
 */
#include "core/components/stacks/framework.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "core/components/stacks/zvcorerpc/panic_logger.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/scoped_env.h"

namespace zvk::stacks {
namespace {

using namespace std::chrono_literals;

// A job whose answers are plain fields, so that a test can set just the part it needs. Its
// intermediate status carries only the operation id, which is the text kRunning expects.
class fakeJob : public stackJob {
 public:
  std::string op = "op-1";
  std::optional<url::URL> ui;
  std::shared_ptr<orchestrate::Orchestrator> orchestrator;
  std::optional<orchestrationConfig> settings;
  std::optional<url::URL> artifact;

  std::optional<url::URL> uiEventStreamURL() const override { return ui; }
  std::pair<std::shared_ptr<orchestrate::Orchestrator>, std::optional<orchestrationConfig>>
  orchestration() const override {
    return {orchestrator, settings};
  }
  std::string stackOperationID() const override { return op; }
  Result<structs::JSONMap> forAgentIntermediateStatus() const override {
    return structs::JSONMap::FromJSON(nlohmann::json{{"stack_plan_operation_id", op}});
  }
  std::string jobTypeName() const override { return "stack_plan"; }
};

// A result with settable diagnostics that also keeps the rule set results reported to it. Its
// response data has an empty "diags" list whatever `diags` holds, so kResponse fits runs with and
// without diagnostics.
class fakeResult : public stackJobResult {
 public:
  std::vector<orchestrate::JobDiagnostic> diags;
  // Makes forAgentResponse fail with "no data", the case where a result exists but cannot be sent.
  bool responseFails = false;
  std::vector<orchestrate::RuleSetResult> orchestration;

  std::vector<orchestrate::JobDiagnostic> diagnostics() const override { return diags; }
  const changeDescription* changeDescriptionOf() const override { return nullptr; }
  void reportOrchestrationResult(std::vector<orchestrate::RuleSetResult> results,
                                 const vsk::Diagnostics&) override {
    orchestration = std::move(results);
  }
  Result<structs::JSONMap> forAgentResponse() const override {
    if (responseFails) return Fail("no data");
    return structs::JSONMap::FromJSON(nlohmann::json{{"diags", nlohmann::json::array()}});
  }
  std::string jobTypeName() const override { return "stack_plan"; }
};

// An event that cannot be turned into a JSON line, for making the event stream fail at a chosen
// point.
class failingEvent : public Event {
 public:
  Result<std::string> asJSONLine() const override { return Fail("broken"); }
  std::string_view typeName() const override { return "failingEvent"; }
};
// Lives at namespace scope because the event table in jobKind holds plain pointers, which must
// stay valid for the whole run.
const failingEvent kFailingEvent;

// The parts of a job status that the tests compare, with the data as JSON text; the data is empty
// when the status carries none.
struct SeenStatus {
  std::string status, error, data;
  bool operator==(const SeenStatus&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SeenStatus; failed comparisons then show readable text.
void PrintTo(const SeenStatus& s, std::ostream* os) {
  *os << "{" << s.status << ", " << s.error << ", " << s.data << "}";
}

// Holds everything a run touches. The hooks capture `this` and read the members when they are
// called, so changes to `job_`, `result_` and `work_` reach a component that is already built.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace();  // setting up again (a table of cases) replaces the folder
    dir_ = tmp_->path();
    auto s = fakes::BlobStore::Start();
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
    // A work function or artifact saver left from an earlier case would change the next one, so
    // both are cleared before the defaults are set.
    work_ = nullptr;
    kind_ = {};
    job_ = std::make_shared<fakeJob>();
    result_ = std::make_shared<fakeResult>();
    kind_.jobTypeName = "stack_plan";
    kind_.decodeJob = [this](const structs::Job& raw, const workingDir& wd,
                             const config::Config&) -> Result<std::shared_ptr<stackJob>> {
      // Recorded before the check that can fail, so that the folders of refused jobs are known
      // too.
      workdirs_.push_back(wd.BasePath());
      if (!raw.Data.Has("ok")) return Fail("missing ok");
      return std::shared_ptr<stackJob>(job_);
    };
    kind_.executeJob = [this](const Context& ctx, const telemetry::Telemetry&, stackJob&, Sender&,
                              const std::string&) -> executeOutcome {
      // Without a work function the job succeeds at once with the shared fake result.
      if (work_) return work_(ctx);
      return {result_, std::nullopt};
    };
    kind_.decodeSignal = [](const structs::JobSignal& s) -> Result<stackSignal> {
      auto op = s.Data.String("stack_plan_operation_id");
      if (!op) return Fail("no id");
      return stackSignal{.type = signalType::cancel, .operationID = *op};
    };
    // Cancels whatever job it is given; matching the operation id against the active job happens
    // before this hook, as the "op-2" signals show.
    kind_.handleSignal = [](const Context&, const telemetry::Telemetry&, const stackSignal&,
                            activeJob& aj) -> Result<void> {
      aj.Cancel();
      return {};
    };
    kind_.execEvents = {&EvtPlanStarted, &EvtPlanComplete, "plan"};
  }
  void TearDown() override { tmp_.reset(); }

  std::shared_ptr<planApplyComponent> Component(std::chrono::nanoseconds timeout = {}) {
    return std::make_shared<planApplyComponent>(std::make_shared<config::Config>(), dir_, "", kind_,
                                                timeout);
  }
  // `data` has to be a JSON object, since the conversion is dereferenced without a check. With an
  // "ok" member the job decodes; without one it is refused.
  static structs::Job RawJob(nlohmann::json data) {
    structs::Job j;
    j.Type = "stack_plan";
    j.Data = *structs::JSONMap::FromJSON(data);
    return j;
  }
  // Takes the statuses queued right now and does not wait for more, so call it once Execute has
  // returned or the expected status is known to be sent. It also leaves the channel empty for the
  // next case.
  std::vector<SeenStatus> Drain() {
    std::vector<SeenStatus> out;
    while (auto s = statuses_.TryReceive()) {
      std::string data = (*s)->Data.present() ? (*s)->Data.JSON().dump() : "";
      out.push_back({(*s)->Status, (*s)->Error, data});
    }
    return out;
  }
  // A saver that uploads to the blob store at `path`.
  artifactSaver Uploader(std::string path) {
    // `path` is captured by value because the saver outlives this call, while `store_` is read
    // when the saver runs and so is the store in use at that time.
    return [this, path](const Context& ctx, const telemetry::Telemetry& tel, stackJob&,
                        stackJobResult&, Sender&) {
      return putBytesToURL(ctx, tel, "artifact", *url::Parse(store_->URL(path)), "text/plain");
    };
  }
  structs::JobSignal SignalFor(std::string op) {
    structs::JobSignal s;
    s.JobType = "stack_plan";
    s.Data = *structs::JSONMap::FromJSON(
        nlohmann::json{{"type", "cancel"}, {"stack_plan_operation_id", op}});
    return s;
  }

  std::optional<fakes::TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<fakes::BlobStore> store_;
  std::shared_ptr<fakeJob> job_;
  std::shared_ptr<fakeResult> result_;
  jobKind kind_;
  std::function<executeOutcome(const Context&)> work_;
  std::vector<std::string> workdirs_;
  // Buffered, because most tests call Execute on their own thread and receive only after it has
  // returned.
  components::JobStatusChan statuses_{8};
  telemetry::Telemetry tel_;
};

const std::string kRunning = R"({"stack_plan_operation_id":"op-1"})";
const std::string kResponse = R"({"diags":[]})";

// A job that fails to decode sends one "invalid" status, with no "running" before it. The
// operation id is echoed only when it is a non-empty text: "op-9" comes back, while "" and the
// number 3 give no data. The returned error and the status error word the same cause differently.
TEST_F(FrameworkTest, InvalidJobsReportInvalidAlone) {
  struct Case {
    nlohmann::json data;
    std::string want_data;
  };
  for (const Case& c :
       {Case{{{"stack_plan_operation_id", "op-9"}}, R"({"stack_plan_operation_id":"op-9"})"},
        Case{{{"stack_plan_operation_id", ""}}, ""}, Case{{{"stack_plan_operation_id", 3}}, ""}}) {
    auto r = Component()->Execute(RawJob(c.data), statuses_, tel_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid job: missing ok");
    EXPECT_EQ(Drain(), (std::vector<SeenStatus>{
                           {"invalid", "invalid job request data: missing ok", c.want_data}}));
  }
  // One folder was recorded for each refused job, and none may be left behind.
  for (const std::string& wd : workdirs_) EXPECT_FALSE(std::filesystem::exists(wd)) << wd;
}

// Each case starts from a fresh SetUp, applies `arrange` and only then builds the component.
// Execute's return value and the final status are separate things: a job that ends "errored" still
// counts as executed.
TEST_F(FrameworkTest, FinalStatuses) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<SeenStatus> want;
  };
  const std::vector<Case> cases = {
      {"finished", [] {}, {{"running", "", kRunning}, {"finished", "", kResponse}}},
      {"diagnostics alone",
       [this] {
         // An error diagnostic alone makes the job "errored" but leaves the error text empty, as
         // the response is what carries the details.
         result_->diags = {{orchestrate::JobDiagnostic::kError, "s", "d"}};
       },
       {{"running", "", kRunning}, {"errored", "", kResponse}}},
      {"diagnostics and a failed upload",
       [this] {
         result_->diags = {{orchestrate::JobDiagnostic::kError, "s", "d"}};
         // With a second failure beside the diagnostics the error text is filled: the general
         // diagnostics message, then the upload's own message on the next line. The response is
         // still sent.
         store_->Script("PUT", "/a", {.Status = 403});
         kind_.saveResultArtifacts = Uploader("/a");
       },
       {{"running", "", kRunning},
        {"errored", "see diagnostics for error information\nrequest failed: 403 Forbidden",
         kResponse}}},
      {"no response data",
       [this] { result_->responseFails = true; },
       {{"running", "", kRunning}, {"errored", "failed to prepare response data: no data", ""}}},
      {"work failed without result",
       [this] {
         // A null result means there is no response to send, so the final status has the error and
         // no data.
         work_ = [](const Context&) { return executeOutcome{nullptr, Error("boom")}; };
         kind_.saveResultArtifacts = Uploader("/never");
       },
       {{"running", "", kRunning}, {"errored", "boom", ""}}},
      {"work failed naming a file of the job",
       [this] {
         // The job's folder is cut from the message, leaving the path relative to it: "open
         // FOLDER/src/main.zv: denied" is reported as "open src/main.zv: denied".
         work_ = [this](const Context&) {
           return executeOutcome{nullptr,
                                 Error("open " + workdirs_.back() + "/src/main.zv: denied")};
         };
       },
       {{"running", "", kRunning}, {"errored", "open src/main.zv: denied", ""}}},
      {"start event fails",
       [this] {
         // The URL is set as well, to give the job an event stream for the failing event to go to.
         // Here Execute itself fails, and no final status follows "running".
         kind_.execEvents.Started = &kFailingEvent;
         job_->ui = *url::Parse(store_->URL("/events"));
       },
       {{"running", "", kRunning}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto r = Component()->Execute(RawJob({{"ok", true}}), statuses_, tel_);
    EXPECT_EQ(r.has_value(), c.name != "start event fails");
    EXPECT_EQ(Drain(), c.want);
  }
  EXPECT_FALSE(store_->Object("/never").has_value());
}

// Follows one job through a cancel: while it is active, foreign signals and further jobs are
// refused, and after the matching signal it still saves its artifact and sends its response.
TEST_F(FrameworkTest, CancelledJobStillUploadsAndEndsCanceled) {
  auto component = Component();
  std::atomic<bool> working{false};
  work_ = [&](const Context& ctx) {
    // Set from inside the work, so a test that has seen it knows that the job is active and that
    // "running" has been sent.
    working = true;
    ctx.Wait();
    // Both a result and an error come back, as from a tool stopped half-way. The final status is
    // "canceled" with the result's data, and "interrupted" does not show up.
    return executeOutcome{result_, Error("interrupted")};
  };
  kind_.saveResultArtifacts = Uploader("/plan");
  component = Component();
  std::jthread runner([&] {
    ASSERT_TRUE(component->Execute(RawJob({{"ok", true}}), statuses_, tel_));
  });
  while (!working) std::this_thread::sleep_for(1ms);

  auto other = component->Signal(SignalFor("op-2"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "signal is not for the currently-active job");
  auto second = component->Execute(RawJob({{"ok", true}}), statuses_, tel_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "already executing another job");
  // The refused second job sent no status of its own; only the first job's "running" is queued.
  EXPECT_EQ(Drain(), (std::vector<SeenStatus>{{"running", "", kRunning}}));

  ASSERT_TRUE(component->Signal(SignalFor("op-1")).has_value());
  // The final status is sent on the runner's thread, so joining it first is what makes the next
  // Drain complete.
  runner.join();
  EXPECT_EQ(Drain(), (std::vector<SeenStatus>{{"canceled", "", kResponse}}));
  // The upload went through although the job's context was cancelled before the saver ran.
  EXPECT_EQ(store_->Object("/plan"), "artifact");
  EXPECT_EQ(component->ForceCancel().error().Message(), "there is no active job");
  EXPECT_EQ(component->Signal(SignalFor("op-1")).error().Message(), "there is no active job");
  EXPECT_TRUE(component->Cleanup().has_value());
}

// Covers a job that ends promptly on ForceCancel, then one that ignores its cancelled context for
// longer than Cleanup is willing to wait.
TEST_F(FrameworkTest, ForceCancelAndSlowCleanup) {
  std::atomic<bool> working{false};
  std::atomic<bool> release{false};
  work_ = [&](const Context& ctx) {
    working = true;
    // `release` chooses the behaviour when the work begins: already true, it obeys its context;
    // still false, it spins until the test sets the flag.
    if (release) {
      ctx.Wait();
    } else {
      while (!release) std::this_thread::sleep_for(1ms);  // ignores its context
    }
    return executeOutcome{result_, std::nullopt};
  };
  {
    release = true;
    auto component = Component();
    std::jthread runner([&] { (void)component->Execute(RawJob({{"ok", true}}), statuses_, tel_); });
    while (!working) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(component->ForceCancel().has_value());
    runner.join();
    EXPECT_EQ(Drain().back().status, "canceled");
  }
  // Both flags go back before the second job starts; a stale `working` would end the wait below
  // too early.
  working = false;
  release = false;
  // The 300ms bound how long Cleanup waits for the active job, which here does not stop by itself.
  auto component = Component(300ms);
  std::jthread runner([&] { (void)component->Execute(RawJob({{"ok", true}}), statuses_, tel_); });
  while (!working) std::this_thread::sleep_for(1ms);
  std::optional<Result<void>> signal_answer;
  std::jthread signaller([&] {
    // The pause aims the signal at the time when Cleanup is already waiting, to check that a
    // signal is still answered then.
    std::this_thread::sleep_for(50ms);
    signal_answer = component->Signal(SignalFor("op-2"));
  });
  auto cleanup = component->Cleanup();
  ASSERT_FALSE(cleanup.has_value());
  EXPECT_EQ(cleanup.error().Message(), "active job took too long to cancel");
  // `signal_answer` is written on the other thread without a lock, so it may be read only after
  // this join.
  signaller.join();
  ASSERT_TRUE(signal_answer.has_value());
  EXPECT_EQ(signal_answer->error().Message(), "signal is not for the currently-active job");
  // The work returns only once this is set; without it the join below would not end.
  release = true;
  runner.join();
}

// Reads a stream of one JSON object per line and gives the "type" of each in order. The frame
// bytes are removed first because the JSON parser would reject them.
std::vector<std::string> EventTypes(const std::string& stream) {
  std::vector<std::string> out;
  // The output stream frames its content with STX and ETX bytes.
  std::string body = stream;
  std::erase_if(body, [](char c) { return c == '\x02' || c == '\x03'; });
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line)["type"].get<std::string>());
  }
  return out;
}

// Runs the same job twice with an orchestrator, first with default settings and then with
// orchestration disabled. The orchestration events sit between the job's own begin and complete
// events in both runs.
TEST_F(FrameworkTest, OrchestrationEventsInOrder) {
  job_->ui = *url::Parse(store_->URL("/events"));
  job_->orchestrator = orchestrate::NewOrchestrator("prod", "plan", 0);
  ASSERT_TRUE(Component()->Execute(RawJob({{"ok", true}}), statuses_, tel_).has_value());
  auto stream = store_->Object("/events");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(
      EventTypes(*stream),
      (std::vector<std::string>{"plan_begin", "orchestrate_start", "orchestrate_context",
                                "orchestrate_result", "orchestrate_result", "orchestrate_result",
                                "orchestrate_result", "orchestrate_complete", "plan_complete"}));
  // The result receives the same four rule set results that appeared as "orchestrate_result"
  // events.
  EXPECT_EQ(result_->orchestration.size(), 4u);
  EXPECT_NE(stream->find(R"("deployment":"prod")"), std::string::npos) << *stream;

  job_->settings = orchestrationConfig{.disable = true};
  // Emptied so that the check at the end can tell that the disabled run reported nothing.
  result_->orchestration.clear();
  job_->ui = *url::Parse(store_->URL("/events2"));
  ASSERT_TRUE(Component()->Execute(RawJob({{"ok", true}}), statuses_, tel_).has_value());
  EXPECT_EQ(EventTypes(store_->Object("/events2").value_or("")),
            (std::vector<std::string>{"plan_begin", "orchestrate_start", "orchestrate_complete",
                                      "plan_complete"}));
  EXPECT_TRUE(result_->orchestration.empty());
}

// Absent parts are skipped and leave no blank line. A single present error is returned as itself,
// while a joined one only contains its parts: `Is` finds errDiagnostics in it but `SameAs` does
// not, which lets a caller tell diagnostics alone from diagnostics with a further failure.
TEST(CombineErrors, JoinsPresentPartsAndKeepsIdentity) {
  EXPECT_FALSE(combineErrors({std::nullopt, std::nullopt}).has_value());
  auto alone = combineErrors({std::nullopt, errDiagnostics});
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->SameAs(errDiagnostics));
  auto both = combineErrors({errDiagnostics, std::nullopt, Error("b")});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->Message(), "see diagnostics for error information\nb");
  EXPECT_TRUE(both->Is(errDiagnostics));
  EXPECT_FALSE(both->SameAs(errDiagnostics));
}

// Every crash recorded so far reaches the reporter once, with its name and its lines.
TEST(ReportPanics, HandsEveryRecordedCrashToTheReporter) {
  struct Collect : PanicReporter {
    std::map<std::string, std::string> got;
    // Appends instead of assigning, so a crash reported twice would show as doubled text.
    void ReportPanic(const zvcorerpc::Panic& p) override { got[p.Name] += p.StackTrace; }
  };
  auto first = zvcorerpc::registerPlugin("zorvane-a");
  first("panic: runtime error: index out of range");
  first("goroutine 1 [running]:");
  auto second = zvcorerpc::registerPlugin("zorvane-b");
  second("fatal error: concurrent map writes");
  (void)zvcorerpc::registerPlugin("zorvane-quiet");  // no lines: nothing to report

  Collect c;
  reportPanics(c);
  // The lines of one plugin arrive joined by a newline. Comparing the whole map also proves that
  // the plugin without lines was not reported.
  EXPECT_EQ(c.got,
            (std::map<std::string, std::string>{
                {"zorvane-a", "panic: runtime error: index out of range\ngoroutine 1 [running]:"},
                {"zorvane-b", "fatal error: concurrent map writes"}}));
}

}  // namespace
}  // namespace zvk::stacks
