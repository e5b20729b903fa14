/*
 * Tests the directory digest and the hook step against real files, links, pipes and shell scripts
 * in a temporary tree. A test fills the hooks directory, builds a step that records the digest of
 * that moment, executes it and compares both the returned error and the text collected in a
 * MemoryStream. The order counts: files written after the step was built look like a modification,
 * and a replaced stream reaches only steps built later or given it by hand.
 */
#include "core/components/zorvane/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/components/zorvane/memory_stream_test_util.h"
#include "internal/errors/errors.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using steptest::MemoryStream;

// Gives each test its own tree, named after process and test, so that test processes running side
// by side do not meet. "hooks" is the directory that gets hashed; "run" and "run/wd" serve as the
// hook's home and working directory.
class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("hooks_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process that died before TearDown may have left a tree under the same name, and its files
    // would alter the digests.
    fs::remove_all(root_);
    fs::create_directories(root_ / "hooks");
    fs::create_directories(root_ / "run" / "wd");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0755)) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the file is hashed or run.
    std::ofstream(p) << text;
    // Sets the mode outright, since a new file's mode depends on the umask and the digest includes
    // it. The default 0755 makes scripts executable.
    fs::permissions(p, mode);
  }
  std::string Sum() {
    auto s = checksumDir((root_ / "hooks").string());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : "error";
  }
  // A hook step over the hooks directory as it is now.
  executeHookStep Step(std::string name) {
    executeHookStep s;
    s.name = std::move(name);
    s.hooksDir = (root_ / "hooks").string();
    // Records the present state, so hook files must be written before this call.
    s.hooksSum = Sum();
    s.workingDir = (root_ / "run" / "wd").string();
    s.tempDir = (root_ / "run").string();
    s.stream = out_;
    return s;
  }

  fs::path root_;
  std::shared_ptr<MemoryStream> out_ = std::make_shared<MemoryStream>();
  step::ProcessData data_;
};

// Gives an empty text for success, so comparing it with an expected message fails plainly when a
// step passes unexpectedly.
std::string HookErrText(const Result<void>& r) { return r ? "" : r.error().Message(); }

// Applies one change after another and compares each digest with all earlier ones, not just the
// last, so a change that led back to a former digest would show.
TEST_F(Hooks, DigestSeesNamesTypesModesLinksAndContents) {
  EXPECT_EQ(*checksumDir((root_ / "missing").string()), "");
  const std::string empty = Sum();
  EXPECT_NE(empty, "");
  const fs::path h = root_ / "hooks";
  Write(h / "a", "one");
  Write(h / "b", "two");
  fs::create_directories(h / "sub");
  Write(h / "sub" / "c", "");
  fs::create_symlink("a", h / "link");

  // Starts with the digests of the empty and of the filled directory.
  std::vector<std::string> seen{empty, Sum()};
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  for (const Change& c : std::vector<Change>{
           {"content", [&] { Write(h / "a", "One"); }},
           {"swap contents",
            [&] {
              // Before this step "a" holds "One" and "b" holds "two". Exchanging them leaves names
              // and contents the same as sets, so only the pairing of name and content can change
              // the digest.
              Write(h / "a", "two");
              Write(h / "b", "One");
            }},
           {"rename", [&] { fs::rename(h / "sub" / "c", h / "sub" / "d"); }},
           {"mode", [&] { fs::permissions(h / "b", fs::perms(0644)); }},
           {"link target",
            [&] {
              // A link's target cannot be edited in place, so the link is removed and made anew
              // under the same name.
              fs::remove(h / "link");
              fs::create_symlink("b", h / "link");
            }},
           {"content behind the link", [&] { Write(h / "b", "three", fs::perms(0644)); }},
           {"dangling link", [&] { fs::create_symlink("nowhere", h / "dangling"); }},
           {"directory mode", [&] { fs::permissions(h / "sub", fs::perms(0700)); }}}) {
    c.apply();
    const std::string now = Sum();
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(now))) << c.name;
    seen.push_back(now);
  }
  EXPECT_EQ(Sum(), seen.back());  // stable while nothing changes
}

TEST_F(Hooks, DigestNeverOpensPipesOrSockets) {
  const fs::path h = root_ / "hooks";
  ASSERT_EQ(::mkfifo((h / "pipe").c_str(), 0600), 0);
  // Takes the path where a link is resolved first; its target must be recognised as a pipe there
  // as well.
  fs::create_symlink("pipe", h / "to-pipe");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (h / "sock").string();
  // The address has a small fixed buffer. Being strictly shorter leaves room for the closing NUL,
  // which the zeroed struct supplies.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string with = Sum();  // returns although no writer ever opens the pipe
  fs::remove(h / "pipe");
  // The same name now belongs to an empty regular file, so the entry feeds "f755" where it fed
  // "p600", and the link's target type changes with it.
  Write(h / "pipe", "");
  EXPECT_NE(Sum(), with);
  ::close(sock);
}

