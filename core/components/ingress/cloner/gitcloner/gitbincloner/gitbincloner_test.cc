#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbincloner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/components/ingress/cloner/gitcloner/cloner_test_util.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/private_dir_testing.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/gitpeers/gitpeers.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/tinyproxy.h"

namespace zvk::gitbincloner {
namespace {

namespace fs = std::filesystem;
using fakes::Git;
using fakes::GitHttpBackend;
using fakes::ScopedEnv;
using fakes::TempDir;
using namespace zvk::gitcloner::testutil;
using ::testing::HasSubstr;
using ::testing::Not;

[[maybe_unused]] ::testing::Environment* const private_dir = gitbinutil::testing::UsePrivateDir();
using gitbinutil::testing::PrivateFiles;

// Every file beneath `dir` concatenated, to search a kept repository for a secret.
std::string AllFiles(const std::string& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all += ReadFile(e.path().string());
  }
  return all;
}

// A repository "repo.git" served over HTTP: main has two commits (a.txt "one", then "two"),
// the lightweight tag v1 stands on the first, and the branch feature adds feature.txt to it.
struct Remote {
  TempDir root;
  std::string work = root.path() + "/work";
  std::string bare = root.path() + "/repo.git";
  std::string c1, c2, c3;
  std::unique_ptr<GitHttpBackend> server;

  Remote() {
    fs::create_directories(work);
    Git(work, {"init", "-q"});
    Commit("a.txt", "one", "first");
    fs::create_directories(work + "/dir");
    std::ofstream(work + "/dir/b.txt") << "b";
    c1 = Commit("a.txt", "one", "first with dir");
    Git(work, {"tag", "v1"});
    Git(work, {"checkout", "-q", "-b", "feature"});
    c3 = Commit("feature.txt", "f", "feature");
    Git(work, {"checkout", "-q", "main"});
    c2 = Commit("a.txt", "two", "second");
    Git(root.path(), {"clone", "-q", "--bare", work, bare});
    Git(bare, {"config", "uploadpack.allowFilter", "true"});
    Git(bare, {"config", "uploadpack.allowAnySHA1InWant", "true"});
    server = std::make_unique<GitHttpBackend>(root.path());
  }

  std::string Commit(const std::string& file, const std::string& content,
                     const std::string& message) {
    std::ofstream(work + "/" + file) << content;
    Git(work, {"add", "-A"});
    Git(work, {"commit", "-q", "-m", message});
    return TrimEol(Git(work, {"rev-parse", "HEAD"}));
  }

  // Commits a submodule "sub" at `url` and `commit` on main and pushes it; returns the commit.
  std::string AddSubmodule(const std::string& url, const std::string& commit) {
    std::ofstream(work + "/.gitmodules")
        << "[submodule \"sub\"]\n\tpath = sub\n\turl = " << url << "\n";
    Git(work, {"add", ".gitmodules"});
    Git(work, {"update-index", "--add", "--cacheinfo", "160000," + commit + ",sub"});
    Git(work, {"commit", "-q", "-m", "submodule"});
    Git(work, {"push", "-q", bare, "main"});
    return TrimEol(Git(work, {"rev-parse", "HEAD"}));
  }

  // A repository "sub.git" (one commit, s.txt "sub") served beside this one and committed as
  // the submodule "sub" at its http address; returns main's new commit.
  std::string AddServedSubmodule(const GitHttpBackend* at = nullptr) {
    const std::string sub_work = root.path() + "/subwork";
    fs::create_directories(sub_work);
    Git(sub_work, {"init", "-q"});
    std::ofstream(sub_work + "/s.txt") << "sub";
    Git(sub_work, {"add", "-A"});
    Git(sub_work, {"commit", "-q", "-m", "sub"});
    const std::string sub_head = TrimEol(Git(sub_work, {"rev-parse", "HEAD"}));
    Git(root.path(), {"clone", "-q", "--bare", sub_work, root.path() + "/sub.git"});
    return AddSubmodule((at ? at : server.get())->URL("sub.git"), sub_head);
  }

