// The broker link against the stand-in broker: the agent dials out, serves the agent service on
// the connection, forwards requests to loopback targets and follows the broker's verdicts.
#include "core/rpc/connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/rpc/service.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/broker/broker.h"
#include "test/fakes/http_server.h"
#include "test/fakes/test_cert.h"
#include "version/version.h"

namespace zvk::rpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A running link: the agent service served through a connector to the stand-in broker.
struct Link {
  telemetry::MemoryScope scope{false};
  std::unique_ptr<fakes::FakeBroker> broker;
  std::unique_ptr<GrpcConnector> connector;
  Context interrupt, shutdown;
  CancelFunc do_interrupt, do_shutdown;
  std::mutex mu;
  std::optional<Error> fatal;

  Link() {
    std::tie(interrupt, do_interrupt) = WithCancel(Background());
    std::tie(shutdown, do_shutdown) = WithCancel(Background());
  }
  ~Link() {
    do_shutdown();
    connector.reset();
  }

  // Starts the broker (TLS when `cert` is given) and a connector that dials it at `address`
  // ("tls://localhost:<port>" with "{port}" filled in), through `proxy` if not empty.
  // The agent's 100 ms hand-over can pass before a busy machine schedules the server's
  // accepting task; the link would then redial, and the broker's first session would be dead.
  void Start(const fakes::TestCert* cert, const std::string& scheme, const std::string& proxy = "",
             const std::string& host = "localhost", ConnectorOptions options = {.AcceptWait = 60s},
             std::shared_ptr<grpcServer> server = NewGrpcServer()) {
    fakes::BrokerOptions opts;
    if (cert != nullptr) opts = {.CertFile = cert->CertFile, .KeyFile = cert->KeyFile};
    auto b = fakes::FakeBroker::Start(opts);
    ASSERT_TRUE(b) << b.error().Message();
    broker = std::move(*b);
    const std::string port = broker->Address().substr(broker->Address().rfind(':') + 1);
    config::Config cfg;
    cfg.Token = "agent-token-value";
    telemetry::Telemetry conn_tel = scope.tel.NewChild("grpc_connector");
    auto dialer = net::NewDialer(
        proxy,
        [conn_tel](std::string_view m, mvlog::Args a) { conn_tel.LogInfo(mvlog::Message(m), a); },
        cert != nullptr ? cert->CertFile : "");
    auto c = NewConnector(
        std::move(server), conn_tel, *url::Parse(scheme + "://" + host + ":" + port),
        NewServer(cfg, scope.tel.NewChild("rpc_server"), "agent-1"), std::move(dialer),
        [this]() -> std::optional<Error> {
          std::lock_guard lock(mu);
          return fatal;
        },
        interrupt, shutdown, std::move(options));
    ASSERT_TRUE(c) << c.error().Message();
    connector = std::move(*c);
    connector->Connect();
  }

  std::shared_ptr<fakes::BrokerSession> Session() {
    auto s = broker->NextSession(20s);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
};

grpc::Status Forward(fakes::BrokerSession& s, const agent::v1::ForwardRequest& req,
                     agent::v1::ForwardResponse* resp) {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 30s);
  cc.set_wait_for_ready(true);  // the channel over the fresh link may still be connecting
  return s.Stub().Forward(&cc, req, resp);
}

agent::v1::ForwardRequest Req(const std::string& url, const std::string& method = "GET") {
  agent::v1::ForwardRequest r;
  r.mutable_http_request()->set_url(url);
  r.mutable_http_request()->set_method(method);
  return r;
}

void AddHeader(agent::v1::ForwardRequest& r, const std::string& k, const std::string& v) {
  (*r.mutable_http_request()->mutable_header()->mutable_headers())[k].add_values(v);
}

// The ErrorInfo detail of a status.
google::rpc::ErrorInfo Detail(const grpc::Status& st) {
  google::rpc::Status s;
  google::rpc::ErrorInfo info;
  EXPECT_TRUE(s.ParseFromString(st.error_details()));
  EXPECT_EQ(s.details_size(), 1);
  if (s.details_size() == 1) {
    EXPECT_TRUE(s.details(0).UnpackTo(&info));
  }
  return info;
}

class LinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = fakes::MakeTempTestCert("zvk-broker");
    ASSERT_TRUE(c) << c.error().Message();
    cert_ = new fakes::TestCert(*c);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(cert_->Dir);
    delete cert_;
  }
  static fakes::TestCert* cert_;
};
fakes::TestCert* LinkTest::cert_ = nullptr;

