#include "lib/retryhttp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "test/fakes/hostile_peer.h"
#include "test/fakes/http_server.h"

namespace zvk::retryhttp {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Records every line a printf-style client logger receives.
class LinesLogger : public Logger {
 public:
  void Printf(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A client whose waits are recorded instead of slept.
struct TestClient {
  TestClient() : client(NewClient()) {
    client->Logger = logger;
    client->Sleeper = [this](const Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return !ctx.Done();
    };
  }
  std::shared_ptr<Client> client;
  std::shared_ptr<LinesLogger> logger = std::make_shared<LinesLogger>();
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
};

std::vector<std::chrono::nanoseconds> Secs(std::initializer_list<int> s) {
  std::vector<std::chrono::nanoseconds> out;
  for (int v : s) out.emplace_back(seconds(v));
  return out;
}

TEST(Client, AlwaysFailingServerGivesUpAfterBackoffSchedule) {
  std::atomic<int> hits{0};
  fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  TestClient tc;
  auto resp = tc.client->Get(srv.URL("/x?sig=secret"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "GET " + srv.URL("/x") + " giving up after 5 attempt(s)");
  EXPECT_EQ(hits.load(), 5);
  EXPECT_EQ(tc.waits, Secs({1, 2, 4, 8}));
  std::lock_guard lock(tc.logger->mu);
  EXPECT_EQ(tc.logger->lines.front(), "[DEBUG] GET " + srv.URL("/x"));
  EXPECT_EQ(tc.logger->lines[1],
            "[DEBUG] GET " + srv.URL("/x") + " (status: 500): retrying in 1s (4 left)");
  for (const auto& l : tc.logger->lines) EXPECT_THAT(l, Not(HasSubstr("secret")));
}

// A client left with its default logger logs through the process-wide logger, at the level of
// each line's prefix, with the URL's query left out.
TEST(Client, DefaultLoggerWritesThroughProcessLogger) {
  class Lines : public mvlog::Writer {
   public:
    Result<size_t> Write(std::string_view b) override {
      std::lock_guard lock(mu);
      out += b;
      return b.size();
    }
    std::mutex mu;
    std::string out;
  };
  fakes::HttpServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  auto lines = std::make_shared<Lines>();
  mvlog::LoggerOptions opts;
  opts.Name = "prog";
  opts.Output = lines;
  opts.Level = mvlog::Level::kDebug;
  const mvlog::LoggerPtr before = mvlog::Default();
  mvlog::SetDefault(mvlog::New(opts));
  auto client = NewClient();
  client->RetryMax = 0;
  auto resp = client->Get(srv.URL("/x?sig=secret"));
  mvlog::SetDefault(before);
  ASSERT_FALSE(resp.has_value());
  std::lock_guard lock(lines->mu);
  EXPECT_THAT(lines->out, HasSubstr("[DEBUG] prog: GET " + srv.URL("/x") + "\n"));
  EXPECT_THAT(lines->out, Not(HasSubstr("secret")));
}

TEST(Client, RetryAfterIsObeyedAndCapped) {
  struct Case {
    int status;
    std::string retry_after;
    std::chrono::nanoseconds want;
  };
  const std::string far = "Fri, 01 Jan 2100 00:00:00 GMT";
  for (const Case& c : std::initializer_list<Case>{
           {429, "120", seconds(120)},
           {503, "7", seconds(7)},
           {429, "999999999999999999999", kRetryAfterLimit},
           {429, far, kRetryAfterLimit},
           {503, "Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},
           {503, "-5", seconds(1)},
           {500, "120", seconds(1)},
       }) {
    SCOPED_TRACE(c.retry_after);
    std::atomic<int> hits{0};
    fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
      if (hits++ == 0) {
        res.status = c.status;
        res.set_header("Retry-After", c.retry_after);
      } else {
        res.status = 200;
      }
    });
    TestClient tc;
    auto resp = tc.client->Get(srv.URL());
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 200);
    EXPECT_EQ(tc.waits, std::vector<std::chrono::nanoseconds>{c.want});
  }
  // Without Retry-After handling the header is ignored.
  Header h;
  h.Set("Retry-After", "120");
  HttpResponse r;
  r.StatusCode = 429;
  r.Header = h;
  EXPECT_LT(LinearJitterBackoff(seconds(1), seconds(30), 0, &r), seconds(31));
}

TEST(Client, NonRetryableStatusesReturnAtOnce) {
  for (int status : {501, 404, 400, 204}) {
    SCOPED_TRACE(status);
    std::atomic<int> hits{0};
    fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = status;
      if (status != 204) res.set_content("body", "text/plain");
    });
    TestClient tc;
    auto resp = tc.client->Get(srv.URL());
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ((*resp)->StatusCode, status);
    EXPECT_EQ(hits.load(), 1);
    EXPECT_TRUE(tc.waits.empty());
    auto body = ReadAll(*(*resp)->Body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, status == 204 ? "" : "body");
  }
}

