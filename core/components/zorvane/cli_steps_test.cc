#include "core/components/zorvane/cli_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/components/zorvane/memory_stream_test_util.h"
#include "core/components/zorvane/metadata/matchers.h"
#include "internal/errors/errors.h"
#include "lib/version/version.h"
#include "test/fakes/fake_cli.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

using steptest::MemoryStream;

// Order is part of the contract: policies come first, then -json, then -var-file. An unset
// optional adds no argument at all, and query has -json in both forms.
TEST(ArgumentLists, InitAndQuery) {
  EXPECT_EQ(initArgs({}), Args{"init"});
  EXPECT_EQ(initArgs({.policyPaths = {"/p/a", "/p/b"}, .json = true, .varFile = "/r/v.zvvars"}),
            (Args{"init", "--policies=/p/a", "--policies=/p/b", "-json", "-var-file=/r/v.zvvars"}));
  EXPECT_EQ(queryArgs("/r/v", std::nullopt), (Args{"query", "-json", "-var-file=/r/v"}));
  EXPECT_EQ(queryArgs("/r/v", "/r/gen.zv"),
            (Args{"query", "-json", "-var-file=/r/v", "-generate-config-out=/r/gen.zv"}));
}

// The five head arguments are present in each case. With -detailed-exitcode the CLI can report
// "succeeded, with changes" as exit code 2, which the plan step's test further down relies on.
TEST(ArgumentLists, Plan) {
  const std::string head[] = {"plan", "-out=/c/p.zvplan", "-var-file=/r/v", "-detailed-exitcode",
                              "-lock=false"};
  // Appends to a fresh copy of the head, so a case lists just what its options add.
  auto with = [&](Args tail) {
    Args a(std::begin(head), std::end(head));
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const planArgsInput base{.planFile = "/c/p.zvplan", .zvvarsFile = "/r/v"};
  struct Case {
    std::string name;
    planArgsInput in;
    Args want;
  };
  // Works on a copy of base, so no case sees the fields another one set.
  auto edit = [&](auto f) {
    planArgsInput in = base;
    f(in);
    return in;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", base, with({})},
           {"addresses", edit([](auto& in) {
              in.replaceAddrs = {"a", "b"};
              in.targetAddrs = {"c"};
            }),
            with({"-replace", "a", "-replace", "b", "-target", "c"})},
           {"everything", edit([](auto& in) {
              in.targetAddrs = {"t"};
              in.policyPaths = {"/pol", "/set"};
              in.invokeAddrs = {"action.x"};
              // This combination is one planContradiction refuses (destroy with refresh-only).
              // planArgs renders it all the same, so a caller has to ask for the contradiction
              // before it builds the list. Having it all on also pins the relative order of the
              // flags.
              in.destroy = in.skipRefresh = in.json = in.refreshOnly = in.assessment = true;
              in.generatedConfigFile = "/r/gen.zv";
            }),
            with({"-target", "t", "--policies=/pol", "--policies=/set", "-invoke", "action.x",
                  "-destroy", "-refresh=false", "-json", "-generate-config-out=/r/gen.zv",
                  "-refresh-only", "-refresh=true"})},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planArgs(c.in), c.want);
  }
}

// Most rows break several rules at once to show which check wins. With all six flags set, the
// destroy and refresh-only message is returned. With skipRefresh, assessment and invokes set, the
// refresh message comes before the one about invoking in an assessment. Targets alone, in the
// first row, are no contradiction.
TEST(ArgumentLists, PlanContradictionsInTheirOrder) {
  struct Case {
    bool destroy, refreshOnly, skipRefresh, assessment, targets, invokes;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {false, false, false, false, true, false, std::nullopt},
           {true, true, true, true, true, true,
            "cannot execute a plan when -destroy and -refresh-only is set."},
           {false, true, true, false, false, false,
            "cannot execute a plan when -refresh-only and -refresh=false is set."},
           {false, false, true, true, false, true,
            "cannot execute an assessment when -refresh=false is set."},
           {true, false, false, false, true, true, "cannot invoke an action as a destroy plan"},
           {false, false, false, true, true, true,
            "cannot invoke an action with specific resource targets set"},
           {false, false, false, true, false, true,
            "cannot invoke an action as part of an assessment"}}) {
    EXPECT_EQ(planContradiction(c.destroy, c.refreshOnly, c.skipRefresh, c.assessment, c.targets,
                                c.invokes),
              c.want);
  }
}

