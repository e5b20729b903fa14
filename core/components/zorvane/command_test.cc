/*
 * Runs the commands made by createZorvaneCmd as real processes and checks what they see, and tests
 * storedEnv and DedupEnv directly. The fixture builds a run directory whose CLI is a small script
 * and points a CommandSource at it. A test fills the stored file or the run record and calls the
 * maker; RunIt then turns the process output into lines, which Values filters by name. The maker
 * reads its source at call time, so a test's setup has to come before the call, not before the
 * maker is created.
 */
#include "core/components/zorvane/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "lib/retryhttp/io.h"
#include "version/version.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class CommandMakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() /
            ("zvcmd-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "config" / "wd");
    src_.dir = root_.string();
    src_.bin_dir = (root_ / "bin").string();
    src_.working_dir = (root_ / "config" / "wd").string();
    src_.record = &record_;
    // The stand-in CLI prints its working directory, then its whole environment.
    std::ofstream(root_ / "bin" / "zorvane") << "#!/bin/sh\npwd\nexec env\n";
    // A new file has no execute bit, so without this the script could not be started.
    fs::permissions(root_ / "bin" / "zorvane", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  void StoreEnv(const std::string& text) { std::ofstream(root_ / "env", std::ios::trunc) << text; }

  // Runs the command and returns the lines it printed: working directory first, then the
  // environment.
  std::vector<std::string> RunIt(commands::Command cmd) {
    // Both the command and this function hold the writer, so the output is still readable after
    // the run. The command is taken by value, so the caller's copy keeps its own Stdout.
    auto out = std::make_shared<retryhttp::StringWriter>();
    cmd.Stdout = out;
    auto code = commands::Run(cmd, {});
    EXPECT_TRUE(code && *code == 0);
    std::vector<std::string> lines;
    // The final line break leaves an empty rest and so adds no empty last line: "/wd\nA=1\n" gives
    // two lines.
    for (std::string_view rest = out->out; !rest.empty();) {
      auto nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
    return lines;
  }

  // Returns the value of every entry with this name, so a match on a single element also proves
  // that the name occurs once. The added "=" keeps a longer name with the same beginning from
  // matching.
  static std::vector<std::string> Values(const std::vector<std::string>& env,
                                         std::string_view name) {
    std::vector<std::string> out;
    for (const std::string& e : env) {
      if (e.starts_with(std::string(name) + "=")) out.push_back(e.substr(name.size() + 1));
    }
    return out;
  }

  fs::path root_;
  run record_;
  CommandSource src_;
};

TEST_F(CommandMakerTest, LayersTheEnvironmentOnceEachWithTheLastValue) {
  ::setenv("ZVCMD_AGENT_ONLY", "agent", 1);
  ::setenv("ZVCMD_STORED", "agent", 1);
  ::setenv("HOME", "/agent-home", 1);
  // ZVCMD_STORED gets the value "stored=x", since the name ends at the first "=". The last two
  // lines do not have the form NAME=value (a hyphen in the name, no "=") and must be skipped
  // without refusing the command.
  StoreEnv("ZVCMD_STORED=stored=x\nZVCMD_RUN=stored\nHOME=/stored\nA-B=bad\nnoequals\n");
  record_.environment.emplace();
  (*record_.environment)["ZVCMD_RUN"] = "run";
  (*record_.environment)["ZVCMD_OVERRIDDEN"] = "run";
  zorvaneCmd make = createZorvaneCmd(
      src_, std::map<std::string, std::string>{{"ZVCMD_OVERRIDDEN", "override"},
                                               {"ZV_CLI_ARGS_init", "-backend=false"}});
  commands::Command cmd = make();
  EXPECT_EQ(cmd.Path, src_.bin_dir + "/zorvane");
  EXPECT_TRUE(cmd.Args.empty());

  std::vector<std::string> lines = RunIt(cmd);
  ASSERT_FALSE(lines.empty());
  // The temporary directory may lie behind a link and pwd may print the resolved path, so the
  // expected path is resolved as well.
  EXPECT_EQ(lines[0], fs::canonical(src_.working_dir).string());
  std::vector<std::string> env(lines.begin() + 1, lines.end());
  EXPECT_THAT(Values(env, "ZVCMD_AGENT_ONLY"), ElementsAre("agent"));
  EXPECT_THAT(Values(env, "ZVCMD_STORED"), ElementsAre("stored=x"));
  EXPECT_THAT(Values(env, "HOME"), ElementsAre(src_.dir));  // fixed entries beat stored ones
  EXPECT_THAT(Values(env, "ZVCMD_RUN"), ElementsAre("run"));
  EXPECT_THAT(Values(env, "ZVCMD_OVERRIDDEN"), ElementsAre("override"));
  EXPECT_THAT(Values(env, "ZV_CLI_ARGS_init"), ElementsAre("-backend=false"));
  EXPECT_THAT(Values(env, "PEEKSTONE_DISABLE"), ElementsAre("1"));
  EXPECT_THAT(Values(env, "ZV_INPUT"), ElementsAre("0"));
  EXPECT_THAT(Values(env, "ZV_FORCE_LOCAL_BACKEND"), ElementsAre("1"));
  EXPECT_THAT(Values(env, "ZVK_AGENT_VERSION"), ElementsAre(agentversion::Version().String()));
  EXPECT_THAT(Values(env, "PATH"),
              ElementsAre(src_.dir + "/.local/bin:" + std::string(std::getenv("PATH"))));
  EXPECT_TRUE(Values(env, "A-B").empty());

  // The run environment beats the fixed entries.
  (*record_.environment)["HOME"] = "/x";
  // The same maker sees the new entry because it refers to src_, which points to record_. The
  // record's HOME is appended after the fixed one, so DedupEnv keeps "/x".
  env = RunIt(make());
  EXPECT_THAT(Values(env, "HOME"), ElementsAre("/x"));
  ::unsetenv("ZVCMD_AGENT_ONLY");
  ::unsetenv("ZVCMD_STORED");
}

TEST_F(CommandMakerTest, ReadsTheRunEnvironmentAndStoredFileAtEveryCall) {
  zorvaneCmd make = createZorvaneCmd(src_, std::nullopt);
  // There is no stored file yet and the record's environment is unset; both count as empty layers,
  // and the command still runs.
  std::vector<std::string> env = RunIt(make());
  EXPECT_TRUE(Values(env, "ZVCMD_LATER").empty());
  EXPECT_TRUE(Values(env, "ZV_CLI_ARGS_init").empty());

  StoreEnv("ZVCMD_LATER=hook\n");
  env = RunIt(make());
  EXPECT_THAT(Values(env, "ZVCMD_LATER"), ElementsAre("hook"));

  StoreEnv("ZVCMD_LATER=edited\n");
  record_.environment.emplace();
  (*record_.environment)["ZVCMD_CRED"] = "added by a step";
  env = RunIt(make());
  EXPECT_THAT(Values(env, "ZVCMD_LATER"), ElementsAre("edited"));
  EXPECT_THAT(Values(env, "ZVCMD_CRED"), ElementsAre("added by a step"));
}

TEST_F(CommandMakerTest, RemovingZVEntriesKeepsTheOthers) {
  record_.environment.emplace();
  (*record_.environment)["ZV_LOG"] = "trace";
  commands::Command cmd = createZorvaneCmd(src_, std::nullopt)();
  RemoveZVEnv(cmd);
  std::vector<std::string> env = RunIt(cmd);
  for (const std::string& e : env) EXPECT_FALSE(e.starts_with("ZV_")) << e;
  EXPECT_THAT(Values(env, "PEEKSTONE_DISABLE"), ElementsAre("1"));
  // The prefix "ZV_" includes the underscore, so ZVK_AGENT_VERSION stays while ZV_LOG and the
  // fixed ZV_INPUT go.
  EXPECT_EQ(Values(env, "ZVK_AGENT_VERSION").size(), 1u);
}

TEST(StoredEnv, KeepsValidLinesInOrderAndSkipsTheRest) {
  fs::path dir = fs::temp_directory_path() / ("zvstored-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto missing = storedEnv((dir / "missing").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // An over-long line (over 64 KiB) is skipped; "\r\n" ends a line as "\n" does.
  std::ofstream(dir / "env") << "A_B=x=y\r\nA-B=x\nnoequals\n"
                             << "LONG=" << std::string(100 << 10, 'v') << "\r\nCR=a\rb\nLAST=1\r";
  auto stored = storedEnv((dir / "env").string());
  ASSERT_TRUE(stored) << stored.error().Message();
  // Only one carriage return at the end of a line is cut, so the one inside "a\rb" stays. The last
  // line has no line break and still counts, also without its "\r".
  EXPECT_THAT(*stored, ElementsAre("A_B=x=y", "CR=a\rb", "LAST=1"));
  fs::remove_all(dir);
}

// What a hook may leave at the path instead of a file of lines is refused with an error that
// names the file, and never blocks: a FIFO, a symbolic link (to a file outside), a directory, and
// a line holding a NUL byte, and a file over the bound.
TEST(StoredEnv, RefusesWhatIsNotARegularFileNULBytesAndAFileOverTheBound) {
  fs::path dir = fs::temp_directory_path() / ("zvstored-refused-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "outside") << "OUTSIDE=1\n";
  const std::string env = (dir / "env").string();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"fifo", [&] { ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0); },
            "refusing the hook's environment file (ZVK_AGENT_ENV): " + env +
                ": not a regular file"},
           {"symlink", [&] { fs::create_symlink(dir / "outside", env); },
            "refusing the hook's environment file (ZVK_AGENT_ENV): " + env +
                ": not a regular file"},
           {"directory", [&] { fs::create_directory(env); },
            "refusing the hook's environment file (ZVK_AGENT_ENV): " + env +
                ": not a regular file"},
           {"nul", [&] { std::ofstream(env) << "A=1\nB=x" << '\0' << "y\n"; },
            "the hook's environment file (ZVK_AGENT_ENV) " + env + " holds a NUL byte on line 2"},
           // Short lines beyond the bound: never read past it, the whole file refused.
           {"over the bound",
            [&] {
              // The loop writes 1048576 / 4 + 1 = 262145 lines of 4 bytes, 1048580 bytes in all,
              // which is just 4 over the bound.
              std::ofstream out(env);
              for (size_t n = 0; n <= kMaxStoredEnvSize / 4; ++n) out << "A=1\n";
            },
            "refusing the hook's environment file (ZVK_AGENT_ENV): " + env +
                " is larger than 1048576 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case needs a free path: writing through a leftover link would change the outside file,
    // and opening a leftover FIFO for writing could block. Removing a link leaves its target
    // alone.
    fs::remove_all(env);
    c.make();
    auto stored = storedEnv(env);
    // For the NUL case this also shows that the valid "A=1" before the bad line is not returned:
    // the file is refused as a whole.
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().Message(), c.error);
  }
  fs::remove_all(dir);
}

// The commands made while the file is refused do not start: the step fails, naming the file.
TEST_F(CommandMakerTest, ARefusedEnvironmentFileRefusesTheCommand) {
  ASSERT_EQ(::mkfifo((root_ / "env").c_str(), 0600), 0);
  // Making the command succeeds even now; the error is stored in its Refused field and comes out
  // when Run is called.
  commands::Command cmd = createZorvaneCmd(src_, std::nullopt)();
  auto code = commands::Run(cmd, {});
  ASSERT_FALSE(code);
  EXPECT_THAT(code.error().Message(),
              ::testing::HasSubstr("refusing the hook's environment file (ZVK_AGENT_ENV): " +
                                   (root_ / "env").string() + ": not a regular file"));
}

TEST(DedupEnv, FirstPositionLastValue) {
  // "A=3" overwrites slot 0, so A stays ahead of B. An entry without "=" is its own name, so "C=4"
  // replaces "C" in slot 2.
  EXPECT_THAT(DedupEnv({"A=1", "B=2", "A=3", "C", "C=4"}), ElementsAre("A=3", "B=2", "C=4"));
}

}  // namespace
}  // namespace zvk::zorvane
