// Connections of the gRPC transport: client connections to a plugin or a brokered peer, server
// credentials, and gRPC servers that serve connections accepted from the plugin system's own
// listeners. Includes the gRPC headers: only the gRPC parts of the package and callers that pass
// dial options include it.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/braidline/conn.h"
#include "lib/plugin/grpc_plugin.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/protocol.h"
#include "lib/plugin/runner/runner.h"
#include "lib/plugin/tasks.h"

namespace zvk::plugin {

// The settings of one gRPC client connection. The plugin system fills them first (largest message
// sizes); the caller's dial options run after it and may add to or override them.
struct GRPCDialSettings {
  grpc::ChannelArguments Args;
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> Interceptors;
};

// How a client connection reaches its peer: an address gRPC connects to by itself ("unix" path or
// "tcp" host:port), or a function that makes each connection (a multiplexed stream), which is
// bridged to gRPC through a private Unix socket.
struct GRPCDialer {
  std::optional<runner::NetAddr> Addr = {};
  std::function<Result<std::shared_ptr<braidline::Conn>>()> Dial = {};
};

// A client connection: TLS with `tls` (verifying the peer against its root certificates and server
// name) or plain without one, unlimited message sizes, then `options`. It does not wait for the
// connection: connection failures show on the first calls.
Result<std::shared_ptr<grpc::Channel>> dialGRPCConn(const std::shared_ptr<TLSConfig>& tls,
                                                    GRPCDialer dialer,
                                                    const std::vector<GRPCDialOption>& options);

// A failed call's status as an error: "rpc error: code = Unavailable desc = ...".
Error StatusError(const grpc::Status& status);

// Server credentials from a TLS configuration (plain ones without).
std::shared_ptr<grpc::ServerCredentials> serverCredentials(const TLSConfig* tls);

// The PEM text of DER certificates.
std::string certsToPEM(const std::vector<std::string>& ders);

// Copies bytes both ways between two connections until either direction ends, then closes both.
void Splice(std::shared_ptr<braidline::Conn> a, std::shared_ptr<braidline::Conn> b);

// A gRPC server that serves connections taken from the plugin system's listeners (which check the
// peer's user and announce their own address). The server itself listens only on a socket in a
// private directory; each accepted connection is spliced to it, so TLS is still gRPC's own.
class BridgedServer {
 public:
  ~BridgedServer();
  BridgedServer(const BridgedServer&) = delete;
  BridgedServer& operator=(const BridgedServer&) = delete;

  // Adds the private listening port to `builder` with the credentials.
  static Result<std::unique_ptr<BridgedServer>> Prepare(
      grpc::ServerBuilder& builder, std::shared_ptr<grpc::ServerCredentials> creds);
  // Builds and starts the server.
  Result<void> Start(grpc::ServerBuilder& builder);
  grpc::Server* server() { return server_.get(); }

  // Serves connections from `listener` until it fails or the server stops; the listener's error
  // is returned unless the server was stopped.
  Result<void> Serve(std::shared_ptr<Listener> listener);
  // Stops at once: listeners and connections closed, calls in flight cancelled.
  void Stop();
  // Stops taking connections and calls, waits for the calls in flight.
  void GracefulStop();

 private:
  BridgedServer() = default;
  void closeAll();

  std::string dir_, path_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;  // guards the fields below
  bool stopped_ = false;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::vector<std::weak_ptr<braidline::Conn>> conns_;
  TaskGroup splices_;
};

}  // namespace zvk::plugin
