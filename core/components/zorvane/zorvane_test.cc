/*
 * Drives the component against a loopback blob store: jobs go in through Execute, and the tests
 * read back the statuses, the uploaded log and the directories left on disk. RunComponent holds
 * the shared setup, and its prepareOperation callback replaces chosen steps of an operation before
 * it runs, so a test decides which steps are real. CancelTest adds a real process tree for signals
 * to hit, and CliRuns adds a zipped fake CLI that plays a scripted scenario. The StepLists and
 * Operation tests build an operation directly, without a component.
 */
#include "core/components/zorvane/zorvane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/components/zorvane/operation.h"
#include "core/components/zorvane/prep_test_util.h"
#include "core/components/zorvane/rundir.h"
#include "internal/commands/commands.h"
#include "internal/stream/stream.h"
#include "lib/json/writer.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_cli.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives the status data as text; the component writes its keys sorted, so whole strings can be
// compared.
std::string DataText(const structs::JSONMap& m) {
  std::string text;
  json::Writer w(text);
  m.WriteJSON(w);
  return text;
}

// A missing file reads as an empty string, which the force-cancel test uses to tell that a process
// is gone.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the text can be read by others once
// this returns.
void WriteFile(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// Polls `pred` for up to 20 s.
bool ComponentEventually(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  // One last try after the deadline covers a condition that became true during the final sleep.
  return pred();
}

// Gives each test a fresh directory tree, blob store and component. Data and cache live below
// root_, while root_/outside is a marker area that a run must leave alone unless the test's own
// script writes there.
class RunComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep apart test processes that run at the same time.
    root_ = fs::temp_directory_path() /
            ("zorvane_component_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "outside");
    auto store = fakes::BlobStore::Start();
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    config_.DataDir = (root_ / "data").string();
    config_.CacheDir = (root_ / "cache").string();
    config_.Address = "http://127.0.0.1:1";
    auto c = New(config_, {});
    ASSERT_TRUE(c) << c.error().Message();
    // The tests need the concrete class for prepareOperation, hooksSum and tempDir, which New
    // hides behind the base type.
    component_ = std::dynamic_pointer_cast<component>(*c);
    ASSERT_TRUE(component_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The data of a valid plan run, with `extra` members (JSON text without braces) added.
  structs::Job Job(std::string_view extra = "", std::string type = "plan") {
    // The pieces form one format string, so doubled braces stand for single ones in the JSON. The
    // extra members come last and get a comma only when there are any; with an empty extra the
    // object closes right after the timeout.
    std::string text = fmt::format(
        R"({{"run_id":"run-1","operation":"plan","zorvane_url":"https://x/z.zip",)"
        R"("zorvane_checksum":"ab","zorvane_log_url":"{}","configuration_version_url":"https://x/c",)"
        R"("organization_name":"org","workspace_name":"ws","token":"tok","timeout":"10m"{}{}}})",
        store_->URL("/logs/run-1?sig=s"), extra.empty() ? "" : ",", extra);
    auto data = structs::JSONMap::Parse(text);
    EXPECT_TRUE(data) << data.error().Message();
    return structs::Job{.Version = 1, .Type = std::move(type), .Data = *data};
  }

  // Every slot of the preparation and main lists records its name and succeeds, unless
  // `bodies` gives it another body. The teardown list keeps its own steps.
  void Script(std::map<std::string, stepBody> bodies = {}) {
    // bodies is captured by value because the callback runs later, inside Execute, after Script
    // has returned. Whatever a body captures by reference must live until the run ends.
    component_->prepareOperation = [this, bodies](operation& op) {
      op_ = &op;
      std::vector<std::string> names = stepNames(op.prepSteps());
      for (const std::string& n : stepNames(op.mainSteps())) names.push_back(n);
      for (const std::string& n : names) {
        // This step stays real: it settles the working directory inside the configuration, which
        // one test checks with links.
        if (n == "workingDirectoryStep") continue;
        op.stepOverrides[n] = [this, n](step::ProcessData&) -> Result<void> {
          std::lock_guard lock(mu_);
          ran_.push_back(n);
          return {};
        };
      }
      // Comes after the recorders are installed, so a given body replaces the recorder under the
      // same name.
      for (const auto& [n, body] : bodies) {
        op.stepOverrides[n] = [this, n, body](step::ProcessData& d) -> Result<void> {
          {
            // The lock covers the recording alone; a body may block for long, and Ran must stay
            // usable meanwhile.
            std::lock_guard lock(mu_);
            ran_.push_back(n);
          }
          return body(d);
        };
      }
    };
  }

  struct Outcome {
    Result<void> returned;
    std::vector<std::shared_ptr<structs::JobStatus>> statuses;
  };
  // Runs the job on the calling thread and collects the statuses afterwards. Nobody reads the
  // channel during the run, so its 16 places have to hold everything the run sends.
  Outcome Execute(const structs::Job& job) {
    components::JobStatusChan ch(16);
    Outcome out{component_->Execute(job, ch, {}), {}};
    while (auto s = ch.TryReceive()) out.statuses.push_back(*s);
    return out;
  }

  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  // The fixture's log URL is /logs/run-1 with the query sig=s; the recorded path is compared
  // without the query.
  std::vector<fakes::RecordedRequest> LogPuts() {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : store_->Requests()) {
      if (r.Method == "PUT" && r.Path == "/logs/run-1") out.push_back(r);
    }
    return out;
  }
  fs::path RunsDir() const { return component_->tempDir(); }

  fs::path root_;
  config::Config config_;
  std::unique_ptr<fakes::BlobStore> store_;
  std::shared_ptr<component> component_;
  // Borrowed from the latest run; valid only while that run's operation is alive.
  operation* op_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> ran_;
};

TEST_F(RunComponent, NewMakesItsDirectoriesAndChecksumsNoHooksAsEmpty) {
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "component" / "zorvane" / "runs"));
  EXPECT_TRUE(fs::is_directory(root_ / "cache" / "zorvane"));
  // No hooks directory was made, and New accepts that with an empty checksum.
  EXPECT_EQ(component_->hooksSum(), "");
  EXPECT_EQ(component_->Name(), "zorvane");
  ASSERT_TRUE(component_->Cleanup());
  EXPECT_FALSE(fs::exists(RunsDir()));
}

