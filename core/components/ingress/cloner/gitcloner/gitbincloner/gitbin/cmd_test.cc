#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/fakes/scoped_env.h"

namespace zvk::gitbin {
namespace {

namespace fs = std::filesystem;
using fakes::ScopedEnv;
using fakes::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or a zombie.
bool Dead(pid_t pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// Waits (generously) until both processes are dead; false when one outlived the wait.
bool BothEnd(pid_t a, pid_t b) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (Dead(a) && Dead(b)) return true;
  }
  return false;
}

// A "git" shell script first on PATH, so a test sees exactly what the runner starts.
struct FakeGit {
  TempDir dir;
  std::optional<ScopedEnv> path;
  explicit FakeGit(const std::string& body) {
    const std::string git = dir.Write("bin/git", "#!/bin/sh\n" + body);
    fs::permissions(git, fs::perms::owner_all);
    path.emplace("PATH", dir.path() + "/bin:/usr/bin:/bin");
  }
};

TEST(CmdError, TextIsTheCauseAndStderrIsOnlyReadFromTheErrorItself) {
  const Error cause("exit status 128");
  const Error e = NewCmdError("fatal: no", cause);
  EXPECT_EQ(e.Message(), "exit status 128");
  EXPECT_TRUE(e.Is(cause));
  EXPECT_EQ(ExtractStderr(e), "fatal: no");
  EXPECT_EQ(ExtractStderr(Errorf("wrapped: {}", e)), "");
  EXPECT_EQ(ExtractStderr(cause), "");
}

TEST(Redact, HidesUserInfoAndBasicCredentials) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"fatal: https://bob:s3cret@git.example/r.git failed",
            "fatal: https://<REDACTED>@g"
            "it.example/r.git failed"},
           {"http://tok@h:8080/x", "http://<REDACTED>@h:8080/x"},
           {"AUTHORIZATION: BASIC Ym9iOnMzY3JldA==\n", "AUTHORIZATION: BASIC <REDACTED>\n"},
           {"ssh://git@h/r https://h/r", "ssh://git@h/r https://h/r"},
           // Queries (signatures, tokens) and fragments go, up to the end of the word.
           {"fatal: unable to access 'https://h/r.git?X-Sig=s3cret/': 403",
            "fatal: unable to access 'https://h/r.git': 403"},
           {"from http://u:p@h/r?a=1&b=2#f to ssh://h/r?k=v\n",
            "from http://<REDACTED>@h/r to ssh://h/r\n"},
       }) {
    EXPECT_EQ(Redact(c.in), c.out);
  }
}

TEST(ParseRemoteReferences, KeepsWellFormedLinesInOrder) {
  const std::string a(40, 'a'), b(40, 'B');
  const std::string out = a + "\tHEAD\r\n\n" + a + "\n" + "zz\trefs/heads/bad\n" + b +
                          "\trefs/tags/x\tmore \n" + std::string(70 * 1024, 'x') + "\n" + a +
                          "\trefs/heads/after-long-line\n";
  const auto refs = ParseRemoteReferences(out);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].Name(), "HEAD");
  EXPECT_EQ(refs[0].Hash().String(), a);
  EXPECT_EQ(refs[1].Name(), "refs/tags/x\tmore");
  EXPECT_EQ(refs[1].Hash().String(), std::string(40, 'b'));
  EXPECT_EQ(refs[1].Type(), ReferenceType::FullHash);
}