  // Pushes a new commit to main of the served repository.
  std::string MoveMain() {
    const std::string c = Commit("a.txt", "three", "third");
    Git(work, {"push", "-q", bare, "main"});
    return c;
  }
};

std::string JSON(const std::string& s) { return "\"" + s + "\""; }

std::string EscapeNewlines(const std::string& s) {
  std::string out;
  for (const char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

Result<void> CloneInto(const telemetry::Telemetry& tel, const cloner::Settings& settings,
                       const std::string& dir, const Context& ctx = Background()) {
  auto c = New(tel, settings);
  if (!c) return Fail(c.error());
  return (*c)->Clone(ctx, dir);
}

TEST(GitCloner, NewChecksTheSettings) {
  struct Case {
    cloner::Settings settings;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {SettingsOf({{"ref", JSON("main")}}), "missing repo URL"},
           {SettingsOf({{"url", JSON("https://h/r")}}), "missing ref"},
           {SettingsOf({{"url", "1"}, {"ref", JSON("main")}}),
            "failed to decode git cloner config: "},
           // Credentials git cannot be given refuse the URL: git never runs without them.
           {SettingsOf(
                {{"url", JSON("https://bob:pw%0Ahost=evil@h/r.git?x=1")}, {"ref", JSON("main")}}),
            "CustomerError: refusing repository URL \"https://h/r.git\": the repository URL's "
            "credentials hold a line break"},
           {SettingsOf({{"url", JSON("http://bob%0D:pw@h/r.git")}, {"ref", JSON("main")}}),
            "CustomerError: refusing repository URL \"http://h/r.git\": the repository URL's "
            "credentials hold a line break"},
       }) {
    auto got = New({}, c.settings);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
  }
  auto c = New({}, SettingsOf({{"url", JSON("https://bob:pw@h/r.git")},
                               {"ref", JSON("main")},
                               {"KEEPGITFOLDER", "true"},
                               {"fix-agent-clone-refspec", "true"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->URL, "https://h/r.git");
  EXPECT_TRUE((*c)->KeepGitFolder);
}

TEST(GitCloner, ClonesTheTreeOfEachKindOfRef) {
  Remote remote;
  struct Case {
    std::string ref, a, hash;
    bool feature;
  };
  for (const Case& c : std::vector<Case>{
           {"main", "two", remote.c2, false},
           {"HEAD", "two", remote.c2, false},
           {"v1", "one", remote.c1, false},
           {"refs/heads/feature", "one", remote.c3, true},
           {remote.c1, "one", remote.c1, false},
           {remote.c3.substr(0, 9), "one", remote.c3, true},
       }) {
    SCOPED_TRACE(c.ref);
    for (const bool keep : {false, true}) {
      TempDir out;
      auto cl = New({}, SettingsOf({{"url", JSON(remote.server->URL("repo.git"))},
                                    {"ref", JSON(c.ref)},
                                    {"keepGitFolder", keep ? "true" : "false"}}));
      ASSERT_TRUE(cl);
      auto ok = (*cl)->Clone(Background(), out.path());
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_EQ((*cl)->Ref, c.hash);
      EXPECT_EQ(ReadFile(out.path() + "/a.txt"), c.a);
      EXPECT_EQ(ReadFile(out.path() + "/dir/b.txt"), "b");
      EXPECT_EQ(fs::exists(out.path() + "/feature.txt"), c.feature);
      EXPECT_EQ(fs::exists(out.path() + "/.git"), keep);
      if (keep) {
        EXPECT_EQ(TrimEol(Git(out.path(), {"rev-parse", "HEAD"})), c.hash);
      }
    }
  }
}

TEST(GitCloner, ServerRefusingObjectIdsWalksTheFallbacks) {
  Remote remote;
  remote.server->RefuseFetchByObjectId(true);
  telemetry::MemoryScope scope{/*json=*/false};
  ASSERT_TRUE(scope.made);
  const std::string old = TrimEol(Git(remote.work, {"rev-parse", "HEAD~2"}));

  // A hash no ref carries: the fetch by hash is refused and the full clone follows.
  TempDir out;
  auto ok = CloneInto(
      scope.tel, SettingsOf({{"url", JSON(remote.server->URL("repo.git"))}, {"ref", JSON(old)}}),
      out.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(out.path() + "/a.txt"), "one");
  EXPECT_FALSE(fs::exists(out.path() + "/dir"));
  EXPECT_EQ(MetricSum(scope, "cloner.sha1-clone.failed"), 1);
  EXPECT_EQ(MetricSum(scope, "cloner.clone.success"), 1);
  EXPECT_EQ(MetricSum(scope, "cloner.checkout.success"), 1);

  // main moves after the listing: the hash is no longer advertised, and the shallow fetch of
  // main brings a commit other than the one listed.
  std::string moved;
  remote.server->OnFirstListing([&] { moved = remote.MoveMain(); });
  TempDir out2;
  ok = CloneInto(scope.tel,
                 SettingsOf({{"url", JSON(remote.server->URL("repo.git"))}, {"ref", JSON("main")}}),
                 out2.path());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "CustomerError: ref refs/heads/main was updated to " + moved +
                                      " while attempting to fetch " + remote.c2);
  EXPECT_EQ(MetricSum(scope, "cloner.sha1-clone.failed"), 2);
  EXPECT_EQ(MetricSum(scope, "cloner.shallow-clone.attempt"), 1);
  EXPECT_EQ(MetricSum(scope, "cloner.checkout.race"), 1);
  EXPECT_EQ(MetricSum(scope, "cloner.shallow-clone.success"), 0);
}

// A "git" first on PATH that logs its arguments, then runs the real one.
struct LoggingGit {
  TempDir dir;
  std::string log = dir.path() + "/git.log";
  std::optional<ScopedEnv> path;
  LoggingGit() {
    const std::string git = dir.Write(
        "bin/git", "#!/bin/sh\necho \"$$ $*\" >> '" + log + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(git, fs::perms::owner_all);
    path.emplace("PATH", dir.path() + "/bin:/usr/bin:/bin");
  }
};

TEST(GitCloner, PrivateRepositoryCredentialsNeverReachArgumentsOrFiles) {
  Remote remote;
  // A submodule on the same host, served from the same root.
  const std::string head = remote.AddServedSubmodule();

  remote.server->RequireBasicAuth("bob", "s3cr3t-pw");
  LoggingGit git;
  const std::string url =
      "http://bob:s3cr3t-pw@127.0.0.1:" + std::to_string(remote.server->port()) + "/repo.git";
  TempDir out;
  auto ok = CloneInto({},
                      SettingsOf({{"url", JSON(url)},
                                  {"ref", JSON("main")},
                                  {"submodules", "true"},
                                  {"keepGitFolder", "true"}}),
                      out.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(out.path() + "/sub/s.txt"), "sub");
  EXPECT_EQ(TrimEol(Git(out.path(), {"rev-parse", "HEAD"})), head);
  EXPECT_THAT(ReadFile(git.log), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(ReadFile(git.log), HasSubstr("submodule update"));
  EXPECT_THAT(AllFiles(out.path() + "/.git"), Not(HasSubstr("s3cr3t")));
  bool sub_authorized = false;
  for (const auto& r : remote.server->Requests()) {
    if (r.target.starts_with("/sub.git") && r.headers.count("Authorization")) sub_authorized = true;
  }
  EXPECT_TRUE(sub_authorized);

  // A wrong password fails without showing either password.
  TempDir out2;
  const std::string wrong =
      "http://bob:wr0ng-pw@127.0.0.1:" + std::to_string(remote.server->port()) + "/repo.git";
  ok = CloneInto({}, SettingsOf({{"url", JSON(wrong)}, {"ref", JSON("main")}}), out2.path());
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), ::testing::StartsWith("Failed to reach repo: "));
  EXPECT_THAT(ok.error().Message(), Not(HasSubstr("wr0ng")));
  EXPECT_THAT(ReadFile(git.log), Not(HasSubstr("wr0ng")));
}

// A private repository whose address answers with a redirect: to another host name (the same
// repositories served by a second backend), git follows it, but the credentials stay with the
// URL's host; within the host they keep working.
TEST(GitCloner, CredentialsStayWithTheHostOfTheURL) {
  Remote remote;
  remote.server->RequireBasicAuth("bob", "s3cr3t-pw");
  GitHttpBackend other(remote.root.path());
  const std::string host = "127.0.0.1:" + std::to_string(remote.server->port());
  remote.server->Redirect("/moved/", "http://localhost:" + std::to_string(other.port()) + "/");
  remote.server->Redirect("/same/", "http://" + host + "/");
  const std::string secret = "Basic " + std::string("Ym9iOnMzY3IzdC1wdw==");  // bob:s3cr3t-pw
  auto leaked = [&] {
    std::vector<std::string> seen;
    for (const auto& r : other.Requests()) {
      for (const auto& [k, v] : r.headers) {
        if (v.find(secret.substr(6)) != std::string::npos)
          seen.push_back(r.method + " " + r.target);
      }
    }
    return seen;
  };
  const cloner::Settings moved = SettingsOf(
      {{"url", JSON("http://bob:s3cr3t-pw@" + host + "/moved/repo.git")}, {"ref", JSON("main")}});

  // The other host serves without credentials: the clone goes on there without them.
  TempDir open;
  auto ok = CloneInto({}, moved, open.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(open.path() + "/a.txt"), "two");
  EXPECT_FALSE(other.Requests().empty());
  EXPECT_THAT(leaked(), ::testing::IsEmpty());

  // The other host wants credentials too: it gets none, and the error says why.
  other.RequireBasicAuth("bob", "s3cr3t-pw");
  TempDir closed;
  ok = CloneInto({}, moved, closed.path());
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(),
              HasSubstr("the repository redirected to another host (http://localhost:" +
                        std::to_string(other.port()) +
                        "/): its credentials are sent only to http://" + host + "/"));
  EXPECT_THAT(ok.error().Message(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(leaked(), ::testing::IsEmpty());

  // A redirect within the host keeps the credentials.
  TempDir same;
  ok = CloneInto({},
                 SettingsOf({{"url", JSON("http://bob:s3cr3t-pw@" + host + "/same/repo.git")},
                             {"ref", JSON("main")}}),
                 same.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(same.path() + "/a.txt"), "two");
}

// The origin asks for credentials first and redirects only once it has them, or redirects
// before; the host it redirects to gets none, and its refusal says that the repository
// redirected there.
TEST(GitCloner, RefusalAfterARedirectElsewhereIsNamed) {
  Remote remote;
  remote.server->RequireBasicAuth("bob", "s3cr3t-pw");
  GitHttpBackend other(remote.root.path());
  const std::string host = "127.0.0.1:" + std::to_string(remote.server->port());
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/";
  remote.server->Redirect("/moved/", elsewhere);
  remote.server->RedirectAuthenticated("/moved-after-auth/", elsewhere);
  const std::string refused = "the repository redirected to another host (" + elsewhere +
                              "): its credentials are sent only to http://" + host + "/";
  struct Case {
    std::string path;
    bool other_needs_auth;
    std::string error;  // "" for a clone
  };
  // (git itself follows a redirect that comes after its request for credentials only for the
  // listing, not for the requests after it: such a clone fails even where credentials go.)
  for (const Case& c : std::vector<Case>{
           {"moved-after-auth/repo.git", true, refused},
           {"moved/repo.git", true, refused},
       }) {
    SCOPED_TRACE(c.path + (c.other_needs_auth ? " (closed)" : " (open)"));
    if (c.other_needs_auth) other.RequireBasicAuth("bob", "s3cr3t-pw");
    TempDir out;
    auto ok = CloneInto({},
                        SettingsOf({{"url", JSON("http://bob:s3cr3t-pw@" + host + "/" + c.path)},
                                    {"ref", JSON("main")}}),
                        out.path());
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_EQ(ReadFile(out.path() + "/a.txt"), "two");
    } else {
      ASSERT_FALSE(ok);
      EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
      EXPECT_THAT(ok.error().Message(), Not(HasSubstr("s3cr3t")));
    }
    // No credential header at all, not even git's prompt text, goes to the other host.
    for (const auto& r : other.Requests()) {
      EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.target;
    }
  }
  // No trace of a command stays behind.
  EXPECT_THAT(PrivateFiles(), ::testing::IsEmpty());
}

// Every git command that reaches the remote shares the clone's one deadline: a server that
// stalls once the listing is served, an ssh port that never greets or a TLS port that never
// completes its handshake ends the clone soon after it, however long each command's own bound on
// a silent peer is, with a text naming the phase; no fallback starts after it, and no git, ssh
// or file of theirs is left.
TEST(GitCloner, OneDeadlineForEveryCommand) {
  Remote remote;
  TempDir dir;
  const auto [key, pub] = fakes::NewSSHKey(dir.path(), "job_key");
  ASSERT_TRUE(gitbinutil::SetKnownHostsFile(dir.path() + "/known_hosts"));
  fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverRead});
  fakes::LoggingGit git;
  struct Case {
    std::string name, url;
    std::string started;  // the last git command that started
    std::string error;
  };
  const std::string silent_port = std::to_string(silent.Port());
  for (const Case& c : std::vector<Case>{
           {"stall after the listing", remote.server->URL("repo.git"), "fetch",
            "the repository made no progress for 4s while waiting for an answer"},
           {"ssh never greets", "ssh://git@127.0.0.1:" + silent_port + "/repo.git", "ls-remote",
            "the repository made no progress for 4s during the ssh handshake"},
           {"TLS never completes", "https://127.0.0.1:" + silent_port + "/repo.git", "ls-remote",
            "the repository made no progress for 4s during the TLS handshake"},
       }) {
    SCOPED_TRACE(c.name);
    remote.server->OnFirstListing([&] { remote.server->SetStall(true); });
    std::ofstream(git.log, std::ios::trunc).flush();
    auto cl = New({}, SettingsOf({{"url", JSON(c.url)},
                                  {"ref", JSON("main")},
                                  {"ssh_private_key", JSON(EscapeNewlines(key))}}));
    ASSERT_TRUE(cl);
    // Long enough for git and ssh to start and connect on a busy machine.
    (*cl)->DownloadDeadline = std::chrono::seconds(4);
    // git's and ssh's own bounds on a silent peer are far longer than the deadline.
    (*cl)->NetworkBound = std::chrono::seconds(120);
    TempDir out;
    const auto start = std::chrono::steady_clock::now();
    auto ok = (*cl)->Clone(Background(), out.path());
    const auto took = std::chrono::steady_clock::now() - start;
    remote.server->SetStall(false);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_GE(took, std::chrono::seconds(4));
    // The fallback after the stalled fetch never started a git of its own.
    std::istringstream lines(ReadFile(git.log));
    std::vector<std::string> remote_commands;
    for (std::string line; std::getline(lines, line);) {
      for (const char* cmd : {" ls-remote ", " fetch ", " clone "}) {
        if (line.find(cmd) != std::string::npos) remote_commands.push_back(cmd);
      }
    }
    ASSERT_FALSE(remote_commands.empty());
    EXPECT_EQ(remote_commands.back(), " " + c.started + " ");
    EXPECT_LE(remote_commands.size(), 2u);
    EXPECT_THAT(PrivateFiles(), ::testing::IsEmpty());
  }
}

// A query (a signature or token) and user information of the repository URL reach neither the
// error text nor the log.
TEST(GitCloner, QueryAndUserInfoStayOutOfTextsAndLogs) {
  Remote remote;
  telemetry::MemoryScope scope{/*json=*/false};
  ASSERT_TRUE(scope.made);
  const std::string url =
      "http://bob:pw-s3cr3t@127.0.0.1:" + std::to_string(remote.server->port()) +
      "/repo.git?X-Sig=sig-s3cr3t";
  TempDir out;
  auto ok =
      CloneInto(scope.tel, SettingsOf({{"url", JSON(url)}, {"ref", JSON("main")}}), out.path());
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), HasSubstr("127.0.0.1"));
  EXPECT_THAT(ok.error().Message(), Not(HasSubstr("s3cr3t")));
  const std::string log = scope.out->Text();
  EXPECT_THAT(log, HasSubstr("repo.git"));
  EXPECT_THAT(log, Not(HasSubstr("s3cr3t")));
}