TEST(Client, BodiesAreReplayedIdentically) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // body, content-length
  std::atomic<int> hits{0};
  fakes::HttpServer srv([&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(req.body, req.get_header_value("Content-Length"));
    }
    res.status = ++hits % 3 == 0 ? 200 : 503;
  });
  struct Case {
    std::string name;
    Body body;
    std::string want;
  };
  BytesReader advanced(std::string("0123456789"));
  char skip[4];
  ASSERT_TRUE(advanced.Read(skip).has_value());
  auto file_like = std::make_shared<BytesReader>(std::string("seekable!"));
  std::vector<Case> cases;
  cases.push_back({"bytes", Body(std::string("ten bytes!")), "ten bytes!"});
  cases.push_back({"advanced reader", Body(advanced), "456789"});
  cases.push_back({"seekable", Body(std::shared_ptr<ReadSeeker>(file_like)), "seekable!"});
  cases.push_back({"stream",
                   Body(std::shared_ptr<Reader>(std::make_shared<BytesReader>(std::string("s")))),
                   "s"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    hits = 0;
    TestClient tc;
    auto req = NewRequest("PUT", srv.URL("/put"), std::move(c.body));
    ASSERT_TRUE(req.has_value());
    auto resp = tc.client->Do(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [body, len] : seen) {
      EXPECT_EQ(body, c.want);
      EXPECT_EQ(len, std::to_string(c.want.size()));
    }
  }
}

TEST(Client, FailingBodyFunctionEndsAtOnce) {
  fakes::HttpServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  int calls = 0;
  ReaderFunc f = [&]() -> Result<std::shared_ptr<Reader>> {
    // Construction and the first attempt succeed; the second attempt fails.
    if (++calls >= 3) return Fail("no more body");
    return std::shared_ptr<Reader>(std::make_shared<BytesReader>(std::string("abc")));
  };
  TestClient tc;
  auto req = NewRequest("POST", srv.URL(), Body(f));
  ASSERT_TRUE(req.has_value());
  auto resp = tc.client->Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "no more body");
  // The first attempt's response comes with the error, its body already drained and closed.
  const auto* with = resp.error().As<ResponseWithError>();
  ASSERT_NE(with, nullptr);
  ASSERT_NE(with->Response, nullptr);
  EXPECT_EQ(with->Response->StatusCode, 500);
  char buf[8];
  EXPECT_FALSE(with->Response->Body->Read(buf));  // read on a closed body
}

