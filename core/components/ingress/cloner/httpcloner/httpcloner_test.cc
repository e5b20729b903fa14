#include "core/components/ingress/cloner/httpcloner/httpcloner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/errors/errors.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/slug/slug.h"
#include "lib/slug/slug_test_util.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/file_size_limit.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/scoped_env.h"

namespace zvk::httpcloner {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace st = slug::slugtest;

cloner::Settings Settings(std::initializer_list<std::pair<std::string, std::string>> kv) {
  cloner::Settings s;
  for (const auto& [k, v] : kv) s[k] = record::RawJSON{v};
  return s;
}

// A .tar.gz of `dir` made by GNU tar, holding the given members.
std::string Tar(const std::string& dir, const std::string& members, const std::string& flags = "") {
  st::TempDir out;
  auto r = st::RunCmd("cd " + st::ShellQuote(dir) + " && tar -czf " +
                      st::ShellQuote(out / "a.tgz") + " " + flags + " " + members);
  EXPECT_EQ(r.status, 0) << r.out;
  return st::ReadFile(out / "a.tgz");
}

struct ClonerTest : ::testing::Test {
  void SetUp() override {
    auto s = fakes::BlobStore::Start();
    ASSERT_TRUE(s);
    store = std::move(*s);
    ASSERT_TRUE(scope.made);
  }
  Result<void> Clone(cloner::Settings settings, const Context& ctx = Background()) {
    auto c = New(scope.tel.NewChild("http"), settings);
    if (!c) return Fail(c.error());
    return (*c)->Clone(ctx, dest.path());
  }

  // The cloner takes its proxies from the environment: the loopback store is reached directly.
  fakes::ScopedEnv http_proxy{"http_proxy", std::nullopt}, https_proxy{"https_proxy", std::nullopt},
      http_proxy_uc{"HTTP_PROXY", std::nullopt}, https_proxy_uc{"HTTPS_PROXY", std::nullopt};
  telemetry::MemoryScope scope{/*json=*/false, "trace"};
  std::unique_ptr<fakes::BlobStore> store;
  st::TempDir src, dest;
};

TEST(HttpClonerNew, NeedsOnlyAURL) {
  struct Case {
    cloner::Settings settings;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {Settings({{"ref", R"("main")"}}), "missing ingress URL"},
           {Settings({{"url", "7"}}), "failed to decode http config: "},
           {Settings({{"url", R"("http://h/a.tgz")"},
                      {"ref", "5"},
                      {"fix-agent-clone-refspec", "true"},
                      {"BEARER_TOKEN", R"("t")"}}),
            ""},
       }) {
    auto got = New({}, c.settings);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->BearerToken, "t");  // keys match in any letter case
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), StartsWith(c.error));
    }
  }
}