// A server that answers the listing and redirects the pack request alone is named as such; a
// submodule on another host that wants credentials is named as a submodule, not as a redirect.
TEST(GitCloner, PackRedirectAndSubmoduleElsewhereAreNamed) {
  Remote remote;
  GitHttpBackend other(remote.root.path());
  const std::string other_base = "http://localhost:" + std::to_string(other.port()) + "/";
  {
    Remote moved;
    moved.server->Redirect("/repo.git/git-upload-pack", other_base + "repo.git/git-upload-pack");
    TempDir out;
    auto ok = CloneInto(
        {}, SettingsOf({{"url", JSON(moved.server->URL("repo.git"))}, {"ref", JSON("main")}}),
        out.path());
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(),
                HasSubstr("the repository redirected its pack request alone (to " + other_base +
                          "): only a redirect of the reference listing is followed"));
  }
  remote.AddServedSubmodule(&other);
  remote.server->RequireBasicAuth("bob", "s3cr3t-pw");
  other.RequireBasicAuth("bob", "s3cr3t-pw");
  const std::string host = "127.0.0.1:" + std::to_string(remote.server->port());
  TempDir out;
  auto ok = CloneInto({},
                      SettingsOf({{"url", JSON("http://bob:s3cr3t-pw@" + host + "/repo.git")},
                                  {"ref", JSON("main")},
                                  {"submodules", "true"}}),
                      out.path());
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(),
              HasSubstr("a submodule lives on another host (http://127.0.0.1:" +
                        std::to_string(other.port()) +
                        "/): the repository's credentials are sent only to http://" + host + "/"));
  EXPECT_THAT(ok.error().Message(), Not(HasSubstr("redirected")));
  for (const auto& r : other.Requests()) {
    EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.target;
  }
}

