// The broker link against the stand-in broker: the agent dials out, serves the agent service on
// the connection, forwards requests to loopback targets and follows the broker's verdicts.
#include "core/rpc/connector.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <thread>

#include "core/rpc/service.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/retryhttp/client.h"
#include "test/fakes/broker/broker.h"
#include "test/fakes/hostile_peer.h"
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
  // The forwarding client's bound on a target's head and stalled body.
  std::chrono::milliseconds forward_bound = retryhttp::kDefaultResponseHeaderTimeout;

  Link() {
    std::tie(interrupt, do_interrupt) = WithCancel(Background());
    std::tie(shutdown, do_shutdown) = WithCancel(Background());
  }
  ~Link() {
    do_shutdown();
    connector.reset();
  }

  // Starts the broker (TLS when `cert` is given) and a connector that dials it at
  // "<scheme>://<host>:<its port>", through `proxy` if not empty.
  // The agent's 100 ms hand-over can pass before a busy machine schedules the server's
  // accepting task; the link would then redial, and the broker's first session would be dead.
  void Start(const fakes::TestCert* cert, const std::string& scheme, const std::string& proxy = "",
             const std::string& host = "localhost", ConnectorOptions options = {.AcceptWait = 60s},
             std::shared_ptr<grpcServer> server = NewGrpcServer()) {
    ASSERT_NO_FATAL_FAILURE(StartBroker(cert));
    const std::string port = broker->Address().substr(broker->Address().rfind(':') + 1);
    ASSERT_NO_FATAL_FAILURE(
        Connect(cert, scheme + "://" + host + ":" + port, proxy, std::move(options), server));
  }

  void StartBroker(const fakes::TestCert* cert) {
    fakes::BrokerOptions opts;
    if (cert != nullptr) opts = {.CertFile = cert->CertFile, .KeyFile = cert->KeyFile};
    auto b = fakes::FakeBroker::Start(opts);
    ASSERT_TRUE(b) << b.error().Message();
    broker = std::move(*b);
  }

  // Starts a connector that dials `address` (through `proxy` if not empty), trusting `cert`.
  void Connect(const fakes::TestCert* cert, const std::string& address,
               const std::string& proxy = "", ConnectorOptions options = {.AcceptWait = 60s},
               std::shared_ptr<grpcServer> server = NewGrpcServer(), net::DialerOptions dial = {}) {
    config::Config cfg;
    cfg.Token = "agent-token-value";
    telemetry::Telemetry conn_tel = scope.tel.NewChild("grpc_connector");
    auto dialer = net::NewDialer(
        proxy,
        [conn_tel](std::string_view m, mvlog::Args a) { conn_tel.LogInfo(mvlog::Message(m), a); },
        cert != nullptr ? cert->CertFile : "", dial);
    auto c = NewConnector(
        std::move(server), conn_tel, *url::Parse(address),
        NewServer(cfg, scope.tel.NewChild("rpc_server"), "agent-1", forward_bound),
        std::move(dialer),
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

// Dials that hang (a broker that accepts and never speaks TLS, a proxy that never answers CONNECT)
// end at their bound, and the link dials again after its back-off.
TEST_F(LinkTest, HangingDialsEndAtTheirBoundAndTheLinkRedials) {
  fakes::HostilePeer mute_broker({.Default = fakes::Hostility::kNeverRead});
  fakes::HostilePeer mute_proxy({.Default = fakes::Hostility::kNeverAnswer});
  struct Case {
    std::string name;
    const fakes::HostilePeer& peer;
    std::string proxy, error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"tls handshake", mute_broker, "",
            "failed to connect: error=\"upgrade to tls failed: failed to perform tls handshake: "
            "tls "
            "handshake did not finish within 100ms: context deadline exceeded\" action=backoff"},
           {"proxy CONNECT", mute_proxy, "127.0.0.1:" + std::to_string(mute_proxy.Port()),
            "failed to connect: error=\"http connect failed: proxy CONNECT did not finish within "
            "100ms: reading request from conn: context deadline exceeded\" action=backoff"},
       }) {
    SCOPED_TRACE(c.name);
    Link link;
    const size_t before = c.peer.Connections();
    ConnectorOptions options{
        .Reconnect = {.Sleep = [](const Context& ctx,
                                  std::chrono::nanoseconds) { return !ctx.WaitFor(10ms); }},
        .AcceptWait = 60s};
    ASSERT_NO_FATAL_FAILURE(
        link.Connect(cert_, "tls://127.0.0.1:" + std::to_string(mute_broker.Port()), c.proxy,
                     options, NewGrpcServer(),
                     {.ConnectTimeout = 60s, .TunnelTimeout = 100ms, .HandshakeTimeout = 100ms}));
    EXPECT_TRUE(c.peer.WaitForConnections(before + 3, 60s))
        << "connections: " << c.peer.Connections() - before;
    EXPECT_THAT(link.scope.out->Text(), HasSubstr(c.error));
  }
}

