#include "core/components/ingress/cloner/gitcloner/gitcloner.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "core/components/ingress/cloner/gitcloner/cloner_test_util.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/private_dir_testing.h"
#include "internal/errors/errors.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/gitpeers/gitpeers.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/http_server.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/test_cert.h"
#include "test/fakes/tinyproxy.h"

// The git library of this platform leaks the match data of a regular expression that does not
// match; listing submodules matches the entries of .gitmodules that way, which the cloner cannot
// avoid. (Its other uses of such expressions are kept off the clone's path.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libpcre2-8.so\n"; }

namespace zvk::gitcloner {
namespace {

[[maybe_unused]] ::testing::Environment* const private_dir = gitbinutil::testing::UsePrivateDir();

namespace fs = std::filesystem;
using fakes::Git;
using fakes::GitHttpBackend;
using fakes::ScopedEnv;
using fakes::TempDir;
using namespace zvk::gitcloner::testutil;
using ::testing::HasSubstr;
using ::testing::Not;

// The served repository "r.git": main holds x.txt "1" then "2" (tagged t1 on the first), and the
// branch topic adds topic.txt to the first commit.
struct Repo {
  TempDir root;
  std::string src = root.path() + "/src";
  std::string bare = root.path() + "/r.git";
  std::string zero, first, second, topic;

  Repo() {
    fs::create_directories(src);
    Git(src, {"init", "-q"});
    zero = Commit("x.txt", "0", "zero");
    first = Commit("x.txt", "1", "one\n\nwith a body");
    Git(src, {"tag", "t1"});
    Git(src, {"checkout", "-q", "-b", "topic"});
    topic = Commit("topic.txt", "t", "topic");
    Git(src, {"checkout", "-q", "main"});
    second = Commit("x.txt", "2", "two");
    Git(root.path(), {"clone", "-q", "--bare", src, bare});
    Git(bare, {"config", "uploadpack.allowAnySHA1InWant", "true"});
    Git(bare, {"config", "uploadpack.allowFilter", "true"});
  }

  // Pushes a new commit to the served main; returns it.
  std::string MoveMain() {
    const std::string c = Commit("x.txt", "3", "three");
    Git(src, {"push", "-q", bare, "main"});
    return c;
  }

  std::string Commit(const std::string& file, const std::string& content, const std::string& msg) {
    std::ofstream(src + "/" + file) << content;
    Git(src, {"add", "-A"});
    Git(src, {"commit", "-q", "-m", msg});
    return TrimEol(Git(src, {"rev-parse", "HEAD"}));
  }
};

std::string Q(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

Result<void> CloneTo(const telemetry::Telemetry& tel, const cloner::Settings& settings,
                     const std::string& dir, const Context& ctx = Background()) {
  auto c = New(tel, settings);
  if (!c) return Fail(c.error());
  return (*c)->Clone(ctx, dir);
}

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The process's thread count once it has come back to `want`, or after a minute: threads of
// the loopback server that a released stall let go end shortly after, not at once (and on a
// loaded machine, seconds after).
int ThreadsSettledTo(int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int n = Threads();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = Threads();
  }
  return n;
}

std::string ThreadNames() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    out += TrimEol(ReadFile(e.path().string() + "/comm")) + " ";
  }
  return out;
}