TEST(Client, TransportErrorsThatCannotPassAreNotRetried) {
  std::atomic<int> hits{0};
  fakes::HttpServer srv([&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    if (req.path == "/loop") res.set_redirect("/loop");
    if (req.path == "/ftp") res.set_redirect("ftp://example.com/file");
  });
  TestClient tc;
  auto ftp = tc.client->Get("ftp://example.com/file?x=1");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().Message(),
            "GET ftp://example.com/file giving up after 1 attempt(s): Get "
            "\"ftp://example.com/file\": unsupported protocol scheme \"ftp\"");

  auto loop = tc.client->Get(srv.URL("/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_THAT(loop.error().Message(), HasSubstr("giving up after 1 attempt(s)"));
  EXPECT_THAT(loop.error().Message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(hits.load(), 11);

  auto away = tc.client->Get(srv.URL("/ftp"));
  ASSERT_FALSE(away.has_value());
  EXPECT_THAT(away.error().Message(), HasSubstr("unsupported protocol scheme \"ftp\""));

  auto req = NewRequest("GET", srv.URL());
  req->http().Header.Set("Bad Name", "x");
  auto bad = tc.client->Do(*req);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid header field name"));
  EXPECT_TRUE(tc.waits.empty());
}

TEST(Client, RefusedConnectionsAreRetried) {
  int port;
  {
    fakes::HttpServer gone([](const httplib::Request&, httplib::Response&) {});
    port = gone.port();
  }
  TestClient tc;
  tc.client->RetryMax = 2;
  auto resp = tc.client->Get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(), HasSubstr("giving up after 3 attempt(s): Get \"http://"));
  EXPECT_EQ(tc.waits.size(), 2u);
}

TEST(Client, RedirectsKeepCredentialsOnTheirHost) {
  std::mutex mu;
  std::vector<std::string> auth;
  fakes::HttpServer other([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auth.push_back("other:" + req.get_header_value("Authorization") +
                   req.get_header_value("Cookie"));
    res.set_content("landed", "text/plain");
  });
  fakes::HttpServer first([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auth.push_back("first:" + req.get_header_value("Authorization"));
    if (req.path == "/start") res.set_redirect("/same", 307);
    if (req.path == "/same") res.set_redirect(other.URL("/end", "localhost"), 302);
  });
  TestClient tc;
  auto req = NewRequest("POST", first.URL("/start"), Body(std::string("payload")));
  req->http().Header.Set("Authorization", "Bearer token");
  req->http().Header.Set("Cookie", "c=1");
  auto resp = tc.client->Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ((*resp)->StatusCode, 200);
  EXPECT_EQ((*resp)->Request->Method, "GET");
  EXPECT_EQ((*resp)->Request->URL.String(), other.URL("/end", "localhost"));
  std::lock_guard lock(mu);
  EXPECT_EQ(auth, (std::vector<std::string>{"first:Bearer token", "first:Bearer token", "other:"}));
}

TEST(HTTPClient, CheckRedirectSeesEachHopAndCanStopFollowing) {
  std::atomic<int> hits{0};
  fakes::HttpServer srv([&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    const int n = std::stoi(req.path.substr(1));
    res.set_redirect("/" + std::to_string(n + 1));
  });
  HTTPClient client;
  std::vector<std::pair<std::string, int>> seen;
  client.CheckRedirect = [&](const HttpRequest& next, int followed) -> Result<void> {
    seen.emplace_back(next.URL.Path, followed);
    if (followed >= 2) return Fail("too many redirects");
    return {};
  };
  auto req = NewHttpRequest(Background(), "GET", srv.URL("/0?secret=1"));
  ASSERT_TRUE(req.has_value());
  auto resp = client.Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"" + srv.URL("/3") + "\": too many redirects");
  EXPECT_NE(resp.error().As<url::Error>(), nullptr);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"/1", 0}, {"/2", 1}, {"/3", 2}}));
  EXPECT_EQ(hits.load(), 3);
}

TEST(Client, CancelledContextEndsTheWait) {
  std::atomic<int> hits{0};
  fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 503;
  });
  auto client = NewClient();
  client->Logger = std::monostate{};
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels once the first attempt has been answered, while the client waits to retry (on a
  // loaded machine the cancel can still land inside that attempt; either way the call ends with
  // the cancellation at once).
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  std::jthread canceller([&, c = cancel] {
    while (hits.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled_at = std::chrono::steady_clock::now();
    c();
  });
  auto req = NewRequestWithContext(ctx, "GET", srv.URL());
  auto resp = client->Do(*req);
  const auto returned_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kCanceled));
  EXPECT_TRUE(resp.error().Message().ends_with("context canceled")) << resp.error().Message();
  // At once, not after the retries' waits (seconds each); generous for a loaded machine.
  EXPECT_LT(returned_at - cancelled_at.load(), seconds(10));
}

// Holds a server's answers until released (or a minute has passed), so that a time-out on the
// client is the only way a call can end first, however slow the machine.
struct Hold {
  std::atomic<bool> released{false};
  void Wait() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!released && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST(Client, CancellingDuringAnAttemptGivesUpWithTheContextError) {
  Hold hold;
  fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
    hold.Wait();
    res.status = 200;
  });
  TestClient tc;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  auto req = NewRequestWithContext(ctx, "GET", srv.URL("/slow"));
  auto resp = tc.client->Do(*req);
  hold.released = true;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "GET " + srv.URL("/slow") + " giving up after 1 attempt(s): context deadline exceeded");
  cancel();
}