TEST_F(RunComponent, FinishedRunReportsAfterTeardownClosedTheLogAndRemovedTheRunDirectory) {
  bool dir_during_run = false;
  // The plan body leaves values in the process data, and the final status must turn has-changes
  // into has_changes and the two additions into resource_additions.
  Script({{"zorvanePlanStep", [&](step::ProcessData& d) -> Result<void> {
             dir_during_run = fs::is_directory(RunsDir() / "run-1" / "config");
             d.WithData("has-changes", true);
             d.WithData("run-meta", metadata::Summary{.Resources = {.Additions = 2, .Changes = 1}});
             (void)op_->stream->Write("planned\n");
             return {};
           }}});
  components::JobStatusChan ch(16);
  // Execute gets its own thread so that the statuses can be taken one by one while it works;
  // Receive waits for each.
  std::jthread exec([&] { ASSERT_TRUE(component_->Execute(Job(), ch, {})); });
  auto running = ch.Receive();
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)->Status, "running");
  // The running status is sent before there is a result, so it holds the run keys alone.
  EXPECT_EQ(DataText((*running)->Data),
            R"({"operation":"plan","run_id":"run-1","run_type":"plan"})");
  auto final = ch.Receive();
  ASSERT_TRUE(final);
  // By the time the final status is sent, the full log is stored and the directory is gone.
  ASSERT_EQ(LogPuts().size(), 1u);
  EXPECT_THAT(LogPuts()[0].Body, HasSubstr("planned\n"));
  EXPECT_FALSE(fs::exists(RunsDir() / "run-1"));
  EXPECT_TRUE(dir_during_run);
  EXPECT_EQ((*final)->Type, "plan");
  EXPECT_EQ((*final)->Status, "finished");
  EXPECT_EQ((*final)->Error, "");
  EXPECT_THAT(DataText((*final)->Data), HasSubstr(R"("has_changes":true)"));
  EXPECT_THAT(DataText((*final)->Data), HasSubstr(R"("resource_additions":2)"));
  EXPECT_THAT(DataText((*final)->Data), HasSubstr(R"("run_id":"run-1")"));
  exec.join();
  // Preparation ends with the pre-plan hook and the main list follows. workingDirectoryStep has
  // its place in the run too, but Script leaves it without a recorder, and the teardown steps are
  // not recorded either.
  EXPECT_THAT(
      Ran(),
      ElementsAre("sshKeyStep", "zvvarsStep", "cliConfigStep", "binaryStep", "zorvaneVersionStep",
                  "zorvaneConfigStep(configuration_version_url)", "remoteBackendStep",
                  "sensitiveZVVarsOverrideStep", "executeHookStep(pre-plan)", "zorvaneInitStep",
                  "registryArtifactApprovalStep", "captureEOLStep", "zorvanePlanStep",
                  "jsonArtifactsStep", "executeHookStep(post-plan)"));
}

TEST_F(RunComponent, AFailingStepEndsTheRunWithItsError) {
  // The preparation steps before it succeed without doing anything; the policy plugin download
  // fails.
  component_->prepareOperation = [](operation& op) {
    for (const char* name :
         {"sshKeyStep", "zvvarsStep", "cliConfigStep", "binaryStep", "zorvaneVersionStep"}) {
      op.stepOverrides[name] = [](step::ProcessData&) -> Result<void> { return {}; };
    }
    op.stepOverrides["downloadZVPolicyBinaryStep"] = [](step::ProcessData&) -> Result<void> {
      return Fail("zvpolicy plugin unavailable");
    };
  };
  // An assessment reports under its own type while its run is a plan.
  structs::Job job =
      Job(R"("policy_paths":["p"],"zvpolicy_url":"https://x/p.zip","zvpolicy_checksum":"ab")",
          "assessment");
  job.Features.Set("zvpolicy", true);
  auto out = Execute(job);
  // The run failed, yet Execute succeeds: the failure is in the status, where it gets the prefix
  // "operation failed: ", and in the log, where the prefix starts with a capital letter.
  ASSERT_TRUE(out.returned) << out.returned.error().Message();
  ASSERT_EQ(out.statuses.size(), 2u);
  EXPECT_EQ(out.statuses[0]->Type, "assessment");
  EXPECT_EQ(out.statuses[1]->Type, "assessment");
  EXPECT_EQ(out.statuses[1]->Status, "errored");
  EXPECT_EQ(out.statuses[1]->Error, "operation failed: zvpolicy plugin unavailable");
  ASSERT_EQ(LogPuts().size(), 1u);
  EXPECT_THAT(LogPuts()[0].Body, HasSubstr("Operation failed: zvpolicy plugin unavailable"));
  EXPECT_FALSE(fs::exists(RunsDir() / "run-1"));
}

TEST_F(RunComponent, BadJobsEndBeforeAnyDirectoryIsMade) {
  struct Case {
    std::string extra, error;
    size_t statuses;
  };
  // An unknown member already fails the decoding, so no status is sent. The other three decode and
  // then fail validation, which gives a running and an errored status, the latter with the same
  // text as the returned error.
  for (const Case& c : std::initializer_list<Case>{
           {R"("unknown_key":1)", "failed decoding run: ", 0},
           {R"("token":"")", "failed evaluating run: token is required", 2},
           {R"("run_id":"../escape")",
            "failed evaluating run: run_id must be a single path component", 2},
           {R"("working_directory":"../../x")",
            "failed evaluating run: working_directory must be a relative path inside the "
            "configuration directory",
            2}}) {
    SCOPED_TRACE(c.extra);
    // A later member wins in the decoder, so the base members can be overridden.
    auto out = Execute(Job(c.extra));
    ASSERT_FALSE(out.returned);
    EXPECT_THAT(out.returned.error().Message(), ::testing::StartsWith(c.error));
    ASSERT_EQ(out.statuses.size(), c.statuses);
    if (c.statuses == 2) {
      EXPECT_EQ(out.statuses[0]->Status, "running");
      EXPECT_EQ(out.statuses[1]->Status, "errored");
      EXPECT_EQ(out.statuses[1]->Error, out.returned.error().Message());
    }
    // Validation comes before the operation exists, so even the id ../escape has made nothing on
    // disk.
    EXPECT_TRUE(fs::is_empty(RunsDir()));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  }
}

