#include "internal/downloader/downloader.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "lib/retryhttp/cert_test_util.h"
#include "test/fakes/file_size_limit.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/http_server.h"
#include "test/fakes/scoped_env.h"

namespace zvk::downloader {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// SHA-256 of "payload".
constexpr char kSum[] = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";

struct Fixture : ::testing::Test {
  Fixture() {
    char tmpl[] = "/tmp/zvk-downloader-XXXXXX";
    dir = mkdtemp(tmpl);
    auto c = retryhttp::NewClient();
    c->Logger = std::monostate{};
    c->RetryMax = 2;
    c->Sleeper = [](const Context&, std::chrono::nanoseconds) { return true; };
    SetClientForTesting(c);
  }
  ~Fixture() override {
    SetClientForTesting(nullptr);  // closes pooled connections before the server stops
    fs::remove_all(dir);
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir + "/cache")) out.push_back(e.path().filename());
    return out;
  }
  std::string dir;
  std::atomic<int> hits{0};
  std::string body = "payload";
  fakes::HttpServer srv{[this](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    if (req.path == "/missing") {
      res.status = 404;
      return;
    }
    res.set_content(body, "application/octet-stream");
  }};
};

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Fixture, VerifiesCachesAndReuses) {
  const Options o{.URL = srv.URL("/tool.zip?sig=1"), .Checksum = kSum, .DestDir = dir + "/cache"};
  auto path = Download(o);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Slurp(*path), "payload");
  EXPECT_EQ(fs::path(*path).filename().string().size(), 32u);
  EXPECT_EQ(fs::status(dir + "/cache").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(hits.load(), 1);

  // Reused without a request; the digest may be written in upper case.
  std::string upper = kSum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Download({.URL = o.URL, .Checksum = upper, .DestDir = o.DestDir}).value(), *path);
  EXPECT_EQ(hits.load(), 1);

  // A changed cached file is fetched again.
  std::ofstream(*path) << "tampered";
  EXPECT_EQ(Download(o).value(), *path);
  EXPECT_EQ(Slurp(*path), "payload");
  EXPECT_EQ(hits.load(), 2);
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(Fixture, RefusesWrongDigestAndBadStatus) {
  // A whole body with another digest is not fetched again.
  body = "something else";
  const Options o{
      .URL = srv.URL("/tool.zip?X-Signature=secret"), .Checksum = kSum, .DestDir = dir + "/cache"};
  auto wrong = Download(o);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Message(),
              HasSubstr("failed downloading \"" + srv.URL("/tool.zip") + "\": GET "));
  EXPECT_THAT(wrong.error().Message(), HasSubstr("giving up after 1 attempt(s): checksum verify "
                                                 "failed: expect \"" +
                                                 std::string(kSum) + "\""));
  EXPECT_THAT(wrong.error().Message(), ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(hits.load(), 1);
  EXPECT_TRUE(Files().empty());

  auto missing = Download({.URL = srv.URL("/missing"), .Checksum = kSum, .DestDir = o.DestDir});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "failed downloading \"" + srv.URL("/missing") + "\": unexpected status code 404");
  EXPECT_TRUE(Files().empty());

  auto ftp = Download({.URL = "ftp://example.com/x", .Checksum = kSum, .DestDir = o.DestDir});
  ASSERT_FALSE(ftp.has_value());
  EXPECT_THAT(ftp.error().Message(), HasSubstr("unsupported protocol scheme \"ftp\""));
}

TEST_F(Fixture, FailedTransfersAreTriedAgain) {
  // The first answers break off half-way through their announced length; the third is whole.
  fakes::HttpServer cut{[this](const httplib::Request&, httplib::Response& res) {
    if (++hits < 3) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size() / 2);
                                 return false;
                               });
      return;
    }
    res.set_content(body, "application/octet-stream");
  }};
  auto path = Download({.URL = cut.URL("/tool.zip"), .Checksum = kSum, .DestDir = dir + "/cache"});
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Slurp(*path), "payload");
  EXPECT_EQ(hits.load(), 3);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A download follows the progress rule, with no deadline on the whole transfer: a body that
