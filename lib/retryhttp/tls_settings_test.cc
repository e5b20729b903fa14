// Settings of a transport that change while it is in use (trusted roots, server name, Unix
// socket) and the redirect switch of the plain client, against real TLS and socket peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "lib/retryhttp/cert_test_util.h"
#include "lib/retryhttp/http.h"
#include "test/fakes/http_server.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/unix_http.h"

namespace zvk::retryhttp {
namespace {

// Runs requests through a transport, without the retrying client, to check how TLS roots, server
// name, Unix socket and redirects are handled. The TLS and socket tests talk to local servers and
// change settings between requests; the transport copies its settings at the start of each
// request, so a change counts from the next one. The credential test swaps the network for a
// scripted transport that records what it was sent. ReadFile supplies certificates as PEM bytes,
// and Get sends one GET over a given transport.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testutil::MakeSelfSignedCert;

// The HTTPClient lasts for one call only; settings and pooled connections live in the transport,
// so successive calls on the same one share them.
Result<ResponsePtr> Get(const std::shared_ptr<Transport>& t, const std::string& u) {
  auto req = NewHttpRequest(Background(), "GET", u);
  if (!req) return Fail(req.error());
  return HTTPClient(t).Do(*req);
}

TEST(TransportTLSSettings, TrustedRootsAndServerNameChangeInPlace) {
  fakes::TempDir dir;
  MakeSelfSignedCert(dir.path(), "DNS:cellarix.test");
  std::string host_seen;
  fakes::HttpServer srv(
      [&](const httplib::Request& req, httplib::Response& res) {
        host_seen = req.get_header_value("Host");
        res.set_content("ok", "text/plain");
      },
      dir.path() + "/cert.pem", dir.path() + "/key.pem");
  auto t = std::make_shared<Transport>();

  // System roots only: the test certificate is not trusted.
  auto untrusted = Get(t, srv.URL());
  ASSERT_FALSE(untrusted);
  // The error type matters: a refused connection would also fail the request but would prove
  // nothing about trust.
  EXPECT_NE(untrusted.error().As<CertificateVerificationError>(), nullptr);

  // Trusted from PEM bytes, but the certificate does not name 127.0.0.1.
  TLSSettings s;
  s.CABytes = ReadFile(dir.path() + "/cert.pem");
  // The transport keeps its own copy, so later edits to s have no effect until it is set again.
  t->SetTLSSettings(s);
  auto wrong_name = Get(t, srv.URL());
  ASSERT_FALSE(wrong_name);

  // With the server name the certificate names, the Host header keeps the URL's host.
  s.ServerName = "cellarix.test";
  t->SetTLSSettings(s);
  auto ok = Get(t, srv.URL("/x"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ReadAll(*(*ok)->Body), "ok");
  EXPECT_EQ(host_seen, "127.0.0.1:" + std::to_string(srv.port()));

  // A directory of roots works the same; bytes that hold no certificate trust nothing.
  std::filesystem::create_directory(dir.path() + "/roots");
  std::filesystem::copy_file(dir.path() + "/cert.pem", dir.path() + "/roots/ca.pem");
  // OpenSSL finds roots in a directory by file names derived from the subject's hash. Rehash
  // creates those links; ca.pem under its plain name would not be found.
  ASSERT_EQ(std::system(("openssl rehash " + dir.path() + "/roots >/dev/null 2>&1").c_str()), 0);
  // CABytes is consulted before CAPath, so the directory would go untested if the bytes stayed.
  s.CABytes.clear();
  s.CAPath = dir.path() + "/roots";
  t->SetTLSSettings(s);
  auto by_dir = Get(t, srv.URL("/y"));
  ASSERT_TRUE(by_dir) << by_dir.error().Message();
  EXPECT_EQ(t->TLSSettings().CAPath, s.CAPath);
}

// Without roots of its own a transport trusts the operator's roots named by SSL_CERT_FILE or
// SSL_CERT_DIR, read per request; roots set on the transport win over them.
TEST(TransportTLSSettings, OperatorRootsFromTheEnvironment) {
  fakes::TempDir dir, other;
  MakeSelfSignedCert(dir.path(), "IP:127.0.0.1");
  // Names the same address as the first certificate but is a different root, so a failure with it
  // comes from trust and not from a name mismatch.
  MakeSelfSignedCert(other.path(), "IP:127.0.0.1");
  std::filesystem::create_directory(dir.path() + "/roots");
  std::filesystem::copy_file(dir.path() + "/cert.pem", dir.path() + "/roots/ca.pem");
  ASSERT_EQ(std::system(("openssl rehash " + dir.path() + "/roots >/dev/null 2>&1").c_str()), 0);
  fakes::HttpServer srv(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); },
      dir.path() + "/cert.pem", dir.path() + "/key.pem");
  struct Case {
    const char* name;
    std::optional<std::string> file, cert_dir, own_ca;
    bool trusted;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"system roots only", std::nullopt, std::nullopt, std::nullopt, false},
           {"SSL_CERT_FILE", dir.path() + "/cert.pem", std::nullopt, std::nullopt, true},
           {"SSL_CERT_DIR", std::nullopt, dir.path() + "/roots", std::nullopt, true},
           {"another root", other.path() + "/cert.pem", std::nullopt, std::nullopt, false},
           {"own roots win", dir.path() + "/cert.pem", std::nullopt, other.path() + "/cert.pem",
            false},
       }) {
    SCOPED_TRACE(c.name);
    // The transport reads both variables while handling the request, so these guards must still be
    // alive when Get runs.
    fakes::ScopedEnv file("SSL_CERT_FILE", c.file), cert_dir("SSL_CERT_DIR", c.cert_dir);
    // A new transport per case starts with an empty pool; a connection verified in an earlier case
    // cannot be reused to pass this one.
    auto t = std::make_shared<Transport>();
    // A CAFile on the transport is checked before the environment. In "own roots win" the variable
    // names the right certificate, yet the request must fail because the transport's own file
    // names the other one.
    if (c.own_ca) t->CAFile = *c.own_ca;
    auto resp = Get(t, srv.URL("/"));
    EXPECT_EQ(resp.has_value(), c.trusted) << (resp ? "" : resp.error().Message());
    if (!resp) {
      EXPECT_NE(resp.error().As<CertificateVerificationError>(), nullptr);
    }
  }
}