TEST(Cmd, RunsGitWithFixedSettingsFilteredEnvironmentAndSecuredArguments) {
  FakeGit git(R"(printf '%s\n' "$@" > "$0.args"; env > "$0.env"; echo out; echo err >&2)");
  TempDir work;
  auto c = NewCmd(work.path(), {"LANG=C", "HTTPS_PROXY=http://p:1", "LD_PRELOAD=/x.so"}, {});
  ASSERT_TRUE(c) << c.error().Message();
  auto out = c->Fetch(Background(), "  https://h/r.git ", "main", true);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "out\n");
  const std::string args = Read(git.dir.path() + "/bin/git.args");
  EXPECT_THAT(args, ::testing::StartsWith("-c\ncore.hooksPath=/dev/null\n-c\n"));
  EXPECT_THAT(args, ::testing::EndsWith("credential.helper=\nfetch\n--progress\n--depth\n1\n--\n"
                                        "https://h/r.git\nmain\n"));
  const std::string env = Read(git.dir.path() + "/bin/git.env");
  EXPECT_THAT(env, HasSubstr("HTTPS_PROXY=http://p:1\n"));
  EXPECT_THAT(env, HasSubstr("GIT_ALLOW_PROTOCOL=https:http:ssh\n"));
  EXPECT_THAT(env,
              HasSubstr("GIT_CEILING_DIRECTORIES=" + fs::path(work.path()).parent_path().string()));
  EXPECT_THAT(env, Not(HasSubstr("LANG=")));
  EXPECT_THAT(env, Not(HasSubstr("LD_PRELOAD")));
  // git asks a program that answers nothing for credentials it lacks, never one that echoes.
  EXPECT_THAT(env, HasSubstr("GIT_ASKPASS=false\n"));
  EXPECT_THAT(env, HasSubstr("GIT_TERMINAL_PROMPT=0\n"));
}

TEST(Cmd, BadArgumentsStartNoProcess) {
  FakeGit git("touch \"$0.ran\"\n");
  auto c = NewCmd(".", {}, {});
  ASSERT_TRUE(c);
  struct Case {
    std::function<Result<std::string>()> run;
    std::string error;
  };
  for (const Case& t : std::vector<Case>{
           {[&] { return c->Fetch(Background(), "file:///etc", "main", true); },
            "unsupported or dangerous protocol: file"},
           {[&] { return c->Fetch(Background(), "git@h:r.git", "main", true); },
            "failed to validate argument: invalid url format"},
           {[&] { return c->Fetch(Background(), "https://h/r;id", "main", true); },
            "URL contains suspicious patterns: shell_metachar"},
           {[&] { return c->Checkout(Background(), "--orphan=x"); },
            "failed to validate argument: invalid reference format"},
           {[&] { return c->Clone(Background(), "https://h/r", "-x"); },
            "invalid path format: leading_dash"},
       }) {
    auto r = t.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), t.error);
    EXPECT_EQ(ExtractStderr(r.error()), "");
  }
  auto l = c->ListRemoteReferences(Background(), "https://h/r", {.Ref = "-x"});
  ASSERT_FALSE(l);
  EXPECT_FALSE(fs::exists(git.dir.path() + "/bin/git.ran"));
}

TEST(Cmd, FailureCarriesRedactedStderr) {
  FakeGit git(
      "echo 'fatal: unable to access https://bob:pw@h/r.git/' >&2\n"
      "echo 'Authorization: Basic Ym9iOnB3' \nexit 3\n");
  auto c = NewCmd(".", {}, {});
  ASSERT_TRUE(c);
  auto r = c->Init(Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 3");
  EXPECT_EQ(ExtractStderr(r.error()), "fatal: unable to access https://<REDACTED>@h/r.git/\n");
  auto s = c->SubmoduleUpdate(Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(ExtractStderr(s.error()),
            "fatal: unable to access https://<REDACTED>@h/r.git/\n"
            "Authorization: Basic <REDACTED>\n");
}

TEST(Cmd, CheckGitVersion) {
  struct Case {
    std::string output, version, error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"git version 2.39.2.windows.1", "2.39.2", ""},
           {"git version 2.2.1", "2.2.1", "git version below minimum supported"},
           {"version 2.40", "", "failed to parse git version output"},
       }) {
    FakeGit git("echo '" + c.output + "'\n");
    auto cmd = NewCmd(".", {}, {});
    ASSERT_TRUE(cmd);
    auto [v, err] = cmd->CheckGitVersion(Background());
    EXPECT_EQ(v ? v->String() : "", c.version);
    EXPECT_EQ(err ? err->Message() : "", c.error);
    if (err) {
      EXPECT_EQ(ExtractStderr(*err), c.error);
    }
  }
  auto real = NewCmd(".", {}, {});
  ASSERT_TRUE(real);
  auto [v, err] = real->CheckGitVersion(Background());
  EXPECT_TRUE(v && !err);
}