// A submodule's checkout holds a `.git` link into the repository's `.git`; it leaves with it,
// and stays when the repository's `.git` is kept.
TEST(GitCloner, SubmoduleGitLinkGoesWithTheGitFolder) {
  Remote remote;
  remote.AddServedSubmodule();
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    TempDir out;
    auto ok = CloneInto({},
                        SettingsOf({{"url", JSON(remote.server->URL("repo.git"))},
                                    {"ref", JSON("main")},
                                    {"submodules", "true"},
                                    {"keepGitFolder", keep ? "true" : "false"}}),
                        out.path());
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ReadFile(out.path() + "/sub/s.txt"), "sub");
    EXPECT_EQ(fs::exists(out.path() + "/.git"), keep);
    EXPECT_EQ(fs::exists(out.path() + "/sub/.git"), keep);
  }
}

// The command line of every process on the machine, arguments joined by blanks.
std::vector<std::string> CommandLines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = ReadFile(it->path().string() + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

// Each request to the server waits until every process's command line has been read: git's
// transport helper, which makes the request, is alive then, for the superproject as for the
// submodule.
TEST(GitCloner, CredentialsAreOnNoCommandLineWhileGitFetches) {
  Remote remote;
  remote.AddServedSubmodule();
  const std::string password = fmt::format("pw-{}-{}", ::getpid(), std::random_device{}());
  remote.server->RequireBasicAuth("bob", password);
  const std::string host = "127.0.0.1:" + std::to_string(remote.server->port());
  TempDir out;
  Result<void> ok = Fail("clone did not run");
  remote.server->HoldRequests(true);
  std::jthread clone([&] {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(5));
    ok = CloneInto({},
                   SettingsOf({{"url", JSON("http://bob:" + password + "@" + host + "/repo.git")},
                               {"ref", JSON("main")},
                               {"submodules", "true"}}),
                   out.path(), ctx);
    remote.server->HoldRequests(false);
  });
  std::vector<std::string> leaks;
  int held = 0, helper = 0, sub_helper = 0;
  while (auto request = remote.server->NextHeld()) {
    ++held;
    for (const auto& line : CommandLines()) {
      if (line.find(password) != std::string::npos) leaks.push_back(line);
      if (line.find("remote-http") == std::string::npos) continue;
      if (line.find(host + "/repo.git") != std::string::npos) ++helper;
      if (line.find(host + "/sub.git") != std::string::npos) ++sub_helper;
    }
    remote.server->ReleaseHeld();
  }
  clone.join();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(out.path() + "/sub/s.txt"), "sub");
  EXPECT_GT(held, 0);
  EXPECT_GT(helper, 0);
  EXPECT_GT(sub_helper, 0);
  EXPECT_THAT(leaks, ::testing::IsEmpty());
}

