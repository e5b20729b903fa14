/*
 * Checks service discovery in two ways: over real TLS requests to a local server whose reply each
 * test scripts, and on documents pinned in memory. In the fixture tests a request passes through
 * the user-agent wrapper and the retrying transport to the server, which logs it under a mutex
 * before the scripted handler answers. Assertions then compare that log with what discovery
 * returned, so caching, retries and redirects show up as request counts. A handler must be
 * installed before the first request, since the server calls it unconditionally.
 */
#include "lib/svchost/disco/disco.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/retryhttp/client.h"
#include "test/fakes/http_server.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/test_cert.h"

namespace zvk::disco {
namespace {

using ::testing::HasSubstr;

// One TLS server with a scripted handler, and a Disco whose transport trusts its certificate.
class DiscoTest : public ::testing::Test {
 protected:
  // Order matters here: the certificate files must exist before the server opens them, and the
  // server must be up before its port can go into host_. The lambda looks up handler_ on each
  // request, so a test can swap the reply later without restarting the server.
  void SetUp() override {
    auto cert = fakes::MakeTempTestCert("zvk-disco");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    cert_ = *cert;
    server_ = std::make_unique<fakes::HttpServer>(
        [this](const httplib::Request& req, httplib::Response& res) {
          {
            // The lock covers the log and not the handler call, so a handler that stalls does not
            // block Requests(). Logging comes first, so a request counts even when its reply is an
            // error or never completes.
            std::lock_guard lock(mu_);
            requests_.push_back(req.path + " auth=" + req.get_header_value("Authorization"));
            accept_ = req.get_header_value("Accept");
            agent_ = req.get_header_value("User-Agent");
          }
          handler_(req, res);
        },
        cert_.CertFile, cert_.KeyFile);
    host_ = Hostname("127.0.0.1:" + std::to_string(server_->port()));
    auto t = std::make_shared<retryhttp::Transport>();
    t->CAFile = cert_.CertFile;
    transport_ = std::make_shared<userAgentRoundTripper>(t, "zorvane-svchost/1.0");
  }
  // The server goes first because its callback uses mu_, requests_ and handler_, which are
  // declared after server_ and would otherwise be destroyed before it. The certificate directory
  // is removed once nothing serves from it.
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(cert_.Dir);
  }

  // Each call gives a Disco with nothing cached yet, while the transport is shared. Tests that
  // count requests rely on this: a second lookup on the same object may be answered from memory,
  // one on a new object may not.
  std::unique_ptr<Disco> NewDisco(auth::CredentialsSourcePtr src = nullptr) {
    auto d = std::make_unique<Disco>(std::move(src));
    d->SetTransport(transport_);
    return d;
  }
  void Serve(int status, std::string body, std::string type = "application/json") {
    // Captures by value because the handler runs on a server thread after Serve has returned and
    // its parameters are gone.
    handler_ = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    };
  }
  // Returns a copy taken under the lock, since server threads append to the vector.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  fakes::TestCert cert_;
  std::unique_ptr<fakes::HttpServer> server_;
  std::function<void(const httplib::Request&, httplib::Response&)> handler_;
  std::shared_ptr<retryhttp::RoundTripper> transport_;
  Hostname host_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::string accept_, agent_;
};