TEST(Client, PassthroughErrorHandlerReturnsTheLastResponse) {
  fakes::HttpServer srv([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("unavailable", "text/plain");
  });
  TestClient tc;
  tc.client->RetryMax = 1;
  tc.client->ErrorHandler = PassthroughErrorHandler;
  auto resp = tc.client->Get(srv.URL());
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ((*resp)->StatusCode, 503);
  EXPECT_EQ(*ReadAll(*(*resp)->Body), "unavailable");
}

TEST(Client, ResponseHandlerFailureIsRetried) {
  std::atomic<int> hits{0};
  fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(++hits < 3 ? "bad" : "good", "text/plain");
  });
  TestClient tc;
  auto req = NewRequest("GET", srv.URL());
  req->SetResponseHandler([](HttpResponse& r) -> Result<void> {
    auto body = ReadAll(*r.Body);
    if (!body || *body != "good") return Fail("wrong body");
    return {};
  });
  auto resp = tc.client->Do(*req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(hits.load(), 3);
}

TEST(Client, ResponseHandlerFailureMarkedPermanentEndsTheRequest) {
  std::atomic<int> hits{0};
  fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("bad", "text/plain");
  });
  TestClient tc;
  auto req = NewRequest("GET", srv.URL("/p"));
  req->SetResponseHandler(
      [](HttpResponse&) -> Result<void> { return Fail(Permanent(Error("refused"))); });
  auto resp = tc.client->Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "GET " + srv.URL("/p") + " giving up after 1 attempt(s): refused");
  EXPECT_NE(resp.error().As<PermanentError>(), nullptr);
  EXPECT_EQ(hits.load(), 1);
}

TEST(Client, SequentialRequestsReuseOneConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  fakes::HttpServer srv([&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      peers.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    }
    res.set_content("ok", "text/plain");
  });
  TestClient tc;
  for (int i = 0; i < 1000; ++i) {
    auto resp = tc.client->Get(srv.URL("/n"));
    ASSERT_TRUE(resp.has_value());
    ASSERT_EQ(*ReadAll(*(*resp)->Body), "ok");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u);
}

TEST(Client, LargeBodiesStreamWithoutLoss) {
  const std::string big(5 << 20, 'z');
  fakes::HttpServer srv([&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method == "POST" ? std::to_string(req.body.size()) : big, "text/plain");
  });
  TestClient tc;
  auto resp = tc.client->Get(srv.URL());
  ASSERT_TRUE(resp.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the transfer pause
  auto body = ReadAll(*(*resp)->Body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), big.size());
  auto post = tc.client->Post(srv.URL(), "application/octet-stream", Body(big));
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(*ReadAll(*(*post)->Body), std::to_string(big.size()));
}

TEST(Transport, ResponseHeaderTimeout) {
  Hold hold;
  fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
    hold.Wait();
    res.status = 200;
  });
  auto t = DefaultPooledTransport();
  t->ResponseHeaderTimeout = std::chrono::milliseconds(100);
  HTTPClient http(t);
  auto req = NewHttpRequest(Background(), "GET", srv.URL());
  auto resp = http.Do(*req);
  hold.released = true;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + srv.URL() + "\": net/http: timeout awaiting response headers");
}

// Once RetryStop (the client's, or the request's own) is done no further attempt starts: a
// request still makes its first attempt, a wait between attempts ends at once, and the error
// names the stop.
TEST(Client, RetryStopEndsRetries) {
  for (const auto& [stop_first, per_request] :
       {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(::testing::Message() << "stop first " << stop_first << ", per request "
                                      << per_request);
    std::atomic<int> hits{0};
    fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 503;
    });
    auto client = NewClient();
    client->Logger = std::monostate{};
    client->RetryWaitMin = std::chrono::hours(1);  // only the stop can end a wait
    client->RetryWaitMax = std::chrono::hours(1);
    auto [stop, end] = WithCancelCause(Background());
    auto req = NewRequest("PUT", srv.URL("/x"), std::string("body"));
    ASSERT_TRUE(req);
    if (per_request) {
      req->SetRetryStop(stop);
    } else {
      client->RetryStop = stop;
    }
    if (stop_first) end(Error("the agent is stopping"));
    std::jthread stopper([&, end = end] {
      while (hits.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      end(Error("the agent is stopping"));
    });
    auto resp = client->Do(*req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), "PUT " + srv.URL("/x") +
                                          " giving up after 1 attempt(s), retries stopped (the "
                                          "agent is stopping)");
    EXPECT_EQ(hits.load(), 1);
  }
  // The last attempt's error stays the cause; a request that gets through is not touched.
  auto client = NewClient();
  client->Logger = std::monostate{};
  auto [stop, end] = WithCancelCause(Background());
  end(Error("the agent is stopping"));
  client->RetryStop = stop;
  fakes::RefusingPort refusing;
  auto req = NewRequest("GET", refusing.URL("/x"));
  auto resp = client->Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(),
              ::testing::StartsWith("GET " + refusing.URL("/x") +
                                    " giving up after 1 attempt(s), retries stopped (the agent is "
                                    "stopping): "));
  fakes::HttpServer ok([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto fine = NewRequest("GET", ok.URL());
  auto got = client->Do(*fine);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->StatusCode, 200);
}