TEST(GitCloner, NewChecksSettingsAndRefusesOtherSchemes) {
  struct Case {
    cloner::Settings settings;
    std::string error;
    bool user_error;
  };
  for (const Case& c : std::vector<Case>{
           {SettingsOf({{"ref", Q("main")}}), "missing repo URL", false},
           {SettingsOf({{"url", Q("https://h/r")}}), "missing ref", false},
           {SettingsOf({{"url", "1"}, {"ref", Q("main")}}),
            "failed to decode git cloner config: ", false},
           {SettingsOf({{"url", Q("git@h:r.git")}, {"ref", Q("main")}}),
            "failed to parse clone url for credentials", false},
           {SettingsOf({{"url", Q("file:///srv/r.git")}, {"ref", Q("main")}}),
            "refusing repository URL \"file:///srv/r.git\": only http, https and ssh URLs can be "
            "cloned",
            true},
           {SettingsOf({{"url", Q("/srv/r.git")}, {"ref", Q("main")}}),
            "refusing repository URL \"/srv/r.git\"", true},
           {SettingsOf({{"url", Q("git://h/r.git")}, {"ref", Q("main")}}),
            "refusing repository URL \"git://h/r.git\"", true},
           {SettingsOf({{"url", Q("https://bob:a%0Ab@h/r.git")}, {"ref", Q("main")}}),
            "refusing repository URL \"https://h/r.git\": the repository URL's credentials hold "
            "a line break",
            true},
           {SettingsOf({{"url", Q("https://-x:pw@h/r.git")}, {"ref", Q("main")}}),
            "refusing repository URL \"https://h/r.git\": the repository URL's user or host name "
            "starts with \"-\"",
            true},
           {SettingsOf(
                {{"url", Q("ssh://-oProxyCommand=touch%20pwned@h/r.git")}, {"ref", Q("main")}}),
            "refusing repository URL \"ssh://h/r.git\": the repository URL's user or host name "
            "starts with \"-\"",
            true},
       }) {
    SCOPED_TRACE(c.error);
    auto got = New({}, c.settings);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(got.error().As<errors::UserError>() != nullptr, c.user_error);
  }
  auto c = New({}, SettingsOf({{"url", Q("https://bob:pw@h:8443/r.git")},
                               {"ref", Q("main")},
                               {"KeepGitFolder", "true"},
                               {"fix-agent-clone-refspec", "true"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->URL, "https://h:8443/r.git");
  EXPECT_TRUE((*c)->KeepGitFolder);
  EXPECT_TRUE((*c)->UseFixForCloneRefspec);
  EXPECT_EQ((*c)->authMux().String(), "http-basic-auth-redacted (h:8443) - *******:******* ");
}

// The tree's attributes files apply to the checkout, wherever they stand, as git applies them;
// a tree without one comes out byte for byte.
TEST(GitCloner, ChecksOutWithTheTreesAttributes) {
  TempDir root;
  const std::string src = root.path() + "/src";
  fs::create_directories(src + "/sub/deeper");
  Git(src, {"init", "-q"});
  std::ofstream(src + "/plain.txt") << "a\nb\n";
  std::ofstream(src + "/sub/deeper/.gitattributes") << "*.txt eol=crlf\nid.c ident\n";
  std::ofstream(src + "/sub/deeper/crlf.txt") << "a\nb\n";
  std::ofstream(src + "/sub/deeper/id.c") << "$Id$\n";
  Git(src, {"add", "-A"});
  Git(src, {"commit", "-q", "-m", "attributes"});
  Git(root.path(), {"clone", "-q", "--bare", src, root.path() + "/r.git"});
  GitHttpBackend server(root.path());
  TempDir out, by_git;
  auto ok =
      CloneTo({}, SettingsOf({{"url", Q(server.URL("r.git"))}, {"ref", Q("main")}}), out.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  Git(by_git.path(), {"clone", "-q", root.path() + "/r.git", "."});
  EXPECT_EQ(ReadFile(out.path() + "/sub/deeper/crlf.txt"), "a\r\nb\r\n");
  for (const char* file : {"plain.txt", "sub/deeper/crlf.txt", "sub/deeper/id.c"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ReadFile(out.path() + "/" + file), ReadFile(by_git.path() + "/" + file));
  }
}

TEST(GitCloner, ClonesHashesPrefixesAndBranches) {
  Repo repo;
  GitHttpBackend server(repo.root.path());
  struct Case {
    std::string ref, x, head;
    bool topic;
  };
  for (const bool fix : {false, true}) {
    for (const Case& c : std::vector<Case>{
             {repo.first, "1", repo.first, false},
             {repo.topic.substr(0, 10), "1", repo.topic, true},
             {"main", "2", repo.second, false},
             {"topic", "1", repo.topic, true},
         }) {
      SCOPED_TRACE(c.ref + (fix ? " fixed refspec" : ""));
      for (const bool keep : {false, true}) {
        telemetry::MemoryScope scope{/*json=*/false};
        TempDir out;
        auto ok = CloneTo(scope.tel,
                          SettingsOf({{"url", Q(server.URL("r.git"))},
                                      {"ref", Q(c.ref)},
                                      {"fix-agent-clone-refspec", fix ? "true" : "false"},
                                      {"keepGitFolder", keep ? "true" : "false"}}),
                          out.path());
        ASSERT_TRUE(ok) << ok.error().Message();
        EXPECT_EQ(ReadFile(out.path() + "/x.txt"), c.x);
        EXPECT_EQ(fs::exists(out.path() + "/topic.txt"), c.topic);
        EXPECT_EQ(fs::exists(out.path() + "/.git"), keep);
        if (keep) {
          EXPECT_EQ(TrimEol(Git(out.path(), {"rev-parse", "HEAD"})), c.head);
        }
        EXPECT_EQ(MetricSum(scope, "clone"), 1);
      }
    }
  }
}

TEST(GitCloner, LadderFollowsWhatTheServerAllows) {
  Repo repo;
  GitHttpBackend server(repo.root.path());
  const std::string url = Q(server.URL("r.git"));
  struct Case {
    std::string name;
    std::string ref;
    bool fix, refuse;
    std::string x;
    std::map<std::string, int64_t> counters;
  };
  for (const Case& c : std::vector<Case>{
           {"fetch by id",
            repo.zero,
            true,
            false,
            "0",
            {{"sha1-clone.success", 1}, {"sha1-clone.failed", 0}, {"shallow-clone.attempt", 0}}},
           // The destination beginning with "/" is refused, so the listing finds the reference.
           {"unfixed refspec",
            repo.second,
            false,
            false,
            "2",
            {{"sha1-clone.failed", 1}, {"shallow-clone.attempt", 1}, {"shallow-clone.success", 1}}},
           {"refused id of a reference",
            repo.topic.substr(0, 8),
            true,
            true,
            "1",
            {{"sha1-clone.failed", 1}, {"shallow-clone.attempt", 1}, {"shallow-clone.success", 1}}},
           {"refused id no reference carries",
            repo.zero,
            true,
            true,
            "0",
            {{"sha1-clone.failed", 1}, {"shallow-clone.attempt", 0}}},
       }) {
    SCOPED_TRACE(c.name);
    server.RefuseFetchByObjectId(c.refuse);
    telemetry::MemoryScope scope{/*json=*/false};
    TempDir out;
    auto ok = CloneTo(scope.tel,
                      SettingsOf({{"url", url},
                                  {"ref", Q(c.ref)},
                                  {"fix-agent-clone-refspec", c.fix ? "true" : "false"}}),
                      out.path());
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ReadFile(out.path() + "/x.txt"), c.x);
    EXPECT_FALSE(fs::exists(out.path() + "/.git"));
    for (const auto& [name, n] : c.counters) EXPECT_EQ(MetricSum(scope, name), n) << name;
  }
}

TEST(GitCloner, ReferenceMovedDuringTheFallbackIsAnError) {
  Repo repo;
  GitHttpBackend server(repo.root.path());
  server.RefuseFetchByObjectId(true);
  // main moves right after the listing that finds it, before the fetch of that reference.
  std::string moved;
  server.OnFirstListing([&] { server.OnFirstListing([&] { moved = repo.MoveMain(); }); });
  telemetry::MemoryScope scope{/*json=*/false};
  TempDir out;
  auto ok = CloneTo(scope.tel,
                    SettingsOf({{"url", Q(server.URL("r.git"))},
                                {"ref", Q(repo.second)},
                                {"fix-agent-clone-refspec", "true"}}),
                    out.path());
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(),
              ::testing::MatchesRegex("ref [A-Za-z/]+ was updated to " + moved +
                                      " while attempting to fetch " + repo.second));
  EXPECT_EQ(MetricSum(scope, "shallow-clone.error"), 1);
  EXPECT_EQ(MetricSum(scope, "shallow-clone.success"), 0);
}

TEST(GitCloner, BasicCredentialsGoOnlyToTheirOwnHostAndPort) {
  auto cert = fakes::MakeTempTestCert("zvk-gitcloner");
  ASSERT_TRUE(cert);
  struct RemoveAll {
    std::string dir;
    ~RemoveAll() { fs::remove_all(dir); }
  } remove_cert{cert->Dir};
  ScopedEnv ca("SSL_CERT_FILE", cert->CertFile);
  Repo repo;
  GitHttpBackend secured(repo.root.path(), cert->CertFile, cert->KeyFile);
  secured.RequireBasicAuth("bob", "s3cret");
  auto with_user = [](std::string u) { return u.replace(u.find("://") + 3, 0, "bob:s3cret@"); };

  fakes::LoggingGit git;
  TempDir out;
  auto ok = CloneTo({},
                    SettingsOf({{"url", Q(with_user(secured.URL("r.git")))},
                                {"ref", Q("main")},
                                {"ingress-use-partial-clone", "true"},
                                {"sparse_checkout_pattern", Q("x.txt")}}),
                    out.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(out.path() + "/x.txt"), "2");
  EXPECT_FALSE(fs::exists(out.path() + "/topic.txt"));
  const std::string args = ReadFile(git.log);
  EXPECT_THAT(args, HasSubstr("--filter=tree:0"));
  EXPECT_THAT(args, Not(HasSubstr("s3cret")));

  // The in-process fetches: every request to the secured server carries the credentials.
  TempDir out2;
  ok = CloneTo({}, SettingsOf({{"url", Q(with_user(secured.URL("r.git")))}, {"ref", Q("main")}}),
               out2.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(out2.path() + "/x.txt"), "2");

  // A redirect to another port of the same address gets none.
  GitHttpBackend open(repo.root.path(), cert->CertFile, cert->KeyFile);
  fakes::HttpServer redirector(
      [&](const httplib::Request& req, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", open.URL(req.target.substr(1)));
      },
      cert->CertFile, cert->KeyFile);
  TempDir out3;
  ok =
      CloneTo({}, SettingsOf({{"url", Q(with_user(redirector.URL("/r.git")))}, {"ref", Q("main")}}),
              out3.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(out3.path() + "/x.txt"), "2");
  ASSERT_FALSE(open.Requests().empty());
  for (const auto& r : open.Requests()) EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.target;
}

// A private repository behind a real git http-backend redirects: within its host the
// credentials follow; another host (another name or port) never gets them, and its refusal
// says that the repository redirected there, whether the redirect came before or after the
// origin asked for credentials.
TEST(GitCloner, RefusalAfterARedirectElsewhereIsNamed) {
  Repo repo;
  GitHttpBackend origin(repo.root.path());
  origin.RequireBasicAuth("bob", "s3cret");
  GitHttpBackend other(repo.root.path());
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/";
  origin.Redirect("/moved/", elsewhere);
  origin.RedirectAuthenticated("/moved-after-auth/", elsewhere);
  origin.Redirect("/same/", "http://" + host + "/");
  const std::string refused =
      "authentication required: the repository redirected to another "
      "host (" +
      elsewhere + "): its credentials are sent only to http://" + host + "/";
  struct Case {
    std::string path;
    bool other_needs_auth;
    std::string error;  // "" for a clone
  };
  for (const Case& c : std::vector<Case>{
           {"same/r.git", false, ""},
           {"moved/r.git", false, ""},
           {"moved-after-auth/r.git", false, ""},
           // From here on the other host asks for credentials too.
           {"moved/r.git", true, refused},
           {"moved-after-auth/r.git", true, refused},
       }) {
    SCOPED_TRACE(c.path + (c.other_needs_auth ? " (closed)" : " (open)"));
    if (c.other_needs_auth) other.RequireBasicAuth("bob", "s3cret");
    TempDir out;
    auto ok = CloneTo(
        {},
        SettingsOf({{"url", Q("http://bob:s3cret@" + host + "/" + c.path)}, {"ref", Q("main")}}),
        out.path());
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_EQ(ReadFile(out.path() + "/x.txt"), "2");
    } else {
      ASSERT_FALSE(ok);
      EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
      EXPECT_THAT(ok.error().Message(), Not(HasSubstr("s3cret")));
    }
    for (const auto& r : other.Requests()) {
      EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.target;
    }
  }
}

// Every step of the ladder (fetch by hash, then the listing) shares the clone's one deadline:
// a server that never answers, over http, as an ssh port that never greets or a TLS port that
// never completes its handshake, ends the clone
// soon after it, however long each request's own bound is.
TEST(GitCloner, OneDeadlineForEveryStep) {
  TempDir dir;
  const auto [key, pub] = fakes::NewSSHKey(dir.path(), "job_key");
  ASSERT_TRUE(gitbinutil::SetKnownHostsFile(dir.path() + "/known_hosts"));
  fakes::HostilePeer http_peer({.Default = fakes::Hostility::kNeverAnswer});
  fakes::HostilePeer ssh_peer({.Default = fakes::Hostility::kNeverRead});
  fakes::HostilePeer tls_peer({.Default = fakes::Hostility::kNeverRead});
  struct Case {
    std::string url;
    std::function<size_t()> connections;
  };
  for (const Case& c : std::vector<Case>{
           {http_peer.URL("/r.git"), [&] { return http_peer.Requests().size(); }},
           {"ssh://git@127.0.0.1:" + std::to_string(ssh_peer.Port()) + "/r.git",
            [&] { return ssh_peer.Connections(); }},
           // A TLS port that accepts and never completes the handshake.
           {"https://127.0.0.1:" + std::to_string(tls_peer.Port()) + "/r.git",
            [&] { return tls_peer.Connections(); }},
       }) {
    SCOPED_TRACE(c.url);
    auto cl =
        New({}, SettingsOf({{"url", Q(c.url)}, {"ref", Q("main")}, {"ssh_private_key", Q(key)}}));
    ASSERT_TRUE(cl);
    (*cl)->DownloadDeadline = std::chrono::seconds(2);
    TempDir out;
    const auto start = std::chrono::steady_clock::now();
    auto ok = (*cl)->Clone(Background(), out.path());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(),
                HasSubstr("the repository did not answer within the download deadline of 2s"));
    // Each step alone may wait 30 s for an answer.
    EXPECT_LT(took, std::chrono::seconds(25));
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LE(c.connections(), 2u);
  }
}