TEST_F(DiscoTest, FetchesTheDocumentOnceAndResolvesServices) {
  // The relative URL is resolved against the host and loses its "#frag", while the absolute one
  // comes back unchanged. The charset parameter on the Content-Type must not make the document
  // unacceptable.
  Serve(200, R"({"modules.v1": "/api/registry/v1/modules/#frag",
                 "components.v3": "https://other.example/c/", "login.v1": {"client": "x"}})",
        "application/json; charset=utf-8");
  auth::StaticCredentials creds;
  creds[host_] = std::map<std::string, std::any>{{"token", std::string("tok")}};
  auto d = NewDisco(auth::StaticCredentialsSource(creds));

  auto mod = d->DiscoverServiceURL(host_, "modules.v1");
  ASSERT_TRUE(mod.has_value()) << mod.error().Message();
  EXPECT_EQ(mod->String(), server_->URL("/api/registry/v1/modules/"));
  auto comp = d->DiscoverServiceURL(host_, "components.v3");
  ASSERT_TRUE(comp.has_value());
  EXPECT_EQ(comp->String(), "https://other.example/c/");
  auto h = d->Discover(host_);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)->DiscoURL().String(), server_->URL("/.well-known/zorvane.json"));

  // Three lookups have run by now, two for service URLs and one for the host, yet one request is
  // logged. The same string proves that the token stored for host_ was sent as a bearer header.
  EXPECT_EQ(Requests(), std::vector<std::string>{"/.well-known/zorvane.json auth=Bearer tok"});
  EXPECT_EQ(accept_, "application/json");
  EXPECT_EQ(agent_, "zorvane-svchost/1.0");

  // Forgetting the host asks again.
  d->Forget(host_);
  ASSERT_TRUE(d->Discover(host_).has_value());
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(DiscoTest, HostWithoutDocumentOffersNothingAndIsCached) {
  // A 404 is a valid answer meaning that the host offers no services, so Discover succeeds and the
  // failure appears only when a service is asked for. That empty result is cached too: the second
  // Discover sends nothing.
  Serve(404, "not here", "text/plain");
  auto d = NewDisco();
  auto h = d->Discover(host_);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  auto u = (*h)->ServiceURL("modules.v1");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Message(), "host does not provide a modules service");
  ASSERT_NE(u.error().As<ErrServiceNotProvided>(), nullptr);
  ASSERT_TRUE(d->Discover(host_).has_value());
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(DiscoTest, MisbehavingHostsGiveClearErrors) {
  // Two bytes are left for the braces. With the limit of 1048576, big holds 1048574 spaces, so "{"
  // + big + "}" is exactly 1048576 bytes and passes, while the extra space in the "too large" case
  // makes 1048577 and fails.
  const std::string big(kMaxDiscoDocBytes - 2, ' ');
  struct Case {
    std::string name;
    int status;
    std::string body, type, error;
    // Expected to be 1 in these cases: a refused status, type or body is final and is not retried,
    // unlike the 500 replies in the next test.
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"forbidden", 403, "{}", "application/json",
       "failed to request discovery document: 403 Forbidden", 1},
      {"html", 200, "{}", "text/html; charset=utf-8",
       R"(discovery URL returned an unsupported Content-Type "text/html")", 1},
      {"no type", 200, "{}", "", R"(discovery URL has a malformed Content-Type "")", 1},
      {"array", 200, "[1]", "application/json",
       "failed to decode discovery document as a JSON object: cannot unmarshal array into a map "
       "of services",
       1},
      {"too large", 200, "{" + big + " }", "application/json",
       "discovery doc response is too large (got 1048577 bytes; limit 1048576)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      requests_.clear();
    }
    // Captures c by reference, which works because the request finishes within the iteration and
    // the handler is replaced before the next one is sent.
    handler_ = [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.body = c.body;
      res.set_header("Content-Type", c.type);
    };
    auto d = NewDisco();
    auto h = d->Discover(host_);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(), c.error);
    EXPECT_EQ(Requests().size(), c.requests);
  }

  // Exactly at the limit is read.
  Serve(200, "{" + big + "}");
  EXPECT_TRUE(NewDisco()->Discover(host_).has_value());
}

TEST_F(DiscoTest, FailingOrEndlesslyRedirectingHostsEndAfterBoundedRequests) {
  // A 500 counts as a temporary failure: the first try and three retries give the four logged
  // requests, after which the error carries the network request type.
  Serve(500, "down", "text/plain");
  auto h = NewDisco()->Discover(host_);
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().As<ErrServiceDiscoveryNetworkRequest>(), nullptr);
  EXPECT_THAT(h.error().Message(), HasSubstr("failed to request discovery document: "));
  EXPECT_THAT(h.error().Message(), HasSubstr("giving up after 4 attempt(s)"));
  EXPECT_EQ(Requests().size(), 4u);

  {
    // Drops the four entries from the 500 case so that the count below covers redirects alone.
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // Every redirect adds an "x" to the path, so no address repeats and only a limit on the number
  // of redirects can end the chain.
  handler_ = [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.path + "x");
  };
  h = NewDisco()->Discover(host_);
  ASSERT_FALSE(h.has_value());
  EXPECT_THAT(h.error().Message(), HasSubstr("too many redirects"));
  // Four requests per attempt (the first and three redirects), four attempts.
  EXPECT_EQ(Requests().size(), 16u);
}

