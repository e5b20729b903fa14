// The client against the stand-in server over loopback: TLS, the proxy, retries, redirects and
// the refusals that keep job data from changing what a request does.
#include "lib/cellarix/api/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "lib/cellarix/api/auth.h"
#include "lib/cellarix/api/logical.h"
#include "lib/cellarix/api/sys.h"
#include "lib/cellarix/api/testing.h"
#include "lib/retryhttp/client.h"
#include "test/fakes/cellarix/cellarix_server.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/tinyproxy.h"
#include "test/fakes/unix_http.h"

namespace zvk::cellarix::api {
namespace {

using namespace std::chrono_literals;
using fakes::CellarixServer;
using fakes::ScopedEnv;
using ::testing::HasSubstr;

// An unreadable path gives an empty string rather than an error, so a wrong certificate path shows
// up later, where the contents are used.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Clears every variable the client reads, for the test's lifetime.
class CleanEnv {
 public:
  // Tests declare this first. Locals are destroyed in reverse order, so a variable a test sets
  // afterwards is dropped before these are.
  CleanEnv() {
    for (const char* k : {"CELLARIX_ADDR",
                          "CELLARIX_AGENT_ADDR",
                          "CELLARIX_MAX_RETRIES",
                          "CELLARIX_CACERT",
                          "CELLARIX_CACERT_BYTES",
                          "CELLARIX_CAPATH",
                          "CELLARIX_CLIENT_CERT",
                          "CELLARIX_CLIENT_KEY",
                          "CELLARIX_RATE_LIMIT",
                          "CELLARIX_CLIENT_TIMEOUT",
                          "CELLARIX_SKIP_VERIFY",
                          "CELLARIX_SRV_LOOKUP",
                          "CELLARIX_TLS_SERVER_NAME",
                          "CELLARIX_HTTP_PROXY",
                          "CELLARIX_PROXY_ADDR",
                          "CELLARIX_DISABLE_REDIRECTS",
                          "CELLARIX_NAMESPACE",
                          "CELLARIX_WRAP_TTL",
                          "CELLARIX_TOKEN",
                          "CELLARIX_HEADERS",
                          "HTTP_PROXY",
                          "HTTPS_PROXY",
                          "http_proxy",
                          "https_proxy"}) {
      vars_.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    }
  }

