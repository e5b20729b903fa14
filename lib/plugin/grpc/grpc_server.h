// The plugin side of the gRPC transport: the server that Serve builds when the negotiated protocol
// is "grpc". It registers the plugin system's own services (health, reflection, broker,
// controller, standard-stream relay) and every plugin definition's services, serves the plugin's
// listener and stops on request.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/grpc_plugin.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/plugin.h"
#include "lib/plugin/protocol.h"
#include "lib/plugin/runner/runner.h"
#include "lib/plugin/tasks.h"

namespace zvk::plugin {

class GRPCMuxer;

// The configuration text of a gRPC server; nothing fills it.
struct GRPCServerConfig {
  std::string StdoutAddr = {};  // "stdout_addr"
  std::string StderrAddr = {};  // "stderr_addr"
};

class GRPCServer : public ServerProtocol {
 public:
  // `tls` absent: a plain server. `stdout_r` and `stderr_r` read the process's redirected standard
  // output and error; `done` is raised when Serve returns; `muxer` may be absent.
  GRPCServer(PluginSet plugins, GRPCServerFunc server, std::shared_ptr<TLSConfig> tls,
             std::shared_ptr<runner::Reader> stdout_r, std::shared_ptr<runner::Reader> stderr_r,
             std::shared_ptr<Event> done, mvlog::LoggerPtr logger,
             std::shared_ptr<GRPCMuxer> muxer);
  // Stops the server and waits for its tasks.
  ~GRPCServer() override;
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // {"stdout_addr":"","stderr_addr":""} and a newline.
  std::string Config() override;
  // Builds the server with every service and starts it.
  Result<void> Init() override;
  // Serves the listener until it fails or the server stops; raises the done signal on return.
  void Serve(std::shared_ptr<Listener> listener) override;
  // At once: listeners and connections closed, calls in flight cancelled; then the broker closes.
  void Stop();
  // No new calls; waits for the calls in flight; then the broker closes.
  void GracefulStop();

 private:
  struct Impl;
  PluginSet plugins_;
  GRPCServerFunc server_;
  std::shared_ptr<TLSConfig> tls_;
  std::shared_ptr<Event> doneCh_;
  mvlog::LoggerPtr logger_;
  std::shared_ptr<GRPCMuxer> muxer_;
  GRPCServerConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvk::plugin