// Clients made from the package defaults (the downloader's, the local API proxy's, the run
// tasks') take the shared bound on the wait for a response head and on a stalled body.
TEST(Client, DefaultsBoundEveryRequest) {
  auto client = NewClient();
  auto t = std::dynamic_pointer_cast<Transport>(client->HttpClient->Transport);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ResponseHeaderTimeout, kDefaultResponseHeaderTimeout);
  EXPECT_EQ(t->ResponseStallTimeout, kDefaultResponseHeaderTimeout);
  EXPECT_EQ(kDefaultResponseHeaderTimeout, std::chrono::seconds(30));
}

// A request's own bounds replace its transport's, through redirects too: a request under a
// deadline of its own waits past the transport's head bound, one with a streamed answer reads past
// its stall bound, and a request that declares a shorter head bound times out at it.
TEST(Client, RequestBoundsReplaceTheTransports) {
  using fakes::Hostility;
  auto t = DefaultPooledTransport();
  t->ResponseHeaderTimeout = std::chrono::milliseconds(100);
  t->ResponseStallTimeout = std::chrono::milliseconds(100);
  HTTPClient http(t);
  // A generous guard, so that a request left waiting fails the test instead of hanging it.
  auto [guard, cancel] = WithTimeout(Background(), std::chrono::seconds(60));

  fakes::HostilePeer late({.Default = Hostility::kAnswerLate,
                           .AnswerAfter = std::chrono::milliseconds(600),
                           .AnswerBody = "late"});
  fakes::HostilePeer redirect(
      {.Default = Hostility::kRedirect, .RedirectTo = "http://127.0.0.1:" +
                                                      std::to_string(late.Port())});
  auto req = NewHttpRequest(guard, "GET", redirect.URL("/x"));
  ASSERT_TRUE(req);
  (*req)->ResponseHeaderTimeout = std::chrono::milliseconds(0);
  auto resp = http.Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(*ReadAll(*(*resp)->Body), "late");
  EXPECT_EQ(late.Requests().size(), 1u);

  fakes::HostilePeer pausing({.Default = Hostility::kPauseMidBody,
                              .AnswerAfter = std::chrono::milliseconds(600),
                              .AnswerBody = "line one\nline two\n"});
  req = NewHttpRequest(guard, "GET", pausing.URL("/stream"));
  (*req)->ResponseStallTimeout = std::chrono::milliseconds(0);
  // Only the stall bound is under test: on a busy machine the head may come after 100 ms.
  (*req)->ResponseHeaderTimeout = std::chrono::milliseconds(0);
  resp = http.Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(*ReadAll(*(*resp)->Body), "line one\nline two\n");

  fakes::HostilePeer silent({.Default = Hostility::kNeverAnswer});
  auto wide = DefaultPooledTransport();
  HTTPClient shared(wide);  // the shared 30 s bound
  req = NewHttpRequest(guard, "GET", silent.URL("/x"));
  (*req)->ResponseHeaderTimeout = std::chrono::milliseconds(200);
  resp = shared.Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kErrResponseHeaderTimeout)) << resp.error().Message();
  EXPECT_FALSE(guard.Done());
}