TEST_F(RunComponent, SignalsAreCheckedBeforeTheyReachTheRun) {
  auto sig = [](std::string type, std::string data) {
    return structs::JobSignal{.JobType = std::move(type), .Data = *structs::JSONMap::Parse(data)};
  };
  struct Case {
    structs::JobSignal signal;
    std::string error;
  };
  // The second and third signals are malformed and get their own errors although no run is active,
  // because contents are checked before the idle state. Signal names are case-sensitive: Cancel is
  // not cancel.
  const std::vector<Case> idle{
      {sig("plan", R"({"signal":"cancel","run_id":"run-1"})"), "component is currently idle"},
      {sig("plan", R"({"signal":"Cancel","run_id":"run-1"})"),
       R"(invalid signal: invalid signal type "Cancel")"},
      {sig("plan", R"({"signal":"cancel"})"), "invalid signal: missing run id"},
  };
  for (const Case& c : idle) {
    SCOPED_TRACE(c.error);
    auto r = component_->Signal(c.signal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto extra = component_->Signal(sig("plan", R"({"signal":"cancel","run_id":"r","x":1})"));
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().Message(), ::testing::StartsWith("failed decoding signal: "));

  // While a run waits in its pre-operation hook, mismatched signals leave it alone.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Script({{"executeHookStep(pre-plan)", [&](step::ProcessData&) -> Result<void> {
             entered.set_value();
             released.wait();
             return {};
           }}});
  components::JobStatusChan ch(16);
  std::jthread exec([&] { (void)component_->Execute(Job(), ch, {}); });
  entered.get_future().wait();
  // The first signal fits the job type but names another run; the second names the right run under
  // another type.
  for (const Case& c :
       std::vector<Case>{{sig("plan", R"({"signal":"cancel","run_id":"run-2"})"),
                          R"(run id "run-2" does not match current job "run-1")"},
                         {sig("apply", R"({"signal":"cancel","run_id":"run-1"})"),
                          R"(job type "apply" does not match current job "plan")"}}) {
    // No assertion may leave the run waiting here.
    auto r = component_->Signal(c.signal);
    EXPECT_EQ(r ? "" : r.error().Message(), c.error);
  }
  // Must come before the join, since the hook waits for it.
  release.set_value();
  exec.join();
  std::vector<std::string> statuses;
  while (auto s = ch.TryReceive()) statuses.push_back((*s)->Status);
  // A cancel that had got through would show as canceled here.
  EXPECT_THAT(statuses, ElementsAre("running", "finished"));
}

// A step that runs a real child whose own child (in the same process group) records SIGINT.
class CancelTest : public RunComponent {
 protected:
  // Writes two scripts: child.sh starts grand.sh and waits for it, so a signal has to reach a
  // process that the component did not start itself. With ignore_int the grandchild ignores
  // SIGINT; otherwise it leaves a file named int and exits 0. child.sh then ends with 3, which the
  // step turns into a failure.
  void Child(bool ignore_int) {
    const fs::path marks = root_ / "outside";
    WriteFile(root_ / "child.sh", "sh \"$1\" \"$2\"\nexit 3\n");
    // The trap is set before the pid is published, and the pid file is renamed into place, so once
    // the test sees it the handler is ready and the number complete.
    WriteFile(
        root_ / "grand.sh",
        std::string(ignore_int ? "trap '' INT\n" : "trap 'echo INT > \"$1/int\"; exit 0' INT\n") +
            "echo $$ > \"$1/pid.tmp\"; mv \"$1/pid.tmp\" \"$1/pid\"\n"
            "while :; do sleep 0.05; done\n");
    Script({{"zorvanePlanStep", [this, marks](step::ProcessData&) -> Result<void> {
               commands::Command cmd{.Path = "/bin/sh",
                                     .Args = {(root_ / "child.sh").string(),
                                              (root_ / "grand.sh").string(), marks.string()}};
               commands::Options opts;
               // Cancels of the operation reach the child through this channel.
               opts.SignalCh = op_->signalCh;
               auto code = commands::Run(cmd, opts);
               if (!code) return Fail(code.error());
               if (*code != 0) return Fail(fmt::format("plan exited with {}", *code));
               return {};
             }}});
  }
  // Waits until the grandchild is ready and returns its process id, so no signal is sent too
  // early.
  int GrandPid() {
    std::string pid;
    EXPECT_TRUE(ComponentEventually([&] { return fs::exists(root_ / "outside" / "pid"); }));
    return std::stoi(ReadFile(root_ / "outside" / "pid"));
  }
};

