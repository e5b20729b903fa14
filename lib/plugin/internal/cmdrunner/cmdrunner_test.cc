/*
 * Runs the process runner against real children (a shell, a sleep, a forked process) and files
 * written for the occasion. Each runner test builds a runner with NewCmdRunner, which starts
 * nothing, and then drives it in the order a host does: Start, read both pipes to their end, Wait.
 * The other tests check the text of a failed start's diagnosis and the polling wait for a process
 * known only by its id.
 */
#include "lib/plugin/internal/cmdrunner/cmdrunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/platform/platform.h"

namespace zvk::plugin::cmdrunner {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TempDir {
 public:
  // mkdtemp replaces the X's in place, so the template must be a writable string and not a
  // temporary or a literal.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cmdrunner-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content, mode_t mode) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the content is on file
    // before chmod runs. Setting the mode with chmod makes it exact whatever the umask is, which
    // the "-rwxr-xr-x" check below relies on.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

mvlog::LoggerPtr Quiet() {
  mvlog::LoggerOptions o{.Name = "plugin", .Level = mvlog::Level::kOff};
  return mvlog::New(o);
}

std::string ReadAll(runner::Reader& r) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = r.Read(buf);
    // A read error ends the loop just like the end of stream, so a failed pipe shows up as missing
    // text in the comparison.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(CmdRunner, BeforeStartIdIsZeroAndKillSucceeds) {
  auto r = NewCmdRunner(Quiet(), {.Path = "/bin/true"});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ID(), "0");
  EXPECT_TRUE((*r)->Kill(Context()));
  EXPECT_EQ((*r)->Name(), "/bin/true");
}

// With A given twice the later entry wins, hence "out 2". Both pipes must be drained before Wait,
// which closes their read ends. Reading standard output to its end first works because the child
// writes only a few bytes to standard error; more than a pipe holds would block it before it
// exits.
TEST(CmdRunner, RunsWithPipedOutputAndReportsExit) {
  auto r = NewCmdRunner(Quiet(), {.Path = "/bin/sh",
                                  .Args = {"sh", "-c", "echo out $A; echo err >&2; exit 3"},
                                  .Env = {"A=1", "A=2"}});
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start(Context()));
  EXPECT_NE((*r)->ID(), "0");
  EXPECT_EQ(ReadAll(*(*r)->Stdout()), "out 2\n");
  EXPECT_EQ(ReadAll(*(*r)->Stderr()), "err\n");
  auto w = (*r)->Wait(Context());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "exit status 3");
  EXPECT_TRUE((*r)->Kill(Context())) << "killing an exited process is no error";
}

TEST(CmdRunner, KillEndsProcess) {
  auto r = NewCmdRunner(Quiet(), {.Path = "/bin/sleep", .Args = {"sleep", "30"}});
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start(Context()));
  ASSERT_TRUE((*r)->Kill(Context()));
  auto w = (*r)->Wait(Context());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "signal: killed");
}

// A missing executable is reported by Start and not by NewCmdRunner, and the message has to name
// the path.
TEST(CmdRunner, StartFailureIsReturned) {
  auto r = NewCmdRunner(Quiet(), {.Path = "/nonexistent/plugin"});
  ASSERT_TRUE(r);
  auto s = (*r)->Start(Context());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("/nonexistent/plugin"));
}

TEST(Diagnose, Notes) {
  TempDir dir;
  const std::string fixed =
      "This usually means\n  the plugin was not compiled for this architecture,\n  the plugin is "
      "missing dynamic-link libraries necessary to run,\n  the plugin is not executable by this "
      "process due to file permissions, or\n  the plugin failed to negotiate the initial Corvix "
      "protocol handshake\n";
  {
    auto r = NewCmdRunner(Quiet(), {.Path = "/does/not/exist"});
    EXPECT_EQ((*r)->Diagnose(Context()), fixed);
  }
  {
    std::string script = dir.File("plugin.sh", "#!/bin/sh\n", 0755);
    auto r = NewCmdRunner(Quiet(), {.Path = script});
    std::string d = (*r)->Diagnose(Context());
    EXPECT_THAT(d, StartsWith(fixed + "\nAdditional notes about plugin:\n  Path: " + script +
                              "\n  Mode: -rwxr-xr-x\n  Owner: "));
    EXPECT_THAT(d, HasSubstr("\n  Group: "));
    EXPECT_THAT(d, Not(HasSubstr("architecture:")));
  }
  {
    // A 64-bit little-endian ELF header for another processor than this build's.
    std::string elf(64, '\0');
    // The literal is split because a hex escape takes in every hex digit after it, and the E of
    // "ELF" is one.
    elf.replace(0, 4,
                "\x7f"
                "ELF");
    elf[4] = 2;
    elf[5] = 1;
    const bool arm = platform::Arch() == "arm64";
    // Offset 18 is the low byte of the machine field: 62 is EM_X86_64 and 183 is EM_AARCH64.
    // Picking the one this build is not keeps the test meaningful on both.
    elf[18] = static_cast<char>(arm ? 62 : 183);
    std::string path = dir.File("foreign", elf, 0755);
    EXPECT_THAT(additionalNotesAboutCommand(path),
                HasSubstr(fmt::format("  ELF architecture: {} (current architecture: {})\n",
                                      arm ? "EM_X86_64" : "EM_AARCH64", platform::Arch())));
  }
  {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_THAT(additionalNotesAboutCommand(self),
                HasSubstr(fmt::format("(current architecture: {})", platform::Arch())));
  }
}

TEST(PidWait, ReturnsAboutASecondAfterTheProcessIsGone) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status;
  // The child must be reaped first, since a zombie still accepts signal 0 and would count as
  // alive.
  waitpid(child, &status, 0);
  EXPECT_FALSE(pidAlive(child));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pidWait(child));
  auto took = std::chrono::steady_clock::now() - start;
  // The process is gone before pidWait begins, so a wait of nearly a second shows that it sleeps
  // before its first check.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(pidAlive(getpid()));
}

}  // namespace
}  // namespace zvk::plugin::cmdrunner
