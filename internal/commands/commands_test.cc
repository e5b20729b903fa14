#include "internal/commands/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "internal/telemetry/memory_scope.h"

namespace zvk::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Collect : public retryhttp::Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard g(mu);
    out += b;
    return b.size();
  }
  std::string Text() {
    std::lock_guard g(mu);
    return out;
  }
  std::mutex mu;
  std::string out;
};

Command Sh(std::string script) {
  return Command{.Path = "/bin/sh", .Args = {"-c", std::move(script)}};
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

// Generous upper bound for what a loaded machine takes to start or end a child.
constexpr auto kPatience = 60s;

bool Gone(pid_t pid) {
  for (const auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A killed process whose parent is gone may wait a while to be reaped: a zombie is dead.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (const size_t paren = stat.rfind(')');
        paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') {
      return true;
    }
  }
  return false;
}

// A start hook that returns once the script has created `path` (its announcement that its traps
// are set), so that the time-outs start counting only then.
std::function<void(pid_t)> AwaitFile(std::string path) {
  return [path = std::move(path)](pid_t) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  };
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zvk-commands-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A run of a program that leaves a process behind and writes its id to `pid_file`.
struct LeftoverRun {
  std::optional<Result<int>> result;  // absent: the run did not end within the patience
  pid_t leftover = 0;
};

// Runs `cmd` in a task and waits for its end far above its bounds; a run that keeps waiting has
// its leftover killed, so that the test fails instead of hanging.
LeftoverRun RunLeavingAProcess(Command& cmd, const Options& o, const std::string& pid_file) {
  std::promise<Result<int>> result;
  auto ended = result.get_future();
  std::jthread runner([&] { result.set_value(commands::Run(cmd, o)); });
  LeftoverRun run;
  const bool finished = ended.wait_for(kPatience) == std::future_status::ready;
  run.leftover = std::stoi("0" + ReadFile(pid_file));
  if (!finished && run.leftover > 0) kill(run.leftover, SIGKILL);
  if (finished) run.result = ended.get();
  return run;
}

// The command's lines come from a child scope carrying "cmd"; the caller's scope does not get it.
TEST(RunCommand, LogsInAScopeCarryingTheCommand) {
  telemetry::MemoryScope scope(/*json=*/true);
  ASSERT_TRUE(scope.made);
  Options o;
  o.Telemetry = scope.tel;
  o.HardTimeout = 50ms;
  Command cmd = Sh("sleep 5");
  EXPECT_EQ(commands::Run(cmd, o).value(), -1);
  scope.tel.LogInfo("after");
  const std::string log = scope.out->Text();
  EXPECT_THAT(log, HasSubstr(R"("@message":"Running command")"));
  EXPECT_THAT(log, HasSubstr(R"("cmd":"/bin/sh -c sleep 5")"));
  EXPECT_THAT(log, HasSubstr(R"("@message":"Sending signal to process group")"));
  const std::string last = log.substr(log.rfind(R"("@message":"after")"));
  EXPECT_THAT(last, ::testing::Not(HasSubstr("cmd")));
}

TEST(RunCommand, ExitCodesAndOutput) {
  auto out = std::make_shared<Collect>();
  Command ok = Sh("echo out; echo err >&2; read line; echo \"got $line\"; exit 3");
  ok.Stdout = out;
  ok.Stderr = out;
  ok.Stdin = std::make_shared<retryhttp::BytesReader>(std::string("input\n"));
  auto code = commands::Run(ok, {});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(out->Text(), "out\nerr\ngot input\n");

  Command killed = Sh("kill -KILL $$");
  EXPECT_EQ(commands::Run(killed, {}).value(), -1);

  Command env{.Path = "env", .Dir = "/tmp", .Env = std::vector<std::string>{"ONLY=1"}};
  auto env_out = std::make_shared<Collect>();
  env.Stdout = env_out;
  EXPECT_EQ(commands::Run(env, {}).value(), 0);
  EXPECT_EQ(env_out->Text(), "ONLY=1\n");
}

TEST(RunCommand, StartFailures) {
  Command missing{.Path = "/no/such/prog", .Args = {"a"}};
  auto r = commands::Run(missing, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed starting command \"/no/such/prog a\": fork/exec /no/such/prog: No such file or "
            "directory");
  Command unknown{.Path = "zvk-no-such-program"};
  auto u = commands::Run(unknown, {});
  ASSERT_FALSE(u.has_value());
  EXPECT_THAT(u.error().Message(), StartsWith("failed starting command \"zvk-no-such-program\": "));
}

TEST(RunCommand, SoftThenHardTimeoutReachTheWholeGroup) {
  TempDir dir;
  // The shell records SIGINT and keeps running; its background child ignores SIGINT (as
  // background jobs of a script do) and only the group's SIGKILL ends it.
  Command cmd = Sh("trap 'echo int >> " + dir.path + "/got' INT; sleep 30 & echo $! > " + dir.path +
                   "/pid; : > " + dir.path + "/ready; while :; do sleep 0.05; done");
  cmd.Started = AwaitFile(dir.path + "/ready");
  // The killed group ends when the machine gets to it: a generous bound, never the event.
  cmd.KillWait = kPatience;
  std::atomic<int> soft{0}, hard{0};
  Options o;
  o.SoftTimeout = 300ms;
  o.HardTimeout = 300ms;
  o.SoftTimeoutHook = [&] { ++soft; };
  o.HardTimeoutHook = [&] { ++hard; };
  // The group's own SIGKILL ended the child: it is no leftover, however late it dies.
  std::atomic<int> leftovers{0};
  o.LeftoverHook = [&](const Leftovers&) { ++leftovers; };
  const auto start = std::chrono::steady_clock::now();
  auto code = commands::Run(cmd, o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, -1);
  EXPECT_EQ(soft.load(), 1);
  EXPECT_EQ(hard.load(), 1);
  EXPECT_EQ(leftovers.load(), 0);
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, kPatience);
  EXPECT_THAT(ReadFile(dir.path + "/got"), HasSubstr("int"));
  const pid_t grandchild = std::stoi(ReadFile(dir.path + "/pid"));
  EXPECT_TRUE(Gone(grandchild));
}