 private:
  // Held by pointer, so growth of the vector moves only pointers and each ScopedEnv stays where it
  // was built.
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

Nullable<FreeMap> Data(std::initializer_list<std::pair<const std::string, FreeValue>> m) {
  return Nullable<FreeMap>(FreeMap(m));
}

// Runs login, read, renew and revoke as one job would, then checks the server's log entry by
// entry. The order of the calls fixes the indexes log[0] to log[3].
TEST(CellarixClient, JobFlowOverTLSThroughTheProxy) {
  CleanEnv env;
  fakes::TempDir dir;
  const fakes::CellarixCerts certs = fakes::MakeCellarixCerts(dir.path());
  CellarixServer srv({&certs, false});
  fakes::Tinyproxy proxy(dir.path());
  ScopedEnv proxy_env("CELLARIX_PROXY_ADDR", proxy.URL());
  ScopedEnv dead_proxy_env("CELLARIX_HTTP_PROXY", "http://127.0.0.1:1");  // loses to the above
  // Neither this token nor the header below may reach the server; the loop over the log checks
  // both on every request.
  ScopedEnv token_env("CELLARIX_TOKEN", "env-token");
  ScopedEnv headers_env("CELLARIX_HEADERS", "X-Leak: 1");
  srv.Reply("PUT", "/v1/auth/jwt/login", 200,
            R"({"auth":{"client_token":"s.job","renewable":true,"lease_duration":3600}})");
  srv.Reply(
      "GET", "/v1/aws/creds/deploy", 200,
      R"({"lease_id":"aws/creds/deploy/1","data":{"access_key":"AK","n":12345678901234567890}})");
  srv.Reply("PUT", "/v1/auth/token/renew-self", 200,
            R"({"auth":{"client_token":"s.other","lease_duration":7200,"renewable":true}})");
  srv.Reply("PUT", "/v1/auth/token/revoke-self", 204, "");

  auto cfg = DefaultConfig();
  ASSERT_FALSE(cfg->Error);
  TLSConfig tls;
  tls.CACertBytes = ReadFile(certs.CA);
  ASSERT_TRUE(cfg->ConfigureTLS(tls));
  auto client = NewClient(cfg);
  ASSERT_TRUE(client) << client.error().Message();
  auto c = *client;
  ASSERT_TRUE(c->SetAddress(srv.URL()));
  c->SetNamespace("team/");

  SecretResult login = c->Logical().WriteWithContext(
      Background(), "auth/jwt/login",
      Data({{"jwt", JSONString("eyJ.x.y")}, {"role", JSONString("deploy")}}));
  ASSERT_FALSE(login.err) << login.err->Message();
  ASSERT_TRUE(login.secret && login.secret->Auth);
  // Up to here the client has no token, so the login goes out without the token header. The read
  // and the revoke then carry s.job.
  c->SetToken(login.secret->Auth->ClientToken);

  url::Values q;
  q["role_arn"] = {"x"};
  q["role_session_name"] = {"y"};
  SecretResult read = c->Logical().ReadWithDataWithContext(Background(), "aws/creds/deploy", q);
  ASSERT_FALSE(read.err) << read.err->Message();
  ASSERT_TRUE(read.secret && read.secret->Data);
  // The number is above the signed 64-bit maximum of 9223372036854775807, and a double cannot hold
  // it exactly, so it is compared as text to show that no digit was lost.
  EXPECT_EQ(read.secret->Data->at("n").NumberText(), "12345678901234567890");

  // The token passed in is used for this one request: log[2] carries s.other, while the client's
  // own token is still s.job afterwards. The s.other in the reply is not adopted either.
  auto renewed = TokenAuth(c).RenewTokenAsSelf("s.other", 0);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  ASSERT_TRUE(renewed->has_value());
  EXPECT_EQ((*renewed)->Auth->LeaseDuration, 7200);
  EXPECT_EQ(c->Token(), "s.job");
  // The argument has no effect; log[3] shows the client's own token and an empty body.
  ASSERT_TRUE(TokenAuth(c).RevokeSelf("ignored"));

  auto log = srv.Log();
  // Fatal on purpose, since the checks below index the log up to 3.
  ASSERT_EQ(log.size(), 4u);
  for (const auto& l : log) {
    SCOPED_TRACE(l.path);
    EXPECT_EQ(l.Header("X-Cellarix-Request"), "true");
    EXPECT_EQ(l.Header("X-Cellarix-Namespace"), "team/");
    EXPECT_FALSE(l.Has("X-Leak"));
    // Also holds for the login, which has no token header at all.
    EXPECT_NE(l.Header("X-Cellarix-Token"), "env-token");
  }
  EXPECT_FALSE(log[0].Has("X-Cellarix-Token"));
  EXPECT_EQ(log[0].body, R"({"jwt":"eyJ.x.y","role":"deploy"})");
  EXPECT_EQ(log[1].Header("X-Cellarix-Token"), "s.job");
  EXPECT_EQ(log[1].query, "role_arn=x&role_session_name=y");
  EXPECT_EQ(log[2].Header("X-Cellarix-Token"), "s.other");
  // A zero increment is still written into the body rather than left out.
  EXPECT_EQ(log[2].body, R"({"increment":0})");
  EXPECT_EQ(log[3].Header("X-Cellarix-Token"), "s.job");
  EXPECT_EQ(log[3].body, "");
  // Shows that the TLS traffic was tunnelled through this proxy, and so that CELLARIX_PROXY_ADDR
  // won over CELLARIX_HTTP_PROXY, whose port would have refused the connection.
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(srv.port())));
}

TEST(CellarixClient, RetriesFailedStatusesAndGivesUpWithTheRightError) {
  CleanEnv env;
  CellarixServer srv;
  // Atomic because the handlers run on the server's threads while the test thread reads the
  // counts.
  std::atomic<int> server_errors{0}, precondition{0};
  srv.Handle("GET", "/v1/boom", [&](const httplib::Request&, httplib::Response& res) {
    ++server_errors;
    res.status = 500;
    res.set_content(R"({"errors":["internal"]})", "application/json");
  });
  srv.Handle("GET", "/v1/standby", [&](const httplib::Request&, httplib::Response& res) {
    ++precondition;
    res.status = 412;
    res.set_content(R"({"errors":["not yet"]})", "application/json");
  });
  auto c = testing::ClientFor(srv.URL());

  SecretResult boom = c->Logical().Read("boom");
  ASSERT_TRUE(boom.err);
  // After the last attempt a 500 is reported by its status line alone and the body's "internal" is
  // not shown. The 412 below instead ends as a ResponseError that keeps the server's messages.
  EXPECT_EQ(boom.err->Message(), "unexpected HTTP status 500 Internal Server Error");
  // One first try plus two retries.
  EXPECT_EQ(server_errors.load(), 3);

  SecretResult standby = c->Logical().Read("standby");
  ASSERT_TRUE(standby.err);
  const auto* re = standby.err->As<ResponseError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 412);
  EXPECT_EQ(re->Errors, std::vector<std::string>{"not yet"});
  EXPECT_EQ(precondition.load(), 3);

