// The gRPC transport is a package of its own (lib/plugin/grpc), so that a program that speaks only
// netrpc links neither gRPC nor Protocol Buffers. That package installs itself here when a gRPC
// plugin definition (GRPCPlugin, grpc_plugin.h) is made, which a gRPC host and a gRPC plugin both
// do before they start or serve one.
#pragma once

#include <functional>
#include <memory>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/grpc_plugin.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/plugin.h"
#include "lib/plugin/protocol.h"
#include "lib/plugin/runner/runner.h"
#include "lib/plugin/tasks.h"

namespace zvk::plugin {

class Client;
class GRPCMuxer;

namespace internal {

// A gRPC server made for Serve, with the hard stop Serve needs at its end.
struct GRPCServing {
  std::unique_ptr<ServerProtocol> server;
  std::function<void()> stop;
};

struct GRPCTransport {
  // The protocol client over a started plugin's connection; `done` ends when the process exits.
  std::function<Result<std::shared_ptr<ClientProtocol>>(const Context& done, Client& client)>
      NewClient;
  // The plugin side's server (grpc/grpc_server.h).
  std::function<GRPCServing(
      PluginSet plugins, GRPCServerFunc server, std::shared_ptr<TLSConfig> tls,
      std::shared_ptr<runner::Reader> stdout_r, std::shared_ptr<runner::Reader> stderr_r,
      std::shared_ptr<Event> done, mvlog::LoggerPtr logger, std::shared_ptr<GRPCMuxer> muxer)>
      NewServer;
};

// Installs the transport; the first installation stays.
void InstallGRPCTransport(GRPCTransport transport);
// The installed transport, or none.
const GRPCTransport* InstalledGRPCTransport();

// The error of a program that negotiated gRPC without the transport.
inline const Error kErrNoGRPCTransport("the gRPC transport is not part of this program");

}  // namespace internal
}  // namespace zvk::plugin