TEST_F(DiscoTest, AttemptLimitCoversTheBody) {
  // The head arrives at once, the body stalls past the limit: reading it fails.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The flag is held through a shared pointer because the handler is stored in the fixture and the
  // provider runs on a server thread, so either may outlive this test's local variables.
  handler_ = [done](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/json", [done](size_t offset, httplib::DataSink& sink) {
          // The provider is called again as long as it returns true. The first call sends one byte
          // at offset 0; the next arrives with offset 1 and falls through to the stall.
          if (offset == 0) {
            sink.write("{", 1);
            return true;
          }
          // Held until the client has given up (bounded only against a hang): a stall that ended
          // first would fail the read with another error.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!*done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          return false;
        });
  };
  auto t = std::make_shared<retryhttp::Transport>();
  t->CAFile = cert_.CertFile;
  // The head must arrive within the limit, the stalled body ends it.
  retryhttp::HTTPClient client(WithAttemptTimeout(t, std::chrono::seconds(5)));
  auto req = retryhttp::NewHttpRequest(Background(), "GET", server_->URL("/"));
  // Do returns once the head is in, so it succeeds even though the body is unfinished. The limit
  // has to stay in force after this point for the read below to fail.
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  auto body = retryhttp::ReadAll(*(*resp)->Body);
  *done = true;
  // The flag is set before this check because a failed ASSERT leaves the test at once, and the
  // server thread would then stay in its wait loop for up to 60 seconds.
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Is(kDeadlineExceeded)) << body.error().Message();
}

TEST_F(DiscoTest, VersionConstraintsFollowTheVersionsService) {
  handler_ = [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/.well-known/zorvane.json") {
      // "thing" is listed as v2 and v10 so that the choice of the newest version has to be
      // numeric: as text, "v2" would sort after "v10". The v10 entry is an empty object rather
      // than a URL and still counts as a version.
      res.set_content(R"({"versions.v1": "/v1/versions/?x=1", "thing.v2": "/t2",
                          "thing.v10": {}, "gone.v1": "/g"})",
                      "application/json");
    } else if (req.path == "/v1/versions/thing.v10") {
      // The "x" parameter comes from the versions service's own URL, so adding "product" must keep
      // the query that is already there.
      EXPECT_EQ(req.get_param_value("product"), "zorvane");
      EXPECT_EQ(req.get_param_value("x"), "1");
      res.set_content(R"({"service": "thing.v10", "product": "zorvane", "minimum": "1.0.0",
                          "maximum": "2.0.0", "excluding": ["1.5.0"]})",
                      "application/json");
    } else {
      res.status = 404;
    }
  };
  auto h = NewDisco()->Discover(host_);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // Asks for v1, which the document lacks, and still gets constraints, because the request is made
  // for the newest listed version, thing.v10.
  auto c = (*h)->VersionConstraints("thing.v1", "zorvane");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Service, "thing.v10");
  EXPECT_EQ(c->Maximum, "2.0.0");
  EXPECT_EQ(c->Excluding, std::vector<std::string>{"1.5.0"});

  auto gone = (*h)->VersionConstraints("gone.v1", "zorvane");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "unable to contact versions service");
  auto none = (*h)->VersionConstraints("other.v1", "zorvane");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "host " + host_.String() + " does not provide a other service");

  // Set last because it lasts until the end of the scope. The same call on the same host succeeded
  // above, so the variable has to be honoured at call time and not just at discovery.
  fakes::ScopedEnv off("PEEKSTONE_DISABLE", "1");
  auto disabled = (*h)->VersionConstraints("thing.v1", "zorvane");
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().Message(), "peekstone disabled");
  EXPECT_TRUE(disabled.error().As<ErrNoVersionConstraints>()->disabled);
}

// Pins the document instead of fetching it. The Disco is gone when this returns, so the host must
// stay usable without it. The text must be valid JSON, or parse throws.
HostPtr PinnedHost(const std::string& doc) {
  Disco d;
  d.ForceHostServices(Hostname("reg.example"),
                      std::make_shared<const nlohmann::json>(nlohmann::json::parse(doc)));
  return *d.Discover(Hostname("reg.example"));
}

TEST(Host, ServiceURLErrors) {
  auto h = PinnedHost(R"({"modules.v2": "/m2/", "ftp.v1": "ftp://reg.example/x",
                          "user.v1": "https://u:p@reg.example/", "num.v1": 5})");
  struct Case {
    const char* id;
    const char* error;
  };
  // The cases go from a malformed ID, through a malformed version, to a well-formed ID with no
  // usable entry. The number 5 under num.v1 is reported like an unsupported version, not as a URL
  // that failed to parse.
  for (const Case& c : {
           Case{"modules", "invalid service ID format (i.e. service.vN): modules"},
           Case{"modules.x!", "invalid service version: malformed version: x!"},
           Case{"modules.v1", "host reg.example does not support modules version v1"},
           Case{"ftp.v1", "failed to parse service URL: unsupported scheme ftp"},
           Case{"user.v1",
                "failed to parse service URL: embedded username/password information is not "
                "permitted"},
           Case{"num.v1", "host reg.example does not support num version v1"},
       }) {
    SCOPED_TRACE(c.id);
    auto u = h->ServiceURL(c.id);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), c.error);
  }
  EXPECT_NE(h->ServiceURL("modules.v1").error().As<ErrVersionNotSupported>(), nullptr);
  EXPECT_EQ(h->ServiceURL("modules.v2")->String(), "https://reg.example/m2/");
}