  // Every attempt resends the whole body; a 429 still failing ends with its ResponseError.
  srv.ClearLog();
  srv.Reply("PUT", "/v1/busy", 429, R"({"errors":["slow down"]})");
  // An empty namespace must leave the header out altogether, not send it empty; the loop below
  // checks this.
  c->SetNamespace("");
  SecretResult busy = c->Logical().Write("busy", Data({{"k", JSONString("v")}}));
  ASSERT_TRUE(busy.err);
  EXPECT_EQ(busy.err->As<ResponseError>()->StatusCode, 429);
  auto log = srv.Log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& l : log) {
    EXPECT_EQ(l.body, R"({"k":"v"})");
    EXPECT_FALSE(l.Has("X-Cellarix-Namespace"));
  }

  // A 403 is not retried; its text names the method, the URL and the server's message.
  srv.Reply("PUT", "/v1/auth/token/revoke-self", 403, R"({"errors":["permission denied"]})");
  auto revoke = TokenAuth(c).RevokeSelf("");
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error().Message(), "Error making API request.\n\nURL: PUT " +
                                          srv.URL("/v1/auth/token/revoke-self") +
                                          "\nCode: 403. Errors:\n\n* permission denied");
}

TEST(CellarixClient, ClientTimeoutBoundsAllAttempts) {
  CleanEnv env;
  // Each attempt hangs until the test has its result (or a minute has passed): only the client's
  // time-out can end the call early, however slow the machine. The flag outlives the server, whose
  // handler may still be reading it while the server stops.
  std::atomic<bool> released{false};
  CellarixServer srv;
  srv.Handle("GET", "/v1/slow", [&](const httplib::Request&, httplib::Response& res) {
    const auto until = std::chrono::steady_clock::now() + 1min;
    while (!released && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    res.status = 500;
  });
  auto c = testing::ClientFor(srv.URL());
  // Up to six attempts would be allowed, so a limit applied to each attempt separately would let
  // the call run well past 300 ms.
  c->Config()->MaxRetries = 5;
  c->SetClientTimeout(300ms);
  const auto start = std::chrono::steady_clock::now();
  SecretResult r = c->Logical().Read("slow");
  const auto took = std::chrono::steady_clock::now() - start;
  // Set before the assertions. A failed ASSERT returns from the test at once, and the handler
  // would otherwise keep looping for up to its minute while the server is being stopped.
  released = true;
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(kDeadlineExceeded)) << r.err->Message();
  EXPECT_LT(took, 30s);  // one hung attempt alone would take a minute
}

// The client's operation deadline is the bound of its requests, not the transport's shared one
// (shortened here to 100 ms so that the peer's answer comes after it): a peer that answers inside
// the deadline is asked once and its answer read; one that answers after it is asked once, read
// or write, and the call fails at the deadline.
TEST(CellarixClient, OperationDeadlineIsTheBoundOfEachRequest) {
  CleanEnv env;
  fakes::HostilePeer late({.Default = fakes::Hostility::kAnswerLate,
                           .AnswerAfter = 600ms,
                           .AnswerBody = R"({"data":{"password":"p"}})"});
  auto c = testing::ClientFor(late.URL(""));
  auto* t = PooledTransport(*c->Config());
  ASSERT_NE(t, nullptr);
  // The peer answers after 600 ms, beyond these 100 ms limits but well inside the 60 s client
  // time-out. The read can succeed only if the client's deadline replaces the transport's.
  t->ResponseHeaderTimeout = 100ms;
  t->ResponseStallTimeout = 100ms;
  c->SetToken("s.job");
  c->SetClientTimeout(60s);
  SecretResult inside = c->Logical().Read("database/creds/app");
  ASSERT_FALSE(inside.err) << inside.err->Message();
  ASSERT_TRUE(inside.secret);
  // A second entry would mean that the request had been given up at 100 ms and sent again.
  EXPECT_EQ(late.Requests().size(), 1u);

  // Now the answer comes long after the client's time-out, so both calls must end at 300 ms with
  // the deadline error.
  fakes::HostilePeer silent({.Default = fakes::Hostility::kAnswerLate, .AnswerAfter = 60s});
  ASSERT_TRUE(c->SetAddress(silent.URL("")));
  c->SetClientTimeout(300ms);
  SecretResult read = c->Logical().Read("database/creds/app");
  ASSERT_TRUE(read.err);
  EXPECT_TRUE(read.err->Is(kDeadlineExceeded)) << read.err->Message();
  SecretResult write = c->Logical().Write("database/creds/app", Data({{"ttl", JSONString("1h")}}));
  ASSERT_TRUE(write.err);
  EXPECT_TRUE(write.err->Is(kDeadlineExceeded)) << write.err->Message();
  const auto seen = silent.Requests();
  // One GET and one PUT: neither the read nor the write was repeated after its deadline.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[1].Method, "PUT");
}

