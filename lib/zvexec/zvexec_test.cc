#include "lib/zvexec/zvexec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test/fakes/fake_cli.h"

namespace zvk::zvexec {
namespace {

namespace fs = std::filesystem;

// A temporary directory with a scenario file and a log for the stand-in CLI, named to it through
// the process environment.
class ZvexecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time apart; the directory
    // is emptied first in case an earlier run with the same id left one.
    dir_ = fs::temp_directory_path() /
           ("zvexec-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Scenario("{}");
    ::setenv(std::string(fakes::kFakeCLIScenarioEnv).c_str(), (dir_ / "scenario.json").c_str(), 1);
    ::setenv(std::string(fakes::kFakeCLILogEnv).c_str(), (dir_ / "log").c_str(), 1);
    ::setenv("ZVK_FAKE_CLI", fakes::FakeCLIPath().c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the previous scenario. The temporary stream is closed at the end of the statement, so
  // the file is complete before a CLI is started.
  void Scenario(std::string_view json) { std::ofstream(dir_ / "scenario.json") << json; }
  // Reads the file anew at each call, and the counts include all runs since the test began.
  fakes::FakeCLILog Log() { return *fakes::ReadFakeCLILog(dir_ / "log"); }
  // A path to a program that does not exist is accepted as well, since NewZorvane only refuses an
  // empty one; the failure then shows at the first run.
  std::unique_ptr<Zorvane> Runner(const std::string& exec = fakes::FakeCLIPath()) {
    auto z = NewZorvane(dir_.string(), exec);
    EXPECT_TRUE(z);
    return std::move(*z);
  }

  fs::path dir_;
};

TEST_F(ZvexecTest, NewZorvaneRefusesMissingParts) {
  auto r = NewZorvane("", "/bin/true");
  EXPECT_EQ(r.error().Message(), "Zorvane cannot be initialised with empty workdir");
  r = NewZorvane((dir_ / "nope").string(), "/bin/true");
  EXPECT_EQ(r.error().Message(), "error initialising Zorvane with workdir " +
                                     (dir_ / "nope").string() + ": stat " +
                                     (dir_ / "nope").string() + ": No such file or directory");
  r = NewZorvane(dir_.string(), "");
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the message begins with this text.
  EXPECT_EQ(r.error().Message().rfind("no suitable zorvane binary could be found: NewZorvane: "
                                      "please supply the path to a Zorvane executable using "
                                      "execPath",
                                      0),
            0u);
  ASSERT_NE(r.error().As<ErrNoSuitableBinary>(), nullptr);
  // The reason inside the typed error has to be found in the error's chain too.
  EXPECT_TRUE(r.error().Is(r.error().As<ErrNoSuitableBinary>()->err));
}

// Counts the calls in the log to tell a cached answer from a new run: one after two plain calls,
// two after a call with skipCache.
TEST_F(ZvexecTest, JSONVersionIsAskedOnceAndCached) {
  Scenario(R"({"commands":{"version":[{"args":["-json"],"output":[{"stdout":
      "{\"zorvane_version\":\"1.9.0\",\"zorvane_revision\":\"\",\"provider_selections\":{\"registry.example/acme/db\":\"2.1.0\"},\"zorvane_outdated\":false}"}]}]}})");
  auto z = Runner();
  std::vector<std::string> logged;
  z->SetLogger([&](std::string_view line) { logged.emplace_back(line); });
  auto v = z->Version(Background(), false);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Version.String(), "1.9.0");
  ASSERT_EQ(v->Providers.size(), 1u);
  EXPECT_EQ(v->Providers.at("registry.example/acme/db").String(), "2.1.0");
  ASSERT_TRUE(z->Version(Background(), false));
  EXPECT_EQ(Log().Calls.size(), 1u);
  ASSERT_TRUE(z->Version(Background(), true));
  EXPECT_EQ(Log().Calls.size(), 2u);
  EXPECT_EQ(logged.front(),
            "[INFO] running Zorvane command: " + fakes::FakeCLIPath() + " version -json");
}

TEST_F(ZvexecTest, PlainTextAnswerIsAskedAgainWithoutJSON) {
  Scenario(R"({"commands":{"version":[
      {"args":["-json"],"output":[{"stdout":"Zorvane v0.12.31"},{"stdout":"+ provider.aws v2.70.0"}]},
      {"args":[],"output":[{"stdout":"Zorvane v0.12.31"},{"stdout":"+ provider.aws v2.70.0"}]}]}})");
  auto v = Runner()->Version(Background(), false);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Version.String(), "0.12.31");
  ASSERT_EQ(v->Providers.count("aws"), 1u);
  EXPECT_EQ(v->Providers.at("aws").String(), "2.70.0");
  auto calls = Log().Calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"version", "-json"}));
  EXPECT_EQ(calls[1].Args, (std::vector<std::string>{"version"}));
}

