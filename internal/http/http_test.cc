/*
 * Runs the client factory against local fake servers and checks what can be seen from outside: log
 * lines, attempt counts, waits, error texts and transport settings. Sleeper is replaced wherever
 * retries are expected, so the backoff schedule is recorded or skipped instead of waited out. The
 * proxy choice and the URL redaction are tested directly, without a server.
 */
#include "internal/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test/fakes/hostile_peer.h"
#include "test/fakes/http_server.h"

namespace zvk::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An in-memory log sink; the mutex lets Write and Lines be called from different threads.
class Buffer : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard g(mu);
    out += b;
    return b.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu);
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a newline counts as a line: "a\nb" yields just "a".
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    return lines;
  }
  std::mutex mu;
  std::string out;
};

// A debug-level logger writing to a buffer the test can read. `buf` is set by its member
// initialiser before the constructor body runs, so it can be handed over as the output there.
struct Logged {
  Logged() {
    mvlog::LoggerOptions o;
    o.Name = "core";
    o.Level = mvlog::Level::kDebug;
    o.Output = buf;
    // Without timestamps whole lines can be compared exactly.
    o.DisableTime = true;
    logger = mvlog::New(o);
  }
  std::shared_ptr<Buffer> buf = std::make_shared<Buffer>();
  mvlog::LoggerPtr logger;
};