// Covers a write that is redirected once and succeeds, then a chain of two redirects in which only
// the first is followed.
TEST(CellarixClient, FollowsOneRedirectWithTheBody) {
  CleanEnv env;
  CellarixServer srv;
  srv.Handle("PUT", "/v1/a", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and the body, so /v1/b has to receive the same PUT.
    res.status = 307;
    res.set_header("Location", srv.URL("/v1/b"));
  });
  srv.Reply("PUT", "/v1/b", 200, R"({"data":{"ok":true}})");
  srv.Handle("GET", "/v1/c", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // A Location without scheme or host, which the client must resolve against the address it
    // asked.
    res.set_header("Location", "/v1/d");
  });
  srv.Handle("GET", "/v1/d", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/v1/e");
  });
  auto c = testing::ClientFor(srv.URL());
  c->SetToken("tok");

  SecretResult w = c->Logical().Write("a", Data({{"k", JSONString("v")}}));
  ASSERT_FALSE(w.err) << w.err->Message();
  ASSERT_TRUE(w.secret);
  auto log = srv.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].path, "/v1/b");
  // log[0] is the request that was redirected and log[1] the one that followed it.
  EXPECT_EQ(log[1].body, log[0].body);
  EXPECT_EQ(log[1].Header("X-Cellarix-Token"), "tok");

  srv.ClearLog();
  Request r = c->NewRequest("GET", "/v1/c");
  // RawRequest hands back the response itself. The hop from /v1/c to /v1/d is followed, and the
  // 307 from /v1/d is returned to the caller without an error, so /v1/e is not asked.
  RawResponse second = c->RawRequest(r);
  ASSERT_FALSE(second.err);
  ASSERT_TRUE(second.resp);
  EXPECT_EQ(second.resp->StatusCode(), 307);
  EXPECT_EQ(srv.Log().size(), 2u);
}

TEST(CellarixClient, RedirectsOverTLSKeepTheTokenOnlyOnHTTPS) {
  CleanEnv env;
  fakes::TempDir dir;
  const fakes::CellarixCerts certs = fakes::MakeCellarixCerts(dir.path());
  // The handlers of standby refer to active and plain, so those two are declared before it and
  // outlive it.
  CellarixServer active({&certs, false});
  CellarixServer plain;
  CellarixServer standby({&certs, false});
  active.Reply("GET", "/v1/secret/x", 200, R"({"data":{"v":"1"}})");
  standby.Handle("GET", "/v1/secret/x", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", active.URL("/v1/secret/x", "localhost"));
  });
  standby.Handle("GET", "/v1/secret/down", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", plain.URL("/v1/secret/down"));
  });
  auto cfg = DefaultConfig();
  ASSERT_TRUE(cfg->ConfigureTLS(TLSConfig{certs.CA, "", "", "", "", "", false}));
  auto c = testing::ClientFor(standby.URL(), cfg);
  c->SetToken("s.job");

  SecretResult ok = c->Logical().Read("secret/x");
  ASSERT_FALSE(ok.err) << ok.err->Message();
  ASSERT_EQ(active.Log().size(), 1u);
  EXPECT_EQ(active.Log()[0].Header("X-Cellarix-Token"), "s.job");

  SecretResult down = c->Logical().Read("secret/down");
  ASSERT_TRUE(down.err);
  EXPECT_EQ(down.err->Message(), "redirect would cause protocol downgrade");
  // The refusal comes before anything is sent, so the token does not travel over plain HTTP.
  EXPECT_TRUE(plain.Log().empty());
}