// The job's SSH key and ssh's log are made only for an ssh remote: while each request of a clone
// over http is in progress, the private folder holds no file of ssh's.
TEST(GitCloner, NoSshFilesForARepositoryOverHttp) {
  Remote remote;
  TempDir out;
  Result<void> ok = Fail("clone did not run");
  remote.server->HoldRequests(true);
  std::jthread clone([&] {
    ok = CloneInto({},
                   SettingsOf({{"url", JSON(remote.server->URL("repo.git"))},
                               {"ref", JSON("main")},
                               {"ssh_private_key", JSON("not used")}}),
                   out.path());
    remote.server->HoldRequests(false);
  });
  std::vector<std::string> seen;
  int held = 0;
  while (remote.server->NextHeld()) {
    ++held;
    for (auto& name : PrivateFiles()) seen.push_back(std::move(name));
    remote.server->ReleaseHeld();
  }
  clone.join();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_GT(held, 0);
  // curl's trace is there; nothing of ssh's.
  EXPECT_THAT(seen, ::testing::Contains(::testing::StartsWith("git-trace-")));
  EXPECT_THAT(seen, ::testing::Each(Not(::testing::StartsWith("ssh-"))));
}

TEST(GitCloner, SubmodulesOnGitOrFileUrlsAreRefusedWithoutAConnection) {
  fakes::ConnectionCounter daemon;
  for (const std::string& sub_url :
       {"git://127.0.0.1:" + std::to_string(daemon.port()) + "/sub.git",
        std::string("file:///tmp/sub.git")}) {
    SCOPED_TRACE(sub_url);
    Remote remote;
    remote.AddSubmodule(sub_url, remote.c1);
    TempDir out;
    auto ok = CloneInto({},
                        SettingsOf({{"url", JSON(remote.server->URL("repo.git"))},
                                    {"ref", JSON("main")},
                                    {"submodules", "true"}}),
                        out.path());
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), ::testing::StartsWith("Failed updating submodules: "));
    EXPECT_THAT(ok.error().Message(), HasSubstr("transport"));
  }
  EXPECT_EQ(daemon.Connections(), 0);
}

