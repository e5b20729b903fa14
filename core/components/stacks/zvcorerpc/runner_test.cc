// The process-group runner with real children started through /bin/sh.
#include "core/components/stacks/zvcorerpc/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "core/components/stacks/zvcorerpc/process_test_util.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zvcorerpc {
namespace {

using fakes::TempDir;
using testutil::Gone;
using testutil::WaitGone;

// Logging is turned off entirely, so the runner's debug messages do not clutter the test output.
mvlog::LoggerPtr QuietLogger() { return mvlog::New({.Name = "test", .Level = mvlog::Level::kOff}); }

// Reads from the runner's output up to the end of the stream, or up to the first `stop`.
std::string ReadUntil(plugin::runner::Reader& r, char stop = '\0') {
  // Reads one byte at a time, so nothing after `stop` is taken from the pipe. `stop` itself is
  // left out of the result, and a read error counts as the end.
  std::string out;
  char c;
  while (r.Read({&c, 1}).value_or(0) == 1 && (stop == '\0' || c != stop)) out += c;
  return out;
}

std::shared_ptr<processGroupCmdRunner> Shell(const std::string& script, Context ctx = {},
                                             std::string dir = "") {
  // ZV_LOG is given twice on purpose, to show which entry survives. Stdin -1 connects the shell's
  // input to /dev/null.
  auto r = newProcessGroupCmdRunner(
      QuietLogger(),
      plugin::runner::Cmd{.Path = "/bin/sh",
                          .Args = {"/bin/sh", "-c", script},
                          .Env = {"A=1", "ZV_LOG=INFO", "B=2", "ZV_LOG=TRACE"},
                          .Dir = std::move(dir),
                          .Stdin = -1},
      std::move(ctx));
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(ProcessGroupRunner, StartsChildInItsOwnGroupWithDirAndEnvironment) {
  TempDir dir;
  // Field 5 of /proc/<pid>/stat is the process group. The entries in environ are separated by NUL
  // bytes, which tr turns into lines.
  auto r = Shell("echo $$ $(cut -d' ' -f5 /proc/$$/stat) $(pwd); tr '\\0' '\\n' </proc/$$/environ",
                 {}, dir.path());
  ASSERT_TRUE(r->Start(Background()).has_value());
  // The output is read to its end before Wait, which closes the read end.
  const std::string out = ReadUntil(*r->Stdout());
  ASSERT_TRUE(r->Wait(Background()).has_value());

  const std::string pid = std::to_string(r->pid());
  EXPECT_EQ(r->ID(), pid);
  EXPECT_EQ(r->pgid(), r->pid());
  // The shell reports its own pid and process group, then the environment in order: a later
  // entry of a name replaces the earlier one and stays where it was given.
  std::istringstream lines(out);
  std::string first;
  std::getline(lines, first);
  std::istringstream words(first);
  std::string got_pid, got_pgid, got_dir;
  words >> got_pid >> got_pgid >> got_dir;
  EXPECT_EQ(got_pid, pid);
  EXPECT_EQ(got_pgid, pid);
  EXPECT_EQ(got_dir, dir.path());
  std::vector<std::string> env;
  for (std::string l; std::getline(lines, l);) {
    // Only the names passed in by Shell are kept, so any others cannot disturb the comparison.
    if (l.starts_with("A=") || l.starts_with("B=") || l.starts_with("ZV_LOG=")) env.push_back(l);
  }
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "ZV_LOG=TRACE"}));
}

// Before Start both ids are 0, so Kill has no target and reports success.
TEST(ProcessGroupRunner, KillBeforeStartDoesNothing) {
  auto r = Shell("exit 0");
  EXPECT_EQ(r->ID(), "0");
  EXPECT_TRUE(r->Kill(Background()).has_value());
  EXPECT_EQ(r->Diagnose(Background()), "failed to start plugin process \"/bin/sh\"");
}

TEST(ProcessGroupRunner, KillReachesGrandchildAndToleratesVanishedGroup) {
  TempDir dir;
  // The background sleep has its streams on /dev/null, so it does not hold the output pipe open.
  // With exec, the shell becomes the second sleep and keeps the runner's pid.
  auto r = Shell("sleep 600 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 600", {}, dir.path());
  ASSERT_TRUE(r->Start(Background()).has_value());
  // Stops at the newline, as the end of the stream would come only when the long sleep ends.
  const pid_t grandchild = std::stoi(ReadUntil(*r->Stdout(), '\n'));

  ASSERT_TRUE(r->Kill(Background()).has_value());
  auto waited = r->Wait(Background());
  ASSERT_FALSE(waited.has_value());
  // Death by a signal is reported as an error, even though the kill was asked for.
  EXPECT_EQ(waited.error().Message(), "signal: killed");
  EXPECT_TRUE(WaitGone(grandchild));
  // The group is gone now: a second kill is still a success.
  EXPECT_TRUE(r->Kill(Background()).has_value());
}

TEST(ProcessGroupRunner, EndOfContextKillsTheGroup) {
  auto [ctx, cancel] = WithCancel(Background());
  auto r = Shell("sleep 600 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 600", ctx);
  ASSERT_TRUE(r->Start(Background()).has_value());
  const pid_t grandchild = std::stoi(ReadUntil(*r->Stdout(), '\n'));
  const pid_t child = r->pid();

  cancel();
  EXPECT_FALSE(r->Wait(Background()).has_value());
  // Wait has reaped the child, so it must be gone at once. The grandchild is reaped by another
  // process and may take a little longer.
  EXPECT_TRUE(Gone(child));
  EXPECT_TRUE(WaitGone(grandchild));
}

TEST(ProcessGroupRunner, StartFailures) {
  auto missing = newProcessGroupCmdRunner(QuietLogger(), {.Path = "/nonexistent/zorvane"}, {});
  // Making the runner only opens pipes, so a path that does not exist is noticed in Start.
  ASSERT_TRUE(missing.has_value());
  auto started = (*missing)->Start(Background());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message(), "fork/exec /nonexistent/zorvane: No such file or directory");

  auto [ctx, cancel] = WithCancel(Background());
  // The context ends before Start, so no process is made and the id stays "0".
  cancel();
  auto r = Shell("exit 0", ctx);
  EXPECT_FALSE(r->Start(Background()).has_value());
  EXPECT_EQ(r->ID(), "0");
}

TEST(ProcessGroupRunner, WaitReportsExitStatus) {
  auto r = Shell("exit 3");
  ASSERT_TRUE(r->Start(Background()).has_value());
  auto waited = r->Wait(Background());
  ASSERT_FALSE(waited.has_value());
  // The status is part of the error text, so callers can tell a plain non-zero exit from a kill.
  EXPECT_EQ(waited.error().Message(), "exit status 3");
}

}  // namespace
}  // namespace zvk::zvcorerpc