// Each step gives the client one bad value and expects an error. The last line then checks that
// none of these requests reached the server.
TEST(CellarixClient, RefusesWhatWouldChangeTheRequest) {
  CleanEnv env;
  CellarixServer srv;
  auto c = testing::ClientFor(srv.URL());

  // A unix address is refused when set through this call, although OperatorsUnixSocketAddress
  // shows that it is accepted from the environment.
  auto unix_addr = c->SetAddress("unix:///tmp/agent.sock");
  ASSERT_FALSE(unix_addr);
  EXPECT_THAT(unix_addr.error().Message(), HasSubstr("failed to set address: "));
  EXPECT_FALSE(c->SetAddress("ftp://127.0.0.1/"));
  // A failed SetAddress leaves the previous address in place.
  EXPECT_EQ(c->Address(), srv.URL());

  // The line break would end the namespace header and start a second one. The error names the
  // header but does not repeat the value.
  c->SetNamespace("team/\nX-Injected: 1");
  SecretResult ns = c->Logical().Read("secret/x");
  ASSERT_TRUE(ns.err);
  EXPECT_EQ(ns.err->Message(), "invalid value in header \"X-Cellarix-Namespace\"");
  // Cleared so that the next read fails because of its path and not because of the namespace.
  c->SetNamespace("");

  // Resolving the dots would turn a read below secret/ into a request for sys/seal.
  SecretResult dots = c->Logical().Read("secret/../sys/seal");
  ASSERT_TRUE(dots.err);
  EXPECT_THAT(dots.err->Message(), HasSubstr("segments are not allowed"));

  c->SetToken("s.a\nb");
  SecretResult tok = c->Logical().Read("secret/x");
  ASSERT_TRUE(tok.err);
  EXPECT_EQ(tok.err->Message(),
            "configured Cellarix token contains non-printable characters and cannot be used");
  c->SetToken("s.ok");
  // The client's own token is good at this point, so the failure comes from the token passed as
  // the argument, which must be checked too.
  EXPECT_FALSE(TokenAuth(c).RenewTokenAsSelf("s.x\r\nEvil: 1", 1));

  EXPECT_TRUE(srv.Log().empty());
}

TEST(CellarixClient, OperatorsUnixSocketAddress) {
  CleanEnv env;
  fakes::TempDir dir;
  fakes::UnixHttpListener listener(dir.path(), dir.path() + "/agent.sock");
  ScopedEnv addr("CELLARIX_ADDR", "http://127.0.0.1:1");
  // Nothing is expected to answer on port 1, so a reply at all shows that the socket was used.
  ScopedEnv agent_addr("CELLARIX_AGENT_ADDR", "unix://" + listener.path());  // wins
  auto c = NewClient();
  ASSERT_TRUE(c) << c.error().Message();
  Request r = (*c)->NewRequest("GET", "/v1/sys/health");
  RawResponse resp = (*c)->RawRequest(r);
  ASSERT_FALSE(resp.err) << resp.err->Message();
  // The listener echoes the request it got. A socket path has no host name, and the request
  // carries localhost instead.
  EXPECT_EQ(*resp.resp->ReadBody(), "GET /v1/sys/health host=localhost");
}