TEST_F(CancelTest, CancelInterruptsTheWholeProcessGroupAndEndsCanceled) {
  Child(/*ignore_int=*/false);
  components::JobStatusChan ch(16);
  std::jthread exec([&] { ASSERT_TRUE(component_->Execute(Job(), ch, {})); });
  (void)GrandPid();
  auto sig = structs::JobSignal{
      .JobType = "plan",
      .Data = *structs::JSONMap::Parse(R"({"signal":"cancel","run_id":"run-1"})")};
  ASSERT_TRUE(component_->Signal(sig));
  exec.join();
  // The marker is written by the grandchild, so it proves that SIGINT reached more than the direct
  // child.
  EXPECT_TRUE(ComponentEventually([&] { return fs::exists(root_ / "outside" / "int"); }));
  std::vector<std::shared_ptr<structs::JobStatus>> statuses;
  while (auto s = ch.TryReceive()) statuses.push_back(*s);
  ASSERT_EQ(statuses.size(), 2u);
  // The interrupted step also fails; the cancel decides the status and the failure stays in the
  // error text.
  EXPECT_EQ(statuses[1]->Status, "canceled");
  EXPECT_THAT(statuses[1]->Error, HasSubstr("operation failed: "));
  ASSERT_EQ(LogPuts().size(), 1u);
  EXPECT_THAT(LogPuts()[0].Body,
              HasSubstr("Cancel received. Attempting to gracefully stop the operation."));
  EXPECT_FALSE(fs::exists(RunsDir() / "run-1"));
}

