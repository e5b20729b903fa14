/*
 * Runs a plugin server and its host client in one process to check serving in test mode. Serve
 * runs on its own thread and hands over a reattach record instead of printing a handshake line.
 * The test builds a client from that record, calls the echo service over the Unix socket, and
 * checks that killing the client leaves serving alive. Cancelling the context then ends Serve,
 * which must raise CloseCh and leave no socket behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lib/plugin/client.h"
#include "lib/plugin/rpc.h"
#include "lib/plugin/server.h"

namespace zvk::plugin {
namespace {

// Echoes its argument back.
class EchoPlugin : public Plugin {
 public:
  // Hands out the raw RPC client, so the std::any_cast in the test must name exactly this
  // shared_ptr type.
  Result<std::any> Client(MuxBroker&, std::shared_ptr<rpc::Client> client) override {
    return std::any(client);
  }
  Result<std::shared_ptr<rpc::Service>> Server(MuxBroker&) override {
    auto s = std::make_shared<rpc::Service>();
    s->Method<std::string, std::string>(
        "Echo", [](const std::string& in, std::string* out) -> Result<void> {
          *out = in;
          return {};
        });
    return s;
  }
};

// Stands for the serving process, which is this one: waits until told it ended.
class InProcess : public runner::AttachedRunner {
 public:
  Result<runner::NetAddr> HostToPlugin(const runner::NetAddr& a) override { return a; }
  Result<runner::NetAddr> PluginToHost(const runner::NetAddr& a) override { return a; }
  std::string ID() override { return "self"; }
  Result<void> Kill(const Context&) override { return {}; }
  // Ignores the context and blocks until the test raises ended, so the process counts as running
  // throughout the exchange.
  Result<void> Wait(const Context&) override {
    ended.Wait();
    return {};
  }
  Event ended;
};

TEST(Serve, TestModeHandsOverAReattachRecord) {
  auto [ctx, cancel] = WithCancel(Context());
  auto test =
      std::make_shared<ServeTestConfig>(ServeTestConfig{.Context = ctx,
                                                        .ReattachConfigCh = Chan<ReattachConfig>(0),
                                                        .CloseCh = std::make_shared<Event>()});
  auto plugins = PluginSet{{"echo", std::make_shared<EchoPlugin>()}};
  std::jthread serving([&] {
    Serve(ServeConfig{.HandshakeConfig = {.ProtocolVersion = 2},
                      .Plugins = plugins,
                      .Logger = mvlog::New({.Level = mvlog::Level::kOff}),
                      .Test = test});
  });
  auto ra = test->ReattachConfigCh->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->ProtocolVersion, 2);
  // No GRPCServer is configured, so Serve does not switch the protocol to gRPC.
  EXPECT_EQ(ra->Proto, "netrpc");
  EXPECT_EQ(ra->Addr.network, "unix");
  EXPECT_TRUE(ra->Test);
  const std::string socket = ra->Addr.address;

  auto runner = std::make_shared<InProcess>();
  // Serve sends the record with a null ReattachFunc; the test supplies the runner that stands for
  // this process.
  ra->ReattachFunc = [runner]() -> Result<std::shared_ptr<runner::AttachedRunner>> {
    return runner;
  };
  auto client = NewClient(ClientConfig{.Plugins = plugins,
                                       .Reattach = std::make_shared<ReattachConfig>(*ra),
                                       .Logger = mvlog::New({.Level = mvlog::Level::kOff})});
  auto proto = client->GetClient();
  ASSERT_TRUE(proto) << proto.error().Message();
  EXPECT_EQ(client->NegotiatedVersion(), 2);
  auto echo = std::any_cast<std::shared_ptr<rpc::Client>>(*(*proto)->Dispense("echo"));
  std::string out;
  ASSERT_TRUE(echo->Call("Plugin.Echo", std::string("hi"), &out));
  EXPECT_EQ(out, "hi");
  client->Kill();  // a test reattachment is left alone
  // A second reply shows that the connection and the server both outlived Kill.
  ASSERT_TRUE(echo->Call("Plugin.Echo", std::string("still"), &out));

  // Serve's wait ends through the context; CloseCh is raised as Serve returns, after its listener
  // is closed.
  cancel();
  EXPECT_TRUE(test->CloseCh->WaitFor(std::chrono::seconds(10)));
  serving.join();
  EXPECT_FALSE(std::filesystem::exists(socket));
  runner->ended.Raise();
}

}  // namespace
}  // namespace zvk::plugin