TEST(NewClient, LogsEveryAttemptWithRedactedURLs) {
  std::atomic<int> hits{0};
  fakes::HttpServer srv([&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    // Any path other than these two gets 502, which the client retries; 204 and 404 are final on
    // the first attempt.
    res.status = req.path == "/ok" ? 204 : req.path == "/missing" ? 404 : 502;
  });
  Logged log;
  auto client = NewClient(log.logger);
  std::vector<std::chrono::nanoseconds> waits;
  // Returning true at once lets the retry go ahead, so the test does not spend the minutes that
  // the real schedule takes.
  client->Sleeper = [&](const Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return true;
  };

  auto ok = client->Get(srv.URL("/ok?token=abc"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->StatusCode, 204);
  auto missing = client->Get(srv.URL("/missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)->StatusCode, 404);
  // The expected URL of the first request lacks "?token=abc": the query must not reach the log.
  EXPECT_EQ(
      log.buf->Lines(),
      (std::vector<std::string>{
          "[DEBUG] core: Executing HTTP request: attempt=0 method=GET url=" + srv.URL("/ok"),
          "[DEBUG] core: HTTP request succeeded: method=GET url=" + srv.URL("/ok") + " status=204",
          "[DEBUG] core: Executing HTTP request: attempt=0 method=GET url=" + srv.URL("/missing"),
          "[ERROR] core: Unexpected HTTP response code: method=GET url=" + srv.URL("/missing") +
              " status=404",
      }));

  // The two requests above have already been counted and logged, so both records start afresh for
  // the retry run.
  hits = 0;
  log.buf->out.clear();
  auto bad = client->Get(srv.URL("/v1/object/secret-key?X-Sig=zzz"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(hits.load(), 16);
  EXPECT_EQ(bad.error().Message(),
            "GET " + srv.URL("/v1/object/secret-key") + " giving up after 16 attempt(s)");
  std::vector<std::chrono::nanoseconds> want;
  // Sixteen attempts have 15 waits between them; after 16 s the doubled value would be 32 s and is
  // capped at 30.
  for (int s : {1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}) {
    want.emplace_back(std::chrono::seconds(s));
  }
  EXPECT_EQ(waits, want);
  const auto lines = log.buf->Lines();
  // Each attempt writes a request line and a response line, 16 times 2.
  ASSERT_EQ(lines.size(), 32u);
  // Attempt n logs its request at index 2n, so index 6 belongs to attempt 3, counted from 0. The
  // trailing space keeps a number such as 30 from matching.
  EXPECT_THAT(lines[6], HasSubstr("attempt=3 "));
  int errors = 0;
  for (const auto& l : lines) {
    // The key and the signature must be missing from every line, those of the retries included.
    EXPECT_THAT(l, Not(HasSubstr("secret")));
    EXPECT_THAT(l, Not(HasSubstr("zzz")));
    EXPECT_THAT(l, HasSubstr("url=" + srv.URL("/v1/object/___REDACTED___")));
    errors += l.starts_with("[ERROR] core: Unexpected HTTP response code") ? 1 : 0;
  }
  EXPECT_EQ(errors, 16);
}

// With a null logger the hooks must return before using it, and the request must still succeed.
TEST(NewClient, AbsentLoggerLogsNothing) {
  fakes::HttpServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto client = NewClient(mvlog::LoggerPtr());
  auto resp = client->Get(srv.URL());
  ASSERT_TRUE(resp.has_value());
}

// A request with a body to a peer that never answers times out like one without: each attempt
// waits the client's own header time-out after the whole body has gone out. An idempotent request
// is sent again; a POST or PATCH, on which the peer may have acted, is not.
TEST(NewClient, BoundsTheWaitForHeadersOfRequestsWithABody) {
  fakes::HostilePeer peer;
  auto client =
      NewClient(mvlog::LoggerPtr(), {WithResponseHeaderTimeout(std::chrono::milliseconds(300))});
  // One retry at most, so a repeated request shows as 2 attempts and an unrepeated one as 1.
  client->RetryMax = 1;
  client->Sleeper = [](const Context&, std::chrono::nanoseconds) { return true; };
  // A generous guard, so that a request left waiting fails the test instead of hanging it.
  auto [guard, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  // The peer's list grows over all cases, so each case looks only at the entries past this index;
  // the totals run 2, 3, 4, 6.
  size_t before = 0;
  struct Case {
    std::string method;
    size_t attempts;
  };
  for (const Case& c : std::vector<Case>{{"PUT", 2}, {"POST", 1}, {"PATCH", 1}, {"GET", 2}}) {
    SCOPED_TRACE(c.method);
    auto req = retryhttp::NewRequestWithContext(
        guard, c.method, peer.URL("/status"),
        c.method == "GET" ? retryhttp::Body() : retryhttp::Body(std::string(2048, 's')));
    ASSERT_TRUE(req);
    auto resp = client->Do(*req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().Message(),
                ::testing::StartsWith(c.method + " " + peer.URL("/status") + " giving up after " +
                                      std::to_string(c.attempts) + " attempt(s): "));
    EXPECT_THAT(resp.error().Message(),
                ::testing::EndsWith("net/http: timeout awaiting response headers"));
    const auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), before + c.attempts);
    for (size_t i = before; i < seen.size(); ++i) {
      // The full 2048 bytes must arrive on every attempt, which shows that a retry sends the body
      // again from its start.
      EXPECT_EQ(seen[i].BodyBytes, c.method == "GET" ? 0u : 2048u);
    }
    before = seen.size();
  }
  // Proves that the failures came from the 300 ms header timeout and not from the guard running
  // out.
  EXPECT_FALSE(guard.Done());
  cancel();
}

// A client that declares nothing takes the shared bound.
TEST(NewClient, TakesTheSharedBoundUnlessItDeclaresOne) {
  // Gives null if the client holds another kind of transport, which the assertions below catch
  // before any field is read.
  auto transport_of = [](const std::shared_ptr<retryhttp::Client>& c) {
    return std::dynamic_pointer_cast<retryhttp::Transport>(c->HttpClient->Transport);
  };
  auto plain = transport_of(NewClient(mvlog::LoggerPtr()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ResponseHeaderTimeout, retryhttp::kDefaultResponseHeaderTimeout);
  EXPECT_EQ(plain->ResponseStallTimeout, retryhttp::kDefaultResponseHeaderTimeout);
  auto own = transport_of(
      NewClient(mvlog::LoggerPtr(), {WithResponseHeaderTimeout(std::chrono::seconds(5))}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ResponseHeaderTimeout, std::chrono::seconds(5));
  EXPECT_EQ(own->ResponseStallTimeout, std::chrono::seconds(5));
}

TEST(ProxyFunc, ExplicitProxiesIgnoreNoProxy) {
  retryhttp::ProxyConfig cfg;
  cfg.HTTPSProxy = "http://proxy.internal:3128";
  cfg.NoProxy = "*";
  auto f = proxyFunc(cfg);
  // `f` is captured by reference, so the reassignment further down changes what this helper calls.
  auto pick = [&](std::string_view raw) {
    auto req = retryhttp::NewHttpRequest(Background(), "GET", raw);
    auto p = f(**req);
    return p->has_value() ? (*p)->String() : "direct";
  };
  EXPECT_EQ(pick("https://example.com/"), "http://proxy.internal:3128");
  EXPECT_EQ(pick("https://127.0.0.1/"), "http://proxy.internal:3128");
  // No HTTP proxy is set, and the HTTPS one must not stand in for it.
  EXPECT_EQ(pick("http://example.com/"), "direct");
  cfg.HTTPSProxy = "http://bad host:%zz";
  // The function has to be built anew because the addresses are parsed when it is made.
  f = proxyFunc(cfg);
  EXPECT_EQ(pick("https://example.com/"), "direct");
}

TEST(Redactor, CutsObjectPaths) {
  EXPECT_EQ(stowkeepObjectRedactor("https://h/v1/object/tok?sig=1"),
            "https://h/v1/object/___REDACTED___");
  EXPECT_EQ(stowkeepObjectRedactor("https://h/api/v2/jobs"), "https://h/api/v2/jobs");
}

}  // namespace
}  // namespace zvk::http