TEST_F(ClonerTest, StreamsTheArchiveIntoTheDirectory) {
  st::WriteFile(src / "main.zv", "resource {}\n");
  st::WriteFile(src / "mod/vars.zv", "variable \"x\" {}\n", 0600);
  std::filesystem::create_symlink("main.zv", src / "mod/link.zv");
  store->Put("/repo.tgz", Tar(src.path(), "."));
  auto ok = Clone(Settings(
      {{"url", "\"" + store->URL("/repo.tgz?X-Sig=s3cr3t") + "\""}, {"bearer_token", R"("tok")"}}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(st::Snapshot(dest.path(), false), st::Snapshot(src.path(), false));

  auto reqs = store->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  const std::string log = scope.out->Text();
  EXPECT_THAT(log, HasSubstr("cloning URL"));
  EXPECT_THAT(log, HasSubstr(store->URL("/repo.tgz")));
  EXPECT_THAT(log, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(log, Not(HasSubstr("tok")));
}

TEST_F(ClonerTest, SendsURLCredentialsAsBasicAuthAndNeverLogsThem) {
  store->Put("/r.tgz", Tar(src.path(), "."));
  std::string url = store->URL("/r.tgz");
  url.insert(url.find("//") + 2, "user:pa55word@");
  ASSERT_TRUE(Clone(Settings({{"url", "\"" + url + "\""}})));
  auto reqs = store->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dXNlcjpwYTU1d29yZA==");
  EXPECT_THAT(scope.out->Text(), Not(HasSubstr("pa55word")));
}

// An answer other than 2xx never counts as a clone and is never unpacked: it fails with its
// status, an HTML page's start shows in the trace log.
TEST_F(ClonerTest, ErrorAnswersFailWithoutWritingAnything) {
  st::WriteFile(src / "a.txt", "a");
  const std::string archive = Tar(src.path(), ".");
  struct Case {
    fakes::BlobAnswer answer;
    std::string error, log;
  };
  for (const Case& c : std::vector<Case>{
           {{.Status = 404,
    .Body = "<html><body>Not Found</body></html>" + std::string(2 << 20, ' '),
    .Headers = {{"Content-Type", "text/html"}}},
            "failed to download archive: unexpected status 404 Not Found",
            "data=\"<html><body>Not Found</body></html>"},
           {{.Status = 403, .Body = archive},
            "failed to download archive: unexpected status 403 Forbidden",
            "Clone response body first 100 bytes"},
       }) {
    SCOPED_TRACE(c.error);
    store->Script("GET", "/x.tgz", c.answer);
    auto ok = Clone(Settings({{"url", "\"" + store->URL("/x.tgz") + "\""}}));
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), StartsWith(c.error));
    EXPECT_THAT(scope.out->Take(), HasSubstr(c.log));
    EXPECT_TRUE(std::filesystem::is_empty(dest.path()));
  }
}

TEST_F(ClonerTest, RefusesArchivesThatLeaveTheDirectory) {
  st::TempDir outside;
  st::WriteFile(src / "in/ok.txt", "ok");
  // A member named "../escaped.txt" (GNU tar keeps it with -P), and a link to another directory
  // followed by a file beneath the link.
  st::WriteFile(src / "escaped.txt", "x");
  const std::string dotdot = Tar(src / "in", "ok.txt ../escaped.txt", "-P");
  std::filesystem::create_directories(src / "l");
  std::filesystem::create_symlink(outside.path(), src / "l/link");
  st::WriteFile(outside / "x", "x");
  const std::string link = Tar(src / "l", "link link/x");
  std::filesystem::remove(outside / "x");

  for (const std::string& body : {dotdot, link}) {
    store->Put("/evil.tgz", body);
    const size_t before = store->Requests().size();
    auto ok = Clone(Settings({{"url", "\"" + store->URL("/evil.tgz") + "\""}}));
    EXPECT_EQ(store->Requests().size() - before, 1u);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), StartsWith("illegal slug error: "));
    EXPECT_TRUE(ok.error().As<slug::IllegalSlugError>());
    EXPECT_TRUE(errors::IsUserError(ok.error()));
  }
  EXPECT_FALSE(std::filesystem::exists(dest.path() + "/../escaped.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// An archive that cannot be unpacked, corrupt or too big for the destination's filesystem, is
// fetched once (a refused one: below).
TEST_F(ClonerTest, ArchivesThatCannotUnpackAreFetchedOnce) {
  st::WriteFile(src / "big.txt", std::string(64 << 10, 'b'));
  const std::string big = Tar(src.path(), ".");
  struct Case {
    std::string name, body, error;
    rlim_t file_size_limit = 0;  // 0: none
  };
  for (const Case& c : std::vector<Case>{
           {"corrupt", "<html>not an archive</html>", "failed to decompress slug: "},
           {"local write", big, "too large", 1024},
       }) {
    SCOPED_TRACE(c.name);
    const size_t before = store->Requests().size();
    store->Put("/x.tgz", c.body);
    Result<void> ok;
    {
      std::optional<fakes::FileSizeLimit> limit;
      if (c.file_size_limit != 0) limit.emplace(c.file_size_limit);
      ok = Clone(Settings({{"url", "\"" + store->URL("/x.tgz") + "\""}}));
    }
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(store->Requests().size() - before, 1u);
  }
}

// The token and the URL's credentials stay with the host they were given for.
TEST_F(ClonerTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  auto other = fakes::BlobStore::Start({.Host = "127.0.0.2"});
  ASSERT_TRUE(other);
  st::WriteFile(src / "a.txt", "a");
  (*other)->Put("/moved.tgz", Tar(src.path(), "."));
  store->Script("GET", "/r.tgz",
                {.Status = 302, .Headers = {{"Location", (*other)->URL("/moved.tgz")}}});
  std::string url = store->URL("/r.tgz");
  url.insert(url.find("//") + 2, "user:pw@");
  auto ok = Clone(Settings({{"url", "\"" + url + "\""}, {"bearer_token", R"("tok")"}}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(st::ReadFile(dest / "a.txt"), "a");
  ASSERT_EQ(store->Requests().size(), 1u);
  EXPECT_EQ(store->Requests()[0].Header("Authorization"), "Bearer tok");
  auto moved = (*other)->Requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FALSE(moved[0].HasHeader("Authorization"));
}

// An archive server behind basic auth: the URL's credentials follow a redirect within its
// scheme, host and port, and go nowhere else; a refusal after a redirect elsewhere says so, and
// no refusal is ever unpacked.
TEST_F(ClonerTest, CredentialsFollowRedirectsWithinTheirHostOnly) {
  st::WriteFile(src / "a.txt", "a");
  const std::string archive = Tar(src.path(), ".");
  store->RequireBasicAuth("user", "pw");
  auto elsewhere = fakes::BlobStore::Start({.Host = "127.0.0.2"});
  auto other_port = fakes::BlobStore::Start();
  ASSERT_TRUE(elsewhere && other_port);
  const std::string origin = store->URL("/");
  const std::string basic = "Basic dXNlcjpwdw==";  // user:pw
  struct Case {
    std::string name;
    fakes::BlobStore* target;  // where /r.tgz redirects; null: no redirect
    std::string location;      // the Location header
    bool target_needs_auth;
    std::string password;
    std::string error;  // "" for a clone
  };
  auto refused = [&](fakes::BlobStore* s) {
    return "failed to download archive: unexpected status 401 Unauthorized: the repository "
           "redirected to another host (" +
           s->URL("/") + "): its credentials are sent only to " + origin;
  };
  for (const Case& c : std::vector<Case>{
           {"no redirect", nullptr, "", false, "pw", ""},
           {"relative, same host", store.get(), "/moved.tgz", true, "pw", ""},
           {"absolute, same host", store.get(), store->URL("/moved.tgz"), true, "pw", ""},
           {"other host, open", elsewhere->get(), (*elsewhere)->URL("/moved.tgz"), false, "pw", ""},
           {"other host, closed", elsewhere->get(), (*elsewhere)->URL("/moved.tgz"), true, "pw",
            refused(elsewhere->get())},
           {"other port, closed", other_port->get(), (*other_port)->URL("/moved.tgz"), true, "pw",
            refused(other_port->get())},
           {"wrong password", nullptr, "", false, "nope",
            "failed to download archive: unexpected status 401 Unauthorized"},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest.path());
    std::filesystem::create_directories(dest.path());
    std::vector<fakes::BlobStore*> stores = {store.get(), elsewhere->get(), other_port->get()};
    std::vector<size_t> before;
    for (auto* s : stores) before.push_back(s->Requests().size());
    if (c.target == nullptr) {
      store->Put("/r.tgz", archive);
    } else {
      store->Script("GET", "/r.tgz", {.Status = 302, .Headers = {{"Location", c.location}}});
      c.target->Put("/moved.tgz", archive);
      if (c.target != store.get()) {
        c.target->RequireBasicAuth(c.target_needs_auth ? "user" : "",
                                   c.target_needs_auth ? "pw" : "");
      }
    }
    std::string url = store->URL("/r.tgz");
    url.insert(url.find("//") + 2, "user:" + c.password + "@");
    auto ok = Clone(Settings({{"url", "\"" + url + "\""}}));
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_EQ(st::ReadFile(dest / "a.txt"), "a");
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.error);
      EXPECT_TRUE(std::filesystem::is_empty(dest.path()));
    }
    // Every request to the URL's own host carried the credentials; no other host saw them.
    for (size_t i = 0; i < stores.size(); ++i) {
      const auto reqs = stores[i]->Requests();
      for (size_t j = before[i]; j < reqs.size(); ++j) {
        if (stores[i] == store.get()) {
          EXPECT_THAT(reqs[j].Header("Authorization"), StartsWith("Basic ")) << reqs[j].Path;
        } else {
          EXPECT_FALSE(reqs[j].HasHeader("Authorization")) << reqs[j].Path;
        }
      }
    }
    EXPECT_THAT(scope.out->Take(), Not(HasSubstr(c.password + "@")));
  }
}

// The download follows the progress rule: every attempt and wait without progress shares its
// deadline, whatever the retry policy, so a server that never answers, or answers 503 for ever,
// ends the clone soon after it, with a text that names what came.
TEST_F(ClonerTest, OneDeadlineForEveryAttemptAndWait) {
  fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverAnswer});
  store->Script("GET", "/busy.tgz", {.Status = 503}, 0);
  struct Case {
    std::string name, url, cause;
    std::function<size_t()> attempts;
  };
  for (const Case& c : std::vector<Case>{
           {"never answers", silent.URL("/r.tgz"), "no answer",
            [&] { return silent.Requests().size(); }},
           {"always busy", store->URL("/busy.tgz"), "the last answer was 503 Service Unavailable",
            [&] { return store->Requests().size(); }},
       }) {
    SCOPED_TRACE(c.name);
    auto cl = New(scope.tel.NewChild("http"), Settings({{"url", "\"" + c.url + "\""}}));
    ASSERT_TRUE(cl);
    (*cl)->DownloadDeadline = 2s;
    const auto start = std::chrono::steady_clock::now();
    auto ok = (*cl)->Clone(Background(), dest.path());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(),
                StartsWith("failed to download archive: no progress for 2s: " + c.cause));
    // The retry policy alone allows 16 attempts, 30 s each, with waits up to 30 s between them.
    EXPECT_LT(took, 25s);
    EXPECT_GE(took, 2s);
    EXPECT_LE(c.attempts(), 3u);
    EXPECT_TRUE(std::filesystem::is_empty(dest.path()));
  }
}