TEST(GitCloner, BadArgumentsAreRefusedBeforeGitRuns) {
  LoggingGit git;
  telemetry::MemoryScope scope{/*json=*/false};
  ASSERT_TRUE(scope.made);
  struct Case {
    std::string url, ref, error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"file:///etc", "main", "Failed to reach repo: unsupported or dangerous protocol: file"},
           {"git@h:r.git", "main",
            "Failed to reach repo: failed to validate argument: invalid url format"},
           {"https://h/r;id", "main",
            "Failed to reach repo: URL contains suspicious patterns: shell_metachar"},
           {"https://h/r.git", "-x",
            "Failed to reach repo: failed to validate argument: invalid reference format"},
           {"ssh://-oProxyCommand=touch%20pwned@h/r.git", "main",
            "CustomerError: refusing repository URL \"ssh://h/r.git\": the repository URL's user "
            "or host name "
            "starts with \"-\""},
           {"http://-x:pw@h/r.git", "main",
            "CustomerError: refusing repository URL \"http://h/r.git\": the repository URL's user "
            "or host name "
            "starts with \"-\""},
           {"http://bob:a%0Ab@h/r.git", "main",
            "CustomerError: refusing repository URL \"http://h/r.git\": the repository URL's "
            "credentials hold a "
            "line break"},
       }) {
    SCOPED_TRACE(c.url + " " + c.ref);
    TempDir out;
    auto ok =
        CloneInto(scope.tel, SettingsOf({{"url", JSON(c.url)}, {"ref", JSON(c.ref)}}), out.path());
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.error);
  }
  // Only the version check of the first cloner ran git.
  EXPECT_THAT(ReadFile(git.log), Not(HasSubstr("ls-remote")));
  EXPECT_EQ(MetricSum(scope, "ingress.git_security.blocked"), 2);
}