TEST(CellarixClient, EnvironmentValuesAndTheirErrors) {
  CleanEnv env;
  struct Case {
    const char* name;
    const char* value;
    std::string error;
  };
  // DefaultConfig keeps a bad value as its Error, and NewClient returns that error behind this
  // text.
  const std::string prefix = "error encountered setting up default configuration: ";
  // The retry count is parsed as an unsigned 32-bit number: "-1" is a syntax error because of its
  // sign, and 4294967296 is one more than the largest value that fits. The certificate case fails
  // because no key is set with it.
  for (const Case& c : std::initializer_list<Case>{
           {"CELLARIX_RATE_LIMIT", "fast",
            "CELLARIX_RATE_LIMIT was provided but incorrectly formatted"},
           {"CELLARIX_CLIENT_TIMEOUT", "soon", "could not parse \"CELLARIX_CLIENT_TIMEOUT\""},
           {"CELLARIX_SKIP_VERIFY", "yes", "could not parse CELLARIX_SKIP_VERIFY"},
           {"CELLARIX_SRV_LOOKUP", "on", "could not parse CELLARIX_SRV_LOOKUP"},
           {"CELLARIX_DISABLE_REDIRECTS", "2", "could not parse CELLARIX_DISABLE_REDIRECTS"},
           {"CELLARIX_MAX_RETRIES", "-1", "parsing \"-1\": invalid syntax"},
           {"CELLARIX_MAX_RETRIES", "4294967296", "parsing \"4294967296\": value out of range"},
           {"CELLARIX_CLIENT_CERT", "/nonexistent.pem",
            "both client cert and client key must be provided"},
       }) {
    SCOPED_TRACE(c.name);
    // Scoped to one pass of the loop, so each case is tested with only its own variable set.
    ScopedEnv v(c.name, c.value);
    auto client = NewClient();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), prefix + c.error);
  }

  struct Good {
    const char* timeout;
    nanoseconds want;
  };
  // A bare number counts as seconds, so "90" and "1m30s" are equal, and a day suffix is accepted:
  // "2d" is 48 hours. "0" gives 60 s rather than no limit.
  for (const Good& g :
       std::initializer_list<Good>{{"90", 90s}, {"2d", 48h}, {"1m30s", 90s}, {"0", 60s}}) {
    ScopedEnv v("CELLARIX_CLIENT_TIMEOUT", g.timeout);
    EXPECT_EQ(DefaultConfig()->Timeout, g.want) << g.timeout;
  }
  {
    // The form is rate:burst, here 10 with a burst of 20.
    ScopedEnv v("CELLARIX_RATE_LIMIT", "10:20");
    auto cfg = DefaultConfig();
    ASSERT_TRUE(cfg->Limiter);
    EXPECT_EQ(cfg->Limiter->Limit(), 10);
    EXPECT_EQ(cfg->Limiter->Burst(), 20);
  }
  {
    // Without a burst part the burst is the rate with its fraction dropped, so 2.5 gives 2.
    ScopedEnv v("CELLARIX_RATE_LIMIT", "2.5");
    auto cfg = DefaultConfig();
    EXPECT_EQ(cfg->Limiter->Limit(), 2.5);
    EXPECT_EQ(cfg->Limiter->Burst(), 2);
  }
  // The scoped variables above are gone by now, so this configuration comes from an empty
  // environment.
  auto defaults = DefaultConfig();
  EXPECT_FALSE(defaults->Error);
  EXPECT_FALSE(defaults->Limiter);
  EXPECT_EQ(defaults->Address, "https://127.0.0.1:8200");
  EXPECT_EQ(defaults->MaxRetries, 2);
  EXPECT_EQ(defaults->MinRetryWait, 1s);
  EXPECT_EQ(defaults->MaxRetryWait, 1500ms);
  // The HTTP client underneath must not follow redirects itself. The API client handles the single
  // hop, including the check against leaving https.
  EXPECT_FALSE(defaults->HttpClient->FollowRedirects);
}

TEST(CellarixClient, TLSToAPlainServerGetsTheHint) {
  CleanEnv env;
  CellarixServer plain;
  auto c = testing::ClientFor("https://127.0.0.1:" + std::to_string(plain.port()));
  // One attempt is enough, because the server would answer a TLS handshake wrongly every time.
  c->Config()->MaxRetries = 0;
  SecretResult r = c->Logical().Read("sys/health");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(
      r.err->Message(),
      HasSubstr("\n\nThis error usually means that the server is running with TLS disabled\n"));
  EXPECT_THAT(r.err->Message(),
              HasSubstr("    CELLARIX_ADDR=http://<address> cellarix <command>\n"));
}

// In either output mode RawRequest returns an error that describes the request instead of sending
// it. The same error can afterwards be fetched through the matching Last function.
TEST(CellarixClient, OutputModesRenderInsteadOfSending) {
  CleanEnv env;
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  c->Config()->OutputPolicy = true;
  Request r = c->NewRequest("GET", "/v1/kv/data/app");
  r.Params["version"] = {"2"};
  RawResponse out = c->RawRequest(r);
  ASSERT_TRUE(out.err);
  const auto* policy = out.err->As<OutputPolicyError>();
  ASSERT_NE(policy, nullptr);
  // The path is given without its /v1 prefix.
  EXPECT_EQ(policy->path, "/kv/data/app");
  EXPECT_EQ(LastOutputPolicyError()->method, "GET");
  // Switched off before the other mode is tried, so that the second result can only come from
  // OutputCurlString.
  c->Config()->OutputPolicy = false;
  c->Config()->OutputCurlString = true;
  Request w = c->NewRequest("PUT", "/v1/kv/data/app");
  EXPECT_NE(c->RawRequest(w).err->As<OutputStringError>(), nullptr);
  EXPECT_EQ(LastOutputStringError()->Request->Method, "PUT");
  EXPECT_TRUE(srv.Log().empty());
}