// The plan file is the one positional argument, so options are inserted before it. Apply passes
// -var-file and its value as two arguments, where init, plan and query join them with "=".
TEST(ArgumentLists, ApplyKeepsThePlanFileLast) {
  EXPECT_EQ(applyArgs({.planFile = "/c/p"}), (Args{"apply", "-lock=false", "/c/p"}));
  EXPECT_EQ(applyArgs({.planFile = "/c/p", .json = true, .varFile = "/r/v", .policyPaths = {"/x"}}),
            (Args{"apply", "-lock=false", "-json", "-var-file", "/r/v", "--policies=/x", "/c/p"}));
}

// An empty directory becomes an explicit empty -test-directory value for test but is left out for
// cleanup, while "tests" is left out by both and "t2" is passed by both. A parallelism of 0 or -1
// adds nothing; 4 does. The same input has repair set, and it shows up in the cleanup list alone.
TEST(ArgumentLists, TestAndTestCleanupTreatTheTestDirectoryDifferently) {
  struct Case {
    testArgsInput in;
    Args test, cleanup;
  };
  for (const Case& c : std::vector<Case>{
           {{.zvvarsFile = "/v"},
            {"test", "-var-file=/v", "-json", "-test-directory", ""},
            {"test", "cleanup", "-var-file=/v", "-json"}},
           {{.zvvarsFile = "/v", .testDirectory = "tests", .parallelism = -1},
            {"test", "-var-file=/v", "-json"},
            {"test", "cleanup", "-var-file=/v", "-json"}},
           {{.zvvarsFile = "/v",
           .filters = {"a", "b"},
           .testDirectory = "t2",
           .verbose = true,
           .repair = true,
           .parallelism = 4},
            {"test", "-var-file=/v", "-json", "-filter", "a", "-filter", "b", "-test-directory",
             "t2", "-verbose", "-parallelism", "4"},
            {"test", "cleanup", "-var-file=/v", "-json", "-filter", "a", "-filter", "b", "-repair",
             "-test-directory", "t2", "-verbose", "-parallelism", "4"}}}) {
    EXPECT_EQ(testArgs(c.in), c.test);
    EXPECT_EQ(testCleanupArgs(c.in), c.cleanup);
  }
}

// Steps against the stand-in CLI: each test scripts its calls and reads back what it saw.
class CliStep : public ::testing::Test {
 protected:
  // The process id and test name keep test processes running side by side out of each other's
  // directory. Removing the directory first clears what an aborted run with the same id may have
  // left, such as an old log that would upset the call counts.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cli_steps_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A command maker for the stand-in playing `commands` (the scenario's "commands" object).
  // With `awaitReady`, the step's time-outs start counting only once the stand-in's signal
  // handling is in place, however long a loaded machine takes to start it.
  zorvaneCmd Cmd(const nlohmann::json& commands, bool awaitReady = false) {
    // The file name is fixed, so a further Cmd call in the same test replaces the scenario for
    // makers handed out earlier as well. Run a step before making the next command.
    const std::string scenario = (dir_ / "scenario.json").string();
    std::ofstream(scenario) << nlohmann::json{{"version", "1.9.0"}, {"commands", commands}}.dump();
    return [this, scenario, awaitReady] {
      commands::Command c{
          .Path = fakes::FakeCLIPath(),
          .Dir = dir_.string(),
          .Env = std::vector<std::string>{std::string(fakes::kFakeCLIScenarioEnv) + "=" + scenario,
                                          std::string(fakes::kFakeCLILogEnv) + "=" + LogPath()}};
      if (awaitReady) {
        c.Started = [log = LogPath()](pid_t pid) {
          EXPECT_TRUE(fakes::AwaitFakeCLIReady(log, pid)) << "the stand-in never got ready";
        };
      }
      return c;
    };
  }
  std::string LogPath() const { return (dir_ / "cli.log").string(); }
  // Reads the file anew on each call. An unreadable log fails the test but yields an empty log, so
  // the caller goes on to its own checks instead of dereferencing an error.
  fakes::FakeCLILog Log() {
    auto log = fakes::ReadFakeCLILog(LogPath());
    EXPECT_TRUE(log) << log.error().Message();
    return log ? *log : fakes::FakeCLILog{};
  }
  // The parsed version is dereferenced unchecked, so the text must be a valid version. Tests that
  // skip this call exercise a step with no stored version.
  void WithVersion(std::string_view v) {
    data_.WithData("zorvane-version", *version::NewVersion(v));
  }

