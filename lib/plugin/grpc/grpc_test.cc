// The gRPC transport: a real plugin process served through Serve and started with automatic
// mutual TLS, and in-process servers and brokers for the edge cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/plugin/client.h"
#include "lib/plugin/grpc/grpc_broker.h"
#include "lib/plugin/grpc/grpc_client.h"
#include "lib/plugin/grpc/grpc_conn.h"
#include "lib/plugin/grpc/grpc_internal.h"
#include "lib/plugin/grpc/grpc_server.h"
#include "lib/plugin/grpc/testdata/grpc_test_plugin.h"
#include "lib/plugin/unix_socket.h"
#include "proto/plugin/grpc/health/v1/health.grpc.pb.h"
#include "proto/plugin/grpc/reflection/v1/reflection.grpc.pb.h"
#include "proto/plugin/grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace zvk::plugin {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Records each write separately.
class Recorder : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    // Reports the whole input as taken, so that the caller does not see a short write.
    return bytes.size();
  }
  // Returns a copy made under the lock: tests walk through it while the client may still be
  // writing from another thread.
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  size_t Total() {
    size_t n = 0;
    for (const auto& w : Writes()) n += w.size();
    return n;
  }
  std::string Text() {
    std::string s;
    for (const auto& w : Writes()) s += w;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Polls every 10 ms until the limit. The last look after the loop counts a condition that came
// true during the final sleep, and makes a limit of zero still check once.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A definition of the net/rpc kind only.
class NetRPCOnly : public Plugin {
 public:
  // The class does not derive from GRPCPlugin, and that is what makes the gRPC side refuse it;
  // these two methods only satisfy the base class.
  Result<std::any> Client(MuxBroker&, std::shared_ptr<rpc::Client>) override { return Fail("no"); }
  Result<std::shared_ptr<rpc::Service>> Server(MuxBroker&) override { return Fail("no"); }
};

// Starts the plugin binary and records what comes back: out takes the plugin's standard output,
// log the client's own log. A constructor cannot use ASSERT, so a failed start leaves proto null,
// and the tests check it before anything else.
struct GRPCHost {
  std::shared_ptr<Recorder> out = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  std::shared_ptr<Client> client;
  std::shared_ptr<GRPCClient> proto;

  GRPCHost() {
    client = NewClient(ClientConfig{
        .HandshakeConfig = testplugin::Handshake(),
        .Plugins = {{"test", std::make_shared<testplugin::TestPlugin>()},
                    {"netonly", std::make_shared<NetRPCOnly>()}},
        .Cmd = runner::Cmd{.Path = TEST_GRPC_PLUGIN},
        .StartTimeout = std::chrono::seconds(20),
        .SyncStdout = out,
        .AllowedProtocols = {"grpc"},
        .Logger = mvlog::New({.Name = "plugin", .Level = mvlog::Level::kDebug, .Output = log}),
        .AutoMTLS = true,
    });
    // This call brings the plugin up and connects to it; the cast below yields null if the
    // negotiated protocol is not gRPC.
    auto c = client->GetClient();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) proto = std::dynamic_pointer_cast<GRPCClient>(*c);
  }
};