TEST(NewConnector, RefusesOtherSchemesAndPlainTCPBeyondLoopback) {
  struct Case {
    std::string address;
    bool allow_plaintext;
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::initializer_list<Case>{
           {"grpc://broker.example:443", false,
            R"(broker address "grpc://broker.example:443" has invalid scheme "grpc")"},
           {"tcp://broker.example:7000", false,
            R"(broker address "tcp://broker.example:7000" uses plain tcp to a host that is not a )"
            "loopback address; the agent token would travel unencrypted (set "
            "-broker-allow-plaintext or ZVK_AGENT_BROKER_ALLOW_PLAINTEXT to allow it)"},
           {"tcp://broker.example:7000", true, ""},
           {"tcp://127.0.0.1:7000", false, ""},
           {"tcp://localhost:7000", false, ""},
           {"tcp://[::1]:7000", false, ""},
           {"tls://broker.example:443", false, ""},
       }) {
    SCOPED_TRACE(c.address);
    auto c1 = NewConnector(NewGrpcServer(), telemetry::Telemetry(), *url::Parse(c.address),
                           NewServer(config::Config(), telemetry::Telemetry(), "a"),
                           net::NewDialer("", nullptr), nullptr, Background(), Background(),
                           {.AllowPlaintext = c.allow_plaintext});
    if (c.error.empty()) {
      EXPECT_TRUE(c1) << c1.error().Message();
    } else {
      ASSERT_FALSE(c1);
      EXPECT_EQ(c1.error().Message(), c.error);
    }
  }
}

TEST_F(LinkTest, AnswersTheChallengeOverTLSAndForwardsRequests) {
  std::atomic<int> hits{0};
  std::mutex mu;
  std::string seen_header, seen_body;
  fakes::HttpServer target([&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    if (req.path == "/redirect") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
      return;
    }
    if (req.path == "/gzip") {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip("decoded reply"), "application/octet-stream");
      return;
    }
    {
      std::lock_guard lock(mu);
      seen_header = req.get_header_value("Content-Type");
      seen_body = req.body;
    }
    res.set_header("X-Reply", "one");
    res.status = 201;
    res.set_content("created", "application/octet-stream");
  });
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Start(cert_, "tls"));
  auto s = link.Session();
  ASSERT_TRUE(s);

  {
    grpc::ClientContext cc;
    agent::v1::GetInfoResponse info;
    auto st = s->Stub().GetInfo(&cc, {}, &info);
    ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    EXPECT_EQ(info.token().value(), "agent-token-value");
    EXPECT_EQ(info.agent().id(), "agent-1");
    EXPECT_EQ(info.agent().version().raw(), agentversion::Version().String());
  }
  {
    grpc::ClientContext cc;
    agent::v1::TestHyokConfigurationResponse r;
    auto st = s->Stub().TestHyokConfiguration(&cc, {}, &r);
    // Data-key failures travel in the reply; the call succeeds.
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.message(), "KMS config is required");
  }

  // A POST with a lower-case header name, a body and a tracer.
  auto req = Req(target.URL("/things?secret-query=1"), "POST");
  AddHeader(req, "content-type", "text/plain");
  req.mutable_http_request()->set_body("payload");
  req.mutable_tracer()->set_request_id("req-7");
  agent::v1::ForwardResponse resp;
  auto st = Forward(*s, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const auto& r = resp.http_response();
  EXPECT_EQ(r.status_code(), 201);
  EXPECT_EQ(r.status_message(), "201 Created");
  EXPECT_EQ(r.http_version(), "HTTP/1.1");
  EXPECT_EQ(r.body(), "created");
  ASSERT_TRUE(r.header().headers().contains("X-Reply"));
  EXPECT_EQ(r.header().headers().at("X-Reply").values(0), "one");
  EXPECT_FALSE(resp.has_tracer());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_header, "text/plain");
    EXPECT_EQ(seen_body, "payload");
  }

  // A redirect is the answer; a gzip reply arrives decoded without its encoding headers.
  ASSERT_TRUE(Forward(*s, Req(target.URL("/redirect")), &resp).ok());
  EXPECT_EQ(resp.http_response().status_code(), 302);
  EXPECT_EQ(resp.http_response().header().headers().at("Location").values(0), "/elsewhere");
  resp.Clear();
  ASSERT_TRUE(Forward(*s, Req(target.URL("/gzip")), &resp).ok());
  EXPECT_EQ(resp.http_response().body(), "decoded reply");
  EXPECT_FALSE(resp.http_response().header().headers().contains("Content-Encoding"));
  EXPECT_FALSE(resp.http_response().header().headers().contains("Content-Length"));
  EXPECT_EQ(hits, 3);

  const std::string log = link.scope.out->Text();
  EXPECT_THAT(log, HasSubstr("Forwarding HTTP request: request_id=req-7 url=http://127.0.0.1:" +
                             std::to_string(target.port()) + "/___REDACTED___"));
  EXPECT_THAT(log, HasSubstr("Received response for forwarded request: request_id=req-7"));
  EXPECT_THAT(log, HasSubstr(R"(Forwarding HTTP request: request_id="" url=)"));
  EXPECT_THAT(log, Not(HasSubstr("secret-query")));
  EXPECT_THAT(log, Not(HasSubstr("/things")));
  EXPECT_THAT(log, Not(HasSubstr("agent-token-value")));
  // Only the request with a tracer logs its response.
  size_t received = 0;
  for (size_t p = 0;
       (p = log.find("Received response for forwarded request", p)) != std::string::npos; ++p) {
    ++received;
  }
  EXPECT_EQ(received, 1u);
}

