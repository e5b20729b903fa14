// The broker link's connector and the port-less gRPC server it runs.
#include "core/rpc/connector.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <mutex>
#include <tuple>

#include "core/rpc/service.h"
#include "lib/base/gofmt.h"
#include "lib/retryhttp/client.h"

namespace zvk::rpc {
namespace {

// One served connection: the pump task and how to stop it.
struct PumpTask {
  CancelFunc stop;
  Context done;
  std::jthread thread;
};

class RelayServer final : public grpcServer {
 public:
  explicit RelayServer(GrpcServerOptions options) : options_(options) {
    std::tie(cut_ctx_, cut_) = WithCancel(Background());
  }
  ~RelayServer() override {
    endPumps();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  void RegisterService(grpc::Service* service) override { services_.push_back(service); }

  Result<void> Start() override {
    std::lock_guard lock(mu_);
    if (server_) return {};
    grpc::ServerBuilder builder;
    for (grpc::Service* s : services_) builder.RegisterService(s);
    // Keepalive pings on the relayed connections, calls or none, and no cap on pings without
    // data in between: an idle link is pinged every KeepaliveTime for as long as it lasts.
    const int keepalive_ms = static_cast<int>(options_.KeepaliveTime.count());
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, keepalive_ms);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                               static_cast<int>(options_.KeepaliveTimeout.count()));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // What a broker may make the core buffer: one message (a larger one fails its call with
    // RESOURCE_EXHAUSTED), and one call's header block (a larger one ends the connection, and the
    // link dials again).
    builder.SetMaxReceiveMessageSize(kMaxBrokerMessageBytes);
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxBrokerMetadataBytes);
    server_ = builder.BuildAndStart();
    if (!server_) return Fail("failed to start the grpc server");
    return {};
  }

  Result<void> Serve(net::RelayListener& listener) override {
    if (auto ok = Start(); !ok) return ok;
    for (;;) {
      auto conn = listener.Accept();
      if (!conn) {
        // The listener is closed only when the link stops; that may come before the server's
        // own stop (a denial ends the redial loop first): either way serving ends quietly.
        if (conn.error().Is(net::kErrNetClosing)) return {};
        std::lock_guard lock(mu_);
        if (stopped_) return {};
        return Fail(conn.error());
      }
      // gRPC reads its end on its poller threads: it must not block.
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
        (void)(*conn)->Close();
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopped_) {
        ::close(sv[0]);
        ::close(sv[1]);
        (void)(*conn)->Close();
        return {};
      }
      reapPumps();
      grpc::AddInsecureChannelFromFd(server_.get(), sv[0]);  // the server owns sv[0] now
      auto [ctx, stop] = WithCancel(Background());
      auto [done, finish] = WithCancel(Background());
      PumpTask& task = pumps_.emplace_back(PumpTask{stop, done, {}});
      task.thread = std::jthread([c = *conn, local = sv[1], ctx, finish] {
        net::Pump(*c, local, ctx);
        ::close(local);
        (void)c->Close();
        finish();
      });
    }
  }

  void GracefulStop() override { stop(std::nullopt); }
  void Stop() override { stop(std::chrono::system_clock::now()); }

 private:
  void stop(std::optional<std::chrono::system_clock::time_point> deadline) {
    grpc::Server* srv = nullptr;
    {
      std::unique_lock lock(mu_);
      if (stopped_) {
        // A stop during a graceful one: cutting the connections ends the running calls.
        lock.unlock();
        if (deadline) {
          cut_();
          endPumps();
        }
        return;
      }
      stopped_ = true;
      srv = server_.get();
    }
    if (srv != nullptr) {
      if (deadline) {
        srv->Shutdown(*deadline);
      } else {
        srv->Shutdown();
      }
    }
    endPumps(/*drain=*/!deadline);
  }

  // Ends the connections' pump tasks. With `drain` (a graceful stop, once gRPC has finished its
  // calls and closed its ends), each pump first passes on what gRPC wrote last, within a bound
  // and unless a stop cuts it: the answer of a call that finished during the stop must still
  // reach the broker.
  void endPumps(bool drain = false) {
    std::list<PumpTask> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    if (drain) {
      auto [limit, cancel_limit] = WithTimeout(cut_ctx_, kDrainBound);
      for (PumpTask& p : pumps) {
        auto [either, wake] = WithCancel(Background());
        ContextCallback on_done = AfterFunc(p.done, wake);
        ContextCallback on_limit = AfterFunc(limit, wake);
        either.Wait();
      }
      cancel_limit();
    }
    for (PumpTask& p : pumps) p.stop();
    pumps.clear();  // joins
  }

  // Drops the tasks whose connections have ended (under mu_).
  void reapPumps() {
    pumps_.remove_if([](const PumpTask& p) { return p.done.Done(); });
  }

  // How long a graceful stop lets the connections pass on their last bytes.
  static constexpr std::chrono::seconds kDrainBound{10};

  const GrpcServerOptions options_;
  std::mutex mu_;
  bool stopped_ = false;
  // Done once a stop cuts a graceful one short.
  Context cut_ctx_;
  CancelFunc cut_;
  std::vector<grpc::Service*> services_;
  std::unique_ptr<grpc::Server> server_;
  std::list<PumpTask> pumps_;
};

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace

std::shared_ptr<grpcServer> NewGrpcServer(GrpcServerOptions options) {
  return std::make_shared<RelayServer>(options);
}

