// The host side of the gRPC transport: one gRPC connection to a started plugin with its broker,
// standard-stream relay and controller; plugins are dispensed by name.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/plugin/grpc_plugin.h"
#include "lib/plugin/plugin.h"
#include "lib/plugin/protocol.h"

namespace zvk::plugin {

class Client;

class GRPCClient : public ClientProtocol {
 public:
  // Ends the broker and the relay and waits for their tasks.
  ~GRPCClient() override;

  // Closes the broker, asks the plugin to stop through the controller (its answer is ignored) and
  // ends this side's streams on the connection.
  Result<void> Close() override;
  // The named plugin's GRPCClient value: "unknown plugin type: %s" for a name not in the set,
  // "plugin %q doesn't support gRPC" for a definition of the net/rpc kind only.
  Result<std::any> Dispense(const std::string& name) override;
  // One health check of the service "plugin"; only the call's error counts.
  Result<void> Ping() override;

  // The connection to the plugin.
  std::shared_ptr<grpc::Channel> Conn() const;
  std::shared_ptr<GRPCBroker> Broker() const;

 private:
  friend Result<std::shared_ptr<GRPCClient>> newGRPCClient(const Context& done_ctx, Client& c);
  GRPCClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects to the started plugin of `c` (called under its lock); `done_ctx` ends when the plugin
// process has exited.
Result<std::shared_ptr<GRPCClient>> newGRPCClient(const Context& done_ctx, Client& c);

}  // namespace zvk::plugin