bool Alive(pid_t pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = ReadFile(e.path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    pid_t ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != "Z") return true;
  }
  return false;
}

TEST(GitCloner, CancellingAgainstAStalledServerLeavesNoProcess) {
  Remote remote;
  LoggingGit git;
  remote.server->SetStall(true);
  TempDir out;
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels once git's first request hangs at the server, however slow git is to get there.
  std::jthread canceller([&, cancel = cancel] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (remote.server->Requests().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto ok = CloneInto(
      {}, SettingsOf({{"url", JSON(remote.server->URL("repo.git"))}, {"ref", JSON("main")}}),
      out.path(), ctx);
  canceller.join();
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(),
              HasSubstr("git operation 'cmd.ls-remote' cancelled context canceled"));
  remote.server->SetStall(false);
  std::vector<pid_t> groups;
  std::istringstream log(ReadFile(git.log));
  for (std::string line; std::getline(log, line);) groups.push_back(std::stoi(line));
  ASSERT_FALSE(groups.empty());
  // Killed processes end promptly; the bound only keeps a failure from hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool any = true;
  while (any && std::chrono::steady_clock::now() < deadline) {
    any = false;
    for (pid_t g : groups) any = any || Alive(g);
    if (any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(any);
}

TEST(GitCloner, HonorProxy) {
  Remote remote;
  TempDir dir;
  fakes::Tinyproxy proxy(dir.path());
  ASSERT_TRUE(proxy.Ready());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv https_proxy("https_proxy", std::nullopt);
  const auto settings = SettingsOf({{"url", JSON(remote.server->URL("repo.git"))},
                                    {"ref", JSON("main")},
                                    {"honor_proxy", "true"}});
  {
    ScopedEnv http_proxy("http_proxy", proxy.URL());
    TempDir out;
    auto c = New({}, settings);
    ASSERT_TRUE(c);
    auto ok = (*c)->Clone(Background(), out.path());
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_TRUE((*c)->HonorProxy);
    EXPECT_THAT(proxy.Log(), HasSubstr("repo.git"));
  }
  {
    // A proxy that is not there: one more try without it, and no proxy from then on.
    const std::string dead = "http://127.0.0.1:1";
    ScopedEnv http_proxy("http_proxy", dead);
    TempDir out;
    auto c = New({}, settings);
    ASSERT_TRUE(c);
    auto ok = (*c)->Clone(Background(), out.path());
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_FALSE((*c)->HonorProxy);
    EXPECT_EQ(ReadFile(out.path() + "/a.txt"), "two");
  }
  {
    ScopedEnv http_proxy("http_proxy", std::nullopt);
    TempDir out;
    auto ok = CloneInto({},
                        SettingsOf({{"url", JSON("http://127.0.0.1:1/repo.git")},
                                    {"ref", JSON("main")},
                                    {"honor_proxy", "true"}}),
                        out.path());
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), ::testing::StartsWith("failed to reach repo using proxy: "));
  }
}

TEST(GitCloner, PartialCloneChecksOutTheSparsePatternsOnly) {
  Remote remote;
  telemetry::MemoryScope scope{/*json=*/false};
  ASSERT_TRUE(scope.made);
  TempDir out;
  auto ok = CloneInto(scope.tel,
                      SettingsOf({{"url", JSON(remote.server->URL("repo.git"))},
                                  {"ref", JSON("main")},
                                  {"ingress-use-partial-clone", "true"},
                                  {"sparse_checkout_pattern", JSON("/dir/")}}),
                      out.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(out.path() + "/dir/b.txt"), "b");
  EXPECT_FALSE(fs::exists(out.path() + "/a.txt"));
  EXPECT_FALSE(fs::exists(out.path() + "/.git"));
  EXPECT_EQ(MetricSum(scope, "cloner.partial-clone.failed"), 0);
  EXPECT_EQ(MetricSum(scope, "cloner.sha1-clone.success"), 0);
}

TEST(GitCloner, SshClonePinsTheHostKey) {
  Remote remote;
  TempDir dir;
  const auto [key, pub] = fakes::NewSSHKey(dir.path(), "job_key");
  fakes::SshServer sshd(dir.path(), pub);
  ASSERT_TRUE(sshd.Ready()) << sshd.Log();
  const std::string known = dir.path() + "/known_hosts";
  ASSERT_TRUE(gitbinutil::SetKnownHostsFile(known));
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  const auto settings = SettingsOf(
      {{"url", JSON("ssh://" + user + "@127.0.0.1:" + std::to_string(sshd.port()) + remote.bare)},
       {"ref", JSON("main")},
       {"ssh_private_key", JSON(EscapeNewlines(key))}});
  TempDir out;
  auto ok = CloneInto({}, settings, out.path());
  ASSERT_TRUE(ok) << ok.error().Message() << sshd.Log();
  EXPECT_EQ(ReadFile(out.path() + "/a.txt"), "two");
  EXPECT_THAT(ReadFile(known), HasSubstr("[127.0.0.1]:" + std::to_string(sshd.port())));

  sshd.ChangeHostKey();
  ASSERT_TRUE(sshd.Ready());
  TempDir out2;
  ok = CloneInto({}, settings, out2.path());
  ASSERT_FALSE(ok);
  EXPECT_THAT(
      ok.error().Message(),
      HasSubstr("Host key for [127.0.0.1]:" + std::to_string(sshd.port()) + " has changed"));
}

TEST(GitCloner, EndedContextTouchesNothing) {
  telemetry::MemoryScope scope{/*json=*/false};
  ASSERT_TRUE(scope.made);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto ok = CloneInto(scope.tel, SettingsOf({{"url", JSON("https://h/r")}, {"ref", JSON("main")}}),
                      "/nonexistent", ctx);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "git clone aborted: context canceled");
  EXPECT_EQ(MetricSum(scope, "clone"), 0);
}

}  // namespace
}  // namespace zvk::gitbincloner