TEST(CellarixClient, OneClientServesSeveralTasks) {
  CleanEnv env;
  CellarixServer srv;
  srv.Reply("GET", "/v1/kv/x", 200, R"({"data":{"v":"1"}})");
  srv.Reply("PUT", "/v1/auth/token/renew-self", 200, R"({"auth":{"lease_duration":60}})");
  auto c = testing::ClientOf(srv);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 3; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
          if (c->Logical().Read("kv/x").err) ++failures;
          if (!TokenAuth(c).RenewTokenAsSelf("s.w", 60)) ++failures;
        }
      });
    }
    // Changes the token, namespace and time-out while the other tasks send. Each value is valid in
    // itself, so a failure would point to a request built from a half-changed state.
    tasks.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        c->SetToken("s." + std::to_string(i));
        c->SetNamespace(i % 2 ? "a/" : "");
        c->SetClientTimeout(std::chrono::seconds(30 + i));
      }
    });
  }
  // The jthreads join when the block above ends, so both counts are final here.
  EXPECT_EQ(failures.load(), 0);
  // 3 tasks x 15 rounds x 2 requests is 90; a retry would push the count higher.
  EXPECT_EQ(srv.Log().size(), 90u);
}

TEST(CellarixClient, WrapTTLAndAddressPrefix) {
  CleanEnv env;
  auto cfg = DefaultConfig();
  // Requests are only built in this test and not sent, so the address need not answer.
  cfg->Address = "http://127.0.0.1:1/prefix";
  auto c = NewClient(cfg);
  ASSERT_TRUE(c);
  Request health = (*c)->NewRequest("GET", "/v1/sys/health");
  // The path of the address is put in front of the request's own path.
  EXPECT_EQ(health.URL.Path, "/prefix/v1/sys/health");
  EXPECT_EQ(health.WrapTTL, "");
  // The wrapping endpoint gets a default of 5m, while the health request above gets none.
  EXPECT_EQ((*c)->NewRequest("PUT", "/v1/sys/wrapping/wrap").WrapTTL, "5m");
  // Set after the client was made, so the next check shows that the variable is looked up when a
  // request is built.
  ScopedEnv ttl("CELLARIX_WRAP_TTL", "30s");
  EXPECT_EQ((*c)->NewRequest("GET", "/v1/x").WrapTTL, "30s");
}