// The forwarding client keeps its own bounds: a target that never answers (a request with a
// body too) and one that stalls in the middle of its body end the call with an error instead of
// holding it until the broker gives up.
TEST_F(LinkTest, ForwardingBoundsTheWaitForTheHeadAndAStalledBody) {
  fakes::HostilePeer target({.Rule = [](const fakes::PeerRequest& r, int) {
    return r.Path() == "/stall" ? fakes::Hostility::kStallAfterHeaders
                                : fakes::Hostility::kNeverAnswer;
  }});
  Link link;
  link.forward_bound = 300ms;
  ASSERT_NO_FATAL_FAILURE(link.Start(cert_, "tls"));
  auto s = link.Session();
  ASSERT_TRUE(s);

  auto with_body = Req(target.URL("/silent"), "POST");
  with_body.mutable_http_request()->set_body("payload");
  struct Case {
    agent::v1::ForwardRequest req;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Req(target.URL("/silent")), "timeout awaiting response headers"},
           {with_body, "timeout awaiting response headers"},
           {Req(target.URL("/stall")), "response body stalled"},
       }) {
    SCOPED_TRACE(c.req.http_request().method() + " " + c.req.http_request().url());
    // No deadline on the call: only the transport's bounds end the request.
    grpc::ClientContext cc;
    cc.set_wait_for_ready(true);
    agent::v1::ForwardResponse resp;
    auto st = s->Stub().Forward(&cc, c.req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << st.error_message();
    EXPECT_THAT(st.error_message(), HasSubstr(c.error));
  }
  EXPECT_EQ(target.Requests().size(), 3u);

  // A call with a deadline of its own (the call's, or the request's options) gives a slow target
  // the time the broker asked for, beyond the wait for a head that bounds a call without one.
  fakes::HttpServer slow([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);  // well past the 300 ms bound
    res.set_content("late", "text/plain");
  });
  auto with_timeout = Req(slow.URL("/late"));
  with_timeout.mutable_http_request()->mutable_options()->mutable_timeout()->set_seconds(60);
  for (bool call_deadline : {true, false}) {
    SCOPED_TRACE(call_deadline ? "call deadline" : "options timeout");
    grpc::ClientContext cc;
    if (call_deadline) cc.set_deadline(std::chrono::system_clock::now() + 60s);
    cc.set_wait_for_ready(true);
    agent::v1::ForwardResponse resp;
    auto st = s->Stub().Forward(&cc, call_deadline ? Req(slow.URL("/late")) : with_timeout, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.http_response().body(), "late");
  }
}

// A TCP relay in front of the broker that counts the bytes the agent sends and can go silent: its
// connections then stay open but pass nothing on and read nothing, as when the broker is lost
// behind a half-open connection. Connections made after that pass bytes again.
class SilenceableRelay {
 public:
  explicit SilenceableRelay(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  ~SilenceableRelay() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    std::list<Pair> links;  // the tasks count bytes under mu_: they are joined without it
    {
      std::lock_guard lock(mu_);
      links.swap(links_);
    }
    for (Pair& l : links) {
      (void)!::write(l.wake[1], "x", 1);
      l.task.join();
      for (int fd : {l.agent, l.up, l.wake[0], l.wake[1]}) ::close(fd);
    }
    ::close(listen_fd_);
  }

  int Port() const { return port_; }
  // Every connection open now goes silent.
  void Silence() {
    std::lock_guard lock(mu_);
    for (Pair& l : links_) (void)!::write(l.wake[1], "s", 1);
  }
  // Waits until the agent has sent `n` bytes in all.
  bool WaitForAgentBytes(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return agent_bytes_ >= n; });
  }
  size_t AgentBytes() {
    std::lock_guard lock(mu_);
    return agent_bytes_;
  }

 private:
  struct Pair {
    int agent = -1, up = -1;
    int wake[2] = {-1, -1};
    std::thread task;
  };

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      std::lock_guard lock(mu_);
      Pair& l = links_.emplace_back();
      l.agent = fd;
      l.up = up;
      if (::pipe2(l.wake, O_CLOEXEC) != 0) std::abort();
      l.task = std::thread([this, &l] { copy(l); });
    }
  }

  // Copies both ways until a side ends or a wake-up comes; after "s", holds until the next one.
  void copy(Pair& l) {
    char buf[16384];
    pollfd p[3] = {{l.agent, POLLIN, 0}, {l.up, POLLIN, 0}, {l.wake[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents != 0) {
        char why = 0;
        if (::read(l.wake[0], &why, 1) == 1 && why == 's') {
          pollfd w{l.wake[0], POLLIN, 0};
          ::poll(&w, 1, -1);  // silent: nothing is read or passed on until the relay goes
        }
        return;
      }
      for (int i : {0, 1}) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        if (i == 0) {
          std::lock_guard lock(mu_);
          agent_bytes_ += static_cast<size_t>(n);
          cv_.notify_all();
        }
      }
    }
  }

  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t agent_bytes_ = 0;
  std::list<Pair> links_;
  std::jthread acceptor_;
};