TEST(GitCloner, SubmodulesOnOtherSchemesAreRefusedBeforeAnyConnection) {
  fakes::ConnectionCounter daemon;
  TempDir elsewhere;
  Git(elsewhere.path(), {"init", "-q"});
  for (const std::string& sub : {"git://127.0.0.1:" + std::to_string(daemon.port()) + "/s.git",
                                 "file://" + elsewhere.path(), elsewhere.path()}) {
    SCOPED_TRACE(sub);
    Repo repo;
    std::ofstream(repo.src + "/.gitmodules")
        << "[submodule \"s\"]\n\tpath = s\n\turl = " << sub << "\n";
    Git(repo.src, {"add", ".gitmodules"});
    Git(repo.src, {"update-index", "--add", "--cacheinfo", "160000," + repo.first + ",s"});
    Git(repo.src, {"commit", "-q", "-m", "submodule"});
    Git(repo.src, {"push", "-q", repo.bare, "main"});
    GitHttpBackend server(repo.root.path());
    TempDir out;
    auto ok = CloneTo(
        {},
        SettingsOf({{"url", Q(server.URL("r.git"))}, {"ref", Q("main")}, {"submodules", "true"}}),
        out.path());
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(),
                HasSubstr("refusing submodule \"s\" with URL \"" + sub +
                          "\": only http, https and ssh repositories can be fetched"));
    EXPECT_NE(ok.error().As<errors::UserError>(), nullptr);
  }
  EXPECT_EQ(daemon.Connections(), 0);
}