TEST(CellarixClient, ClientCertificateAndTLSSettings) {
  CleanEnv env;
  fakes::TempDir dir;
  const fakes::CellarixCerts certs = fakes::MakeCellarixCerts(dir.path(), "cellarix.test");
  CellarixServer srv({&certs, true});
  srv.Reply("GET", "/v1/sys/health", 200, R"({"data":{}})");

  // The environment names a CA that does not sign the server; the job's CA replaces it.
  fakes::TempDir other;
  const fakes::CellarixCerts wrong = fakes::MakeCellarixCerts(other.path());
  ScopedEnv ca_env("CELLARIX_CACERT", wrong.CA);
  auto cfg = DefaultConfig();
  ASSERT_FALSE(cfg->Error) << cfg->Error->Message();

  TLSConfig key_only;
  key_only.ClientKey = certs.ClientKey;
  // Kept to show that a rejected ConfigureTLS leaves the settings already in force unchanged.
  const auto before = cfg->TLSConfig();
  EXPECT_EQ(cfg->ConfigureTLS(key_only).error().Message(),
            "both client cert and client key must be provided");
  EXPECT_EQ(cfg->TLSConfig()->CABytes, before->CABytes);

  // The client is made once. The later ConfigureTLS calls on cfg take effect on its next requests.
  auto c = testing::ClientFor(srv.URL(), cfg);
  EXPECT_TRUE(c->Logical().Read("sys/health").err);  // untrusted server

  TLSConfig job;
  job.CACertBytes = ReadFile(certs.CA);
  ASSERT_TRUE(cfg->ConfigureTLS(job));
  EXPECT_TRUE(c->Logical().Read("sys/health").err);  // no client certificate

  // This names no CA, yet the read succeeds, so the CA from the previous call is still in use:
  // each call adds to the settings and does not reset them.
  TLSConfig client_cert;
  client_cert.ClientCert = certs.ClientCert;
  client_cert.ClientKey = certs.ClientKey;
  client_cert.TLSServerName = "cellarix.test";
  ASSERT_TRUE(cfg->ConfigureTLS(client_cert));
  SecretResult ok = c->Logical().Read("sys/health");
  EXPECT_FALSE(ok.err) << ok.err->Message();
  // TLSServerName changes only the name used for TLS; the Host header still comes from the
  // address.
  EXPECT_EQ(srv.Log().back().Header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
}

// Answers every DNS query with one SRV record: priority 0, weight 0, `port`, target "localhost".
class SRVResponder {
 public:
  // The port in the address is left at zero, so the system picks a free one and getsockname reads
  // it back. The thread starts last, when the socket is ready for use.
  explicit SRVResponder(std::uint16_t port) : target_port_(port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~SRVResponder() {
    thread_.request_stop();
    shutdown(fd_, SHUT_RDWR);
    // Joined before the close, so that Serve cannot touch a closed descriptor or one that has been
    // reused.
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  // Builds each reply from the query itself: it copies the packet, patches the header in place and
  // appends one answer record.
  void Serve(std::stop_token st) {
    // A receive gives up after 100 ms, so the loop gets back to its stop check even when no query
    // arrives.
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!st.stop_requested()) {
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A DNS header is 12 bytes. This skips shorter packets and also the -1 that a time-out
      // returns.
      if (n < 12) continue;
      ++queries_;
      // The copy keeps the query's id and question, which a resolver matches against what it
      // asked.
      std::string out(reinterpret_cast<char*>(q), static_cast<size_t>(n));
      out[2] = static_cast<char>(0x81);  // response, recursion desired
      out[3] = static_cast<char>(0x80);  // recursion available, no error
      out[6] = 0;
      out[7] = 1;  // one answer
      // Sets the authority and additional counts to zero.
      out[8] = out[9] = out[10] = out[11] = 0;
      const char target[] = "\x09localhost\x00";
      // Priority and weight take two zero bytes each, then the port follows with its high byte
      // first: 8200 is 0x2008 and becomes 0x20, 0x08.
      std::string rdata = {
          0, 0, 0, 0, static_cast<char>(target_port_ >> 8), static_cast<char>(target_port_ & 0xff)};
      // The array has 12 bytes: the length byte, nine letters, the closing zero of the name and
      // the zero that C++ adds. Only the last is dropped, which leaves 11.
      rdata.append(target, sizeof target - 1);
      // The first two bytes point back to the name at offset 12, right after the header. Type SRV,
      // class IN and a TTL of 60 seconds follow. The explicit length is needed because the text
      // contains zero bytes.
      out += std::string("\xc0\x0c\x00\x21\x00\x01\x00\x00\x00\x3c", 10);
      // High byte of the data length. The data is 6 + 11 = 17 bytes, so the low byte alone can
      // hold it.
      out.push_back(0);
      out.push_back(static_cast<char>(rdata.size()));
      out += rdata;
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::uint16_t target_port_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test reads it while Serve is counting on its own thread.
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

TEST(CellarixClient, SRVLookupPicksTheRecordAndKeepsTheHost) {
  CleanEnv env;
  CellarixServer srv;
  srv.Reply("GET", "/v1/sys/health", 200, R"({"data":{}})");
  SRVResponder dns(static_cast<std::uint16_t>(srv.port()));
  SetSRVResolver([&](std::string_view service, std::string_view proto, std::string_view name) {
    return LookupSRV(service, proto, name, dns.port());
  });
  // No port in the address, which is what makes the client look for an SRV record. The record
  // leads to localhost and the server's port.
  auto c = testing::ClientFor("http://cellarix.test");
  c->Config()->SRVLookup = true;
  SecretResult r = c->Logical().Read("sys/health");
  // Reset before the assertion, which may leave the test early: the resolver refers to dns, a
  // local of this test.
  SetSRVResolver(nullptr);
  ASSERT_FALSE(r.err) << r.err->Message();
  // The record decides only where to connect; the Host header keeps the name from the address.
  EXPECT_EQ(srv.Log().back().Header("Host"), "cellarix.test");
  // A lower bound, so the test does not depend on how often a query is repeated.
  EXPECT_GE(dns.queries(), 1);

  // With a port in the address no lookup is made.
  const int asked = dns.queries();
  SetSRVResolver([&](std::string_view service, std::string_view proto, std::string_view name) {
    return LookupSRV(service, proto, name, dns.port());
  });
  ASSERT_TRUE(c->SetAddress(srv.URL()));
  EXPECT_FALSE(c->Logical().Read("sys/health").err);
  SetSRVResolver(nullptr);
  EXPECT_EQ(dns.queries(), asked);
}

}  // namespace
}  // namespace zvk::cellarix::api