TEST_F(Hooks, MissingHooksAreSkippedSilently) {
  executeHookStep s = Step("pre-plan");
  // First the whole directory is missing, then, in the second step, only the hook file in an
  // existing directory.
  s.hooksDir = (root_ / "nothing").string();
  s.hooksSum = "";
  EXPECT_TRUE(s.Execute(data_));
  EXPECT_TRUE(Step("post-plan").Execute(data_));
  EXPECT_EQ(out_->Text(), "");
}

TEST_F(Hooks, UnusableHookFilesFailWithTheirMessage) {
  const fs::path h = root_ / "hooks";
  // A directory normally has its execute bits set, so it would pass the access check; the expected
  // message shows that the type is tested first.
  fs::create_directories(h / "zorvane-pre-plan");
  // No execute bit is set for anyone, so the access check fails even when the tests run as root.
  Write(h / "zorvane-pre-apply", "#!/bin/sh\n", fs::perms(0644));
  struct Case {
    std::string name, message, error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pre-plan",
            "Hook file \"" + (h / "zorvane-pre-plan").string() + "\" is not a regular file",
            "error executing hook: hook file \"" + (h / "zorvane-pre-plan").string() +
                "\" is not a regular file"},
           {"pre-apply",
            "Hook file \"" + (h / "zorvane-pre-apply").string() + "\" is not executable",
            "error executing hook: hook file \"" + (h / "zorvane-pre-apply").string() +
                "\" is not executable"}}) {
    // Replaced before Step copies the pointer, so each case sees only its own output.
    out_ = std::make_shared<MemoryStream>();
    auto r = Step(c.name).Execute(data_);
    EXPECT_EQ(HookErrText(r), c.error);
    EXPECT_TRUE(!r && errors::IsUserError(r.error()));
    // The brackets mark a system message. No "Executing" line comes before it, which shows that
    // the hook was not started.
    EXPECT_EQ(out_->Text(), "[\nFailed to execute " + c.name +
                                " hook!\n\nThe agent executing this run encountered an error "
                                "executing a hook.\nThe operation will be recorded as failed. The "
                                "error was:\n\n" +
                                c.message + "\n]");
  }
}

TEST_F(Hooks, HookSeesOnlyItsOwnEnvironmentThroughALink) {
  const fs::path h = root_ / "hooks";
  // The environment file is there before the hook writes it, owner-only even under a umask
  // that would make it world-readable.
  Write(root_ / "real-hook",
        "#!/bin/sh\necho \"hook in $(/bin/pwd)\"\n/usr/bin/env | /usr/bin/sort > "
        "\"$HOME/env.txt\"\numask 022\necho SECRET=1 > \"$ZVK_AGENT_ENV\"\n"
        "/usr/bin/stat -c 'env %F %a' \"$ZVK_AGENT_ENV\"\n");
  // The hook itself is a link leading out of the hooks directory, which the step accepts because
  // it checks the target.
  fs::create_symlink(root_ / "real-hook", h / "zorvane-pre-plan");
  // A link planted where the file goes is replaced, not written through.
  Write(root_ / "elsewhere", "untouched", fs::perms(0644));
  fs::create_symlink(root_ / "elsewhere", root_ / "run" / "env");
  executeHookStep s = Step("pre-plan");
  s.storedEnvPath = (root_ / "run" / "env").string();
  s.env = {{"RUN_VAR", "x y"}};
  ASSERT_TRUE(s.Execute(data_)) << out_->Text();
  // The shell's ">" truncates the file already there and keeps its mode, hence 600; a file newly
  // created under umask 022 would have 644.
  EXPECT_EQ(out_->Text(), "Executing pre-plan hook...\nhook in " + (root_ / "run" / "wd").string() +
                              "\nenv regular file 600\n");
  std::ifstream elsewhere(root_ / "elsewhere");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(elsewhere), {}), "untouched");
  std::ifstream in(root_ / "run" / "env.txt");
  std::stringstream env;
  env << in.rdbuf();
  // The shell adds PWD (and may add SHLVL and _) itself; nothing comes from the agent.
  std::string lines;
  for (std::string line; std::getline(env, line);) {
    if (line.starts_with("PWD=") || line.starts_with("SHLVL=") || line.starts_with("_=")) continue;
    lines += line + "\n";
  }
  // The script sorts its environment, so the expected lines stand in name order, not in the order
  // the step adds them.
  EXPECT_EQ(lines, "HOME=" + (root_ / "run").string() +
                       "\nRUN_VAR=x y\nZVK_AGENT_ENV=" + (root_ / "run" / "env").string() + "\n");

  Write(h / "zorvane-post-plan", "#!/bin/sh\nexit 4\n");
  // Built only after the post hook was written, since that file changes the digest; the earlier
  // step would now refuse to run.
  executeHookStep post = Step("post-plan");
  auto r = post.Execute(data_);
  EXPECT_EQ(HookErrText(r), "post-plan hook failed (exit 4)");
  EXPECT_TRUE(!r && errors::IsUserError(r.error()));
}