// Commits `sub` as the submodule "s" at the commit `at` of the served repository's main.
void AddSubmodule(Repo& repo, const std::string& sub, const std::string& at) {
  std::ofstream(repo.src + "/.gitmodules")
      << "[submodule \"s\"]\n\tpath = s\n\turl = " << sub << "\n";
  Git(repo.src, {"add", ".gitmodules"});
  Git(repo.src, {"update-index", "--add", "--cacheinfo", "160000," + at + ",s"});
  Git(repo.src, {"commit", "-q", "-m", "submodule"});
  Git(repo.src, {"push", "-q", repo.bare, "main"});
}

// The submodule's checkout holds a `.git` link into the repository's `.git`, which it leaves
// with; a submodule whose host wants credentials the job has not got is named with its address.
TEST(GitCloner, SubmodulesLeaveNoGitLinkAndNameThemselvesWhenTheyFail) {
  Repo sub;  // served as r.git from its own root
  Repo repo;
  AddSubmodule(repo, "../sub/r.git", sub.first);
  fs::create_directories(repo.root.path() + "/sub");
  fs::rename(sub.bare, repo.root.path() + "/sub/r.git");
  GitHttpBackend server(repo.root.path());
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    TempDir out;
    auto ok = CloneTo({},
                      SettingsOf({{"url", Q(server.URL("r.git"))},
                                  {"ref", Q("main")},
                                  {"submodules", "true"},
                                  {"keepGitFolder", keep ? "true" : "false"}}),
                      out.path());
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ReadFile(out.path() + "/s/x.txt"), "1");
    EXPECT_EQ(fs::exists(out.path() + "/.git"), keep);
    EXPECT_EQ(fs::exists(out.path() + "/s/.git"), keep);
  }

  Repo other;
  GitHttpBackend locked(other.root.path());
  locked.RequireBasicAuth("bob", "s3cret");
  AddSubmodule(repo, locked.URL("r.git"), other.first);
  TempDir out;
  auto ok = CloneTo(
      {}, SettingsOf({{"url", Q(server.URL("r.git"))}, {"ref", Q("main")}, {"submodules", "true"}}),
      out.path());
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), HasSubstr("failed to update submodule \"s\" from \"" +
                                              locked.URL("r.git") + "\": authentication required"));
}