  fs::path dir_;
  // Shared with the step, so the text can be read after the step is gone. It accumulates over runs
  // until a test puts a new stream here.
  std::shared_ptr<MemoryStream> out_ = std::make_shared<MemoryStream>();
  step::ProcessData data_;
};

// Success gives an empty text, so one comparison checks both the outcome and the message.
std::string StepErrText(const Result<void>& r) { return r ? "" : r.error().Message(); }
bool IsUser(const Result<void>& r) { return !r && errors::IsUserError(r.error()); }

TEST_F(CliStep, InitShowsItsOutputOnlyWhenItFails) {
  const nlohmann::json ok = {{"stdout", "installing"}};
  // Starts from a fresh stream and empty data each time, so the text checked after a run is that
  // run's alone. An empty version means none is stored.
  auto run = [&](int code, std::string_view version, bool jsonFeature) {
    out_ = std::make_shared<MemoryStream>();
    data_ = {};
    if (!version.empty()) WithVersion(version);
    zorvaneInitStep s;
    s.output = out_;
    s.cmd = Cmd({{"init", {{{"output", {ok}}, {"exit_code", code}}}}});
    s.zvvarsFile = "/r/v";
    if (jsonFeature) s.features.Set("zorvane-init-json", true);
    return s.Execute(data_);
  };
  ASSERT_TRUE(run(0, "1.9.0", false));
  EXPECT_EQ(out_->Text(), "Initializing plugins and modules...\n");

  // The same scripted line that stayed hidden on success now follows the introduction, and the
  // exit code ends up in a user error.
  auto failed = run(3, "1.9.0", false);
  EXPECT_EQ(StepErrText(failed), "failed running zorvane init (exit 3)");
  EXPECT_TRUE(IsUser(failed));
  EXPECT_EQ(out_->Text(), "Initializing plugins and modules...\ninstalling\n");

  EXPECT_EQ(StepErrText(run(0, "", false)),
            "failed checking zorvane version: zorvane version could not be determined");

  // The feature is on in all three runs, so the version decides: 1.8.9 gets neither option,
  // 1.15.0-beta1 gets -json, and 1.15.0-beta2 gets -json and the variables file, although
  // zvvarsFile is set every time.
  ASSERT_TRUE(run(0, "1.8.9", true));
  ASSERT_TRUE(run(0, "1.15.0-beta1", true));
  ASSERT_TRUE(run(0, "1.15.0-beta2", true));
  const auto calls = Log().Calls;
  ASSERT_EQ(calls.size(), 5u);  // the version-less run started nothing
  // Index 0 is the first success, 1 the exit-3 run, and 2 to 4 are the three runs with the feature
  // on.
  EXPECT_EQ(calls[0].Args, Args{"init"});
  EXPECT_EQ(calls[2].Args, Args{"init"});
  EXPECT_EQ(calls[3].Args, (Args{"init", "-json"}));
  EXPECT_EQ(calls[4].Args, (Args{"init", "-json", "-var-file=/r/v"}));
}