// An archive that keeps coming above the floor rate is unpacked whole though it takes longer
// than the deadline; one that trickles below it ends within the deadline and a window, naming
// the stall, and the URL's query shows nowhere.
TEST_F(ClonerTest, ArchiveFollowsTheFloorRate) {
  // Hexadecimal digits of a pseudo-random sequence: an archive of several kilobytes.
  std::string big;
  for (uint32_t x = 1; big.size() < 12000;) {
    x = x * 1664525u + 1013904223u;
    big += fmt::format("{:08x}", x);
  }
  st::WriteFile(src / "main.zv", big);
  const std::string archive = Tar(src.path(), ".");
  ASSERT_GT(archive.size(), 4500u);
  // The floor is 128 bytes in a window of 500 ms. 256 bytes every 50 ms (5 kB/s) is 20 times
  // that, each step carries two windows' worth, and the whole takes more than a second.
  fakes::HostilePeer fast({.Default = fakes::Hostility::kDrip,
                           .AnswerBody = archive,
                           .DripBytes = 256,
                           .DripEvery = 50ms});
  fakes::HostilePeer slow({.Default = fakes::Hostility::kDrip,
                           .AnswerBody = archive,
                           .DripBytes = 1,
                           .DripEvery = 300ms});
  auto clone = [&](const std::string& u) {
    auto cl = New(scope.tel.NewChild("http"), Settings({{"url", "\"" + u + "\""}}));
    EXPECT_TRUE(cl);
    (*cl)->DownloadDeadline = 1s;
    (*cl)->NetworkBound = 500ms;
    return (*cl)->Clone(Background(), dest.path());
  };
  auto ok = clone(fast.URL("/r.tgz"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(st::Snapshot(dest.path(), false), st::Snapshot(src.path(), false));
  std::filesystem::remove_all(dest.path());
  std::filesystem::create_directories(dest.path());

  auto stalled = clone(slow.URL("/r.tgz?X-Sig=s3cr3t"));
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().Message(), HasSubstr("response body stalled after "));
  EXPECT_THAT(stalled.error().Message(), HasSubstr("fewer than 128 bytes in 500ms"));
  EXPECT_THAT(stalled.error().Message(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(scope.out->Text(), Not(HasSubstr("s3cr3t")));
}

// An archive whose connection is reset every 1 MB is unpacked whole: the rest is asked for with
// Range where the server allows it, and read again from the start where it does not.
TEST_F(ClonerTest, CutArchiveResumes) {
  std::string noise(3584 * 1024, '\0');
  uint32_t x = 7;
  for (char& c : noise) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  st::WriteFile(src / "blob.bin", noise);
  const std::string archive = Tar(src.path(), ".");
  ASSERT_GT(archive.size(), 3u << 20);
  for (const bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "range" : "range ignored");
    std::filesystem::remove_all(dest.path());
    std::filesystem::create_directories(dest.path());
    fakes::HostilePeer peer(
        {.Default = fakes::Hostility::kCut, .AnswerBody = archive, .HonourRange = honour});
    auto ok = Clone(Settings({{"url", "\"" + peer.URL("/r.tgz") + "\""}}));
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(st::Snapshot(dest.path(), false), st::Snapshot(src.path(), false));
    const auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].Header("If-Range"), "\"v1\"");
  }
}