TEST(RunCommand, HardTimeoutAloneSendsNoInterrupt) {
  TempDir dir;
  // Many children widen the moment in which the killed leader has ended and they have not.
  Command cmd = Sh("trap 'echo int > " + dir.path + "/got' INT; for i in $(seq 16); do sleep 30 & "
                   "done; : > " + dir.path + "/ready; while :; do sleep 0.05; done");
  cmd.Started = AwaitFile(dir.path + "/ready");
  cmd.KillWait = kPatience;  // 16 killed processes end when the machine gets to them
  Options o;
  o.HardTimeout = 200ms;
  std::atomic<int> leftovers{0};
  o.LeftoverHook = [&](const Leftovers&) { ++leftovers; };
  EXPECT_EQ(commands::Run(cmd, o).value(), -1);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/got"));
  EXPECT_EQ(leftovers.load(), 0);
}

TEST(RunCommand, QuickCommandsSeeNoTimeout) {
  std::atomic<int> hooks{0};
  Options o;
  o.SoftTimeout = 10s;
  o.HardTimeout = 5s;
  o.SoftTimeoutHook = [&] { ++hooks; };
  o.HardTimeoutHook = [&] { ++hooks; };
  Command cmd = Sh("exit 0");
  EXPECT_EQ(commands::Run(cmd, o).value(), 0);
  EXPECT_EQ(hooks.load(), 0);
}

TEST(RunCommand, ForwardsCallerSignals) {
  Chan<int> signals(8);
  Options o;
  o.SignalCh = signals;
  std::jthread sender([signals] {
    std::this_thread::sleep_for(100ms);
    signals.Send(SIGTERM);
  });
  Command cmd = Sh("sleep 30");
  EXPECT_EQ(commands::Run(cmd, o).value(), -1);
}

TEST(RunCommand, FailedOutputCopyIsReported) {
  class Broken : public retryhttp::Writer {
   public:
    Result<size_t> Write(std::string_view) override { return Fail("disk full"); }
  };
  Command cmd = Sh("echo hi");
  cmd.Stdout = std::make_shared<Broken>();
  auto r = commands::Run(cmd, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "disk full");
}