// Cancels `ctx` once `ready` holds, and tells how long the clone took to return after that.
struct Canceller {
  std::chrono::steady_clock::time_point at{};
  std::thread thread;
  Canceller(CancelFunc cancel, std::function<bool()> ready)
      : thread([this, cancel = std::move(cancel), ready = std::move(ready)] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!ready() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          at = std::chrono::steady_clock::now();
          cancel();
        }) {}
  std::chrono::steady_clock::duration Since() {
    const auto now = std::chrono::steady_clock::now();
    thread.join();
    return now - at;
  }
};

TEST(GitCloner, CancellingAStalledHttpTransferEndsAtOnce) {
  Repo repo;
  GitHttpBackend server(repo.root.path());
  // A first clone starts whatever threads the process keeps (the server's pool, timers).
  TempDir warm;
  ASSERT_TRUE(CloneTo({}, SettingsOf({{"url", Q(server.URL("r.git"))}, {"ref", Q(repo.first)}}),
                      warm.path()));
  // The listing is served; the negotiation that follows it stalls.
  server.OnFirstListing([&] { server.SetStall(true); });
  const size_t served = server.Requests().size();
  const int threads = Threads();
  TempDir out;
  auto [ctx, cancel] = WithCancel(Background());
  Canceller canceller(cancel, [&] { return server.Requests().size() >= served + 2; });
  auto ok = CloneTo({},
                    SettingsOf({{"url", Q(server.URL("r.git"))},
                                {"ref", Q(repo.second)},
                                {"fix-agent-clone-refspec", "true"}}),
                    out.path(), ctx);
  const auto after_cancel = canceller.Since();
  server.SetStall(false);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Is(kCanceled)) << ok.error().Message();
  // The stall never ends by itself: the bound only keeps a failure from hanging.
  EXPECT_LT(after_cancel, std::chrono::seconds(30));
  EXPECT_EQ(ThreadsSettledTo(threads), threads) << ThreadNames();
}