TEST_F(LinkTest, RefusesOversizedRepliesWhole) {
  constexpr size_t kMax = 10485760;
  fakes::HttpServer target([&](const httplib::Request& req, httplib::Response& res) {
    const size_t n = req.path == "/declared" ? kMax + 1 : req.path == "/exact" ? kMax : kMax + 1;
    if (req.path == "/declared") {
      res.set_content(std::string(n, 'a'), "application/octet-stream");
      return;
    }
    if (req.path == "/gzip") {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(std::string(n, 'a')), "application/octet-stream");
      return;
    }
    res.set_chunked_content_provider("application/octet-stream",
                                     [n](size_t, httplib::DataSink& sink) {
                                       const std::string chunk(1 << 20, 'a');
                                       for (size_t sent = 0; sent < n;) {
                                         const size_t k = std::min(chunk.size(), n - sent);
                                         if (!sink.write(chunk.data(), k)) return false;
                                         sent += k;
                                       }
                                       sink.done();
                                       return true;
                                     });
  });
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Start(cert_, "tls"));
  auto s = link.Session();
  ASSERT_TRUE(s);
  const std::string reason = "The response size must be less than 10485760 bytes";

  // A declared length over the limit: refused with the length.
  agent::v1::ForwardResponse resp;
  auto declared = Req(target.URL("/declared"));
  AddHeader(declared, "Accept-Encoding", "identity");
  auto st = Forward(*s, declared, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "response size is too large");
  auto info = Detail(st);
  EXPECT_EQ(info.reason(), reason);
  EXPECT_EQ(info.domain(), "");
  EXPECT_EQ(info.metadata().size(), 1u);
  EXPECT_EQ(info.metadata().at("bytes"), "10485761");

  // Exactly the limit without a declared length: answered in full.
  ASSERT_TRUE(Forward(*s, Req(target.URL("/exact")), &resp).ok());
  EXPECT_EQ(resp.http_response().body().size(), kMax);

  // One byte more, plain or counted after decoding: refused without a length.
  for (std::string path : {"/over", "/gzip"}) {
    SCOPED_TRACE(path);
    st = Forward(*s, Req(target.URL(path)), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    info = Detail(st);
    EXPECT_EQ(info.reason(), reason);
    EXPECT_TRUE(info.metadata().empty());
  }
}