std::shared_ptr<rpcServer> NewServer(const config::Config& config, telemetry::Telemetry telemetry,
                                     std::string agentId, std::chrono::milliseconds forward_bound) {
  auto make_client = [forward_bound](bool bound_waits) {
    auto transport = retryhttp::DefaultPooledTransport();
    transport->DisableKeepAlives = true;
    transport->MaxIdleConnsPerHost = 0;
    // Without a deadline of the call's own, the forwarding bound; with one, that deadline bounds
    // the request whole.
    const auto bound = bound_waits ? forward_bound : std::chrono::milliseconds(0);
    transport->ResponseHeaderTimeout = bound;
    transport->ResponseStallTimeout = bound;
    auto client = std::make_shared<retryhttp::HTTPClient>(transport);
    client->FollowRedirects = false;
    return client;
  };
  return std::make_shared<rpcServer>(config, std::move(telemetry), std::move(agentId),
                                     make_client(true), make_client(false));
}

Result<std::unique_ptr<GrpcConnector>> NewConnector(
    std::shared_ptr<grpcServer> server, telemetry::Telemetry telemetry, const url::URL& u,
    std::shared_ptr<rpcServer> service, net::ProxyDialer dialer, ErrorCallback errorCallback,
    Context interruptCh, Context shutdownCh, ConnectorOptions options) {
  if (u.Scheme != "tcp" && u.Scheme != "tls") {
    return Fail(Error(fmt::format("broker address {} has invalid scheme {}", Quote(u.String()),
                                  Quote(u.Scheme))));
  }
  // The broker asks for the agent token on the link: in the clear only on this machine, or when
  // the operator says so.
  if (u.Scheme == "tcp" && !options.AllowPlaintext && !IsLoopback(u.Hostname())) {
    return Fail(Error(fmt::format(
        "broker address {} uses plain tcp to a host that is not a loopback address; the agent "
        "token would travel unencrypted (set -broker-allow-plaintext or "
        "ZVK_AGENT_BROKER_ALLOW_PLAINTEXT to allow it)",
        Quote(url::StripForLog(u)))));
  }
  std::unique_ptr<GrpcConnector> c(new GrpcConnector());
  server->RegisterService(service.get());
  if (auto ok = server->Start(); !ok) return Fail(ok.error());
  c->connRelay_ = std::make_unique<net::RelayListener>();
  c->connRelay_->AcceptWait = options.AcceptWait;
  c->proxy_ = std::make_unique<net::ProxyDialer>(std::move(dialer));
  const net::ProxyDialer* proxy = c->proxy_.get();
  net::RelayListener* relay = c->connRelay_.get();
  c->reconnector_ = std::make_unique<net::Reconnecter>(
      u, [proxy](const Context& ctx, const url::URL& to) { return proxy->Dial(ctx, to); },
      [relay](std::shared_ptr<net::Conn> conn) { return relay->RelayConnection(std::move(conn)); },
      net::ReconnecterAction::kRetry, std::chrono::seconds(1), telemetry, options.Reconnect);
  net::Reconnecter* reconnector = c->reconnector_.get();
  service->actionFn = [reconnector](net::ReconnecterAction a) { reconnector->OnNextDisconnect(a); };
  c->server_ = std::move(server);
  c->telemetry_ = std::move(telemetry);
  c->rpcServer_ = std::move(service);
  c->errorCallback_ = std::move(errorCallback);
  c->interruptCh_ = std::move(interruptCh);
  c->shutdownCh_ = std::move(shutdownCh);
  return c;
}

GrpcConnector::~GrpcConnector() {
  // Tasks still running when the connector goes: the link is cut.
  if (cancel_) cancel_();
  if (connRelay_) (void)connRelay_->Close();
  if (server_) server_->Stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void GrpcConnector::Connect() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  auto start = [this](auto fn) {
    wg_.Add(1);
    tasks_.emplace_back([this, fn] {
      fn();
      wg_.Done();
    });
  };
  // The stop watcher.
  start([this, ctx, cancel] {
    auto [any, wake] = WithCancel(Background());
    ContextCallback a = AfterFunc(interruptCh_, wake);
    ContextCallback b = AfterFunc(shutdownCh_, wake);
    ContextCallback d = AfterFunc(ctx, wake);
    any.Wait();
    if (interruptCh_.Done() && !shutdownCh_.Done()) {
      // Running calls finish first, unless the core shuts down meanwhile: then they are cut.
      auto [graceful, graceful_done] = WithCancel(Background());
      std::jthread stopper([this, graceful_done] {
        server_->GracefulStop();
        graceful_done();
      });
      auto [either, wake_either] = WithCancel(Background());
      ContextCallback g = AfterFunc(graceful, wake_either);
      ContextCallback s = AfterFunc(shutdownCh_, wake_either);
      either.Wait();
      if (!graceful.Done()) server_->Stop();
    } else {
      server_->Stop();
    }
    cancel();
  });
  // The listener closer.
  start([this, ctx] {
    ctx.Wait();
    (void)connRelay_->Close();
  });
  // The server task.
  start([this] {
    telemetry_.LogInfo("agent grpc server serving...");
    auto ok = server_->Serve(*connRelay_);
    if (!ok && !ok.error().Is(kCanceled) && !ok.error().Is(kDeadlineExceeded)) {
      telemetry_.LogError("agent grpc server exited", "error", ok.error().Message());
    } else {
      telemetry_.LogInfo("agent grpc server exited");
    }
    (void)connRelay_->Close();
  });
  // The redial task.
  start([this, ctx, cancel] {
    reconnector_->Run(ctx);
    cancel();
  });
}

Result<void> GrpcConnector::Wait() {
  wg_.Wait();
  if (errorCallback_) {
    if (auto err = errorCallback_()) return Fail(*err);
  }
  return {};
}

}  // namespace zvk::rpc