// A program that exits while a process it started keeps its output open: the run ends after the
// bound with the program's output, its group is stopped, and a process that left the group no
// longer holds the run either.
TEST(RunCommand, LeftoverHoldingTheOutputIsBoundedAfterTheExit) {
  struct Case {
    std::string name, start;
    bool stopped;  // whether the run stops the leftover (it is in the program's group)
  };
  for (const Case& c : std::initializer_list<Case>{
           {"in the group", "sleep 1000", true}, {"left the group", "setsid sleep 1000", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pid_file = dir.path + "/pid";
    Command cmd = Sh(c.start + " & echo $! > " + pid_file + ".tmp; mv " + pid_file + ".tmp " +
                     pid_file + "; echo out; echo err >&2; exit 4");
    auto out = std::make_shared<Collect>();
    auto err = std::make_shared<Collect>();
    cmd.Stdout = out;
    cmd.Stderr = err;
    cmd.OutputWait = 100ms;
    cmd.StopGrace = 100ms;
    const auto [result, leftover] = RunLeavingAProcess(cmd, {}, pid_file);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value(), 4);
    EXPECT_EQ(out->Text(), "out\n");
    EXPECT_EQ(err->Text(), "err\n");
    ASSERT_GT(leftover, 0);
    if (c.stopped) {
      EXPECT_TRUE(Gone(leftover));
    } else {
      EXPECT_EQ(kill(leftover, 0), 0);
    }
    kill(leftover, SIGKILL);
  }
}

// Output the program wrote before it exited is kept when the copy is stopped for a process that
// left the group and holds the output: the copy takes what the pipe already holds.
TEST(RunCommand, StoppedCopyKeepsWhatThePipeHolds) {
  // Holds the first write until the run has stopped the copy, so that the rest of the output is
  // still in the pipe then.
  class Held : public retryhttp::Writer {
   public:
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::string text;
    Result<size_t> Write(std::string_view data) override {
      if (text.empty()) released.wait();
      text += data;
      return data.size();
    }
  };
  TempDir dir;
  const std::string pid_file = dir.path + "/pid";
  Command cmd = Sh("setsid sleep 1000 & echo $! > " + pid_file + ".tmp; mv " + pid_file + ".tmp " +
                   pid_file + "; echo a; sleep 0.2; echo b; exit 0");
  auto out = std::make_shared<Held>();
  cmd.Stdout = out;
  cmd.OutputWait = 100ms;
  cmd.StopGrace = 100ms;
  Options o;
  o.LeftoverHook = [&](const Leftovers&) { out->release.set_value(); };
  const auto [result, leftover] = RunLeavingAProcess(cmd, o, pid_file);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value(), 0);
  EXPECT_EQ(out->text, "a\nb\n");
  if (leftover > 0) kill(leftover, SIGKILL);
}

