// Against real peers: a TLS server with a certificate made by openssl, and tinyproxy as the
// HTTP CONNECT proxy.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/retryhttp/cert_test_util.h"
#include "lib/retryhttp/client.h"
#include "test/fakes/http_server.h"
#include "test/fakes/tinyproxy.h"

namespace zvk::retryhttp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks certificate trust and proxy selection end to end, by sending requests through a real
// client to local servers. A test makes a certificate in a temporary directory, starts the servers
// on it and then builds clients whose CA file is that same certificate. The process environment is
// shared state: a transport picks up the proxy variables when it is built, so a variable has to be
// set before the client that should see it. The handlers record what reached them, which shows
// whether a request got through and by which route.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zvk-retryhttp-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// A name other than "localhost" that resolves to a loopback address, or "".
std::string LoopbackAlias() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is cut
  // short.
  if (gethostname(name, sizeof name - 1) != 0 || std::string(name) == "localhost") return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return "";
  bool loop = false;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    loop = loop || (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
  }
  freeaddrinfo(res);
  return loop ? name : "";
}

// A self-signed certificate for the loopback names and `alias`.
void MakeLoopbackCert(const std::string& dir, const std::string& alias) {
  std::string san = "DNS:localhost,IP:127.0.0.1";
  if (!alias.empty()) san += ",DNS:" + alias;
  testutil::MakeSelfSignedCert(dir, san);
}

class EnvGuard {
 public:
  // Clearing at both ends keeps outside settings out of the test and the test's settings out of
  // later ones. Earlier values are not put back.
  EnvGuard() { Clear(); }
  ~EnvGuard() { Clear(); }
  static void Clear() {
    for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "REQUEST_METHOD"}) {
      unsetenv(k);
    }
  }
};

std::shared_ptr<Client> QuietClient(const std::string& ca = "") {
  auto c = NewClient();
  c->Logger = std::monostate{};
  // Returns at once, so a retry costs no real waiting.
  c->Sleeper = [](const Context&, std::chrono::nanoseconds) { return true; };
  auto t = DefaultPooledTransport();  // reads the proxy environment now
  // When empty, the transport falls back to SSL_CERT_FILE, SSL_CERT_DIR or the system's roots.
  t->CAFile = ca;
  c->HttpClient = std::make_shared<HTTPClient>(t);
  return c;
}

TEST(TLS, UntrustedCertificateIsNotRetried) {
  TempDir dir;
  MakeLoopbackCert(dir.path, "");
  std::atomic<int> hits{0};
  fakes::HttpServer srv(
      [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("secure", "text/plain");
      },
      dir.path + "/cert.pem", dir.path + "/key.pem");

  EnvGuard env;
  auto untrusting = QuietClient();
  auto bad = untrusting->Get(srv.URL());
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("giving up after 1 attempt(s)"));
  EXPECT_NE(bad.error().As<CertificateVerificationError>(), nullptr);
  // Verification fails during the handshake, before any HTTP request is sent, so the handler must
  // not have run.
  EXPECT_EQ(hits.load(), 0);

  // The certificate is self-signed, so it serves as its own root.
  auto trusting = QuietClient(dir.path + "/cert.pem");
  auto ok = trusting->Get(srv.URL("/", "localhost"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ReadAll(*(*ok)->Body), "secure");
}

TEST(Proxy, EnvironmentVariablesAreHonoured) {
  const std::string alias = LoopbackAlias();
  if (alias.empty()) GTEST_SKIP() << "no loopback host name other than localhost";
  TempDir dir;
  MakeLoopbackCert(dir.path, alias);
  fakes::Tinyproxy proxy(dir.path);
  std::mutex mu;
  std::vector<std::string> via;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Proxies add a Via header to the requests they forward, so its presence tells the two routes
    // apart.
    via.push_back(req.has_header("Via") ? "proxied" : "direct");
    res.set_content("hello", "text/plain");
  };
  fakes::HttpServer plain(record);
  fakes::HttpServer tls(record, dir.path + "/cert.pem", dir.path + "/key.pem");
  auto get = [&](const std::string& u) {
    // A new client for each call makes the transport read the variables as they stand now; a
    // shared one would keep its first proxy choice.
    auto resp = QuietClient(dir.path + "/cert.pem")->Get(u);
    if (!resp) return "error: " + resp.error().Message();
    auto body = ReadAll(*(*resp)->Body);
    return body ? *body : body.error().Message();
  };
  auto last = [&] {
    std::lock_guard lock(mu);
    return via.empty() ? std::string("none") : via.back();
  };

  EnvGuard env;
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  EXPECT_EQ(get(plain.URL("/a", alias)), "hello");
  EXPECT_EQ(last(), "proxied");
  // Loopback addresses and localhost never go through a proxy.
  EXPECT_EQ(get(plain.URL("/b")), "hello");
  EXPECT_EQ(last(), "direct");
  // HTTP_PROXY is still set here, so only the NO_PROXY entry can cause the direct route. The space
  // after the comma must not spoil the match.
  setenv("NO_PROXY", ("other.example, " + alias).c_str(), 1);
  EXPECT_EQ(get(plain.URL("/c", alias)), "hello");
  EXPECT_EQ(last(), "direct");
  setenv("NO_PROXY", (alias + ":1").c_str(), 1);  // another port: still proxied
  EXPECT_EQ(get(plain.URL("/d", alias)), "hello");
  EXPECT_EQ(last(), "proxied");

  EnvGuard::Clear();
  setenv("http_proxy", proxy.URL().c_str(), 1);
  EXPECT_EQ(get(plain.URL("/e", alias)), "hello");
  EXPECT_EQ(last(), "proxied");

  // https goes through a CONNECT tunnel of the https proxy variable.
  EnvGuard::Clear();
  setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
  EXPECT_EQ(get(tls.URL("/f", alias)), "hello");
  // Inside the tunnel the request is encrypted and the proxy cannot add Via, so the proxy's log is
  // the evidence here instead of last().
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT " + alias + ":" + std::to_string(tls.port())));
  EXPECT_EQ(get(plain.URL("/g", alias)), "hello");  // HTTPS_PROXY is not for http
  EXPECT_EQ(last(), "direct");
}

}  // namespace
}  // namespace zvk::retryhttp