TEST_F(Hooks, ChangedHooksDirectoryFailsTheNextHook) {
  const fs::path h = root_ / "hooks";
  Write(h / "zorvane-pre-plan", "#!/bin/sh\nexit 0\n");
  // Not a hook at all: changing or renaming it must still stop the hook beside it.
  Write(h / "other", "x");
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  for (const Change& c : std::vector<Change>{
           {"content", [&] { Write(h / "other", "y"); }},
           {"name", [&] { fs::rename(h / "other", h / "renamed"); }},
           {"mode", [&] { fs::permissions(h / "zorvane-pre-plan", fs::perms(0700)); }}}) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<MemoryStream>();
    // Each round takes a new digest that includes the changes of earlier rounds, so only its own
    // change can cause the refusal.
    executeHookStep s = Step("pre-plan");
    // The unchanged directory must pass first; otherwise the later failure would prove nothing
    // about the change.
    ASSERT_TRUE(s.Execute(data_));
    c.apply();
    out_ = std::make_shared<MemoryStream>();
    // The step holds its own pointer to the former stream, so replacing out_ alone would not
    // redirect it.
    s.stream = out_;
    auto r = s.Execute(data_);
    EXPECT_EQ(HookErrText(r),
              "error executing hook: hook modification detected, aborting operation");
    // A modified directory is reported as a plain error, unlike an unusable hook file or a failing
    // hook.
    EXPECT_FALSE(errors::IsUserError(r.error()));
    EXPECT_EQ(out_->Text(),
              "[\nUnexpected hook modification detected!\n\nChanges to files in the hooks "
              "directory were detected on the agent executing\nthis run. The hooks will not be "
              "run and the operation will be recorded as\nfailed. Modifying hooks by adding, "
              "removing, or changing any files in the hooks\ndirectory must be done before the "
              "agent is started.\n\nHooks directory: " +
                  h.string() + "\n]");
  }
}

TEST_F(Hooks, HookOverItsTimeOutIsInterruptedThenKilled) {
  const fs::path h = root_ / "hooks";
  // The shell ignores the interrupt, and the sleeps it starts inherit that, so only the kill can
  // end this hook.
  Write(h / "zorvane-pre-plan",
        "#!/bin/sh\ntrap '' INT\necho started\nwhile :; do /bin/sleep 0.05; done\n");
  Write(h / "zorvane-pre-test", "#!/bin/sh\necho started\nwhile :; do /bin/sleep 0.05; done\n");
  executeHookStep s = Step("pre-plan");
  // The time-outs start counting once the hook's "started" has reached the output: its SIGINT
  // is ignored by then, and its line comes before the warnings however slow the machine.
  s.started = [this](pid_t) {
    // The limit turns a hook that never prints into a failed comparison below instead of a test
    // that hangs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (out_->Text().find("started\n") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  s.timeout = 1;
  s.hardTimeout = 300ms;
  auto r = s.Execute(data_);
  // A killed hook has no exit status of its own and is reported with -1.
  EXPECT_EQ(HookErrText(r), "pre-plan hook failed (exit -1)");
  EXPECT_EQ(out_->Text(),
            "Executing pre-plan hook...\nstarted\n"
            "[\nWARNING: The pre-plan hook has timed out and will now terminate!\n\nA 1 second "
            "maximum run time for this operation was applied.\n]"
            "[\nERROR: The pre-plan hook has failed to complete or shutdown and will now be "
            "killed!\n\nAfter 1 seconds, the pre-plan hook was sent a graceful shutdown signal. "
            "The process\nwas given another 10 seconds to complete, but failed to exit within "
            "that time.\n]");

  // Without a configured time-out the kill comes without an interrupt first.
  out_ = std::make_shared<MemoryStream>();
  // Leaves `timeout` at 0 and `started` unset. With nothing waiting for the script's first line,
  // that line may or may not precede the kill, so the output is searched for parts and not
  // compared whole.
  executeHookStep t = Step("pre-test");
  t.hardTimeout = 300ms;
  EXPECT_EQ(HookErrText(t.Execute(data_)), "pre-test hook failed (exit -1)");
  EXPECT_THAT(out_->Text(), HasSubstr("After 0 seconds, the pre-test hook"));
  EXPECT_THAT(out_->Text(), ::testing::Not(HasSubstr("WARNING")));
}

}  // namespace
}  // namespace zvk::zorvane
