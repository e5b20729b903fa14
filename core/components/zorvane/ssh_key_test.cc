/*
 * Runs sshKeyStep on a temporary run directory and checks the key file, the known-hosts file and
 * the GIT_SSH_COMMAND it leaves in the run's environment. One test uses the installed git; the
 * version test puts a shell script named git first on PATH to control the output and the delay.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/prep_test_util.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using namespace preptest;  // NOLINT

class SSHKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space, the quote and the $(x) would split the path or start a command if the step left
    // it unquoted.
    dir_ = tmp_.path() + "/run dir's $(x)";
    fs::create_directories(dir_);
    fs::create_directories(tmp_.path() + "/fakebin");
    run_.ssh_private_key = "-----KEY-----\n";
    // A value set beforehand shows whether the step replaced the variable or left it alone.
    run_.environment.emplace();
    (*run_.environment)["GIT_SSH_COMMAND"] = "from the record";
    step_.run = &run_;
    step_.dir = dir_;
    step_.knownHostsFile = tmp_.path() + "/known_hosts";
  }
  // Puts a git first on PATH that prints `output` (after sleeping `sleep` seconds).
  void FakeGit(const std::string& output, int sleep = 0) {
    // The script ignores its arguments. `output` stands between single quotes in it, so it must
    // not contain one.
    const std::string path = tmp_.Write(
        "fakebin/git", fmt::format("#!/bin/sh\nsleep {}\nprintf '%s\\n' '{}'\n", sleep, output));
    fs::permissions(path, fs::perms::owner_all);
    // The old PATH stays behind the new directory because the script itself needs to find sleep.
    path_.emplace("PATH", tmp_.path() + "/fakebin:" + std::string(std::getenv("PATH")));
  }

  fakes::TempDir tmp_;
  std::string dir_;
  run run_;
  sshKeyStep step_;
  std::optional<fakes::ScopedEnv> path_;
};

TEST_F(SSHKey, WritesThePrivateKeyAndAQuotedSSHCommand) {
  // The machine's own git.
  step::ProcessData d;
  ASSERT_TRUE(step_.Execute(d));
  const std::string key = dir_ + "/.ssh_private_key";
  EXPECT_EQ(Slurp(key), "-----KEY-----\n");
  EXPECT_EQ(ModeOf(key), "600");
  EXPECT_EQ(ModeOf(step_.knownHostsFile), "600");
  const std::string cmd = run_.environment->at("GIT_SSH_COMMAND");
  EXPECT_EQ(cmd, fmt::format("ssh -i '{}/run dir'\\''s $(x)/.ssh_private_key' -o "
                             "StrictHostKeyChecking=accept-new -o UserKnownHostsFile='{}' -o "
                             "IdentitiesOnly=yes -F /dev/null",
                             tmp_.path(), step_.knownHostsFile));
  // The shell hands ssh the path as one word.
  const std::string echo = "printf '%s|' " + cmd.substr(3);
  // Dropping the first three characters removes "ssh", and printf then repeats its format for each
  // remaining argument, so every word ends in a bar.
  FILE* p = ::popen(echo.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_THAT(std::string(buf, n), ::testing::StartsWith("-i|" + key + "|"));
}

TEST_F(SSHKey, NoKeyDoesNothingEvenWithoutGit) {
  run_.ssh_private_key.clear();
  // No git has been written to this directory, so a version check would fail; success shows that
  // the step returned before it.
  path_.emplace("PATH", tmp_.path() + "/fakebin");
  step::ProcessData d;
  ASSERT_TRUE(step_.Execute(d));
  EXPECT_FALSE(fs::exists(dir_ + "/.ssh_private_key"));
  EXPECT_EQ(run_.environment->at("GIT_SSH_COMMAND"), "from the record");
}

TEST_F(SSHKey, GitVersionCheck) {
  struct Case {
    std::string output;
    int sleep;
    std::string error;
  };
  // An empty `error` means success, otherwise it is the start of the message. 2.3.0 is the lowest
  // version accepted, and "git 2" has two fields where the check needs three.
  for (const Case& c : std::initializer_list<Case>{
           {"git version 2.39.2", 0, ""},
           {"git version 2.3.0", 0, ""},
           {"git version 2.2.3", 0,
            "git version check failed: git version 2.3.0 is required for ssh key support, have "
            "2.2.3"},
           {"git version 2.39.2.windows.1", 0,
            "git version check failed: failed parsing git version: "},
           {"git 2", 0, "git version check failed: unexpected output: \"git 2\\n\""},
           {"git version 2.40.0", 30, "git version check failed: unexpected exit code: -1"}}) {
    SCOPED_TRACE(c.output);
    FakeGit(c.output, c.sleep);
    // Only the git that hangs meets the time-out; the others have a minute to answer.
    step_.gitTimeout = c.sleep > 0 ? std::chrono::seconds(1) : std::chrono::seconds(60);
    // An earlier case that passed leaves its key behind, which would upset the check at the end of
    // a failing case.
    fs::remove(dir_ + "/.ssh_private_key");
    step::ProcessData d;
    auto ok = step_.Execute(d);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), ::testing::StartsWith(c.error));
    // The version is checked before the key is written, so a refused git leaves no key on disk.
    EXPECT_FALSE(fs::exists(dir_ + "/.ssh_private_key"));
  }
}

}  // namespace
}  // namespace zvk::zorvane