// The server pings an idle link: a broker that answers keeps it, one that goes silent while the
// connection stays open is dropped after the ping's time-out, and the link dials again.
TEST(Link, KeepalivePingsKeepAHealthyBrokerAndReplaceASilentOne) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.StartBroker(nullptr));
  SilenceableRelay relay(std::stoi(link.broker->Address().substr(10)));
  ConnectorOptions options{
      .Reconnect = {.Sleep = [](const Context& ctx,
                                std::chrono::nanoseconds) { return !ctx.WaitFor(10ms); }},
      .AcceptWait = 60s};
  ASSERT_NO_FATAL_FAILURE(
      link.Connect(nullptr, "tcp://127.0.0.1:" + std::to_string(relay.Port()), "", options,
                   NewGrpcServer({.KeepaliveTime = 100ms, .KeepaliveTimeout = 5s})));
  auto first = link.Session();
  ASSERT_TRUE(first);
  auto get_info = [](fakes::BrokerSession& s) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    cc.set_wait_for_ready(true);
    agent::v1::GetInfoResponse info;
    return s.Stub().GetInfo(&cc, {}, &info);
  };
  ASSERT_TRUE(get_info(*first).ok());

  // Idle, the agent sends only pings (a PING frame is 17 bytes); the broker answers them and the
  // link stays.
  const size_t idle = relay.AgentBytes();
  EXPECT_TRUE(relay.WaitForAgentBytes(idle + 5 * 17, 60s))
      << "the agent sent " << relay.AgentBytes() - idle << " bytes on the idle link";
  EXPECT_FALSE(first->Closed().Done());
  auto again = get_info(*first);
  EXPECT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(link.broker->Accepted(), 1);

  // Silent: the unanswered ping drops the connection and the link dials again.
  relay.Silence();
  auto second = link.broker->NextSession(60s);
  ASSERT_TRUE(second) << second.error().Message();
  auto st = get_info(**second);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(link.broker->Accepted(), 2);
}

// What the broker may make the core hold is bounded: a message over the receive limit is refused
// before the service sees it and the link serves the next call; a call whose header block is over
// the metadata limit costs the broker its connection, and the link dials again.
TEST(Link, RefusesOversizedMessagesAndMetadata) {
  std::atomic<int> hits{0};
  fakes::HttpServer target([&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  Link link;
  ConnectorOptions options{
      .Reconnect = {.Sleep = [](const Context& ctx,
                                std::chrono::nanoseconds) { return !ctx.WaitFor(10ms); }},
      .AcceptWait = 60s};
  ASSERT_NO_FATAL_FAILURE(link.Start(nullptr, "tcp", "", "127.0.0.1", options));
  auto s = link.Session();
  ASSERT_TRUE(s);

  auto big = Req(target.URL("/"), "POST");
  big.mutable_http_request()->set_body(std::string(kMaxBrokerMessageBytes, 'a'));
  agent::v1::ForwardResponse resp;
  auto st = Forward(*s, big, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_EQ(hits, 0);
  // Just under the limit: forwarded, on the same connection.
  auto fits = Req(target.URL("/"), "POST");
  fits.mutable_http_request()->set_body(std::string(kMaxBrokerMessageBytes - 1024, 'a'));
  st = Forward(*s, fits, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.http_response().body(), "ok");
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(link.broker->Accepted(), 1);

  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 60s);
  cc.AddMetadata("x-pad", std::string(kMaxBrokerMetadataBytes, 'a'));
  agent::v1::GetInfoResponse info;
  auto md = s->Stub().GetInfo(&cc, {}, &info);
  EXPECT_EQ(md.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << md.error_message();
  EXPECT_TRUE(info.token().value().empty());
  auto next = link.broker->NextSession(60s);
  ASSERT_TRUE(next) << next.error().Message();
  st = Forward(**next, Req(target.URL("/")), &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(hits, 2);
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