bool GroupAlive(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }

TEST(GitCloner, CancellingAStalledSshTransferKillsSsh) {
  Repo repo;
  TempDir dir;
  const auto [key, pub] = fakes::NewSSHKey(dir.path(), "job_key");
  // The server accepts the key but runs a command that never answers.
  fakes::SshServer sshd(dir.path(), "command=\"sleep 20\" " + pub);
  ASSERT_TRUE(sshd.Ready()) << sshd.Log();
  ASSERT_TRUE(gitbinutil::SetKnownHostsFile(dir.path() + "/known_hosts"));
  // An "ssh" first on PATH that records its process id before becoming the real one.
  const std::string pids = dir.path() + "/ssh.pids";
  const std::string bin =
      dir.Write("bin/ssh", "#!/bin/sh\necho $$ >> '" + pids + "'\nexec /usr/bin/ssh \"$@\"\n");
  fs::permissions(bin, fs::perms::owner_all);
  ScopedEnv path("PATH", dir.path() + "/bin:/usr/bin:/bin");
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  const int threads = Threads();
  auto [ctx, cancel] = WithCancel(Background());
  Canceller canceller(cancel,
                      [&] { return sshd.Log().find("Accepted publickey") != std::string::npos; });
  TempDir out;
  auto ok = CloneTo({},
                    SettingsOf({{"url", Q("ssh://" + user +
                                          "@127.0.0.1:" + std::to_string(sshd.port()) + repo.bare)},
                                {"ref", Q("main")},
                                {"ssh_private_key", Q(key)}}),
                    out.path(), ctx);
  const auto after_cancel = canceller.Since();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Is(kCanceled)) << ok.error().Message();
  // Well before the server's command would end the session by itself.
  EXPECT_LT(after_cancel, std::chrono::seconds(10));
  EXPECT_EQ(ThreadsSettledTo(threads), threads) << ThreadNames();
  std::istringstream started(ReadFile(pids));
  int n = 0;
  for (pid_t pid; started >> pid; ++n) EXPECT_FALSE(GroupAlive(pid)) << pid;
  EXPECT_EQ(n, 1);
}