// Init's output past its first MiB waits in an unnamed file of the spool directory (or in memory
// where there is none) and comes back whole and in order when init fails; nothing is left behind.
TEST_F(CliStep, InitKeepsALargeOutputWholeWhereverItWaits) {
  // With its newline each line is 100 bytes, so the output is 3,000,000 bytes against the
  // 1,048,576 that are held in memory first.
  const std::string line(99, 'o');
  constexpr long kLines = 30000;  // about 3 MiB: mostly past the part kept in memory
  const fs::path spool = dir_ / "spool";
  fs::create_directories(spool);
  // An existing directory, no directory, and a path that was never created. The last must not cost
  // any output or change the error.
  for (const std::string& dir : {spool.string(), std::string(), (dir_ / "missing").string()}) {
    SCOPED_TRACE(dir);
    out_ = std::make_shared<MemoryStream>();
    data_ = {};
    WithVersion("1.9.0");
    zorvaneInitStep s;
    s.output = out_;
    s.cmd = Cmd({{"init",
                  {{{"output", {{{"stdout", line}, {"repeat", kLines}}, {{"stderr", "the end"}}}},
                    {"exit_code", 1}}}}});
    s.spoolDir = dir;
    EXPECT_EQ(StepErrText(s.Execute(data_)), "failed running zorvane init (exit 1)");
    const std::string text = out_->Text();
    const std::string intro = "Initializing plugins and modules...\n";
    // The 8 is the length of "the end\n". With the 36 bytes of the introduction the total is 36 +
    // 3,000,000 + 8 = 3,000,044, so a byte lost or doubled where memory hands over to the file is
    // noticed.
    ASSERT_EQ(text.size(), intro.size() + kLines * (line.size() + 1) + 8);
    EXPECT_TRUE(text.starts_with(intro + line + "\n"));
    EXPECT_TRUE(text.ends_with(line + "\nthe end\n"));
    // After the introduction, the first character that is neither "o" nor a newline must be the
    // "t" of the last line. This finds a stray byte anywhere in the middle, which the checks of
    // both ends would miss.
    EXPECT_EQ(text.find_first_not_of("o\n", intro.size()), text.size() - 8);
    EXPECT_TRUE(fs::is_empty(spool));
  }
}

TEST_F(CliStep, PlanLeavesItsResultsWhateverItsExitCode) {
  struct Case {
    int code;
    std::string error;
    bool changes;
  };
  // Exit code 2 is a success that sets has-changes; 1 is a failure. The summary and the finished
  // flag are stored in all three cases, so later steps can read them after a failed plan too.
  for (const Case& c : std::initializer_list<Case>{
           {0, "", false}, {2, "", true}, {1, "failed running zorvane plan (exit 1)", false}}) {
    SCOPED_TRACE(c.code);
    data_ = {};
    WithVersion("1.9.0");
    zorvanePlanStep s;
    s.stream = out_;
    s.cmd = Cmd({{"plan",
                  {{{"output", {{{"stdout", "Plan: 1 to add, 2 to change, 3 to destroy."}}}},
                    {"exit_code", c.code}}}}});
    s.planFile = "/c/p";
    s.zvvarsFile = "/r/v";
    s.allowConfigGeneration = true;
    // Nothing in the scenario writes this file, and the step is expected to store
    // generated-configuration as false, not to leave it unset.
    s.generatedConfigFile = (dir_ / "gen.zv").string();
    auto r = s.Execute(data_);
    EXPECT_EQ(StepErrText(r), c.error);
    EXPECT_EQ(IsUser(r), !c.error.empty());
    EXPECT_EQ(*data_.Get<bool>("has-changes"), c.changes);
    EXPECT_TRUE(*data_.Get<bool>("plan-command-finished"));
    EXPECT_FALSE(*data_.Get<bool>("generated-configuration"));
    // Three different counts, so a swap between additions, changes and destructions would show.
    EXPECT_EQ(*data_.Get<metadata::Summary>("run-meta"),
              (metadata::Summary{.Resources = {.Additions = 1, .Changes = 2, .Destructions = 3}}));
  }
  EXPECT_THAT(out_->Text(), HasSubstr("Plan: 1 to add"));

  // Contradictory options start nothing and leave nothing.
  data_ = {};
  // This step has neither a stream nor a stored version, yet the contradiction is what it reports:
  // the options are checked before either is needed.
  zorvanePlanStep bad;
  bad.destroy = bad.refreshOnly = true;
  bad.cmd = Cmd(nlohmann::json::object());
  EXPECT_EQ(StepErrText(bad.Execute(data_)),
            "cannot execute a plan when -destroy and -refresh-only is set.");
  EXPECT_TRUE(data_.Data.empty());
  // The three calls are those of the loop above.
  EXPECT_EQ(Log().Calls.size(), 3u);
}