TEST_F(LinkTest, RefusesUnsafeRequestsBeforeSendingAndHonoursTheTimeout) {
  std::atomic<int> hits{0};
  // "/slow" answers only once the test has its result (or after a minute): the time-out is the
  // only way that call can end first, however slow the machine.
  std::atomic<bool> released{false};
  fakes::HttpServer target([&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    const auto until = std::chrono::steady_clock::now() + 1min;
    while (req.path == "/slow" && !released && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    res.set_content("ok", "text/plain");
  });
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Start(cert_, "tls"));
  auto s = link.Session();
  ASSERT_TRUE(s);

  struct Case {
    agent::v1::ForwardRequest req;
    std::string error;
  };
  auto crlf = Req(target.URL("/"));
  AddHeader(crlf, "X-Note", "a\r\nInjected: yes");
  auto nul_name = Req(target.URL("/"));
  AddHeader(nul_name, std::string("X-A\0b", 5), "v");
  agent::v1::ForwardRequest empty;
  for (const Case& c : std::initializer_list<Case>{
           {empty, "http request is required"},
           {Req("file:///etc/passwd"),
            R"(error formatting http request: error initializing http request: unsupported )"
            R"(protocol scheme "file")"},
           {crlf,
            R"(error formatting http request: error initializing http request: invalid header )"
            R"(field value for "X-Note")"},
           {nul_name,
            "error formatting http request: error initializing http request: invalid header "
            "field name \"X-A\\x00b\""},
       }) {
    SCOPED_TRACE(c.error);
    agent::v1::ForwardResponse resp;
    auto st = Forward(*s, c.req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.error);
  }
  EXPECT_EQ(hits, 0);

  auto slow = Req(target.URL("/slow"));
  slow.mutable_http_request()->mutable_options()->mutable_timeout()->set_nanos(200'000'000);
  agent::v1::ForwardResponse resp;
  EXPECT_EQ(Forward(*s, slow, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  released = true;
}

TEST_F(LinkTest, PermissionDeniedEndsTheLinkWithoutAnError) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Start(cert_, "tls"));
  auto s = link.Session();
  ASSERT_TRUE(s);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 30s);
  cc.set_wait_for_ready(true);  // the channel over the fresh link may still be connecting
  agent::v1::SendStatusEventRequest ev;
  ev.set_event(agent::v1::STATUS_EVENT_PERMISSION_DENIED);
  google::protobuf::Empty empty;
  const grpc::Status sent = s->Stub().SendStatusEvent(&cc, ev, &empty);
  ASSERT_TRUE(sent.ok()) << sent.error_code() << " " << sent.error_message();
  s->Drop();
  auto [done, mark] = WithCancel(Background());
  std::jthread waiter([&] {
    EXPECT_TRUE(link.connector->Wait());
    mark();
  });
  EXPECT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(link.broker->Accepted(), 1);
  EXPECT_THAT(link.scope.out->Text(),
              HasSubstr("status-event: permission denied from broker - disabling request "
                        "forwarding"));
  EXPECT_THAT(link.scope.out->Text(), Not(HasSubstr("agent grpc server exited: ")));
}

// A gRPC server that takes no connection before `open` is done.
class LateServer final : public grpcServer {
 public:
  explicit LateServer(Context open) : open_(std::move(open)) {}
  void GracefulStop() override { real_->GracefulStop(); }
  void RegisterService(grpc::Service* service) override { real_->RegisterService(service); }
  Result<void> Start() override { return real_->Start(); }
  Result<void> Serve(net::RelayListener& listener) override {
    open_.Wait();
    return real_->Serve(listener);
  }
  void Stop() override { real_->Stop(); }

 private:
  std::shared_ptr<grpcServer> real_ = NewGrpcServer();
  Context open_;
};

// Hand-overs that the server misses close their connections and the link dials again with its
// back-off, until one is taken and serves calls.
TEST_F(LinkTest, MissedHandOversRedialUntilTheServerTakesOne) {
  auto [opened, open_server] = WithCancel(Background());
  std::atomic<int> waits{0};
  Link link;
  // Each wait follows a missed hand-over: after two, the server starts taking connections.
  backoff::Sleeper sleep = [&waits, open = open_server](const Context& ctx,
                                                        std::chrono::nanoseconds) {
    if (++waits == 2) open();
    return !ctx.WaitFor(10ms);
  };
  ConnectorOptions options{.Reconnect = {.Sleep = sleep}, .AcceptWait = 1ms};
  struct OpenOnExit {
    CancelFunc open;
    ~OpenOnExit() { open(); }
  } open_on_exit{open_server};
  ASSERT_NO_FATAL_FAILURE(
      link.Start(cert_, "tls", "", "localhost", options, std::make_shared<LateServer>(opened)));

  // Sessions of missed hand-overs end when the agent closes them; the call on the one served
  // succeeds.
  grpc::Status st(grpc::StatusCode::UNKNOWN, "no call made");
  agent::v1::GetInfoResponse info;
  int sessions = 0;
  while (!st.ok()) {
    auto s = link.broker->NextSession(60s);
    ASSERT_TRUE(s) << s.error().Message() << " after " << sessions << " sessions";
    ++sessions;
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    cc.set_wait_for_ready(true);
    ContextCallback cancel_call = AfterFunc((*s)->Closed(), [&cc] { cc.TryCancel(); });
    st = (*s)->Stub().GetInfo(&cc, {}, &info);
  }
  EXPECT_EQ(info.agent().id(), "agent-1");
  EXPECT_GE(waits.load(), 2);
  EXPECT_GE(sessions, 3);
  EXPECT_THAT(link.scope.out->Text(), HasSubstr("listener failed to accept new connection"));
}

// The link's stop closes the listener, and a denial can close it before the server is stopped:
// serving then ends without an error, so that nothing is logged at error level.
TEST(GrpcServer, ServingEndsQuietlyWhenTheListenerClosesBeforeTheStop) {
  auto server = NewGrpcServer();
  auto service = NewServer(config::Config(), telemetry::Telemetry(), "agent-1");
  server->RegisterService(service.get());
  net::RelayListener listener;
  ASSERT_TRUE(listener.Close());
  auto served = server->Serve(listener);
  EXPECT_TRUE(served) << served.error().Message();
  server->Stop();
}