TEST(TransportTLSSettings, UnixSocketCarriesEveryRequest) {
  fakes::TempDir dir;
  fakes::UnixHttpListener listener(dir.path(), dir.path() + "/s.sock");
  auto t = std::make_shared<Transport>();
  TLSSettings s;
  s.UnixSocketPath = listener.path();
  t->SetTLSSettings(s);
  auto resp = Get(t, "http://localhost/v1/sys/health");
  ASSERT_TRUE(resp) << resp.error().Message();
  // The listener's reply repeats the request line and host, which shows that the URL still shapes
  // the request although the socket decides where it goes.
  EXPECT_EQ(*ReadAll(*(*resp)->Body), "GET /v1/sys/health host=localhost");

  // Back to normal dialing: the name no longer reaches the socket.
  t->SetTLSSettings({});
  fakes::HttpServer tcp([](const httplib::Request&, httplib::Response& res) {
    res.set_content("tcp", "text/plain");
  });
  // The body "tcp" can only come from the second server, so it proves that the cleared socket path
  // took effect on the same transport.
  auto direct = Get(t, tcp.URL());
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*ReadAll(*(*direct)->Body), "tcp");
}

TEST(HTTPClient, FollowRedirectsOffReturnsTheRedirect) {
  int hits = 0;
  fakes::HttpServer srv([&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    if (req.path == "/from") {
      res.status = 302;
      res.set_header("Location", "/to");
      return;
    }
    res.set_content("landed", "text/plain");
  });
  auto req = NewHttpRequest(Background(), "GET", srv.URL("/from"));
  ASSERT_TRUE(req);
  HTTPClient c(std::make_shared<Transport>());
  // The transport itself never follows a redirect, so this switch on the client decides. Were it
  // ignored, the request to /to would give status 200 and a second hit.
  c.FollowRedirects = false;
  auto resp = c.Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->StatusCode, 302);
  EXPECT_EQ((*resp)->Header.Get("Location"), "/to");
  EXPECT_EQ(hits, 1);
}

// Answers each request from a script and records the headers it was sent with.
class ScriptedTransport : public RoundTripper {
 public:
  std::vector<std::pair<int, std::string>> replies;       // status, Location
  std::vector<std::pair<std::string, std::string>> seen;  // URL, Authorization
  Result<ResponsePtr> RoundTrip(HttpRequest& req) override {
    // Recorded before the reply is chosen, so the count of seen requests minus one is the index of
    // the current reply.
    seen.emplace_back(req.URL.String(), req.Header.Get("Authorization"));
    auto resp = std::make_unique<HttpResponse>();
    // Uses at() so that a request beyond the script throws std::out_of_range instead of reading
    // past the end.
    const auto& [code, location] = replies.at(seen.size() - 1);
    resp->StatusCode = code;
    if (!location.empty()) resp->Header.Set("Location", location);
    return resp;
  }
};

TEST(HTTPClient, CredentialsNeverFollowARedirectFromTLSToPlainHTTP) {
  struct Case {
    std::string from, to;
    bool keeps;
  };
  // The second row keeps host and port and changes only the scheme. In the third, port 443 is
  // implied on one side and written on the other, so comparing ports alone would wrongly keep the
  // header. The last row stays on http but changes host.
  for (const Case& c : std::initializer_list<Case>{
           {"https://h.example:8443/a", "https://h.example:8443/b", true},
           {"https://h.example:8443/a", "http://h.example:8443/b", false},
           {"https://h.example/a", "http://h.example:443/b", false},
           {"http://h.example/a", "http://h.example/b", true},
           {"http://h.example/a", "http://other.example/b", false},
       }) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto t = std::make_shared<ScriptedTransport>();
    // The 200 has no Location and ends the chain, so exactly two requests are expected.
    t->replies = {{302, c.to}, {200, ""}};
    HTTPClient client(t);
    auto req = NewHttpRequest(Background(), "GET", c.from);
    ASSERT_TRUE(req);
    (*req)->Header.Set("Authorization", "Bearer secret");
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp) << resp.error().Message();
    // Must stop the test on a mismatch, since the checks below index both entries.
    ASSERT_EQ(t->seen.size(), 2u);
    EXPECT_EQ(t->seen[0].second, "Bearer secret");
    // A dropped header is recorded as an empty string.
    EXPECT_EQ(t->seen[1].second, c.keeps ? "Bearer secret" : "");
  }
}

}  // namespace
}  // namespace zvk::retryhttp