// A request that is not idempotent is not sent again once its body went out and its response
// head timed out, whatever the client's retry policy says, unless the request allows it; an
// idempotent one is, and so is one whose head never came because the connection failed.
TEST(Client, NoResendOfANonIdempotentRequestAfterItsHeadTimedOut) {
  fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverAnswer});
  auto client = NewClient();
  client->Logger = std::monostate{};
  client->RetryMax = 2;
  client->Sleeper = [](const Context&, nanoseconds) { return true; };
  // A policy that retries everything: the rule holds below any policy.
  client->CheckRetry = [](const Context&, const HttpResponse*, const Error*) {
    return RetryDecision{true, std::nullopt};
  };
  auto t = std::dynamic_pointer_cast<Transport>(client->HttpClient->Transport);
  t->ResponseHeaderTimeout = std::chrono::milliseconds(200);
  auto [guard, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  struct Case {
    std::string method;
    bool allow;
    size_t sent;
  };
  size_t before = 0;
  for (const Case& c : std::vector<Case>{{"POST", false, 1},
                                         {"PATCH", false, 1},
                                         {"POST", true, 3},
                                         {"PUT", false, 3},
                                         {"DELETE", false, 3}}) {
    SCOPED_TRACE(c.method + (c.allow ? " allowed" : ""));
    auto req = NewRequestWithContext(guard, c.method, silent.URL("/secret/creds"),
                                     std::string("{\"ttl\":\"1h\"}"));
    ASSERT_TRUE(req);
    req->SetResendAfterHeadTimeout(c.allow);
    auto resp = client->Do(*req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().Message(),
                HasSubstr("giving up after " + std::to_string(c.sent) + " attempt(s): "));
    // The client may give up before the peer has recorded what it read.
    EXPECT_TRUE(silent.WaitFor(
        [&](const auto& r) {
          if (r.size() < before + c.sent) return false;
          for (size_t i = before; i < r.size(); ++i) {
            if (r[i].BodyBytes < 12) return false;
          }
          return true;
        },
        std::chrono::seconds(60)));
    const auto seen = silent.Requests();
    ASSERT_EQ(seen.size(), before + c.sent);
    for (size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].BodyBytes, 12u);
    before = seen.size();
  }
  EXPECT_FALSE(guard.Done());
}

// Out of file descriptors, a request fails once with an error that names the limit: no retry
// can give it a descriptor.
TEST(Client, OutOfDescriptorsFailsOnceNamingTheLimit) {
  fakes::HostilePeer peer;
  auto client = NewClient();
  client->Logger = std::monostate{};
  client->Sleeper = [](const Context&, nanoseconds) { return true; };
  // The transport's engine is running before the descriptors run out, and the types the failure
  // makes have been met once (the sanitizers' type checks need descriptors of their own).
  fakes::RefusingPort refusing;
  (void)client->Get(refusing.URL("/warm"));
  (void)Error::Typed(DescriptorLimitError{}, "warm");
  // A round in which another thread of this test process (a server of an earlier test winding
  // down) frees a descriptor after they were all taken is no test of the limit: its request
  // reaches the peer's backlog, and the peer has no descriptor to take it with. Such a round is
  // made again, and a short wait for the answer's head keeps it cheap.
  auto t = std::dynamic_pointer_cast<Transport>(client->HttpClient->Transport);
  ASSERT_TRUE(t);
  t->ResponseHeaderTimeout = std::chrono::milliseconds(200);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  Result<ResponsePtr> resp = Fail("not sent");
  for (int round = 0; round < 5; ++round) {
    std::vector<int> held;
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe) + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    auto req = NewRequest("GET", peer.URL("/tool.zip"));
    resp = client->Do(*req);
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (!resp && resp.error().As<DescriptorLimitError>() != nullptr) break;
  }
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(), HasSubstr("giving up after 1 attempt(s): "));
  EXPECT_THAT(resp.error().Message(),
              HasSubstr("socket: too many open files (the process's limit of "));
  EXPECT_TRUE(resp.error().As<DescriptorLimitError>() != nullptr);
}

TEST(Client, StandardClientRetries) {
  std::atomic<int> hits{0};
  fakes::HttpServer srv([&](const httplib::Request&, httplib::Response& res) {
    res.status = ++hits < 2 ? 502 : 200;
  });
  TestClient tc;
  auto std_client = tc.client->StandardClient();
  auto req = NewHttpRequest(Background(), "GET", srv.URL());
  auto resp = std_client->Do(*req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ((*resp)->StatusCode, 200);
  EXPECT_EQ(hits.load(), 2);
}

}  // namespace
}  // namespace zvk::retryhttp