TEST_F(LinkTest, InterruptLetsARunningCallFinishShutdownCutsIt) {
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "interrupt");
    Context arrived;
    CancelFunc arrive;
    std::tie(arrived, arrive) = WithCancel(Background());
    auto [release, do_release] = WithCancel(Background());
    fakes::HttpServer target([&](const httplib::Request&, httplib::Response& res) {
      arrive();
      release.WaitFor(shutdown ? 10s : 1s);
      res.set_content("slow", "text/plain");
    });
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.Start(cert_, "tls"));
    auto s = link.Session();
    ASSERT_TRUE(s);
    grpc::Status st;
    agent::v1::ForwardResponse resp;
    std::jthread call([&] { st = Forward(*s, Req(target.URL("/slow")), &resp); });
    ASSERT_TRUE(arrived.WaitFor(10s));
    const auto start = SteadyClock::now();
    if (shutdown) {
      link.do_shutdown();
    } else {
      link.do_interrupt();
    }
    EXPECT_TRUE(link.connector->Wait());
    call.join();
    if (shutdown) {
      EXPECT_FALSE(st.ok());
      EXPECT_LT(SteadyClock::now() - start, 5s);
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.http_response().body(), "slow");
    }
    do_release();
  }
}

TEST(Link, WaitReportsTheCoresStoredError) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Start(nullptr, "tcp"));
  {
    std::lock_guard lock(link.mu);
    link.fatal = Error("agent token revoked");
  }
  link.do_interrupt();
  auto ok = link.connector->Wait();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "agent token revoked");
}

TEST(Link, CoalescingProxyGivesWorkingCallsOverPlainTCP) {
  auto proxy = fakes::ScriptedProxy::Start({.Coalesce = true});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Start(nullptr, "tcp", (*proxy)->Address(), "127.0.0.1"));
  auto s = link.Session();
  ASSERT_TRUE(s);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 20s);
  agent::v1::GetInfoResponse info;
  auto st = s->Stub().GetInfo(&cc, {}, &info);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(info.agent().id(), "agent-1");
  EXPECT_THAT((*proxy)->Requests(),
              ::testing::ElementsAre(::testing::StartsWith("CONNECT 127.0.0.1:")));
}

TEST(SendStatusEvent, MapsTheBrokerVerdictToTheNextRedialAction) {
  struct Case {
    int event;
    net::ReconnecterAction action;
    std::string log;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1, net::ReconnecterAction::kRetry, "status-event: successful connection"},
           {2, net::ReconnecterAction::kExit,
            "status-event: permission denied from broker - disabling request forwarding"},
           {3, net::ReconnecterAction::kBackoff, "status-event: broker signalling backoff"},
           {0, net::ReconnecterAction::kBackoff,
            "status-event: unknown broker signal, backing off: event=STATUS_EVENT_UNSPECIFIED"},
           // An event number the schema does not list decodes and keeps its number.
           {9, net::ReconnecterAction::kBackoff,
            "status-event: unknown broker signal, backing off: event=9"},
       }) {
    SCOPED_TRACE(c.event);
    telemetry::MemoryScope scope(false);
    auto server = NewServer(config::Config(), scope.tel, "a");
    std::optional<net::ReconnecterAction> got;
    server->actionFn = [&](net::ReconnecterAction a) { got = a; };
    agent::v1::SendStatusEventRequest req;
    ASSERT_TRUE(req.ParseFromString(std::string("\x08", 1) + static_cast<char>(c.event)));
    EXPECT_EQ(static_cast<int>(req.event()), c.event);
    google::protobuf::Empty empty;
    EXPECT_TRUE(server->SendStatusEvent(nullptr, &req, &empty).ok());
    EXPECT_EQ(got, c.action);
    EXPECT_THAT(scope.out->Text(), HasSubstr(c.log));
  }
}

TEST(ForwardingUrlRedactor, KeepsSchemeAndHostOnly) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://user:pw@api.internal:8443/v1/x?token=abc#f",
            "https://api.internal:8443/___REDACTED___"},
           {"http://10.0.0.1/", "http://10.0.0.1/___REDACTED___"},
           {"not a url", "not a url"},
       }) {
    EXPECT_EQ(mvlog::Text(forwardingUrlRedactor(mvlog::Value(c.in))), c.out);
  }
}

}  // namespace
}  // namespace zvk::rpc
