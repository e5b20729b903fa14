/*
 * Exercises the git helpers on real files in temporary directories, with PATH and TMPDIR
 * overridden where a lookup depends on them. The known-hosts file and private directory are
 * process-wide and outlive a test, so each test that reads one sets it first. The key-file test
 * counts on no private directory being set, because TMPDIR is consulted only then; the
 * private-directory test therefore clears its setting at the end.
 */
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/retryhttp/client.h"
#include "test/fakes/scoped_env.h"

namespace zvk::gitbinutil {
namespace {

namespace fs = std::filesystem;
using fakes::ScopedEnv;
using fakes::TempDir;

TEST(GitLookup, FindsAnExecutableGitOnThePathOnly) {
  TempDir dir;
  const std::string git = dir.Write("bin/git", "#!/bin/sh\n");
  fs::permissions(git, fs::perms::owner_all);
  dir.Write("plain/git", "");  // not executable: does not count
  {
    // The plain file comes first on PATH, so getting bin/git back shows that the search moves past
    // a match without an execute bit.
    ScopedEnv path("PATH", dir.path() + "/plain:" + dir.path() + "/bin");
    EXPECT_TRUE(HasProvidedGit());
    auto p = GetProvidedGitPath();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, git);
  }
  // With only the non-executable file left, both functions must report that there is no git.
  ScopedEnv path("PATH", dir.path() + "/plain");
  EXPECT_FALSE(HasProvidedGit());
  auto p = GetProvidedGitPath();
  ASSERT_FALSE(p);
  // The text is built in two layers: LookPath's own message, then the prefix GetProvidedGitPath
  // puts before it.
  EXPECT_EQ(p.error().Message(),
            "failed to find 'git' binary: exec: \"git\": executable file not found in $PATH");
}

// Nested submodules' links go, wherever they are; the repository's own `.git` stays for
// RemoveGitDir, and a link to a directory elsewhere is not followed.
TEST(SubmoduleGitLinks, GoAtEveryDepthWithoutFollowingLinks) {
  TempDir clone, elsewhere;
  clone.Write(".git/HEAD", "ref: refs/heads/main\n");
  // Sits at depth 1, and s/t/.git at depth 2; only a `.git` at depth 0 is spared.
  clone.Write("s/.git", "gitdir: ../.git/modules/s\n");
  clone.Write("s/f.txt", "f");
  clone.Write("s/t/.git", "gitdir: ../../.git/modules/s/modules/t\n");
  // The directory form checks that the walk carries on after deleting an entry it would otherwise
  // have entered.
  clone.Write("old/.git/HEAD", "ref: refs/heads/main\n");  // a submodule's own directory
  elsewhere.Write(".git/HEAD", "ref: refs/heads/main\n");
  // If the walk followed this link, the target's `.git` would appear at depth 1 and be deleted,
  // failing the last check below.
  fs::create_directory_symlink(elsewhere.path(), clone.path() + "/link");
  auto ok = RemoveSubmoduleGitLinks(clone.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(fs::exists(clone.path() + "/.git/HEAD"));
  EXPECT_FALSE(fs::exists(clone.path() + "/s/.git"));
  EXPECT_FALSE(fs::exists(clone.path() + "/s/t/.git"));
  EXPECT_FALSE(fs::exists(clone.path() + "/old/.git"));
  EXPECT_TRUE(fs::exists(clone.path() + "/s/f.txt"));
  EXPECT_TRUE(fs::exists(elsewhere.path() + "/.git/HEAD"));
}

TEST(SSHKeyFile, WritesTheKeyToAPrivateFileOfItsOwn) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path());
  // The explicit length of 26 carries the key past its NUL byte and stops after the "x", leaving
  // out the literal's final newline. The comparison below thus catches both a cut at the NUL and
  // an added line end. The empty key must still produce a file.
  for (const std::string& key :
       {std::string("-----BEGIN KEY-----\nabc\n\0x\n", 26), std::string()}) {
    auto a = SetupSSHKey(key);
    auto b = SetupSSHKey(key);
    ASSERT_TRUE(a && b);
    // The same key written twice gets two files, so one clone can delete its own without touching
    // another's.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(fs::path(*a).parent_path(), fs::path(dir.path()));
    struct stat st {};
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(*a, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), key);
  }
  // A TMPDIR that is set but missing is an error; there is no second try in /tmp.
  ScopedEnv gone("TMPDIR", dir.path() + "/missing");
  EXPECT_FALSE(SetupSSHKey("k"));
}