TEST_F(CliStep, PlanPassesPoliciesOnlyToACapableCli) {
  // 1.12.0 does not take policies and the policy prerelease of 1.13.0 does. The older CLI is no
  // error: the plan runs without the policy arguments and environment.
  for (const char* v : {"1.12.0", "1.13.0-policy20250601"}) {
    data_ = {};
    WithVersion(v);
    zorvanePlanStep s;
    s.stream = out_;
    s.cmd = Cmd({{"plan", {{{"exit_code", 0}}}}});
    s.zvpolicyEnabled = true;
    s.policyPaths = {"/pol"};
    s.zvpolicyBinPath = "/bin/plugin";
    s.workspaceTags = {{"z", "1"}, {"a", "<b>"}};
    ASSERT_TRUE(s.Execute(data_));
  }
  const auto calls = Log().Calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].Env.contains("ZV_POLICY_PLUGIN"));
  EXPECT_EQ(calls[1].Args.back(), "--policies=/pol");
  EXPECT_EQ(calls[1].Env.at("ZV_POLICY_PLUGIN"), "/bin/plugin");
  EXPECT_EQ(calls[1].Env.at("ZV_POLICY_TAGS"), R"({"a":"\u003cb\u003e","z":"1"})");
}

TEST_F(CliStep, PlanOverTheRunTimeOutIsKilledAtOnce) {
  WithVersion("1.9.0");
  zorvanePlanStep s;
  s.stream = out_;
  s.cmd = Cmd({{"plan", {{{"sleep_ms", 20000}}}}});
  s.timeout = 300ms;
  auto r = s.Execute(data_);
  // An exit code of -1 stands for a process ended by a signal.
  EXPECT_EQ(StepErrText(r), "failed running zorvane plan (exit -1)");
  EXPECT_THAT(out_->Text(), HasSubstr("[\nERROR: This plan has timed out and will now terminate!\n"
                                      "\nA 300ms maximum run time"));
  EXPECT_TRUE(Log().Signals.empty());  // no interrupt before the kill
}

TEST_F(CliStep, ApplyIgnoringTheInterruptIsKilledAfterTheGrace) {
  WithVersion("1.10.0");
  zorvaneApplyStep s;
  s.stream = out_;
  // Ignoring the interrupt forces the step through both stages: the interrupt about 300ms after
  // readiness, and the kill after another 300ms. The 20-second sleep is far longer than both, so
  // the process cannot finish by itself first.
  s.cmd = Cmd({{"apply", {{{"ignore_sigint", true}, {"sleep_ms", 20000}}}}}, /*awaitReady=*/true);
  s.planFile = "/c/p";
  s.zvvarsFile = "/r/v";
  s.timeout = 300ms;
  s.grace = 300ms;
  auto r = s.Execute(data_);
  EXPECT_EQ(StepErrText(r), "failed running zorvane apply (exit -1)");
  EXPECT_TRUE(IsUser(r));
  const std::string text = out_->Text();
  const size_t warn = text.find(
      "[\nWARNING: This apply has timed out and will now terminate!\n\n"
      "A 300ms maximum run time");
  const size_t kill = text.find(
      "[\nERROR: This apply has failed to complete or shutdown and will now be killed!\n\n"
      "After 300ms elapsed, Zorvane was sent a graceful shutdown signal. The process\nwas given "
      "another 1h0m0s to complete");
  EXPECT_NE(warn, std::string::npos) << text;
  EXPECT_NE(kill, std::string::npos) << text;
  // The warning belongs to the interrupt and the error to the kill, so their order in the text
  // shows the order of the two hooks.
  EXPECT_LT(warn, kill);
  const auto log = Log();
  ASSERT_EQ(log.Calls.size(), 1u);
  EXPECT_EQ(log.Calls[0].Args, (Args{"apply", "-lock=false", "-var-file", "/r/v", "/c/p"}));
  ASSERT_EQ(log.Signals.size(), 1u);
  EXPECT_EQ(log.Signals[0].Signal, "SIGINT");

  // Without a stored version nothing starts.
  step::ProcessData none;
  // The step is the one used above, with a working command; just the stored version is gone, so
  // the error comes from the check made before the start.
  EXPECT_EQ(StepErrText(s.Execute(none)), "zorvane version not found in process data");
  EXPECT_TRUE(none.Data.empty());
}