// What ssh's processes receive is progress before its first output: a handshake that keeps
// receiving for longer than the deadline (a slow link, a busy machine) is not a silent peer.
TEST(GitCloner, AnSshHandshakeThatKeepsReceivingOutlivesTheDeadline) {
  Repo repo;
  TempDir dir;
  const auto [key, pub] = fakes::NewSSHKey(dir.path(), "job_key");
  fakes::SshServer sshd(dir.path(), pub);
  ASSERT_TRUE(sshd.Ready()) << sshd.Log();
  ASSERT_TRUE(gitbinutil::SetKnownHostsFile(dir.path() + "/known_hosts"));
  // An "ssh" first on PATH whose group receives 64 KB every tenth of a second while it lives,
  // and which on the first connection waits twice the deadline before it becomes the real one:
  // the real handshakes that follow may take as long as a busy machine makes them.
  const std::string once = dir.path() + "/handshake.done";
  const std::string bin =
      dir.Write("bin/ssh",
                "#!/bin/sh\nleader=$$\n"
                "( n=0; while [ $n -lt 1200 ] && kill -0 $leader 2>/dev/null; do "
                "head -c 65536 /dev/zero >/dev/null; sleep 0.1; n=$((n+1)); done ) "
                "</dev/null >/dev/null 2>&1 &\n"
                "if [ ! -e '" +
                    once + "' ]; then touch '" + once +
                    "'; sleep 7; fi\n"
                    "exec /usr/bin/ssh \"$@\"\n");
  fs::permissions(bin, fs::perms::owner_all);
  ScopedEnv path("PATH", dir.path() + "/bin:/usr/bin:/bin");
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  auto cl = New({}, SettingsOf({{"url", Q("ssh://" + user +
                                          "@127.0.0.1:" + std::to_string(sshd.port()) + repo.bare)},
                                {"ref", Q("main")},
                                {"ssh_private_key", Q(key)}}));
  ASSERT_TRUE(cl);
  (*cl)->DownloadDeadline = std::chrono::seconds(3);
  (*cl)->ProgressWindow = std::chrono::seconds(1);
  (*cl)->FloorBytesPerSecond = 1024;
  TempDir out;
  const auto start = std::chrono::steady_clock::now();
  auto ok = (*cl)->Clone(Background(), out.path());
  ASSERT_TRUE(ok) << ok.error().Message() << sshd.Log();
  EXPECT_EQ(ReadFile(out.path() + "/x.txt"), "2");
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(GitCloner, HonorProxyProbesTheProxyAndDropsOneThatFails) {
  Repo repo;
  GitHttpBackend server(repo.root.path());
  TempDir dir;
  fakes::Tinyproxy proxy(dir.path());
  ASSERT_TRUE(proxy.Ready());
  ScopedEnv upper_http("HTTP_PROXY", std::nullopt), upper_https("HTTPS_PROXY", std::nullopt),
      https("https_proxy", std::nullopt);
  struct Case {
    std::optional<std::string> http_proxy;
    bool kept, proxied;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false, false},
           // Loopback repositories take the lower-case variable as it is.
           {proxy.URL(), true, true},
           {"http://127.0.0.1:" + std::to_string(fakes::FreeLoopbackPort()), false, false},
       }) {
    SCOPED_TRACE(c.http_proxy.value_or("none"));
    ScopedEnv env("http_proxy", c.http_proxy);
    const size_t before = proxy.Log().size();
    auto cl = New(
        {},
        SettingsOf({{"url", Q(server.URL("r.git"))}, {"ref", Q("main")}, {"honor_proxy", "true"}}));
    ASSERT_TRUE(cl);
    TempDir out;
    auto ok = (*cl)->Clone(Background(), out.path());
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ReadFile(out.path() + "/x.txt"), "2");
    EXPECT_EQ((*cl)->HonorProxy, c.kept);
    EXPECT_EQ(proxy.Log().substr(before).find("/r.git/") != std::string::npos, c.proxied)
        << proxy.Log();
  }
}