// keeps coming above the floor is fetched whole though it takes longer than the deadline; a
// body that trickles below the floor, or a peer that never answers, ends the download once its
// attempts have used the deadline (here the client would try for ever), and the text names the
// cause.
TEST_F(Fixture, FollowsTheProgressRule) {
  using namespace std::chrono_literals;
  // 100 bytes in a window of 500 ms of waiting; 1 s without progress.
  const retryhttp::ProgressRule rule{
      .Head = 500ms, .FloorBytesPerSecond = 200, .Window = 500ms, .Deadline = 1s};
  auto c = retryhttp::NewClient();
  c->Logger = std::monostate{};
  c->RetryMax = 1000000;
  c->RetryWaitMin = 10ms;
  c->RetryWaitMax = 10ms;
  SetClientForTesting(c);
  std::string tool(6000, 'z');
  for (size_t i = 0; i < tool.size(); ++i) tool[i] = static_cast<char>('a' + i % 26);
  // 200 bytes every 40 ms: 25 times the floor, for about 1.2 s in all; each step carries two
  // windows' worth.
  fakes::HostilePeer fast({.Default = fakes::Hostility::kDrip,
                           .AnswerBody = tool,
                           .DripBytes = 200,
                           .DripEvery = 40ms});
  // One byte every 300 ms.
  fakes::HostilePeer slow(
      {.Default = fakes::Hostility::kDrip, .AnswerBody = tool, .DripBytes = 1, .DripEvery = 300ms});
  fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverAnswer});
  auto fetch = [&](const std::string& u) {
    auto done = std::async(std::launch::async, [&] {
      return Download(
          {.URL = u, .Checksum = Sha256Hex(tool), .DestDir = dir + "/cache", .Progress = rule});
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the download outlives its rule";
    return done.get();
  };

  auto path = fetch(fast.URL("/tool.zip"));
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Slurp(*path), tool);
  EXPECT_EQ(fast.Requests().size(), 1u);

  struct Case {
    const fakes::HostilePeer& peer;
    std::string cause;
  };
  for (const Case& k : {Case{slow, "no progress for 1s: the transfer stalled after "},
                        Case{silent, "no progress for 1s: no answer: "}}) {
    SCOPED_TRACE(k.cause);
    auto failed = fetch(k.peer.URL("/tool.zip?X-Sig=secret"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().Message(),
                ::testing::StartsWith("failed downloading \"" + k.peer.URL("/tool.zip") +
                                      "\": " + k.cause));
    EXPECT_THAT(failed.error().Message(), ::testing::Not(HasSubstr("secret")));
    EXPECT_LE(k.peer.Requests().size(), 4u);
  }
  EXPECT_EQ(retryhttp::kDownloadProgress.Deadline, std::chrono::seconds(90));
}

// A tool cut every 1 MB arrives whole, in four requests: resumed with Range where the server
// allows it, read again from its start where it does not, and written again from the start when
// the file changed between two attempts.
TEST_F(Fixture, CutTransfersResume) {
  using namespace std::chrono_literals;
  std::string tool(3584 * 1024, '\0');
  for (size_t i = 0; i < tool.size(); ++i) tool[i] = static_cast<char>('a' + i % 26);
  const std::string changed(tool.size(), 'z');
  retryhttp::ProgressRule rule;
  rule.RetryWait = 10ms;
  struct Case {
    std::string name;
    bool honour;
    std::string changed, want, range;  // the second request's Range
  };
  for (const Case& k : std::vector<Case>{
           {"range", true, "", tool, "bytes=[1-9][0-9]*-"},
           {"range ignored", false, "", tool, "bytes=[1-9][0-9]*-"},
           {"changed file", true, changed, changed, "bytes=[1-9][0-9]*-"},
       }) {
    SCOPED_TRACE(k.name);
    fakes::HostilePeer peer({.Default = fakes::Hostility::kCut,
                             .AnswerBody = tool,
                             .HonourRange = k.honour,
                             .ChangedBody = k.changed});
    auto done = std::async(std::launch::async, [&] {
      return Download({.URL = peer.URL("/cli.zip"),
                       .Checksum = Sha256Hex(k.want),
                       .DestDir = dir + "/" + std::to_string(hits++),
                       .Progress = rule});
    });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the download did not end";
    auto path = done.get();
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    EXPECT_TRUE(Slurp(*path) == k.want);
    const auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_THAT(seen[1].Header("Range"), ::testing::MatchesRegex(k.range));
    EXPECT_EQ(seen[1].Header("If-Range"), "\"v1\"");
  }
}

// A copy that cannot be written locally (here a file size limit below the body's size, as a
// full disk would) ends the download after one request and leaves no file behind.
TEST_F(Fixture, LocalWriteFailureEndsTheDownloadAtOnce) {
  const Options o{.URL = srv.URL("/tool.zip"), .Checksum = kSum, .DestDir = dir + "/cache"};
  ASSERT_TRUE(fs::create_directories(o.DestDir));
  Result<std::string> path;
  {
    fakes::FileSizeLimit limit(3);
    path = Download(o);
  }
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(path.error().As<retryhttp::PermanentError>(), nullptr);
  EXPECT_THAT(path.error().Message(), HasSubstr("giving up after 1 attempt(s): failed saving"));
  EXPECT_THAT(path.error().Message(), HasSubstr("write: File too large"));
  EXPECT_EQ(hits.load(), 1);
  EXPECT_TRUE(Files().empty());
}

// An https server whose certificate only the operator's roots (SSL_CERT_FILE) vouch for.
TEST_F(Fixture, TrustsTheOperatorRootsOverHTTPS) {
  fakes::TempDir certs;
  retryhttp::testutil::MakeSelfSignedCert(certs.path(), "IP:127.0.0.1");
  fakes::HttpServer tls{[](const httplib::Request&, httplib::Response& res) {
                          res.set_content("payload", "text/plain");
                        },
                        certs.path() + "/cert.pem", certs.path() + "/key.pem"};
  const Options o{.URL = tls.URL("/tool.zip"), .Checksum = kSum, .DestDir = dir + "/cache"};
  {
    fakes::ScopedEnv roots("SSL_CERT_FILE", std::nullopt);
    auto untrusted = Download(o);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_THAT(untrusted.error().Message(), HasSubstr("certificate"));
  }
  fakes::ScopedEnv roots("SSL_CERT_FILE", certs.path() + "/cert.pem");
  auto path = Download(o);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Slurp(*path), "payload");
}

TEST(VerifyChecksum, ComparesDigests) {
  retryhttp::BytesReader ok(std::string("payload"));
  EXPECT_TRUE(verifyChecksum(kSum, ok).has_value());
  retryhttp::BytesReader bad(std::string("x"));
  EXPECT_EQ(verifyChecksum("00", bad).error().Message(),
            "expect \"00\", got "
            "\"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\"");
}

}  // namespace
}  // namespace zvk::downloader