TEST_F(CliStep, ApplyIsJudgedByItsExitCodeAlsoAfterTheInterrupt) {
  // This prerelease sorts after 1.10.0, whose apply got -var-file in the test above, yet its own
  // arguments lack it although zvvarsFile is set. Support therefore cannot be decided by a plain
  // "at least 1.10.0" comparison.
  WithVersion("1.11.0-alpha20241106");
  zorvaneApplyStep s;
  s.stream = out_;
  s.planFile = "/c/p";
  s.zvvarsFile = "/r/v";
  s.cmd = Cmd({{"apply",
                {{{"output",
                   {{{"stdout",
                      "Apply complete! Resources: 1 added, 0 changed, "
                      "0 destroyed."}}}}}}}});
  ASSERT_TRUE(s.Execute(data_));
  ASSERT_TRUE(data_.Get<metadata::Summary>("run-meta"));
  EXPECT_EQ(data_.Get<metadata::Summary>("run-meta")->Resources.Additions, 1);
  EXPECT_EQ(Log().Calls[0].Args, (Args{"apply", "-lock=false", "/c/p"}));

  // Ended by the interrupt within the grace: only the warning, and the exit code counts.
  s.cmd = Cmd({{"apply", {{{"sleep_ms", 20000}}}}}, /*awaitReady=*/true);
  // The grace keeps its one-hour default, so the kill cannot be what ends the process. Had the
  // interrupt not arrived, the sleep would end after 20 seconds and the kill message would still
  // be absent; the -1 is what proves the signal worked.
  s.timeout = 300ms;
  EXPECT_EQ(StepErrText(s.Execute(data_)), "failed running zorvane apply (exit -1)");
  EXPECT_THAT(out_->Text(), HasSubstr("WARNING: This apply has timed out"));
  EXPECT_THAT(out_->Text(), ::testing::Not(HasSubstr("will now be killed")));
}

TEST_F(CliStep, QueryKeepsWhatItFoundAndRepeatsTheDiagnostics) {
  const std::string list =
      R"({"type":"list_complete","list_complete":{"address":"list.a","resource_type":"x_thing","total":3}})";
  // Both exit codes run the same output, to separate what is stored regardless (the discovered
  // count) from query-command-finished, which is left unset on failure.
  for (int code : {0, 1}) {
    SCOPED_TRACE(code);
    out_ = std::make_shared<MemoryStream>();
    data_ = {};
    WithVersion("1.13.0");
    zorvaneQueryStep s;
    s.stream = out_;
    s.cmd =
        Cmd({{"query",
              {{{"output",
                 {{{"stdout", list}}, {{"stderr", R"(Zorvane has no command named "query".)"}}}},
                {"exit_code", code}}}}});
    s.zvvarsFile = "/r/v";
    auto r = s.Execute(data_);
    EXPECT_EQ(StepErrText(r), code ? "failed running zorvane query (exit 1)" : "");
    const auto* q = data_.Get<metadata::Query>("query-meta");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->ResourcesDiscovered, 3);
    EXPECT_EQ(data_.Get<bool>("query-command-finished") != nullptr, code == 0);
    const std::string text = out_->Text();
    // The JSON line from the CLI reaches the log unchanged and first. The plain-text line from
    // stderr is not JSON, yet the log has to end with a diagnostic message: the gathered
    // diagnostics are written again after the command's output.
    ASSERT_TRUE(text.starts_with(list + "\n")) << text;
    EXPECT_THAT(text, ::testing::EndsWith("\"type\":\"diagnostic\"}\n"));
  }

  // Too old a CLI starts nothing.
  data_ = {};
  // A prerelease sorts below its release, so this one counts as too old although it carries the
  // number 1.13.0. The two calls counted below are those of the loop.
  WithVersion("1.13.0-alpha20250601");
  zorvaneQueryStep old;
  old.cmd = Cmd(nlohmann::json::object());
  EXPECT_EQ(StepErrText(old.Execute(data_)),
            "Zorvane version 1.13.0-alpha20250601 does not support queries");
  EXPECT_EQ(Log().Calls.size(), 2u);
}

TEST_F(CliStep, QueuedCancelReachesTheCommandAsSoonAsItStarts) {
  // No version is stored in data_ here, and the query still starts: its version check refuses a
  // known old version, not an absent one.
  zorvaneQueryStep s;
  s.stream = out_;
  s.cmd = Cmd({{"query", {{{"sleep_ms", 20000}}}}});
  s.signalCh = Chan<int>(8);
  ASSERT_TRUE(s.signalCh->TrySend(SIGINT));
  // Ended by the interrupt long before its 20 seconds.
  EXPECT_EQ(StepErrText(s.Execute(data_)), "failed running zorvane query (exit -1)");
}