TEST(Cmd, EndedContextStartsNothing) {
  FakeGit git("touch \"$0.ran\"\n");
  auto c = NewCmd(".", {}, {});
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto r = c->Init(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_FALSE(fs::exists(git.dir.path() + "/bin/git.ran"));
}

TEST(Cmd, CancellationKillsTheWholeProcessGroup) {
  FakeGit git(
      "echo $$ > \"$0.pid\"; sleep 60 & echo $! > \"$0.child\"; echo started >&2; "
      ": > \"$0.ready\"; wait\n");
  auto c = NewCmd(".", {}, {});
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels once the script has started its child and said so, however slow the machine.
  const std::string ready = git.dir.path() + "/bin/git.ready";
  std::chrono::steady_clock::time_point cancelled_at{};
  std::jthread canceller([&, cancel = cancel] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = c->Fetch(ctx, "https://h/r.git", "main", true);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  // Well before the script's child would end by itself.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "git operation 'cmd.fetch' cancelled context canceled");
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_EQ(ExtractStderr(r.error()), "started\n");
  const pid_t pgid = std::stoi(Read(git.dir.path() + "/bin/git.pid"));
  const pid_t child = std::stoi(Read(git.dir.path() + "/bin/git.child"));
  // The orphaned sleep may linger as a zombie where nothing reaps orphans: dead is enough.
  EXPECT_TRUE(BothEnd(pgid, child));
}

// A command that reaches the remote and makes no progress for the download's deadline is
// stopped: SIGTERM to its whole group first, and an error that says so.
TEST(Cmd, NoProgressStopsTheGroup) {
  FakeGit git(
      "trap 'echo term > \"$0.term\"; exit 1' TERM; echo $$ > \"$0.pid\"; "
      "sleep 60 & echo $! > \"$0.child\"; wait\n");
  auto c = NewCmd(".", {}, {});
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  auto r = c->WithDeadline(cloner::Deadline(std::chrono::seconds(2)))
               .Fetch(Background(), "https://h/r.git", "main", true);
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.error().Message(), "the repository made no progress for 2s");
  EXPECT_TRUE(r.error().Is(ErrNoProgress));
  EXPECT_EQ(Read(git.dir.path() + "/bin/git.term"), "term\n");
  const pid_t pgid = std::stoi(Read(git.dir.path() + "/bin/git.pid"));
  const pid_t child = std::stoi(Read(git.dir.path() + "/bin/git.child"));
  EXPECT_TRUE(BothEnd(pgid, child));
}

TEST(Cmd, WithCredentials) {
  auto c = NewCmd(".", {"HOME=/h"}, {});
  ASSERT_TRUE(c);
  auto with = c->WithCredentials("HTTPS://bob:p%40ss@git.example:8443/org/r.git");
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->second);
  EXPECT_EQ(with->first.env(), c->env());
  EXPECT_THAT(with->first.credentialConfigs(),
              ElementsAre("-c", ::testing::StartsWith(
                                    "credential.https://git.example:8443/.helper=!f() {")));
  EXPECT_THAT(with->first.credentialEnvironment(),
              ElementsAre("ZVK_GIT_USERNAME=bob", "ZVK_GIT_PASSWORD=p@ss"));
  auto user_only = c->WithCredentials("http://bob@h/r");
  ASSERT_TRUE(user_only);
  EXPECT_THAT(user_only->first.credentialEnvironment(),
              ElementsAre("ZVK_GIT_USERNAME=bob", "ZVK_GIT_PASSWORD="));
  for (const char* u : {"ssh://git@h/r.git", "https://h/r.git"}) {
    auto same = c->WithCredentials(u);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->second);
    EXPECT_TRUE(same->first.credentialConfigs().empty());
    EXPECT_TRUE(same->first.credentialEnvironment().empty());
  }
  EXPECT_FALSE(c->WithCredentials("https://h:port/"));
  auto forged = c->WithCredentials("https://bob:pw%0Ahost=evil@h/r");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Message(), "the repository URL's credentials hold a line break");
}

TEST(Cmd, RealGitInitAndCheckout) {
  TempDir work;
  auto c = NewCmd(work.path(), {}, {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Init(Background()));
  EXPECT_TRUE(fs::is_directory(work.path() + "/.git"));
  auto r = c->Checkout(Background(), "no-such-branch");
  ASSERT_FALSE(r);
  EXPECT_THAT(ExtractStderr(r.error()), HasSubstr("no-such-branch"));
}

}  // namespace
}  // namespace zvk::gitbin