TEST(KnownHostsFile, CreatedPrivateKeptWhenSeededAndNeverALink) {
  TempDir dir;
  const std::string fresh = dir.path() + "/known_hosts";
  ASSERT_TRUE(SetKnownHostsFile(fresh));
  EXPECT_EQ(KnownHostsFile(), fresh);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string seeded = dir.Write("seeded", "[h]:22 ssh-ed25519 AAAA\n");
  // The file exists, so the exclusive create fails and it is reopened read-only; its contents must
  // come through unchanged.
  ASSERT_TRUE(SetKnownHostsFile(seeded));
  EXPECT_EQ(KnownHostsFile(), seeded);
  std::ifstream in(seeded);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "[h]:22 ssh-ed25519 AAAA\n");

  // The target is a regular file that was accepted above, so the refusal can only come from the
  // link itself.
  fs::create_symlink(seeded, dir.path() + "/link");
  EXPECT_FALSE(SetKnownHostsFile(dir.path() + "/link"));
  fs::create_directory(dir.path() + "/d");
  EXPECT_FALSE(SetKnownHostsFile(dir.path() + "/d"));
  // The two refused calls must leave the last accepted path in place.
  EXPECT_EQ(KnownHostsFile(), seeded);
}

// Every ssh the agent starts bounds the connection with its handshake and gives up on a silent
// peer, after the process's network bound: the options come before the key, which ends them.
TEST(SSHOptions, BoundTheConnectionAndASilentPeer) {
  TempDir dir;
  const std::string known = dir.path() + "/known_hosts";
  // Having a file set selects the accept-new options; without one the expected list would be
  // different.
  ASSERT_TRUE(SetKnownHostsFile(known));
  struct Case {
    std::chrono::milliseconds bound;
    std::string connect, alive;
  };
  // 30 s gives 30 and (30+1)/2 = 15. 1500 ms rounds up to 2, then (2+1)/2 = 1. Zero is raised to
  // 1, and (1+1)/2 = 1 keeps the probes on.
  for (const Case& c : std::vector<Case>{{std::chrono::seconds(30), "30", "15"},
                                         {std::chrono::milliseconds(1500), "2", "1"},
                                         {std::chrono::milliseconds(0), "1", "1"}}) {
    SCOPED_TRACE(c.bound.count());
    // The space in the key path stays bare here, as each element is one argument; the command line
    // below has to quote it.
    EXPECT_EQ(SSHOptions("/tmp/k ey", c.bound),
              (std::vector<std::string>{
                  "-F", "/dev/null", "-o", "StrictHostKeyChecking=accept-new", "-o",
                  "UserKnownHostsFile=" + known, "-o", "ConnectTimeout=" + c.connect, "-o",
                  "ServerAliveInterval=" + c.alive, "-o", "ServerAliveCountMax=2", "-o",
                  "IdentitiesOnly=yes", "-i", "/tmp/k ey"}));
    EXPECT_EQ(SSHCommand("/tmp/k ey", c.bound),
              "ssh -F /dev/null -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                  known + " -o ConnectTimeout=" + c.connect + " -o ServerAliveInterval=" + c.alive +
                  " -o ServerAliveCountMax=2 -o IdentitiesOnly=yes -i '/tmp/k ey'");
  }
  // Pins the default bound to 30 seconds.
  EXPECT_EQ(SSHOptions("/tmp/k"), SSHOptions("/tmp/k", std::chrono::seconds(30)));
}

// The private folder is made (with the data directory), emptied of what a killed process left
// at each start, and holds the private files and SSH keys of git commands.
TEST(PrivateDir, EmptiedAtStartAndHoldsPrivateFiles) {
  TempDir dir;
  // Neither "data" nor "git-private" exists yet, so the call has to create both levels.
  const std::string path = dir.path() + "/data/git-private";
  ASSERT_TRUE(SetPrivateDir(path));
  // Stands in for a file left by a killed process; setting the same path again must delete it.
  std::ofstream(path + "/git-trace-left") << "x";
  ASSERT_TRUE(SetPrivateDir(path));
  EXPECT_TRUE(fs::is_empty(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string trace = NewPrivateFile("git-trace-");
  EXPECT_TRUE(trace.starts_with(path + "/git-trace-")) << trace;
  EXPECT_EQ(fs::status(trace).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // With a private directory set, the key goes there and not to the temporary directory.
  auto key = SetupSSHKey("k");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with(path + "/ssh-key-")) << *key;
  // Without a private folder no private file is made.
  ASSERT_TRUE(SetPrivateDir(""));
  EXPECT_EQ(NewPrivateFile("git-trace-"), "");
}

}  // namespace
}  // namespace zvk::gitbinutil