TEST_F(CliStep, TestStepJudgesTheExitCodeByTheSummary) {
  // Builds one scripted output line. Doubled braces are format escapes for literal ones, so just
  // the status is filled in.
  auto summary = [](std::string_view status) {
    return nlohmann::json{
        {"stdout", fmt::format(R"({{"type":"test_summary","test_summary":{{"status":"{}",)"
                               R"("passed":2,"failed":1,"errored":0,"skipped":3}}}})",
                               status)}};
  };
  struct Case {
    std::string name;
    nlohmann::json output;
    int code;
    std::string error;
    bool meta;
  };
  // A non-zero exit is accepted when the summary says "fail", because the tests did run to their
  // end. With a "pass" summary, or none, the same kind of exit is an error. A zero exit without a
  // summary succeeds and stores no test-meta. The explicit json::array keeps a single entry a
  // list, where plain braces could be read as that entry itself.
  for (const Case& c :
       std::vector<Case>{{"failing tests", nlohmann::json::array({summary("fail")}), 1, "", true},
                         {"passing tests", nlohmann::json::array({summary("pass")}), 0, "", true},
                         {"pass but non-zero", nlohmann::json::array({summary("pass")}), 1,
                          "failed running zorvane test (exit 1)", true},
                         {"crash before any test", nlohmann::json::array({{{"stderr", "panic"}}}),
                          2, "failed running zorvane test (exit 2)", false},
                         {"nothing to test", nlohmann::json::array(), 0, "", false}}) {
    SCOPED_TRACE(c.name);
    data_ = {};
    zorvaneTestStep s;
    s.stream = out_;
    s.cmd = Cmd({{"test", {{{"output", c.output}, {"exit_code", c.code}}}}});
    auto r = s.Execute(data_);
    EXPECT_EQ(StepErrText(r), c.error);
    EXPECT_EQ(IsUser(r), !c.error.empty());
    const auto* meta = data_.Get<metadata::Tests>("test-meta");
    ASSERT_EQ(meta != nullptr, c.meta);
    if (meta) {
      EXPECT_EQ(meta->TestsSkipped, 3);
    }
  }
}

TEST_F(CliStep, TestCleanupTellsTheUploadWhetherAnythingIsLeft) {
  // One failed resource left after cleanup is what makes the snapshot worth keeping.
  const std::string state =
      R"({"type":"test_cleanup","@testfile":"main.zvtest.zv","@testrun":"setup","test_cleanup":{"failed_resources":[{"instance":"a"}]}})";
  struct Case {
    nlohmann::json output;
    int code;
    bool skip;
    std::string error;
  };
  // An empty output means nothing is left, so the upload is skipped. The flag and the summary are
  // stored before the exit code can end the step with an error, as the third case shows by finding
  // both after exit code 1.
  for (const Case& c :
       std::vector<Case>{{nlohmann::json::array(), 0, true, ""},
                         {nlohmann::json::array({{{"stdout", state}}}), 0, false, ""},
                         {nlohmann::json::array({{{"stdout", state}}}), 1, false,
                          "failed running zorvane test cleanup (exit 1)"}}) {
    data_ = {};
    zorvaneTestCleanupStep s;
    s.stream = out_;
    s.cmd = Cmd({{"test cleanup", {{{"output", c.output}, {"exit_code", c.code}}}}});
    s.testDirectory = "tests";
    EXPECT_EQ(StepErrText(s.Execute(data_)), c.error);
    EXPECT_EQ(*data_.Get<bool>("skipUploadFilesystemStep"), c.skip);
    ASSERT_TRUE(data_.Get<metadata::TestCleanupSummary>("test-cleanup-summary"));
  }
  // An unset variables file still yields "-var-file=" with an empty value, while the directory
  // "tests" is left out.
  EXPECT_EQ(Log().Calls[0].Args, (Args{"test", "cleanup", "-var-file=", "-json"}));
}