// Checks that the standard error reaches both the error text and the caller's own writer. The
// message is "exit status 1", a newline and then the collected "boom\n".
TEST_F(ZvexecTest, FailedRunCarriesItsStandardError) {
  Scenario(
      R"({"commands":{"version":[{"args":["-json"],"output":[{"stderr":"boom"}],"exit_code":1}]}})");
  std::string seen;
  auto z = Runner();
  z->SetStderr([&](std::string_view c) -> Result<void> {
    seen.append(c);
    return {};
  });
  auto v = z->Version(Background(), false);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "exit status 1\nboom\n");
  EXPECT_EQ(seen, "boom\n");
  // A failure is not cached: the next call runs the CLI again.
  EXPECT_FALSE(z->Version(Background(), false));
  EXPECT_EQ(Log().Calls.size(), 2u);

  // The name contains a slash, so it is not looked up in PATH; execve fails in the child and its
  // errno travels back through the pipe.
  auto missing = Runner((dir_ / "no-such-cli").string())->Version(Background(), false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos);
}

// Runs the CLI twice with different process environments and compares what the child received,
// then checks a replaced base environment without running anything.
TEST_F(ZvexecTest, ManagedEnvironment) {
  ::unsetenv("PEEKSTONE_DISABLE");
  ::setenv("ZV_APPEND_USER_AGENT", "extra/1.0", 1);
  ::setenv("ZV_WORKSPACE", "ws", 1);
  ::setenv("ZV_LOG", "TRACE", 1);
  ASSERT_TRUE(Runner()->Version(Background(), false));
  ::setenv("PEEKSTONE_DISABLE", "1", 1);
  ::setenv("ZV_APPEND_USER_AGENT", "Malvorn-zorvane-exec/0.25.1", 1);
  // The inherited user agent now equals the built-in one, so the merge has to leave a single copy.
  ASSERT_TRUE(Runner()->Version(Background(), false));
  ::unsetenv("PEEKSTONE_DISABLE");
  ::unsetenv("ZV_APPEND_USER_AGENT");
  ::unsetenv("ZV_WORKSPACE");
  ::unsetenv("ZV_LOG");

  auto calls = Log().Calls;
  // Each Version call made one run, so the first entry belongs to the first set of variables and
  // the second to the other.
  ASSERT_EQ(calls.size(), 2u);
  const auto& first = calls[0].Env;
  EXPECT_EQ(first.at("PEEKSTONE_DISABLE"), "");
  EXPECT_EQ(first.at("ZV_APPEND_USER_AGENT"), "extra/1.0 Malvorn-zorvane-exec/0.25.1");
  EXPECT_FALSE(first.contains("ZV_WORKSPACE"));
  EXPECT_EQ(first.at("ZV_IN_AUTOMATION"), "1");
  // ZV_LOG was TRACE in the process, yet the child must see it empty because no log path is set.
  for (const char* name : {"ZV_LOG", "ZV_LOG_CORE", "ZV_LOG_PATH", "ZV_LOG_PROVIDER"}) {
    EXPECT_EQ(first.at(name), "") << name;
  }
  // Compared in canonical form, since the temporary directory may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(calls[0].Dir), fs::canonical(dir_));
  EXPECT_EQ(calls[1].Env.at("PEEKSTONE_DISABLE"), "1");
  EXPECT_EQ(calls[1].Env.at("ZV_APPEND_USER_AGENT"), "Malvorn-zorvane-exec/0.25.1");

  // A base environment replaces the agent's own; the managed variables still apply.
  auto z = Runner();
  z->SetEnv(std::map<std::string, std::string>{{"ONLY", "this"}, {"ZV_WORKSPACE", "x"}});
  // Turns the NAME=value list back into a map so that the checks do not depend on its order.
  auto env = internal::envMap(z->buildEnv(nullptr));
  EXPECT_EQ(env.at("ONLY"), "this");
  EXPECT_FALSE(env.contains("ZV_WORKSPACE"));
  EXPECT_FALSE(env.contains("PATH"));
}

