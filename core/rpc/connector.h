// The broker link: a gRPC server whose only listener is the relay listener of the dialled
// connections, the redial loop that feeds it, and the stop that follows the core's interrupt
// (running calls finish first) or shutdown (everything is cut at once).
//
// Tasks per link: the stop watcher, the listener closer, the server task and the redial task;
// the gRPC server runs each call in a task of its own and one pump task per connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/rpc/net/net.h"
#include "internal/config/config.h"
#include "internal/telemetry/telemetry.h"
#include "lib/retryhttp/client.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/sync.h"
#include "lib/url/url.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace zvk::rpc {

class rpcServer;

// What the connector needs of the gRPC server.
class grpcServer {
 public:
  virtual ~grpcServer() = default;
  // Stops taking connections, lets running calls finish, then stops.
  virtual void GracefulStop() = 0;
  virtual void RegisterService(grpc::Service* service) = 0;
  // Builds the server once its services are registered, so that Serve takes the first
  // connection at once.
  [[nodiscard]] virtual Result<void> Start() = 0;
  // Serves the connections the listener hands over until the listener is closed.
  [[nodiscard]] virtual Result<void> Serve(net::RelayListener& listener) = 0;
  // Closes every connection and ends every call at once.
  virtual void Stop() = 0;
};

struct GrpcServerOptions {
  // The server pings the broker once the link has carried no frame for KeepaliveTime, with or
  // without a call running, and closes the link when the broker does not answer within
  // KeepaliveTimeout: a broker gone silent on a connection that stays open (half-open) is
  // noticed, and the redial loop dials again. A broker that answers its pings keeps the link.
  std::chrono::milliseconds KeepaliveTime = std::chrono::seconds(30);
  std::chrono::milliseconds KeepaliveTimeout = std::chrono::seconds(20);
};

// The largest message the broker may send, and the largest header block (metadata) of a call:
// gRPC's own defaults, made explicit so that a hostile broker cannot make the core buffer more. The
// broker's messages are small (a forwarded request with its text body, data-key requests, an empty
// information request); what comes back can be larger (a forwarded reply of up to 10 MiB), which is
// the broker's receive limit, not ours.
inline constexpr int kMaxBrokerMessageBytes = 4 * 1024 * 1024;
inline constexpr int kMaxBrokerMetadataBytes = 8 * 1024;

// A gRPC server without a listening port: each connection taken from the listener is served
// through one end of a socket pair, pumped to the connection by a task of its own.
std::shared_ptr<grpcServer> NewGrpcServer(GrpcServerOptions options = {});

// The agent service with its forwarding HTTP clients: the pooled transport defaults (proxies from
// the environment, bounded connect and TLS handshake), no connection reuse, no redirect followed
// and no overall time-out. A forwarded request whose call or options carry a deadline is bounded by
// it alone; one without gets `forward_bound` on the wait for a response head and on a stalled
// body.
std::shared_ptr<rpcServer> NewServer(
    const config::Config& config, telemetry::Telemetry telemetry, std::string agentId,
    std::chrono::milliseconds forward_bound = retryhttp::kDefaultResponseHeaderTimeout);

// Returns the core's stored fatal error, if any.
using ErrorCallback = std::function<std::optional<Error>()>;

struct ConnectorOptions {
  // Allows a "tcp" broker address for a host that is not a loopback address. A plain connection
  // carries the agent token in the clear, so this takes the operator's explicit setting.
  bool AllowPlaintext = false;
  net::ReconnecterOptions Reconnect = {};
  // How long a dialled connection waits for the gRPC server to take it. The server is always
  // waiting while it serves, so this is short; a hand-over it misses closes the connection and
  // the link dials again after its back-off. Tests that take the broker's first connection give
  // it a generous bound, so that a busy machine does not make them wait for the redial.
  std::chrono::nanoseconds AcceptWait = std::chrono::milliseconds(100);
};

class GrpcConnector {
 public:
  ~GrpcConnector();
  GrpcConnector(const GrpcConnector&) = delete;
  GrpcConnector& operator=(const GrpcConnector&) = delete;

  // Starts the link's tasks and returns.
  void Connect();
  // Waits until every task of the link has ended, then returns the error callback's error.
  [[nodiscard]] Result<void> Wait();

 private:
  friend Result<std::unique_ptr<GrpcConnector>> NewConnector(std::shared_ptr<grpcServer>,
                                                             telemetry::Telemetry, const url::URL&,
                                                             std::shared_ptr<rpcServer>,
                                                             net::ProxyDialer, ErrorCallback,
                                                             Context, Context, ConnectorOptions);
  GrpcConnector() = default;

  WaitGroup wg_;
  std::shared_ptr<grpcServer> server_;
  telemetry::Telemetry telemetry_;
  std::shared_ptr<rpcServer> rpcServer_;
  std::unique_ptr<net::Reconnecter> reconnector_;
  std::unique_ptr<net::RelayListener> connRelay_;
  std::unique_ptr<net::ProxyDialer> proxy_;
  ErrorCallback errorCallback_;
  Context interruptCh_;
  Context shutdownCh_;
  CancelFunc cancel_;  // ends the link (set by Connect)
  std::vector<std::jthread> tasks_;
};

// Builds the link for the broker at `u` ("tcp" or "tls"); nothing runs until Connect.
[[nodiscard]] Result<std::unique_ptr<GrpcConnector>> NewConnector(
    std::shared_ptr<grpcServer> server, telemetry::Telemetry telemetry, const url::URL& u,
    std::shared_ptr<rpcServer> service, net::ProxyDialer dialer, ErrorCallback errorCallback,
    Context interruptCh, Context shutdownCh, ConnectorOptions options = {});

}  // namespace zvk::rpc