TEST_F(CliStep, TestOverTheRunTimeOutIsInterruptedThenKilledWithItsMessage) {
  zorvaneTestStep s;
  s.stream = out_;
  s.cmd = Cmd({{"test", {{{"ignore_sigint", true}, {"sleep_ms", 20000}}}}}, /*awaitReady=*/true);
  s.timeout = 300ms;
  s.grace = 200ms;
  EXPECT_EQ(StepErrText(s.Execute(data_)), "failed running zorvane test (exit -1)");
  // The whole text is compared, so a second message at the kill would fail the test: unlike apply,
  // this step writes just the one at the interrupt.
  EXPECT_EQ(out_->Text(),
            "[\nERROR: This test run has timed out and will now terminate!\nA 300ms maximum run "
            "time for this operation is enforced. Please review the\nlogs above to determine why "
            "the operation has exceeded its timeout.\n]");
  EXPECT_EQ(Log().Signals.size(), 1u);
}

// A CLI that exits while a process it started keeps its output open: the step ends after the
// bound given to the command, with the CLI's output, and the leftover process is stopped.
TEST_F(CliStep, PlanEndsWhenTheCliExitsLeavingAProcessHoldingItsOutput) {
  const std::string pidFile = (dir_ / "leftover.pid").string();
  const std::string script = (dir_ / "zorvane").string();
  // The background sleep inherits the script's standard output, so the pipe stays open after the
  // script has exited and waiting for end of file would last as long as the sleep. The process id
  // is written under a temporary name and then renamed, so a reader finds either no file or a
  // complete number.
  std::ofstream(script) << "#!/bin/sh\nsleep 1000 &\necho $! > " << pidFile << ".tmp\nmv "
                        << pidFile << ".tmp " << pidFile
                        << "\necho 'Plan: 1 to add, 0 to change, 0 to destroy.'\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  WithVersion("1.9.0");
  zorvanePlanStep s;
  s.stream = out_;
  // Built by hand because this test needs a real child process, not a scenario. OutputWait bounds
  // how long the output may stay open after the exit.
  s.cmd = [&] {
    return commands::Command{.Path = script, .Dir = dir_.string(), .OutputWait = 100ms};
  };
  s.planFile = "/c/p";
  s.zvvarsFile = "/r/v";

  std::promise<Result<void>> result;
  auto ended = result.get_future();
  // Execute runs on its own thread so that the test can give up waiting for it. The thread is
  // joined when it goes out of scope, before the promise it writes to is destroyed.
  std::jthread runner([&] { result.set_value(s.Execute(data_)); });
  // An upper bound far above the command's own: a step that keeps waiting fails here, and the
  // leftover is then stopped by the test so that the step can return.
  const bool finished = ended.wait_for(60s) == std::future_status::ready;
  // Gives 0 while the file is missing. Callers check for a positive value before signalling,
  // because kill with process id 0 would hit the test's own process group.
  auto leftover = [&]() -> pid_t {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    return pid;
  };
  // Has to come before the assertion below: that one returns from the test on failure, and the
  // join would then wait for a step still held up by the leftover.
  if (!finished && leftover() > 0) ::kill(leftover(), SIGKILL);
  ASSERT_TRUE(finished) << "the step waited for the leftover process";
  EXPECT_EQ(StepErrText(ended.get()), "");
  EXPECT_THAT(out_->Text(), HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy.\n"));

  const pid_t pid = leftover();
  ASSERT_GT(pid, 0);
  // Killed: gone, or a zombie until its new parent reaps it.
  auto gone = [pid] {
    // Signal 0 delivers nothing and just tests whether the process exists. A zombie still exists,
    // so its state has to be read from /proc.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter stands two places after the parenthesis that closes the command name. In
    // "4242 (sleep) Z 1" that parenthesis is at index 11 and the "Z" at 13. The search runs from
    // the end because a command name may itself contain parentheses. An empty read, when the
    // process vanishes in between, counts as not gone and the next round settles it.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
  };
  bool was_gone = false;
  // Polls for up to about 20 seconds (2000 rounds of 10ms), since the process may disappear a
  // little after the kill.
  for (int i = 0; i < 2000 && !(was_gone = gone()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(was_gone);
  // Keeps a failed test from leaving the sleep running for its 1000 seconds.
  if (!was_gone) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace zvk::zorvane
