// What a plugin of the gRPC kind is, without the gRPC headers: the definition's two operations,
// the server constructor of the plugin side and the dial options of the host side. The types they
// take are in grpc/grpc_conn.h and grpc/grpc_broker.h.
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace grpc {
class Channel;
class ServerBuilder;
}  // namespace grpc

namespace zvk::plugin {

class GRPCBroker;

// The settings of one gRPC client connection (grpc_conn.h); dial options change them in order.
struct GRPCDialSettings;
using GRPCDialOption = std::function<void(GRPCDialSettings&)>;

// Makes a gRPC server: it gets a builder that already carries the plugin system's options (TLS
// credentials) and may add its own. Services are registered on the same builder afterwards.
using GRPCServerFunc = std::function<void(grpc::ServerBuilder&)>;

// The constructor that adds nothing of its own.
void DefaultGRPCServer(grpc::ServerBuilder& builder);

// A plugin definition that can be used over gRPC. A definition implements it besides Plugin
// (plugin.h), whose net/rpc operations may simply fail.
class GRPCPlugin {
 public:
  // Installs the gRPC transport (package lib/plugin/grpc, which a program with gRPC plugin
  // definitions links) into the host client and Serve.
  GRPCPlugin();
  virtual ~GRPCPlugin() = default;
  // The host-side value of the plugin over `conn`; `ctx` ends when the plugin process has exited.
  // The caller takes it out with std::any_cast.
  virtual Result<std::any> GRPCClient(const Context& ctx, std::shared_ptr<GRPCBroker> broker,
                                      std::shared_ptr<grpc::Channel> conn) = 0;
  // Registers the plugin's services on the server being built. The services must outlive the
  // server, so the definition keeps them.
  virtual Result<void> GRPCServer(std::shared_ptr<GRPCBroker> broker,
                                  grpc::ServerBuilder& server) = 0;
};

}  // namespace zvk::plugin