TEST(Host, OAuthClients) {
  auto h = PinnedHost(R"({
    "full.v1": {"client": "cli", "authz": "/authz", "token": "https://t.example/token",
                "ports": [10000, 10010], "scopes": ["a", "b"],
                "grant_types": ["authz_code", "password", 7]},
    "pw.v1": {"client": "cli", "token": "/token", "grant_types": ["password"]},
    "str.v1": "https://x/", "gt.v1": {"grant_types": "password"},
    "noclient.v1": {"authz": "/a", "token": "/t"}, "noauthz.v1": {"client": "c", "token": "/t"},
    "notoken.v1": {"client": "c", "authz": "/a"}, "badauthz.v1": {"client": "c", "authz": "ftp://a", "token": "/t"},
    "two.v1": {"client": "c", "authz": "/a", "token": "/t", "ports": [1024]},
    "low.v1": {"client": "c", "authz": "/a", "token": "/t", "ports": [80, 2000]},
    "frac.v1": {"client": "c", "authz": "/a", "token": "/t", "ports": [2000.5, 3000]},
    "text.v1": {"client": "c", "authz": "/a", "token": "/t", "ports": ["2000", 3000]},
    "order.v1": {"client": "c", "authz": "/a", "token": "/t", "ports": [3000, 2000]},
    "scope.v1": {"client": "c", "authz": "/a", "token": "/t", "scopes": ["a", 1]}
  })");
  auto full = h->ServiceOAuthClient("full.v1");
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->ID, "cli");
  EXPECT_EQ(full->MinPort, 10000);
  EXPECT_EQ(full->MaxPort, 10010);
  EXPECT_EQ(full->Scopes, (std::vector<std::string>{"a", "b"}));
  // The document also lists the number 7 as a grant type. It is dropped without an error, whereas
  // a number among the scopes fails the whole definition, as scope.v1 shows.
  EXPECT_EQ(full->SupportedGrantTypes.GoString(),
            R"(disco.NewOAuthGrantTypeSet("authz_code", "password"))");
  const OAuthEndpoint e = full->Endpoint();
  EXPECT_EQ(e.AuthURL, "https://reg.example/authz");
  EXPECT_EQ(e.TokenURL, "https://t.example/token");
  EXPECT_EQ(e.AuthStyle, AuthStyle::kInParams);

  // No "authz" is needed here because the password grant uses the token endpoint alone. noauthz.v1
  // names no grant types and is refused for the same gap, so the default grants do need it.
  // Without "ports" the full range 1024 to 65535 applies.
  auto pw = h->ServiceOAuthClient("pw.v1");
  ASSERT_TRUE(pw.has_value()) << pw.error().Message();
  EXPECT_FALSE(pw->AuthorizationURL.has_value());
  EXPECT_EQ(pw->Endpoint().AuthURL, "");
  EXPECT_EQ(pw->MinPort, 1024);
  EXPECT_EQ(pw->MaxPort, 65535);
  EXPECT_TRUE(pw->SupportedGrantTypes.RequiresTokenEndpoint());
  EXPECT_FALSE(pw->SupportedGrantTypes.RequiresAuthorizationEndpoint());

  struct Case {
    const char* id;
    const char* error;
  };
  for (
      const Case& c : {
          Case{"str.v1",
               "service str.v1 must be declared with an object value in the service discovery "
               "document"},
          Case{"gt.v1",
               "service gt.v1 is defined with invalid grant_types property: must be an array of "
               "grant type strings"},
          Case{"noclient.v1",
               R"(service noclient.v1 definition is missing required property "client")"},
          Case{"noauthz.v1",
               R"(service noauthz.v1 definition is missing required property "authz")"},
          Case{"notoken.v1",
               R"(service notoken.v1 definition is missing required property "token")"},
          Case{"badauthz.v1", "failed to parse authorization URL: unsupported scheme ftp"},
          Case{"two.v1",
               R"(invalid "ports" definition for service two.v1: must be a two-element array)"},
          Case{
              "low.v1",
              R"(invalid "ports" definition for service low.v1: both ports must be whole numbers between 1024 and 65535)"},
          Case{
              "frac.v1",
              R"(invalid "ports" definition for service frac.v1: both ports must be whole numbers between 1024 and 65535)"},
          Case{
              "text.v1",
              R"(invalid "ports" definition for service text.v1: both ports must be whole numbers between 1024 and 65535)"},
          Case{
              "order.v1",
              R"(invalid "ports" definition for service order.v1: minimum port cannot be greater than maximum port)"},
          Case{"scope.v1", R"(invalid "scopes" for service scope.v1: all scopes must be strings)"},
          Case{"missing.v1", "host reg.example does not provide a missing service"},
      }) {
    SCOPED_TRACE(c.id);
    auto r = h->ServiceOAuthClient(c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// Records the credential lookups it answers.
class RecordingSource : public auth::CredentialsSource {
 public:
  // The token is built from the host name received, so a test can read from it which name reached
  // the source.
  Result<auth::HostCredentialsPtr> ForHost(const Hostname& host) override {
    asked.push_back(host.String());
    if (host.String() == "broken.example") return Fail("store unavailable");
    return auth::HostCredentialsPtr(
        std::make_shared<auth::HostCredentialsToken>("t-" + host.String()));
  }
  Result<void> ForgetForHost(const Hostname&) override { return {}; }
  Result<void> StoreForHost(const Hostname&, const auth::HostCredentialsWritable&) override {
    return {};
  }
  std::vector<std::string> asked;
};

TEST(Disco, AliasesCredentialsAndPins) {
  Disco d;
  // With no source configured the lookup succeeds and yields a null pointer, so callers must tell
  // "no credentials" from an error. The source itself is still an object that can be called, as
  // the next line does.
  EXPECT_EQ(*d.CredentialsForHost(Hostname("a.example")), nullptr);
  EXPECT_EQ(*d.CredentialsSource()->ForHost(Hostname("a.example")), nullptr);

  auto src = std::make_shared<RecordingSource>();
  d.SetCredentialsSource(src);
  d.Alias(Hostname("alias.example"), Hostname("real.example"));
  // The alias must be resolved before the source is asked, or the token would read
  // "t-alias.example".
  EXPECT_EQ((*d.CredentialsForHost(Hostname("alias.example")))->Token(), "t-real.example");
  EXPECT_EQ(d.CredentialsSource(), src);

  // Null services pin the host as one that offers nothing, the same outcome as a 404. Its
  // discovery URL is still filled in, because relative service URLs are resolved against it.
  d.ForceHostServices(Hostname("pinned.example"), nullptr);
  auto h = d.Discover(Hostname("pinned.example"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)->ServiceURL("modules.v1").error().Message(),
            "host pinned.example does not provide a modules service");
  EXPECT_EQ((*h)->DiscoURL().String(), "https://pinned.example/.well-known/zorvane.json");
  d.ForgetAll();
  d.ForceHostServices(Hostname("pinned.example"), std::make_shared<const nlohmann::json>(
                                                      nlohmann::json{{"modules.v1", "/m/"}}));
  EXPECT_EQ(d.DiscoverServiceURL(Hostname("pinned.example"), "modules.v1")->String(),
            "https://pinned.example/m/");
}

// Answers every request with 200 and remembers the last one's User-Agent.
class EchoRoundTripper : public retryhttp::RoundTripper {
 public:
  Result<retryhttp::ResponsePtr> RoundTrip(retryhttp::HttpRequest& req) override {
    agent = req.Header.Get("User-Agent");
    auto resp = std::make_unique<retryhttp::HttpResponse>();
    resp->StatusCode = 200;
    return resp;
  }
  std::string agent;
};

TEST(UserAgentRoundTripper, AddsTheAgentOnlyWhenMissing) {
  auto inner = std::make_shared<EchoRoundTripper>();
  userAgentRoundTripper rt(inner, "zorvane-svchost/1.0");
  retryhttp::HttpRequest req;
  ASSERT_TRUE(rt.RoundTrip(req).has_value());
  EXPECT_EQ(inner->agent, "zorvane-svchost/1.0");
  // Reuses the same request, now with an agent set by the caller, which must reach the inner
  // transport unchanged.
  req.Header.Set("User-Agent", "mine");
  ASSERT_TRUE(rt.RoundTrip(req).has_value());
  EXPECT_EQ(inner->agent, "mine");
}

}  // namespace
}  // namespace zvk::disco