TEST_F(CancelTest, ForceCancelKillsTheWholeProcessGroupAndReportsNothingMore) {
  Child(/*ignore_int=*/true);
  components::JobStatusChan ch(16);
  std::jthread exec([&] { ASSERT_TRUE(component_->Execute(Job(), ch, {})); });
  // Read while the run is still going, because the id is needed afterwards to look the process up.
  const int pid = GrandPid();
  ASSERT_TRUE(component_->ForceCancel());
  exec.join();
  // Gone, or a zombie waiting for whoever adopted it.
  EXPECT_TRUE(ComponentEventually([&] {
    // The stat line has the form pid (name) state, so ") Z" marks a zombie; an empty text means
    // the entry has vanished.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }));
  std::vector<std::string> statuses;
  while (auto s = ch.TryReceive()) statuses.push_back((*s)->Status);
  // No final status follows a force-cancel, yet the run directory has been removed.
  EXPECT_THAT(statuses, ElementsAre("running"));
  EXPECT_FALSE(fs::exists(RunsDir() / "run-1"));
  EXPECT_TRUE(component_->ForceCancel());  // idle: nothing to do
}

TEST_F(RunComponent, WorkingDirectoryMustResolveInsideTheConfiguration) {
  struct Case {
    std::string link;  // target of config/wd
    bool escapes;
  };
  // Two links lead out of the configuration, one absolute and one climbing with .. segments, while
  // sub stays inside and must be accepted.
  for (const Case& c : std::initializer_list<Case>{
           {(root_ / "outside").string(), true}, {"../../../../outside", true}, {"sub", false}}) {
    SCOPED_TRACE(c.link);
    {
      // The fixture serves three runs in this test, so names recorded by the previous one are
      // dropped.
      std::lock_guard lock(mu_);
      ran_.clear();
    }
    // Plants the link during the configuration step, before the working directory is resolved, as
    // if it had been in the archive.
    Script(
        {{"zorvaneConfigStep(configuration_version_url)", [&](step::ProcessData&) -> Result<void> {
            fs::create_directory(fs::path(op_->configDir) / "sub");
            fs::create_symlink(c.link, fs::path(op_->configDir) / "wd");
            return {};
          }}});
    auto out = Execute(Job(R"("working_directory":"wd")"));
    ASSERT_TRUE(out.returned);
    ASSERT_EQ(out.statuses.size(), 2u);
    if (c.escapes) {
      EXPECT_EQ(out.statuses[1]->Status, "errored");
      EXPECT_EQ(
          out.statuses[1]->Error,
          R"(operation failed: working directory "wd" leads outside the configuration directory)");
      // The run stops at the working directory, before the backend override could be written
      // through the link.
      EXPECT_THAT(Ran(), ::testing::Not(::testing::Contains("remoteBackendStep")));
    } else {
      EXPECT_EQ(out.statuses[1]->Status, "finished");
    }
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_FALSE(fs::exists(RunsDir() / "run-1"));
  }
}

TEST_F(RunComponent, FailingPreHookSkipsTheMainListButNotTheTeardown) {
  Script({{"executeHookStep(pre-plan)",
           [](step::ProcessData&) -> Result<void> { return Fail("hook exited 1"); }}});
  auto out = Execute(Job());
  ASSERT_TRUE(out.returned);
  ASSERT_EQ(out.statuses.size(), 2u);
  EXPECT_EQ(out.statuses[1]->Status, "errored");
  EXPECT_EQ(out.statuses[1]->Error, "operation failed: hook exited 1");
  // A preparation failure carries no result: only the run keys.
  EXPECT_EQ(DataText(out.statuses[1]->Data),
            R"({"operation":"plan","run_id":"run-1","run_type":"plan"})");
  // The last recorded step is the hook itself, so nothing of the main list was started. The
  // uploaded log and the missing directory below show that teardown ran all the same.
  EXPECT_EQ(Ran().back(), "executeHookStep(pre-plan)");
  ASSERT_EQ(LogPuts().size(), 1u);
  EXPECT_FALSE(fs::exists(RunsDir() / "run-1"));
}

TEST_F(RunComponent, LeftoverRunDirectoryIsRemovedWithoutFollowingItsLinks) {
  WriteFile(root_ / "outside" / "keep", "x");
  // Sets up what an earlier run with the same id might leave: a directory without write or search
  // permission and a link out of the tree. The link must be removed as a link, leaving the file
  // keep in place.
  fs::create_directories(RunsDir() / "run-1" / "config" / "ro");
  fs::create_directory_symlink(root_ / "outside", RunsDir() / "run-1" / "config" / "link");
  fs::permissions(RunsDir() / "run-1" / "config" / "ro", fs::perms::owner_read);
  Script();
  auto out = Execute(Job());
  ASSERT_TRUE(out.returned);
  EXPECT_EQ(out.statuses.back()->Status, "finished");
  EXPECT_EQ(ReadFile(root_ / "outside" / "keep"), "x");
  EXPECT_FALSE(fs::exists(RunsDir() / "run-1"));
}

// The lists can be built from the run record and the features alone, so no component or store is
// needed.
TEST(StepLists, SlotsFollowTheOperationAndTheRun) {
  struct Case {
    std::string op, extra_note;
    std::function<void(zorvane::operation&)> setup;
    std::vector<std::string> main;
  };
  // An optional URL adds its step at a fixed place. A runtime_report without its URL keeps just
  // the hook, and an apply runs its init with -backend=false.
  const std::vector<Case> cases{
      {"plan",
       "optional URLs",
       [](operation& op) {
         op.run.zorvane_show_output_url = "u";
         op.run.filesystem_url = "u";
       },
       {"zorvaneInitStep", "registryArtifactApprovalStep", "captureEOLStep", "zorvanePlanStep",
        "jsonArtifactsStep", "zvShowPlainTextStep", "uploadFilesystemStep(filesystem_url)",
        "executeHookStep(post-plan)"}},
      {"apply",
       "",
       [](operation& op) { op.run.runtime_report_url = "u"; },
       {"zorvaneInitStep(ZV_CLI_ARGS_init=-backend=false)", "captureEOLStep", "zorvaneApplyStep",
        "workspaceModulesStep", "runtimeReportStep", "executeHookStep(post-apply)"}},
      {"test_cleanup",
       "",
       nullptr,
       {"zorvaneTestCleanupStep", "uploadFilesystemStep(test_cleanup_snapshot_upload_url)",
        "executeHookStep(post-test_cleanup)"}},
      {"runtime_report", "no report URL", nullptr, {"executeHookStep(post-runtime_report)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.extra_note);
    operation op;
    op.run.operation = c.op;
    if (c.setup) c.setup(op);
    EXPECT_EQ(stepNames(op.mainSteps()), c.main);
  }

  // An apply with several options on at once. The proxy starts before cliConfigStep, which takes
  // the listener from the process data to choose its URLs, and it stops last in the teardown.
  operation op;
  op.run.operation = "apply";
  op.features.Set("hyok-state-encryption", true);
  op.features.Set("zvpolicy-private-beta", true);
  op.run.init_zvpolicy_sets.resize(1);
  op.run.jit_authentication.emplace();
  op.run.jit_authentication->CellarixAuthenticationAliases.emplace();
  op.run.jit_authentication->AwsAuthentication.emplace();
  EXPECT_THAT(stepNames(op.prepSteps()),
              ElementsAre("hyokInitStep", "pellamProxyStartStep", "sshKeyStep", "zvvarsStep",
                          "cliConfigStep", "binaryStep", "zorvaneVersionStep",
                          "downloadZVPolicyBinaryStep", "cellarixAuthenticationStep",
                          "awsAuthenticationStep", "downloadFilesystemStep", "workingDirectoryStep",
                          "downloadZVPolicySets(zvpolicy-init)", "executeHookStep(pre-apply)"));
  EXPECT_THAT(stepNames(op.teardownSteps()),
              ElementsAre("cellarixRevokeTokenStep", "uploadErroredStateStep",
                          "closeOutputStreamStep", "removeTempDirStep", "pellamProxyStopStep"));

  // The JSON artifacts of a plan whose command ran are uploaded even after a failure.
  auto data = step::NewProcessData();
  op.run.operation = "plan";
  // Index 4 is jsonArtifactsStep; the plan itself is at 3.
  auto artifacts = std::dynamic_pointer_cast<step::StepWithOptions>(op.mainSteps().at(4));
  ASSERT_TRUE(artifacts);
  // The options are computed from the process data at the time of asking, so the same step object
  // changes its answer once the plan command has finished.
  EXPECT_FALSE(artifacts->Options(*data).AlwaysExecute);
  data->WithData("plan-command-finished", true);
  EXPECT_TRUE(artifacts->Options(*data).AlwaysExecute);
}

// Every list of every kind of run, with every optional step in it, names only steps that exist:
// building a list with an unknown name aborts the test.
TEST(StepLists, EveryListNamesOnlyKnownSteps) {
  for (const std::string op_name :
       {"plan", "apply", "query", "test", "test_cleanup", "runtime_report"}) {
    SCOPED_TRACE(op_name);
    operation op;
    op.run.operation = op_name;
    // Features, URLs, policy sets and authentication entries are filled in together so that the
    // optional steps depending on them enter the lists.
    for (const char* f : {"hyok-state-encryption", "zvpolicy", "zvpolicy-private-beta",
                          "provider-sets", "tencent-dynamic-credentials"}) {
      op.features.Set(f, true);
    }
    op.run.zorvane_show_output_url = "u";
    op.run.filesystem_url = "u";
    op.run.runtime_report_url = "u";
    op.run.test_resource_snapshot_url = "u";
    op.run.policy_paths = {"p"};
    op.run.zvpolicy_sets.resize(1);
    op.run.init_zvpolicy_sets.resize(1);
    op.run.provider_sets.resize(1);
    jitAuth& j = op.run.jit_authentication.emplace();
    j.CellarixAuthentication.emplace();
    j.CellarixBackedAwsAuthentication.emplace();
    j.CellarixBackedAzureAuthentication.emplace();
    j.CellarixBackedGcpAuthentication.emplace();
    j.GcpAuthentication.emplace();
    j.AwsAuthentication.emplace();
    j.AzureAuthentication.emplace();
    j.KubernetesAuthentication.emplace();
    j.QrmAuthentication.emplace();
    j.QcxBackedGcpAuthentication.emplace();
    j.QcxBackedAwsAuthentication.emplace();
    j.TencentcloudAuthentication.emplace();
    std::vector<std::string> names = stepNames(op.prepSteps());
    for (auto list : {op.mainSteps(), op.teardownSteps()}) {
      for (std::string& n : stepNames(list)) names.push_back(std::move(n));
    }
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("?")));
    // Shows that the options really took effect; without it, empty lists would satisfy the check
    // above.
    EXPECT_THAT(names, ::testing::Contains("tencentcloudAuthenticationStep"));
  }
}

// Cancels an operation that has no stream yet. The notice must be kept and written ahead of the
// first output once init opens the stream, and a full signal queue must drop the extra signal
// instead of blocking.
TEST(Operation, CancelsBeforeTheStreamAreToldFirstAndNeverBlock) {
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  const fs::path root = fs::temp_directory_path() / ("zorvane_op_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "runs");
  config::Config cfg;
  cfg.Address = "http://127.0.0.1:1";
  operation op;
  op.config = &cfg;
  op.run.run_id = "r";
  op.run.zorvane_log_url = (*store)->URL("/log");
  op.runsDir = (root / "runs").string();
  op.httpClient = retryhttp::NewClient();
  for (int i = 0; i < 9; ++i) op.cancel();  // the ninth signal is dropped
  EXPECT_TRUE(op.checkFlag("canceled"));
  EXPECT_FALSE(op.checkFlag("force-canceled"));
  ASSERT_TRUE(op.init());
  (void)op.stream->Write("after\n");
  ASSERT_TRUE(op.stream->Close());
  const std::string log = (*store)->Object("/log").value_or("");
  EXPECT_THAT(log, HasSubstr("Cancel received. Attempting to gracefully stop the operation."));
  EXPECT_LT(log.find("Cancel received"), log.find("after\n"));
  int queued = 0;
  // Nothing has read signalCh so far: nine cancels were made, eight fit, and each queued one is a
  // SIGINT.
  while (auto s = op.signalCh.TryReceive()) {
    EXPECT_EQ(*s, SIGINT);
    ++queued;
  }
  EXPECT_EQ(queued, 8);
  fs::remove_all(root);
}

// The preparation steps of this build for a plan job, against loopback storage holding the
// configuration slug and the zipped stand-in CLI.
TEST_F(RunComponent, PreparationStepsBuildTheRunDirectory) {
  // With 022 an ordinary new file would get 644 and a directory 755, so the 600 and 700 checked
  // later come from the component.
  const mode_t old_umask = ::umask(022);
  const std::string zip = (root_ / "cli.zip").string();
  // The CLI entry ends up as bin/zorvane, and the plugins folder goes below .zorvane.d in the run
  // directory.
  ASSERT_TRUE(preptest::MakeZip(zip,
                                {{"zorvane", fakes::FakeCLIScript(), 0755},
                                 {"plugins/", "", 0755},
                                 {"plugins/registry.example/p/zvp", "plugin", 0755}},
                                true));
  const std::string archive = preptest::Slurp(zip);
  store_->Put("/cli.zip", archive);
  // The configuration declares secret and region but not tags; only secret is sent as sensitive,
  // so it alone gets an override.
  store_->Put("/cv", preptest::TarGz({{"wd/", ""},
                                      {"wd/main.zv",
                                       "variable \"secret\" {}\n"
                                       "variable \"region\" {}\n"}}));
  const std::string log = (root_ / "cli.log").string();
  const std::string scenario = (root_ / "scenario.json").string();
  WriteFile(scenario, R"({"version":"1.5.2","commands":{"plan":[{"exit_code":0}]}})");
  // These members come after the base ones and win over them. Version 1.5.2 with
  // use_cloud_integration leads to the cloud block, and the three variables cover a plain string,
  // a sensitive one and a value written as an expression.
  const std::string extra = fmt::format(
      R"("zorvane_url":"{}","zorvane_checksum":"{}","configuration_version_url":"{}",)"
      R"("use_cloud_integration":true,"working_directory":"wd",)"
      R"("zvvars":[{{"key":"region","value":"eu <west>"}},)"
      R"({{"key":"secret","value":"s3","sensitive":true}},{{"key":"tags","value":" {{ a = 1 }} ","vsk":true}}],)"
      R"("provider_sets":[{{"external_id":"a1","configuration_vsk":"provider \"x\" {{}}\n"}}],)"
      R"("environment":{{"ZVK_FAKE_CLI_SCENARIO":"{}","ZVK_FAKE_CLI_LOG":"{}","ZV_CLI_ARGS":"-x"}})",
      store_->URL("/cli.zip?sig=s"), preptest::Sha256Hex(archive), store_->URL("/cv?sig=s"),
      scenario, log);

  std::map<std::string, std::string> seen;  // relative path -> mode and content
  component_->prepareOperation = [&](operation& op) {
    op_ = &op;
    const std::set<std::string> mine = {
        "sshKeyStep",          "zvvarsStep",         "cliConfigStep",
        "binaryStep",          "zorvaneVersionStep", "zorvaneConfigStep(configuration_version_url)",
        "remoteBackendStep",   "providerSetStep",    "sensitiveZVVarsOverrideStep",
        "workingDirectoryStep"};
    std::vector<std::string> names = stepNames(op.prepSteps());
    for (const std::string& n : stepNames(op.mainSteps())) names.push_back(n);
    for (const std::string& n : names) {
      if (mine.contains(n)) continue;
      op.stepOverrides[n] = [this, n](step::ProcessData&) -> Result<void> {
        std::lock_guard lock(mu_);
        ran_.push_back(n);
        return {};
      };
    }
    // The pre-plan hook leaves stored environment lines for the commands after it.
    op.stepOverrides["executeHookStep(pre-plan)"] = [&op](step::ProcessData&) -> Result<void> {
      WriteFile(fs::path(op.dir) / "env", "HOME=/elsewhere\nSTORED=1\nZV_FROM_HOOK=1\n");
      return {};
    };
    // By now the preparation is finished and the run directory still exists, so the files are
    // copied out here; after Execute they are gone. It also runs the CLI once, with the
    // environment that later commands would get.
    op.stepOverrides["zorvaneInitStep"] = [&op, &seen](step::ProcessData&) -> Result<void> {
      for (const char* rel : {"bin/zorvane", ".zorvane.d/plugins/registry.example/p/zvp",
                              "zorvane.zvvars", ".zorvanerc", "config/wd/zzz_backend_override.zv",
                              "config/wd/provider_a1.zv", "config/wd/zzz_vars_override.zv"}) {
        const std::string p = (fs::path(op.dir) / rel).string();
        seen[rel] = preptest::ModeOf(p) + " " + preptest::Slurp(p);
      }
      seen["config/wd"] = preptest::ModeOf(op.workingDir);
      commands::Command plan = op.createZorvaneCmd()();
      plan.Args = {"plan"};
      auto code = commands::Run(plan, {});
      if (!code || *code != 0) return Fail("plan stand-in failed");
      return {};
    };
  };

  structs::Job job = Job(extra);
  job.Features.Set("provider-sets", true);
  auto out = Execute(job);
  ::umask(old_umask);
  ASSERT_TRUE(out.returned) << out.returned.error().Message();
  ASSERT_EQ(out.statuses.size(), 2u);
  EXPECT_EQ(out.statuses[1]->Status, "finished") << out.statuses[1]->Error;

  // Only the mode and the space are compared; the rest of the entry is the script text.
  EXPECT_EQ(seen["bin/zorvane"].substr(0, 4), "700 ");
  EXPECT_EQ(seen[".zorvane.d/plugins/registry.example/p/zvp"], "700 plugin");
  EXPECT_EQ(seen["zorvane.zvvars"],
            "600 region = \"eu \\u003cwest\\u003e\"\nsecret = \"s3\"\ntags = { a = 1 }\n");
  EXPECT_THAT(seen[".zorvanerc"], ::testing::StartsWith("600 \nhost \""));
  EXPECT_THAT(seen[".zorvanerc"], HasSubstr("credentials \"127.0.0.1:1\" {\n  token = \"tok\"\n}"));
  EXPECT_THAT(
      seen["config/wd/zzz_backend_override.zv"],
      ::testing::StartsWith("600 \nzorvane {\n\tcloud {\n\t\thostname     = \"127.0.0.1:1\""));
  EXPECT_EQ(seen["config/wd/provider_a1.zv"], "600 provider \"x\" {}\n");
  EXPECT_EQ(seen["config/wd/zzz_vars_override.zv"],
            "600 variable \"secret\" { sensitive = true }\n");
  EXPECT_EQ(seen["config/wd"], "700");

  auto calls = fakes::ReadFakeCLILog(log);
  ASSERT_TRUE(calls);
  // The log holds the version query from zorvaneVersionStep and the plan started above.
  ASSERT_EQ(calls->Calls.size(), 2u);
  const fakes::FakeCLICall& version = calls->Calls[0];
  EXPECT_EQ(version.Args, std::vector<std::string>{"version"});
  // The version query runs without the job's CLI arguments and before the hook has stored its
  // lines.
  EXPECT_FALSE(version.Env.contains("ZV_CLI_ARGS"));
  EXPECT_FALSE(version.Env.contains("STORED"));
  const fakes::FakeCLICall& plan = calls->Calls[1];
  EXPECT_EQ(plan.Args, std::vector<std::string>{"plan"});
  EXPECT_EQ(plan.Env.at("STORED"), "1");
  EXPECT_EQ(plan.Env.at("ZV_FROM_HOOK"), "1");
  EXPECT_EQ(plan.Env.at("ZV_CLI_ARGS"), "-x");
  // Nothing in the job or the hook sets ZV_INPUT, so it comes from the component.
  EXPECT_EQ(plan.Env.at("ZV_INPUT"), "0");
  // The stored HOME=/elsewhere loses to the run directory, while the hook's other two lines get
  // through.
  EXPECT_EQ(plan.Env.at("HOME"), (RunsDir() / "run-1").string());
  EXPECT_TRUE(plan.Dir.ends_with("/run-1/config/wd")) << plan.Dir;

  // A second run takes the CLI from the cache.
  auto again = Execute(job);
  ASSERT_TRUE(again.returned);
  EXPECT_EQ(again.statuses[1]->Status, "finished") << again.statuses[1]->Error;
  size_t cli_gets = 0;
  // Each comparison adds 0 or 1. Both runs together fetch the archive once, so the second took it
  // from the cache.
  for (const auto& r : store_->Requests()) cli_gets += r.Method == "GET" && r.Path == "/cli.zip";
  EXPECT_EQ(cli_gets, 1u);
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// Plan, apply and test runs through the component with the real preparation steps and the
// zipped stand-in CLI; the artifact steps of other parts of the run only record that they ran.
class CliRuns : public RunComponent {
 protected:
  // Runs `op` with the stand-in playing `commands`; `extra` adds members to the run record.
  Outcome Run(const std::string& op, const nlohmann::json& commands, std::string extra = "",
              std::optional<std::chrono::nanoseconds> grace = std::nullopt) {
    const std::string zip = (root_ / "cli.zip").string();
    EXPECT_TRUE(preptest::MakeZip(zip, {{"zorvane", fakes::FakeCLIScript(), 0755}},
                                  /*stored=*/true));
    const std::string archive = preptest::Slurp(zip);
    store_->Put("/cli.zip", archive);
    store_->Put("/cv", preptest::TarGz({{"main.zv", "resource \"x\" \"y\" {}\n"}}));
    const std::string scenario = (root_ / "scenario.json").string();
    nlohmann::json all = commands;
    // init is scripted here for each run, so a test describes just the command it is about.
    all["init"] = nlohmann::json::array({nlohmann::json::object()});
    std::ofstream(scenario) << nlohmann::json{{"version", "1.13.0"}, {"commands", all}}.dump();
    component_->prepareOperation = [this, grace](operation& op) {
      op_ = &op;
      op.testGrace = grace;
      for (const char* n : {"registryArtifactApprovalStep", "captureEOLStep", "jsonArtifactsStep",
                            "workspaceModulesStep", "downloadFilesystemStep"}) {
        op.stepOverrides[n] = [this, n](step::ProcessData&) -> Result<void> {
          std::lock_guard lock(mu_);
          ran_.push_back(n);
          return {};
        };
      }
    };
    // Here extra is placed right after a closing brace, so it has to begin with a comma of its
    // own, unlike the argument of Job.
    structs::Job job = Job(fmt::format(
        R"("operation":"{}","zorvane_url":"{}","zorvane_checksum":"{}",)"
        R"("configuration_version_url":"{}","environment":{{"{}":"{}","{}":"{}"}}{})",
        op, store_->URL("/cli.zip?sig=s"), preptest::Sha256Hex(archive), store_->URL("/cv?sig=s"),
        fakes::kFakeCLIScenarioEnv, scenario, fakes::kFakeCLILogEnv, CliLog(), extra));
    // Later members win, so operation overrides the base plan; the job type is a separate field
    // and has to be set to match.
    job.Type = op;
    return Execute(job);
  }
  std::string CliLog() const { return (root_ / "cli.log").string(); }
  // An unreadable log gives an empty list, which the size checks in the tests then catch.
  std::vector<fakes::FakeCLICall> Calls() {
    auto log = fakes::ReadFakeCLILog(CliLog());
    return log ? log->Calls : std::vector<fakes::FakeCLICall>{};
  }
};

TEST_F(CliRuns, PlanLeavesWhatTheArtifactStepsAndTheStatusNeed) {
  // With -detailed-exitcode an exit code of 2 means that the plan succeeded and has changes, so
  // the run finishes with has_changes true.
  auto out =
      Run("plan", {{"plan",
                    {{{"files", {{"zorvane.zvplan", "saved plan"}}},
                      {"output", {{{"stdout", "Plan: 1 to add, 0 to change, 0 to destroy."}}}},
                      {"exit_code", 2}}}}});
  ASSERT_TRUE(out.returned);
  ASSERT_EQ(out.statuses.size(), 2u);
  EXPECT_EQ(out.statuses[1]->Status, "finished") << out.statuses[1]->Error;
  EXPECT_THAT(DataText(out.statuses[1]->Data), HasSubstr(R"("has_changes":true)"));
  EXPECT_THAT(Ran(),
              ElementsAre("registryArtifactApprovalStep", "captureEOLStep", "jsonArtifactsStep"));
  const auto calls = Calls();
  // The calls are the version query at 0, init at 1 and plan at 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].Args, std::vector<std::string>{"init"});
  // A plan's init keeps the backend, whereas the apply test below expects -backend=false in this
  // variable.
  EXPECT_FALSE(calls[1].Env.contains("ZV_CLI_ARGS_init"));
  const std::string run_dir = (RunsDir() / "run-1").string();
  EXPECT_EQ(calls[2].Args,
            (std::vector<std::string>{"plan", "-out=" + run_dir + "/config/zorvane.zvplan",
                                      "-var-file=" + run_dir + "/zorvane.zvvars",
                                      "-detailed-exitcode", "-lock=false"}));
  ASSERT_EQ(LogPuts().size(), 1u);
  EXPECT_THAT(LogPuts()[0].Body, HasSubstr("Plan: 1 to add"));
}

TEST_F(CliRuns, ApplyIgnoringTheInterruptIsKilledAfterTheGrace) {
  // The fake apply ignores SIGINT and would sleep for 60 s. The 3 s timeout sends the interrupt,
  // and after a grace of 300 ms the process is killed, which shows up as exit -1.
  auto out = Run("apply", {{"apply", {{{"ignore_sigint", true}, {"sleep_ms", 60000}}}}},
                 R"(,"timeout":"3s","filesystem_url":"https://x/fs")", 300ms);
  ASSERT_TRUE(out.returned);
  ASSERT_EQ(out.statuses.size(), 2u);
  EXPECT_EQ(out.statuses[1]->Status, "errored");
  EXPECT_EQ(out.statuses[1]->Error, "operation failed: failed running zorvane apply (exit -1)");
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].Env.at("ZV_CLI_ARGS_init"), "-backend=false");
  EXPECT_EQ(calls[2].Args.back(), (RunsDir() / "run-1" / "config" / "zorvane.zvplan").string());
  auto log = fakes::ReadFakeCLILog(CliLog());
  ASSERT_TRUE(log);
  // The kill cannot be caught, so the interrupt is the one signal the fake CLI is able to log.
  ASSERT_EQ(log->Signals.size(), 1u);
  EXPECT_EQ(log->Signals[0].Signal, "SIGINT");
  const std::string body = LogPuts().at(0).Body;
  const size_t warn = body.find("WARNING: This apply has timed out and will now terminate!");
  const size_t kill = body.find("After 3s elapsed, Zorvane was sent a graceful shutdown signal.");
  EXPECT_NE(warn, std::string::npos) << body;
  EXPECT_NE(kill, std::string::npos) << body;
  EXPECT_LT(warn, kill);
}

TEST_F(CliRuns, FailingTestsEndTheRunWithTheirCounts) {
  // Exit code 1 with a test summary still gives a finished run: failing tests are a result of the
  // run, and their counts go into the status data.
  auto out =
      Run("test", {{"test",
                    {{{"output",
                       {{{"stdout", R"({"type":"test_summary","test_summary":{"status":"fail",)"
                                    R"("passed":2,"failed":1,"errored":0,"skipped":0}})"}}}},
                      {"exit_code", 1}}}}});
  ASSERT_TRUE(out.returned);
  ASSERT_EQ(out.statuses.size(), 2u);
  EXPECT_EQ(out.statuses[1]->Status, "finished") << out.statuses[1]->Error;
  EXPECT_THAT(DataText(out.statuses[1]->Data),
              HasSubstr(R"("test_status":"fail","tests_errored":0,"tests_failed":1,)"
                        R"("tests_passed":2,"tests_skipped":0)"));
}

}  // namespace
}  // namespace zvk::zorvane
