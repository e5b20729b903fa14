/*
 * Checks the version code at two levels: parsing and comparisons on plain strings, then the whole
 * step against a fake CLI run as a real process. The step tests write a JSON scenario that tells
 * the fake what to print, how to exit or how long to sleep, then call Execute and look at the
 * result, the stored version and the captured output. The fake also logs its calls, which lets a
 * test inspect the arguments, directory and environment it received. The scenario has to be
 * written before Execute, since the fake finds it through a path in its environment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/components/zorvane/cli_test_util.h"
#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/prep_test_util.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testutil::WithVersion;

TEST(ZorvaneVersion, ParsesTheSecondField) {
  struct Case {
    std::string raw, want, error;
  };
  // An empty error marks a case that must parse. The failing inputs appear quoted in the message,
  // so a newline shows up as \n, and the last case shows that the v is already gone when the
  // version parser complains.
  for (const Case& c :
       std::initializer_list<Case>{{"Zorvane v1.9.5\non linux_amd64\n", "1.9.5", ""},
                                   {"Zorvane 1.6.0", "1.6.0", ""},
                                   {"Zorvane v1.15.0-beta2", "1.15.0-beta2", ""},
                                   {"Zorvane\n", "", R"(Unrecognized version string: "Zorvane\n")"},
                                   {"", "", R"(Unrecognized version string: "")"},
                                   {"Zorvane vx.y", "", "malformed version: x.y"}}) {
    SCOPED_TRACE(c.raw);
    auto v = parseZorvaneVersion(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(v->String(), c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
  // The three values surround the limit: a lower release, a prerelease of the minimum, which still
  // ranks below it, and the minimum itself.
  EXPECT_FALSE(checkMinimum(*version::NewVersion("0.9.0")));
  EXPECT_FALSE(checkMinimum(*version::NewVersion("0.9.1-beta1")));
  EXPECT_TRUE(checkMinimum(*version::NewVersion("0.9.1")));
}

TEST(ZorvaneVersion, VersionQuestions) {
  struct Case {
    std::string cli;
    bool base_1_5, pre_1_15;
  };
  // The rows sit around the two thresholds, 1.5.0 and 1.15.0-beta2. For example, 1.5.0-beta1 meets
  // the base because its prerelease part is ignored, while 1.15.0-beta1 misses the second
  // threshold because there the prerelease part counts.
  for (const Case& c : std::initializer_list<Case>{{"1.5.0-beta1", true, false},
                                                   {"1.5.0", true, false},
                                                   {"1.4.9", false, false},
                                                   {"1.15.0-beta2", true, true},
                                                   {"1.15.0-rc1", true, true},
                                                   {"1.15.0", true, true},
                                                   {"1.16.0-alpha1", true, true},
                                                   {"1.15.0-beta1", true, false},
                                                   {"1.15.0-alpha9", true, false},
                                                   {"1.14.9", true, false}}) {
    SCOPED_TRACE(c.cli);
    auto d = WithVersion(c.cli);
    EXPECT_EQ(satisfiesBaseZorvaneVersion(d, "1.5.0"), c.base_1_5);
    EXPECT_EQ(satisfiesPrereleaseOrBeyond(d, "1.15.0-beta2"), c.pre_1_15);
  }
  // The CLI version is far above the base, so the error can only come from the prerelease part of
  // the base.
  auto d = WithVersion("2.0.0");
  EXPECT_EQ(satisfiesBaseZorvaneVersion(d, "1.5.0-beta1").error().Message(),
            "prerelease checks are not allowed");
  // An empty string leaves no version in the data. The first two questions then return an error
  // instead of false, while the query check passes.
  auto none = WithVersion("");
  EXPECT_EQ(satisfiesBaseZorvaneVersion(none, "1.0.0").error().Message(),
            "zorvane version could not be determined");
  EXPECT_EQ(satisfiesPrereleaseOrBeyond(none, "1.0.0").error().Message(),
            "zorvane version could not be determined");
  EXPECT_TRUE(zorvaneVersionSupportsQuery(none));
  // 1.12.0 and 1.13.0 lie on either side of the query minimum.
  auto old = WithVersion("1.12.0");
  EXPECT_EQ(zorvaneVersionSupportsQuery(old).error().Message(),
            "Zorvane version 1.12.0 does not support queries");
  auto recent = WithVersion("1.13.0");
  EXPECT_TRUE(zorvaneVersionSupportsQuery(recent));
}

// The version step against the stand-in CLI installed as the run's executable.
class VersionStep : public ::testing::Test {
 protected:
  // Builds a run directory with the fake CLI in bin, then points the step at it. The log and
  // scenario files live beside the run directory, and the fake learns their paths from the run's
  // environment.
  void SetUp() override {
    fs::create_directories(tmp_.path() + "/run/bin");
    fs::create_directories(tmp_.path() + "/run/config");
    EXPECT_TRUE(fakes::WriteFakeCLIScript(tmp_.path() + "/run/bin/zorvane"));
    src_ = CommandSource{.dir = tmp_.path() + "/run",
                         .bin_dir = tmp_.path() + "/run/bin",
                         .working_dir = tmp_.path() + "/run/config",
                         .record = &run_};
    // The environment is optional and must hold a map before the assignments below dereference it.
    run_.environment.emplace();
    (*run_.environment)["ZV_CLI_ARGS"] = "-x";
    (*run_.environment)[std::string(fakes::kFakeCLILogEnv)] = tmp_.path() + "/log";
    (*run_.environment)[std::string(fakes::kFakeCLIScenarioEnv)] = tmp_.path() + "/scenario";
    // The test keeps its own reference to the writer given to the step, so it can read what was
    // shown after Execute returns.
    out_ = std::make_shared<retryhttp::StringWriter>();
    step_.output = out_;
    step_.cmd = createZorvaneCmd(src_, std::nullopt);
  }
  // Replaces the previous scenario, so one test can run the step several times with different
  // behaviour.
  void Scenario(std::string_view json) { tmp_.Write("scenario", std::string(json)); }

  fakes::TempDir tmp_;
  // src_ keeps a pointer to this record. Declaring it first means it is destroyed after src_.
  run run_;
  CommandSource src_;
  std::shared_ptr<retryhttp::StringWriter> out_;
  zorvaneVersionStep step_;
};

TEST_F(VersionStep, StoresTheVersionAndShowsTheOutput) {
  Scenario(R"({"version":"1.9.5"})");
  step::ProcessData d;
  ASSERT_TRUE(step_.Execute(d));
  ASSERT_TRUE(d.Get<version::Version>("zorvane-version"));
  EXPECT_EQ(d.Get<version::Version>("zorvane-version")->String(), "1.9.5");
  EXPECT_THAT(out_->out, HasSubstr("Zorvane v1.9.5"));
  auto log = fakes::ReadFakeCLILog(tmp_.path() + "/log");
  ASSERT_TRUE(log);
  // Stops the test unless there is exactly one call, which also makes the index below valid.
  ASSERT_EQ(log->Calls.size(), 1u);
  const fakes::FakeCLICall& call = log->Calls[0];
  EXPECT_EQ(call.Args, std::vector<std::string>{"version"});
  // The agent's own directory, not the working directory; no ZV_ settings.
  EXPECT_EQ(call.Dir, fs::current_path().string());
  EXPECT_FALSE(call.Env.contains("ZV_CLI_ARGS"));
  EXPECT_FALSE(call.Env.contains("ZV_INPUT"));
  // HOME is the run directory, which shows that dropping the ZV_ settings leaves other variables
  // in place.
  EXPECT_EQ(call.Env.at("HOME"), tmp_.path() + "/run");
  // Every other command of the run still gets them.
  commands::Command other = step_.cmd();
  // Built after Execute, so it would lack the setting if the step had altered more than its own
  // command.
  EXPECT_THAT(*other.Env, ::testing::Contains("ZV_CLI_ARGS=-x"));
}

// Each case ends in an error, but at a different point: the minimum check, parsing, the exit code
// and the time limit. Only the first gets far enough to store a version.
TEST_F(VersionStep, Failures) {
  struct Case {
    std::string scenario, error;
    bool stored;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"version":"0.9.0"})", "unsupported Zorvane version: 0.9.0", true},
           {R"({"commands":{"version":[{"output":[{"stdout":"Zorvane"}]}]}})",
            R"(failed getting Zorvane version from CLI: Unrecognized version string: "Zorvane\n")",
            false},
           {R"({"commands":{"version":[{"output":[{"stderr":"boom"}],"exit_code":3}]}})",
            "failed getting Zorvane version from CLI: failed getting zorvane version (exit 3)",
            false},
           {R"({"commands":{"version":[{"sleep_ms":60000}]}})",
            "failed getting Zorvane version from CLI: failed getting zorvane version (exit -1)",
            false}}) {
    SCOPED_TRACE(c.scenario);
    Scenario(c.scenario);
    // Only the hanging CLI gets a short limit: the stand-in may start slowly on a busy machine.
    step_.hardTimeout = c.scenario.find("sleep_ms") != std::string::npos ? std::chrono::seconds(1)
                                                                         : std::chrono::seconds(5);
    // Fresh data for each case, otherwise the version stored by the first one would still be found
    // in the later ones.
    step::ProcessData d;
    const auto start = std::chrono::steady_clock::now();
    auto ok = step_.Execute(d);
    // The bound lies between the one-second limit and the fake's 60-second sleep, so it fails if
    // the step waits for the sleeping CLI to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.error);
    // A refused version must still be stored, whereas a version that was never obtained must leave
    // no entry.
    EXPECT_EQ(d.Get<version::Version>("zorvane-version") != nullptr, c.stored);
  }
}

}  // namespace
}  // namespace zvk::zorvane