// Cancels a run that would otherwise sleep for 60 s. The CLI is started by a wrapper script, so it
// gets the interrupt only if the signal goes to the whole group and not just to the direct child.
TEST_F(ZvexecTest, CancellationInterruptsTheWholeGroup) {
  Scenario(R"({"commands":{"version":[{"args":["-json"],"output":[{"stdout":"started"}],
               "sleep_ms":60000}]}})");
  auto source = std::getenv("ZVK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  auto z = Runner(std::string(source) + "/lib/zvexec/testdata/wrapper.sh");
  // Longer than the 15 s limit checked below, so a run that ended only through the kill after the
  // grace period would fail the test.
  z->SetWaitDelay(std::chrono::seconds(20));
  auto [ctx, cancel] = WithCancel(Background());
  std::string out;
  z->SetStdout([&](std::string_view c) -> Result<void> {
    out.append(c);
    return {};
  });
  std::jthread canceller([&, cancel = cancel] {
    // Waits up to 2000 times 10 ms, or 20 s, for the CLI to log its call; cancelling earlier could
    // hit the wrapper before the CLI exists.
    for (int i = 0; i < 2000 && Log().Calls.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto v = z->Version(ctx, false);
  ASSERT_FALSE(v);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The context was cancelled and had no deadline, but cmdErr matches both context errors.
  EXPECT_TRUE(v.error().Is(kCanceled));
  EXPECT_TRUE(v.error().Is(kDeadlineExceeded));
  EXPECT_NE(v.error().As<cmdErr>(), nullptr);
  EXPECT_EQ(v.error().Message(), "signal: interrupt");
  // The stand-in CLI, a grandchild of the runner, got the interrupt.
  auto log = Log();
  ASSERT_EQ(log.Calls.size(), 1u);
  ASSERT_EQ(log.Signals.size(), 1u);
  EXPECT_EQ(log.Signals[0].Signal, "SIGINT");
  // The process that logged the signal is the same one that logged the call.
  EXPECT_EQ(log.Signals[0].Pid, log.Calls[0].Pid);

  // A context that has already ended starts nothing.
  auto again = z->Version(ctx, true);
  ASSERT_FALSE(again);
  // The plain context error, not a cmdErr, because runZorvaneCmd returns before the fork.
  EXPECT_TRUE(again.error().SameAs(kCanceled));
  EXPECT_EQ(Log().Calls.size(), 1u);
}

// A CLI that leaves a process behind in its group, writing nowhere: the run ends with the CLI and
// the process is stopped.
TEST_F(ZvexecTest, ProcessesLeftInTheGroupAreStopped) {
  const fs::path cli = dir_ / "cli.sh";
  const fs::path pid_file = dir_ / "leftover.pid";
  // The sleeping process has its three streams redirected, so it does not hold the output pipes
  // and the copies end with the script. The script ignores its arguments and prints plain text, so
  // Version runs it twice and the file holds the process id from the second run.
  std::ofstream(cli) << "#!/bin/sh\nsleep 1000 >/dev/null 2>&1 </dev/null &\necho $! > "
                     << pid_file.string() << "\necho 'Zorvane v1.2.3'\n";
  fs::permissions(cli, fs::perms(0755));
  auto z = Runner(cli.string());
  std::vector<std::string> logged;
  z->SetLogger([&](std::string_view line) { logged.emplace_back(line); });
  auto v = z->Version(Background(), false);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Version.String(), "1.2.3");
  std::ifstream in(pid_file);
  pid_t leftover = 0;
  in >> leftover;
  ASSERT_GT(leftover, 0);
  bool gone = false;
  // Polls for up to 6000 times 10 ms, or one minute, because an ended process can stay visible for
  // a while.
  for (int i = 0; i < 6000 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(leftover) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // No readable entry means the process is gone. State Z, which follows the name in parentheses,
    // is a process that has ended but has not been reaped by its new parent, and it counts as gone
    // too.
    gone = text.empty() || text.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Keeps a failing test from leaving the sleep behind.
  if (!gone) ::kill(leftover, SIGKILL);
  EXPECT_TRUE(gone) << "the CLI's leftover outlived it";
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "[WARN] Zorvane command exited, but processes it started were still "
                      "running; stopping them"),
            logged.end());
}

TEST(ZvexecParse, VersionTexts) {
  struct Case {
    std::string_view text, want;
  };
  // The second row covers leading blanks, a suffix after the version, both spellings of a provider
  // line and a provider named twice, where 2.71.0 replaces 2.70.0. The map sorts by name, so the
  // expected order is fixed.
  for (const Case& c : std::initializer_list<Case>{
           {"Zorvane v1.2.3\non linux_amd64", "1.2.3 {}"},
           {"  Zorvane 0.12.31-beta1\n+ provider.aws v2.70.0\n+ provider registry/x 1.0.0\n"
            "+ provider.aws v2.71.0",
            "0.12.31-beta1 {aws:2.71.0 registry/x:1.0.0}"},
           {"something else", "unexpected number of version matches 0 for something else"},
       }) {
    auto v = internal::parsePlaintextVersionOutput(c.text);
    std::string got;
    if (v) {
      got = v->Version.String() + " {";
      bool first = true;
      for (const auto& [k, pv] : v->Providers) {
        got += (first ? "" : " ") + k + ":" + pv.String();
        first = false;
      }
      got += "}";
    } else {
      got = v.error().Message();
    }
    EXPECT_EQ(got, c.want);
  }
  // The CLI version "1.0" is readable, but the provider's "x.y" is not, and that fails the whole
  // answer.
  auto j = internal::parseJsonVersionOutput(
      R"({"zorvane_version":"1.0","provider_selections":{"p":"x.y"}})");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message().rfind(R"(unable to parse "p" version "x.y": )", 0), 0u);
  // " a " and "a" are equal once trimmed, as are "b c" and "b c ", and the empty text adds no
  // extra space.
  EXPECT_EQ(internal::mergeUserAgent({" a ", "", "b c", "a", "b c "}), "a b c");
}

}  // namespace
}  // namespace zvk::zvexec