// Credentials that hold a line break, or a user name that reads as an option, are refused
// before any request.
TEST_F(ClonerTest, RefusesCredentialsThatCannotBeSentSafely) {
  struct Case {
    std::string userinfo, bearer, error;
  };
  for (const Case& c : std::vector<Case>{
           {"user:pa%0Ass@", "", "the archive URL's credentials hold a line break"},
           {"us%0Der:pass@", "", "the archive URL's credentials hold a line break"},
           {"", "tok\\nen", "the archive URL's credentials hold a line break"},
           {"-oProxy:pass@", "", "the archive URL's user name starts with \"-\""},
       }) {
    SCOPED_TRACE(c.error);
    std::string url = store->URL("/r.tgz");
    url.insert(url.find("//") + 2, c.userinfo);
    cloner::Settings settings = Settings({{"url", "\"" + url + "\""}});
    if (!c.bearer.empty()) settings["bearer_token"] = record::RawJSON{"\"" + c.bearer + "\""};
    auto ok = Clone(settings);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.error);
    EXPECT_NE(ok.error().As<errors::UserError>(), nullptr);
  }
  EXPECT_TRUE(store->Requests().empty());
}

TEST_F(ClonerTest, CancelEndsAStalledDownload) {
  store->Put("/slow.tgz", Tar(src.path(), "."));
  store->SetDelay("/slow.tgz", 60s);
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceler([&] {
    store->WaitFor([](const auto& reqs) { return !reqs.empty(); }, 10s);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto ok = Clone(Settings({{"url", "\"" + store->URL("/slow.tgz") + "\""}}), ctx);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(ClonerTest, FailsForAMissingDirectory) {
  auto c = New({}, Settings({{"url", R"("http://127.0.0.1:1/a.tgz")"}}));
  ASSERT_TRUE(c);
  auto ok = (*c)->Clone(Background(), dest / "missing");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "failed to find info for " + (dest / "missing") + ": stat " +
                                      (dest / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace zvk::httpcloner