// Processes left holding the output are asked to end first: SIGTERM, and SIGKILL only for what
// outlives the grace; the caller's hook and the agent log both hear of it once.
TEST(RunCommand, LeftoverGetsTerminateBeforeKillAndIsReported) {
  struct Case {
    std::string name, trap;
    bool saw_term;  // whether the leftover records SIGTERM (and ends by it)
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ends on terminate", "trap 'echo term > \"$1\"; exit 0' TERM", true},
           {"ignores terminate", "trap '' TERM", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    telemetry::MemoryScope scope(/*json=*/true);
    ASSERT_TRUE(scope.made);
    const std::string pid_file = dir.path + "/pid";
    // The leftover is a shell in the program's group that holds the output and records the
    // terminate signal; "ready" says its trap is set.
    std::ofstream(dir.path + "/leftover.sh")
        << c.trap << "\n: > " << dir.path << "/ready\nwhile :; do sleep 0.05; done\n";
    Command cmd = Sh("sh " + dir.path + "/leftover.sh " + dir.path + "/term & echo $! > " +
                     pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file + "; while [ ! -e " +
                     dir.path + "/ready ]; do sleep 0.01; done");
    auto out = std::make_shared<Collect>();
    cmd.Stdout = out;
    cmd.OutputWait = 100ms;
    cmd.StopGrace = c.saw_term ? kPatience : 200ms;
    std::atomic<int> hooks{0};
    Options o;
    o.Telemetry = scope.tel;
    o.LeftoverHook = [&](const Leftovers& left) {
      EXPECT_TRUE(left.held_output);
      EXPECT_TRUE(left.in_group);
      EXPECT_FALSE(left.group_survived);
      EXPECT_TRUE(left.outside.empty());
      EXPECT_EQ(left.Outcome(), "Those leftover processes were stopped.");
      ++hooks;
    };
    const auto [result, leftover] = RunLeavingAProcess(cmd, o, pid_file);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value(), 0);
    ASSERT_GT(leftover, 0);
    EXPECT_TRUE(Gone(leftover));
    EXPECT_EQ(ReadFile(dir.path + "/term"), c.saw_term ? "term\n" : "");
    EXPECT_EQ(hooks.load(), 1);
    const std::string log = scope.out->Text();
    EXPECT_THAT(
        log,
        HasSubstr(
            R"("@message":"Command exited but processes it started keep its output open; stopping them")"));
    EXPECT_THAT(log, HasSubstr(R"("command":"/bin/sh -c )"));
  }
}

// A process that left the program's group (setsid) and keeps its output open cannot be stopped
// through the group: the report says so and names it, the group's own leftovers were stopped,
// and the run does not wait for it beyond the output bound.
TEST(RunCommand, ALeftoverOutsideTheGroupIsNamedNotClaimedStopped) {
  for (const bool with_group_leftover : {false, true}) {
    SCOPED_TRACE(with_group_leftover ? "and one in the group" : "alone");
    TempDir dir;
    const std::string pid_file = dir.path + "/pid";
    Command cmd = Sh(std::string(with_group_leftover ? "sleep 1000 & " : "") +
                     "setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 1000' " +
                     pid_file + " & while [ ! -e " + pid_file + " ]; do sleep 0.01; done");
    auto out = std::make_shared<Collect>();
    cmd.Stdout = out;
    cmd.OutputWait = 200ms;
    cmd.StopGrace = kPatience;
    std::optional<Leftovers> seen;
    Options o;
    o.LeftoverHook = [&](const Leftovers& left) { seen = left; };
    const auto [result, leftover] = RunLeavingAProcess(cmd, o, pid_file);
    struct Kill {
      pid_t pid;
      ~Kill() {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    } kill_it{leftover};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value(), 0);
    ASSERT_GT(leftover, 0);
    EXPECT_EQ(::kill(leftover, 0), 0) << "the process outside the group was stopped";
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->held_output);
    EXPECT_EQ(seen->in_group, with_group_leftover);
    ASSERT_EQ(seen->outside.size(), 1u);
    EXPECT_EQ(seen->outside[0].pid, leftover);
    EXPECT_EQ(seen->outside[0].name, "sleep");
    const std::string outside = "Process " + std::to_string(leftover) +
                                " (sleep) left the process group and kept the output open; it "
                                "could not be stopped and lives on.";
    EXPECT_EQ(seen->Outcome(),
              with_group_leftover
                  ? "The leftover processes in its process group were stopped. " + outside
                  : "Nothing was left in its process group to stop. " + outside);
  }
}

// A process the program left in its group without its output (a "nohup ... >/dev/null &") is
// stopped at the program's exit as well; a program that leaves nothing behind is not reported.
TEST(RunCommand, LeftoverWithoutTheOutputIsStoppedAtTheExit) {
  struct Case {
    std::string name, start;
    int hooks;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"writing nowhere", "nohup sleep 1000 >/dev/null 2>&1 &", 1},
                                   {"nothing left", "sleep 0 & wait;", 0}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    telemetry::MemoryScope scope(/*json=*/true);
    ASSERT_TRUE(scope.made);
    const std::string pid_file = dir.path + "/pid";
    Command cmd = Sh(c.start + " echo $! > " + pid_file + "; echo out");
    auto out = std::make_shared<Collect>();
    cmd.Stdout = out;
    cmd.StopGrace = kPatience;  // the sleep ends by SIGTERM: the run need not wait the grace
    std::vector<bool> held;
    Options o;
    o.Telemetry = scope.tel;
    o.LeftoverHook = [&](const Leftovers& left) { held.push_back(left.held_output); };
    const auto [result, leftover] = RunLeavingAProcess(cmd, o, pid_file);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value(), 0);
    EXPECT_EQ(out->Text(), "out\n");
    ASSERT_GT(leftover, 0);
    EXPECT_TRUE(Gone(leftover));
    EXPECT_EQ(held, std::vector<bool>(static_cast<size_t>(c.hooks), false));
    const std::string warning =
        R"("@message":"Command exited but processes it started are still running; stopping them")";
    if (c.hooks > 0) {
      EXPECT_THAT(scope.out->Text(), HasSubstr(warning));
    } else {
      EXPECT_THAT(scope.out->Text(), ::testing::Not(HasSubstr(warning)));
    }
  }
}

}  // namespace
}  // namespace zvk::commands