TEST(GRPCPluginProcess, DispensePingStdioBrokerAndKill) {
  GRPCHost host;
  ASSERT_TRUE(host.proto);
  EXPECT_EQ(host.client->GetProtocol(), "grpc");
  // The test set no TLSConfig itself, so its presence shows that AutoMTLS supplied one.
  ASSERT_TRUE(host.client->Config().TLSConfig);

  auto any = host.proto->Dispense("test");
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  // Throws if the plugin definition returned another type, which fails the test here.
  auto tc = std::any_cast<testplugin::TestClient>(*any);
  auto stub = plugintest::Test::NewStub(tc.conn);

  EXPECT_TRUE(host.proto->Ping().has_value());

  {
    grpc::ClientContext ctx;
    plugintest::EchoRequest req;
    req.set_text("hello");
    plugintest::EchoResponse resp;
    ASSERT_TRUE(stub->Echo(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.text(), "hello");
  }

  // Plugin output arrives in chunks of at most 1024 bytes, in order.
  {
    grpc::ClientContext ctx;
    plugintest::PrintRequest req;
    req.set_size(3000);
    plugintest::PrintResponse resp;
    ASSERT_TRUE(stub->Print(&ctx, req, &resp).ok());
  }
  // The reply to Print and the printed text travel in different streams, so the text may arrive
  // after the reply and has to be waited for.
  ASSERT_TRUE(Eventually([&] { return host.out->Total() >= 3000; }));
  // An exact comparison: lost, doubled or foreign output on the relay would all show up.
  EXPECT_EQ(host.out->Text(), std::string(3000, 'x'));
  for (const std::string& w : host.out->Writes()) EXPECT_LE(w.size(), 1024u);
  // 3000 bytes at 1024 a chunk need at least three: 1024, 1024 and 952. Short reads from the pipe
  // can make more, so only the lower bound is fixed.
  EXPECT_GE(host.out->Writes().size(), 3u);

  // A brokered connection: the plugin accepts on a fresh identifier, the host dials it.
  {
    grpc::ClientContext ctx;
    plugintest::BrokerResponse resp;
    ASSERT_TRUE(stub->StartBroker(&ctx, plugintest::BrokerRequest(), &resp).ok());
    auto conn = tc.broker->Dial(resp.id());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto brokered = plugintest::Test::NewStub(*conn);
    // A ClientContext serves a single call, so the brokered call cannot reuse ctx.
    grpc::ClientContext ctx2;
    plugintest::EchoRequest req;
    req.set_text("through the broker");
    plugintest::EchoResponse echo;
    grpc::Status st = brokered->Echo(&ctx2, req, &echo);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(echo.text(), "through the broker");
  }

  // Two different refusals: a name that is not in the plugin set, and a name that is there but
  // whose definition has no gRPC side.
  EXPECT_EQ(host.proto->Dispense("nope").error().Message(), "unknown plugin type: nope");
  EXPECT_EQ(host.proto->Dispense("netonly").error().Message(),
            "plugin \"netonly\" doesn't support gRPC");

  // Kill's first step, the protocol client's Close, stops the plugin through the controller: the
  // process ends on its own (exit status 0), which Kill's 2 s grace then sees. The bound here is
  // generous for loaded sanitizer builds.
  ASSERT_TRUE(host.proto->Close().has_value());
  EXPECT_TRUE(host.client->WaitExited(std::chrono::seconds(20)));
  EXPECT_THAT(host.log->Text(), HasSubstr("[INFO]  plugin: plugin process exited"));
  // Kill now meets a process that has already ended; it must still leave Exited true and must not
  // log a forced end.
  host.client->Kill();
  EXPECT_TRUE(host.client->Exited());
  EXPECT_THAT(host.log->Text(), Not(HasSubstr("plugin failed to exit gracefully")));
}

// The tests of this suite share one plugin process and one connection, so a test here must not
// kill the client or close proto.
class GRPCPluginServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = new GRPCHost(); }
  // The process is ended before the host object goes, since out and log still receive its output
  // until then.
  static void TearDownTestSuite() {
    host_->client->Kill();
    delete host_;
    host_ = nullptr;
  }
  static inline GRPCHost* host_ = nullptr;
};