TEST(GitCloner, SshClonesWithTheJobKeyPinnedHostAndUrlUser) {
  Repo repo;
  TempDir dir;
  const auto [key, pub] = fakes::NewSSHKey(dir.path(), "job_key");
  fakes::SshServer sshd(dir.path(), pub);
  ASSERT_TRUE(sshd.Ready()) << sshd.Log();
  const std::string known = dir.path() + "/known_hosts";
  ASSERT_TRUE(gitbinutil::SetKnownHostsFile(known));
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  const std::string host = "127.0.0.1:" + std::to_string(sshd.port());
  auto settings = SettingsOf({{"url", Q("ssh://" + user + "@" + host + repo.bare)},
                              {"ref", Q(repo.topic.substr(0, 12))},
                              {"ssh_private_key", Q(key)}});
  TempDir out;
  auto ok = CloneTo({}, settings, out.path());
  ASSERT_TRUE(ok) << ok.error().Message() << sshd.Log();
  EXPECT_EQ(ReadFile(out.path() + "/topic.txt"), "t");
  EXPECT_THAT(ReadFile(known), HasSubstr("[127.0.0.1]:" + std::to_string(sshd.port())));

  // Without a key nothing connects.
  TempDir out2;
  ok = CloneTo(
      {}, SettingsOf({{"url", Q("ssh://" + user + "@" + host + repo.bare)}, {"ref", Q("main")}}),
      out2.path());
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(),
              HasSubstr("attempted to connect to SSH endpoint but no ssh keys were provided"));
  EXPECT_NE(ok.error().As<errors::UserError>(), nullptr);

  // A changed host key is refused, naming the host.
  sshd.ChangeHostKey();
  ASSERT_TRUE(sshd.Ready());
  TempDir out3;
  ok = CloneTo({}, settings, out3.path());
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), HasSubstr("host key verification failed for 127.0.0.1"));
}

}  // namespace
}  // namespace zvk::gitcloner
