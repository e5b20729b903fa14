#include "internal/downloader/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// A download has one total deadline that its attempts and the waits between them share: against
// a peer that never answers it ends at that deadline however many retries the client's policy
// allows (here the client's own head bound is short and it would try for ever).
TEST_F(Fixture, OneDeadlineForAllAttempts) {
  fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverAnswer});
  auto c = retryhttp::NewClient();
  c->Logger = std::monostate{};
  c->RetryMax = 1000000;
  c->RetryWaitMin = std::chrono::milliseconds(10);
  c->RetryWaitMax = std::chrono::milliseconds(10);
  std::dynamic_pointer_cast<retryhttp::Transport>(c->HttpClient->Transport)
      ->ResponseHeaderTimeout = std::chrono::milliseconds(100);
  SetClientForTesting(c);
  auto done = std::async(std::launch::async, [&] {
    return Download({.URL = silent.URL("/tool.zip"),
                     .Checksum = kSum,
                     .DestDir = dir + "/cache",
                     .Deadline = std::chrono::seconds(1)});
  });
  const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the download outlives its deadline";
  if (!ended) silent.Refuse();
  auto path = done.get();
  ASSERT_FALSE(path.has_value());
  EXPECT_THAT(path.error().Message(),
              HasSubstr("failed downloading \"" + silent.URL("/tool.zip") +
                        "\": no complete download within 1s: "));
  EXPECT_GE(silent.Requests().size(), 1u);
  EXPECT_EQ(kDownloadDeadline, std::chrono::seconds(90));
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
