// The plugin side of the plugin system: Serve checks the cookie, negotiates the version, listens
// on a Unix socket, announces itself in the handshake line and serves the host until told to stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/client.h"
#include "lib/plugin/grpc_plugin.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/plugin.h"
#include "lib/plugin/tasks.h"

namespace zvk::plugin {

// Serving inside a test: no cookie check, no process exit, no signal handling.
struct ServeTestConfig {
  // Ends the serving when done.
  zvk::Context Context = {};
  // Receives the reattach record instead of the handshake line being printed.
  std::optional<Chan<ReattachConfig>> ReattachConfigCh = {};
  // Raised when Serve returns.
  std::shared_ptr<Event> CloseCh = {};
  // Redirect the standard output and error handles in test mode too (put back on return).
  bool SyncStdio = false;
};

struct ServeConfig {
  plugin::HandshakeConfig HandshakeConfig = {};
  // TLS chosen by the plugin itself.
  std::function<Result<std::shared_ptr<TLSConfig>>()> TLSProvider = {};
  PluginSet Plugins = {};
  VersionedPluginSets VersionedPlugins = {};
  // Present: gRPC may be served (grpc_server.h), for a plugin set whose definitions implement
  // GRPCPlugin. DefaultGRPCServer adds no options of its own.
  GRPCServerFunc GRPCServer = {};
  // The plugin-side log; absent: JSON lines at trace on the real standard error.
  mvlog::LoggerPtr Logger = {};
  std::shared_ptr<ServeTestConfig> Test = {};
  // Called once serving has ended because the host went away without asking the plugin to quit
  // (its connection dropped, or the host process died), after the socket is gone and before
  // Serve returns. Calls still under way end only after it returns.
  std::function<void()> HostLost = {};
};

// Serves until the host quits, then returns. Outside tests it ends the process with status 1 on a
// missing or wrong cookie, ignores SIGINT, SIGTERM, SIGQUIT and SIGHUP for the rest of the
// process's life (the host drives the shutdown) and points the standard output and error handles
// (stdio.h) at the host's streams while it serves. Outside tests a netrpc plugin serves exactly one
// connection, of its parent process, and serving also ends when that connection ends; serving
// ends too when the parent dies (HostLost).
void Serve(const ServeConfig& config);

}  // namespace zvk::plugin