TEST_F(GRPCPluginServices, HealthServesPluginAndEmptyName) {
  ASSERT_TRUE(host_->proto);
  auto stub = ::grpc::health::v1::Health::NewStub(host_->proto->Conn());
  for (const std::string name : {"plugin", ""}) {
    // Declared inside the loop because each call needs a fresh context.
    grpc::ClientContext ctx;
    ::grpc::health::v1::HealthCheckRequest req;
    req.set_service(name);
    ::grpc::health::v1::HealthCheckResponse resp;
    ASSERT_TRUE(stub->Check(&ctx, req, &resp).ok()) << name;
    EXPECT_EQ(resp.status(), ::grpc::health::v1::HealthCheckResponse::SERVING) << name;
  }
  grpc::ClientContext ctx;
  ::grpc::health::v1::HealthCheckRequest req;
  // A name the plugin's health table does not hold: the call itself fails, so there is no status
  // in resp to look at.
  req.set_service("other");
  ::grpc::health::v1::HealthCheckResponse resp;
  EXPECT_EQ(stub->Check(&ctx, req, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
}

// Sends three requests over one stream and reads each reply before the next request. The ASSERT
// macros return from this function only, so a failure here does not stop the calling test.
template <class Stub, class Req, class Resp>
void CheckReflection(std::unique_ptr<Stub> stub) {
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  Req list;
  // Setting the field is what selects this request in the oneof; the server does not read its
  // text.
  list.set_list_services("");
  ASSERT_TRUE(stream->Write(list));
  Resp resp;
  ASSERT_TRUE(stream->Read(&resp));
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  // A superset check, so the plugin may register further services. It covers the system's own
  // services as well as the test plugin's.
  EXPECT_THAT(names,
              IsSupersetOf({"grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                            "grpc.reflection.v1alpha.ServerReflection", "plugin.GRPCBroker",
                            "plugin.GRPCController", "plugin.GRPCStdio", "plugintest.Test"}));

  Req sym;
  sym.set_file_containing_symbol("plugin.GRPCStdio");
  ASSERT_TRUE(stream->Write(sym));
  // resp is reused: each Read replaces the previous content.
  ASSERT_TRUE(stream->Read(&resp));
  std::vector<std::string> files;
  for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto fd;
    ASSERT_TRUE(fd.ParseFromString(bytes));
    files.push_back(fd.name());
  }
  // The file with GRPCStdio imports empty.proto for the request type of StreamStdio, so finding
  // both shows that imports are followed.
  EXPECT_THAT(files,
              IsSupersetOf({"internal/plugin/grpc_stdio.proto", "google/protobuf/empty.proto"}));

  Req missing;
  missing.set_file_by_filename("no/such.proto");
  ASSERT_TRUE(stream->Write(missing));
  ASSERT_TRUE(stream->Read(&resp));
  // The failed lookup comes back as a message in the stream, which is why Finish below still
  // reports OK.
  EXPECT_EQ(resp.error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  // Ends the server's read loop. Without it the handler would keep waiting for a request, and
  // Finish would wait for the handler.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(GRPCPluginServices, BothReflectionVersionsListTheServices) {
  ASSERT_TRUE(host_->proto);
  namespace v1 = ::grpc::reflection::v1;
  namespace v1alpha = ::grpc::reflection::v1alpha;
  // Req and Resp cannot be deduced from the stub argument, so the types are spelled out for each
  // version.
  CheckReflection<v1::ServerReflection::Stub, v1::ServerReflectionRequest,
                  v1::ServerReflectionResponse>(
      v1::ServerReflection::NewStub(host_->proto->Conn()));
  CheckReflection<v1alpha::ServerReflection::Stub, v1alpha::ServerReflectionRequest,
                  v1alpha::ServerReflectionResponse>(
      v1alpha::ServerReflection::NewStub(host_->proto->Conn()));
}

TEST_F(GRPCPluginServices, ListenerRefusesTLSWithoutClientCertificate) {
  ASSERT_TRUE(host_->proto);
  // The fixture has already started the plugin; the call is made here for the listener's address.
  auto addr = host_->client->Start();
  ASSERT_TRUE(addr.has_value());
  ASSERT_EQ(addr->network, "unix");
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    // With TLS 1.3 a client finishes its side of the handshake before the server has judged the
    // certificate, so the refusal arrives late. The -ign_eof option keeps openssl reading although
    // its input is empty, timeout bounds the wait, and 2>&1 brings the error text into the pipe.
    const std::string cmd = fmt::format(
        "timeout 20 openssl s_client -unix '{}' -servername localhost {} -ign_eof </dev/null 2>&1",
        addr->address, version);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    // A nonzero status alone proves little, because timeout also gives one (124) when it cuts the
    // command off. The text checks below tell a refusal from a hang.
    const int rc = ::pclose(p);
    SCOPED_TRACE(output);
    // Connected, then the handshake is cut off: an alert or the end of the connection.
    EXPECT_NE(rc, 0) << version;
    // Shows that the socket was reached, so the failure belongs to the handshake and not to a
    // wrong path.
    EXPECT_THAT(output, HasSubstr("CONNECTED")) << version;
    EXPECT_THAT(output, ::testing::ContainsRegex("alert|unexpected eof")) << version;
  }
  // The plugin still serves the host afterwards.
  EXPECT_TRUE(host_->proto->Ping().has_value());
}

// ---- in-process ----

TEST(GRPCServer, InitRefusesPluginsWithoutGRPCAndWritesConfig) {
  GRPCServer server({{"netonly", std::make_shared<NetRPCOnly>()}}, DefaultGRPCServer, nullptr,
                    nullptr, nullptr, std::make_shared<Event>(),
                    mvlog::New({.Level = mvlog::Level::kOff}), nullptr);
  // Init fails in its plugin loop, when the broker task is already running, so this also exercises
  // the destructor after a half-finished Init.
  EXPECT_EQ(server.Init().error().Message(), "\"netonly\" is not a GRPC-compatible plugin");
  // Config depends on neither Init nor its outcome. The comparison fixes the key order and the
  // final newline.
  EXPECT_EQ(server.Config(), "{\"stdout_addr\":\"\",\"stderr_addr\":\"\"}\n");
}

// Rewrites every announced address to another network.
class UDPTranslator : public runner::AddrTranslator {
 public:
  Result<runner::NetAddr> HostToPlugin(const runner::NetAddr& a) override {
    // Changes the network only and keeps the address, so that a test can find the listener's path
    // again in the error message.
    return runner::NetAddr{"udp", a.address};
  }
  Result<runner::NetAddr> PluginToHost(const runner::NetAddr& a) override { return a; }
};

// A plain in-process plugin server whose broker the test reaches, and a host-side broker.
struct InProcess {
  // Derives from both bases, so Init accepts it, and keeps the broker that Init passes in. That
  // gives a test the plugin's end directly; the methods not needed here fail.
  class BrokerSpy : public Plugin, public GRPCPlugin {
   public:
    Result<std::any> Client(MuxBroker&, std::shared_ptr<rpc::Client>) override { return Fail("-"); }
    Result<std::shared_ptr<rpc::Service>> Server(MuxBroker&) override { return Fail("-"); }
    Result<std::any> GRPCClient(const Context&, std::shared_ptr<GRPCBroker>,
                                std::shared_ptr<grpc::Channel>) override {
      return Fail("-");
    }
    Result<void> GRPCServer(std::shared_ptr<GRPCBroker> b, grpc::ServerBuilder&) override {
      broker = b;
      return {};
    }
    std::shared_ptr<GRPCBroker> broker;
  };

  std::shared_ptr<BrokerSpy> spy = std::make_shared<BrokerSpy>();
  std::shared_ptr<Event> done = std::make_shared<Event>();
  std::unique_ptr<GRPCServer> server;
  std::shared_ptr<Listener> listener;
  std::thread serving;
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<internal::GRPCBrokerClientImpl> hostEnd;
  std::shared_ptr<GRPCBroker> hostBroker;
  TaskGroup tasks;

  // Init comes first because it sets spy->broker, and the listener is made before the thread
  // because the dial needs its address. TLS, output readers and muxer are left out. The translator
  // applies to the host's broker only.
  explicit InProcess(std::shared_ptr<runner::AddrTranslator> translator = nullptr) {
    server = std::make_unique<GRPCServer>(PluginSet{{"spy", spy}}, DefaultGRPCServer, nullptr,
                                          nullptr, nullptr, done,
                                          mvlog::New({.Level = mvlog::Level::kOff}), nullptr);
    EXPECT_TRUE(server->Init().has_value());
    listener = *serverListener_unix(UnixSocketConfig{});
    serving = std::thread([this] { server->Serve(listener); });
    conn = *dialGRPCConn(nullptr, GRPCDialer{.Addr = runner::NetAddr{"unix", listener->Address()}},
                         {});
    hostEnd = std::make_shared<internal::GRPCBrokerClientImpl>(conn);
    hostBroker = std::make_shared<GRPCBroker>(hostEnd, nullptr, UnixSocketConfig{},
                                              std::move(translator), nullptr);
    // Run and StartStream both last as long as the broker connection, so each gets a task, with
    // its own reference to the object it works on.
    tasks.Go([b = hostBroker] { b->Run(); });
    tasks.Go([e = hostEnd] { e->StartStream(); });
  }
  // The order matters: closing the host's broker lets the two tasks end, Wait collects them, and
  // Stop makes Serve return so that the join can finish. A std::thread destroyed without a join
  // would end the process.
  ~InProcess() {
    (void)hostBroker->Close();
    tasks.Wait();
    server->Stop();
    serving.join();
    // Checked after the join, because Serve raises the event only as it returns.
    EXPECT_TRUE(done->Raised());
  }
};

TEST(GRPCBroker, IdentifiersCountFromOne) {
  InProcess p;
  EXPECT_EQ(p.hostBroker->NextId(), 1u);
  EXPECT_EQ(p.hostBroker->NextId(), 2u);
}

TEST(GRPCBroker, AnnouncementOfUnknownNetworkFailsTheDial) {
  InProcess p(std::make_shared<UDPTranslator>());
  // The announcement sent by this Accept passes through the translator and so names the network
  // udp, which the plugin's Dial does not know.
  auto l = p.hostBroker->Accept(5);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  auto c = p.spy->broker->Dial(5);
  ASSERT_FALSE(c.has_value());
  // The listener's own path in the message shows that the announcement did reach the plugin and
  // was refused for its network alone.
  EXPECT_EQ(c.error().Message(), "unknown address type: " + (*l)->Address());
  (void)(*l)->Close();
}

TEST(GRPCBroker, BrokeredCallInBothDirections) {
  InProcess p;
  // Host accepts and serves, plugin dials.
  std::thread serving([&] {
    // The service lives in the thread's frame, so it outlasts AcceptAndServe, which uses it by
    // pointer.
    testplugin::TestService echo(nullptr);
    p.hostBroker->AcceptAndServe(7, [&](grpc::ServerBuilder& b) { b.RegisterService(&echo); });
  });
  // Nothing orders this Dial after the Accept in the thread; the test relies on Dial waiting for
  // the announcement of 7.
  auto conn = p.spy->broker->Dial(7);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  grpc::ClientContext ctx;
  plugintest::EchoRequest req;
  req.set_text("up");
  plugintest::EchoResponse resp;
  EXPECT_TRUE(plugintest::Test::NewStub(*conn)->Echo(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.text(), "up");
  (void)p.hostBroker->Close();  // ends the served connection
  // AcceptAndServe returns only once the connection has ended, so joining before the Close above
  // would block.
  serving.join();
}

TEST(GRPCBroker, ClosedBrokerRefusesEverything) {
  InProcess p;
  (void)p.hostBroker->Close();
  (void)p.hostBroker->Close();
  // The broker was closed twice just above, so this also checks that a repeated Close does no
  // harm.
  EXPECT_EQ(p.hostBroker->Accept(1).error().Message(), "broker closed");
  // The stream object under the broker refuses with the same text as the broker itself.
  EXPECT_EQ(p.hostEnd->Send(internal::pb::ConnInfo()).error().Message(), "broker closed");
  // The plugin side sees its stream end and closes as well.
  EXPECT_TRUE(Eventually([&] {
    // The plugin learns of the end a little later than the host. An early attempt may therefore
    // still succeed, which makes the predicate false and leads to another try.
    auto r = p.spy->broker->Accept(2);
    return !r && r.error().Message() == "broker closed";
  }));
}

TEST(GRPCProtocol, UnimplementedBrokerAndMessageEncoding) {
  internal::pb::ConnInfo zero;
  // Fields at their default value are not written in this encoding, so a message with nothing set
  // takes no bytes.
  EXPECT_EQ(zero.SerializeAsString(), "");

  grpc::ServerBuilder builder;
  // Declared before srv, so it is destroyed after it: the server keeps a plain pointer to the
  // service.
  internal::UnimplementedGRPCBrokerServer unimplemented;
  auto srv = BridgedServer::Prepare(builder, grpc::InsecureServerCredentials());
  ASSERT_TRUE(srv.has_value());
  builder.RegisterService(&unimplemented);
  ASSERT_TRUE((*srv)->Start(builder).has_value());
  auto l = *serverListener_unix(UnixSocketConfig{});
  std::thread serving([&] { (void)(*srv)->Serve(l); });
  auto conn = *dialGRPCConn(nullptr, GRPCDialer{.Addr = runner::NetAddr{"unix", l->Address()}}, {});
  grpc::ClientContext ctx;
  auto stream = internal::pb::GRPCBroker::NewStub(conn)->StartStream(&ctx);
  internal::pb::ConnInfo msg;
  // The handler ends the call without sending a message, so the first Read fails; the reason comes
  // with Finish.
  EXPECT_FALSE(stream->Read(&msg));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The text shows that the registered service gave the answer, and not gRPC itself for a method
  // nobody registered.
  EXPECT_EQ(st.error_message(), "method StartStream not implemented");
  (*srv)->Stop();
  // Serve returns only after the Stop above, and the join has to come before l and srv go out of
  // scope because the thread uses both.
  serving.join();
}

}  // namespace
}  // namespace zvk::plugin
