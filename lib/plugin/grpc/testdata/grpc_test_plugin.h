// The gRPC test plugin's definition, shared by the plugin program and the host tests.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "lib/plugin/grpc/grpc_broker.h"
#include "lib/plugin/grpc_plugin.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/plugin.h"
#include "lib/plugin/stdio.h"
#include "lib/plugin/tasks.h"
#include "proto/plugin/testdata/plugintest.grpc.pb.h"

namespace zvk::plugin::testplugin {

// The three fields go by position into HandshakeConfig, and the plugin program and the host tests
// both call this function, so a change here reaches both sides together.
inline HandshakeConfig Handshake() { return {1, "GRPC_TEST_PLUGIN_COOKIE", "b7c1e0"}; }

// What the host gets from Dispense("test").
struct TestClient {
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<GRPCBroker> broker;
};

// Each handler answers at once; brokered serving goes on in tasks that the service owns. The
// broker may be null, as it is for the nested echo service, and then StartBroker reports
// UNIMPLEMENTED.
class TestService final : public plugintest::Test::Service {
 public:
  explicit TestService(std::shared_ptr<GRPCBroker> broker) : broker_(std::move(broker)) {}
  // The broker is closed before the wait because Wait needs the AcceptAndServe tasks to return;
  // waiting first could block on a server that nobody has told to end.
  ~TestService() override {
    if (broker_) (void)broker_->Close();
    served_.Wait();
  }

  grpc::Status Echo(grpc::ServerContext*, const plugintest::EchoRequest* req,
                    plugintest::EchoResponse* resp) override {
    resp->set_text(req->text());
    return grpc::Status::OK;
  }
  grpc::Status Print(grpc::ServerContext*, const plugintest::PrintRequest* req,
                     plugintest::PrintResponse*) override {
    const std::string bytes(static_cast<size_t>(req->size()), 'x');
    auto w = req->stderr() ? Stderr() : Stdout();
    // A failed write reaches the host as an INTERNAL status carrying the writer's message.
    if (auto n = w->Write(bytes); !n) {
      return grpc::Status(grpc::StatusCode::INTERNAL, n.error().Message());
    }
    return grpc::Status::OK;
  }
  grpc::Status StartBroker(grpc::ServerContext*, const plugintest::BrokerRequest*,
                           plugintest::BrokerResponse* resp) override {
    if (!broker_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no broker");
    const uint32_t id = broker_->NextId();
    // The task holds its own reference to the broker. The echo service is a local of the task,
    // captured by reference, so it has to live for as long as AcceptAndServe serves it.
    served_.Go([b = broker_, id] {
      // The brokered server serves the echo service only.
      TestService echo(nullptr);
      b->AcceptAndServe(id,
                        [&echo](grpc::ServerBuilder& builder) { builder.RegisterService(&echo); });
    });
    // The reply does not wait for the brokered server to start; the host gets the identifier and
    // may dial while the task is still starting up.
    resp->set_id(id);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<GRPCBroker> broker_;
  TaskGroup served_;
};

class TestPlugin : public Plugin, public GRPCPlugin {
 public:
  Result<std::any> Client(MuxBroker&, std::shared_ptr<rpc::Client>) override {
    return Fail("the test plugin speaks gRPC only");
  }
  Result<std::shared_ptr<rpc::Service>> Server(MuxBroker&) override {
    return Fail("the test plugin speaks gRPC only");
  }
  Result<std::any> GRPCClient(const Context&, std::shared_ptr<GRPCBroker> broker,
                              std::shared_ptr<grpc::Channel> conn) override {
    // The any holds a TestClient by value, so the host has to cast to exactly that type.
    return TestClient{std::move(conn), std::move(broker)};
  }
  Result<void> GRPCServer(std::shared_ptr<GRPCBroker> broker,
                          grpc::ServerBuilder& server) override {
    // gRPC does not take ownership of a registered service, so it is kept in a member. A second
    // call would destroy the earlier service, whose destructor closes its broker and waits for its
    // tasks.
    service_ = std::make_unique<TestService>(std::move(broker));
    server.RegisterService(service_.get());
    return {};
  }

 private:
  std::unique_ptr<TestService> service_;
};

}  // namespace zvk::plugin::testplugin
