/*
 * Builds and tears down the host's side of a gRPC plugin connection. newGRPCClient dials the
 * plugin, by its address or through a muxer, then starts three tasks: the broker's dispatch loop,
 * the stream that feeds it, and the relay that copies the plugin's output to the host's writers.
 * Dispense passes the channel and the broker to the plugin definition found by name. Close and the
 * destructor must end the broker and the relay before waiting, since the tasks return only when
 * their streams end.
 */
#include "lib/plugin/grpc/grpc_client.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"
#include "lib/plugin/client.h"
#include "lib/plugin/grpc/grpc_broker.h"
#include "lib/plugin/grpc/grpc_conn.h"
#include "lib/plugin/grpc/grpc_internal.h"
#include "lib/plugin/grpc_mux.h"
#include "proto/plugin/grpc/health/v1/health.grpc.pb.h"
#include "proto/plugin/internal/plugin/grpc_controller.grpc.pb.h"
#include "proto/plugin/internal/plugin/grpc_stdio.grpc.pb.h"

namespace zvk::plugin {
namespace {

namespace pb = ::plugin;

// The host's end of the standard-stream relay.
class grpcStdioClient {
 public:
  // Opens the relay stream; it ends when `ctx` does. A plugin without the relay refuses the call,
  // which shows on the first receive.
  grpcStdioClient(const Context& ctx, mvlog::LoggerPtr log, std::shared_ptr<grpc::Channel> conn)
      : log_(std::move(log)), stub_(pb::GRPCStdio::NewStub(conn)) {
    stream_ = stub_->StreamStdio(&ctx_, google::protobuf::Empty());
    // Ending the context cancels the call, which makes a blocked Read in Run return false. The
    // callback uses this object, so the destructor stops it before the members go.
    stop_ = AfterFunc(ctx, [this] { ctx_.TryCancel(); });
  }
  ~grpcStdioClient() { stop_.Stop(); }

  void Cancel() { ctx_.TryCancel(); }

  // The receive loop: each message's bytes go to the writer of its channel.
  void Run(mvlog::Writer* out, mvlog::Writer* err) {
    pb::StdioData data;
    for (;;) {
      log_->Trace("waiting for stdio data");
      if (!stream_->Read(&data)) {
        // A false Read only says that the stream is over; Finish gives the reason. A plugin that
        // went away, a cancelled call and a missing relay are expected ends, so they are not
        // logged as errors.
        const grpc::Status st = stream_->Finish();
        switch (st.error_code()) {
          case grpc::StatusCode::OK:
            log_->Debug("received EOF, stopping recv loop", "err", "EOF");
            break;
          case grpc::StatusCode::UNAVAILABLE:
          case grpc::StatusCode::CANCELLED:
          case grpc::StatusCode::UNIMPLEMENTED:
            log_->Debug("received EOF, stopping recv loop", "err", StatusError(st));
            break;
          default:
            log_->Error("error receiving data", "err", StatusError(st));
        }
        return;
      }
      mvlog::Writer* w = nullptr;
      switch (data.channel()) {
        case pb::StdioData::STDOUT:
          w = out;
          break;
        case pb::StdioData::STDERR:
          w = err;
          break;
        default:
          log_->Warn("unknown channel, dropping", "channel", static_cast<int>(data.channel()));
          continue;
      }
      if (log_->IsTrace()) {
        log_->Trace("received data", "channel", pb::StdioData::Channel_Name(data.channel()), "len",
                    data.data().size());
      }
      // A failed write is logged and the loop goes on, so later messages are still read from the
      // plugin.
      if (auto n = w->Write(data.data()); !n) {
        log_->Error("failed to copy all bytes", "err", n.error());
      }
    }
  }

 private:
  mvlog::LoggerPtr log_;
  std::unique_ptr<pb::GRPCStdio::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<pb::StdioData>> stream_;
  ContextCallback stop_;
};

}  // namespace

struct GRPCClient::Impl {
  std::shared_ptr<grpc::Channel> conn;
  PluginSet plugins;
  Context doneCtx;
  std::shared_ptr<internal::GRPCBrokerClientImpl> brokerEnd;
  std::shared_ptr<GRPCBroker> broker;
  std::unique_ptr<pb::GRPCController::Stub> controller;
  std::unique_ptr<grpcStdioClient> stdio;
  TaskGroup tasks;  // broker dispatch, broker stream, relay
};

GRPCClient::GRPCClient() : impl_(std::make_unique<Impl>()) {}

// Both streams are ended before Wait, which would otherwise block on the running tasks. The null
// checks cover a client destroyed before newGRPCClient has filled it in.
GRPCClient::~GRPCClient() {
  if (impl_->broker) (void)impl_->broker->Close();
  if (impl_->stdio) impl_->stdio->Cancel();
  impl_->tasks.Wait();
}

std::shared_ptr<grpc::Channel> GRPCClient::Conn() const { return impl_->conn; }
std::shared_ptr<GRPCBroker> GRPCClient::Broker() const { return impl_->broker; }

Result<std::shared_ptr<GRPCClient>> newGRPCClient(const Context& done_ctx, Client& c) {
  const ClientConfig& cfg = *c.config_;
  // Without an address this is an empty NetAddr; if no muxer is used either, dialGRPCConn then
  // fails with an unknown network error.
  const runner::NetAddr addr = c.address_.value_or(runner::NetAddr{});

  auto muxer = c.getGRPCMuxer(addr);
  if (!muxer) return Fail(muxer.error());
  GRPCDialer dialer;
  // Exactly one of the two dialer fields is set. The lambda holds its own reference to the muxer,
  // so the muxer lives as long as the dial function does.
  if (*muxer) {
    dialer.Dial = [m = *muxer] { return m->Dial(); };
  } else {
    dialer.Addr = addr;
  }
  auto conn = dialGRPCConn(cfg.TLSConfig, std::move(dialer), cfg.GRPCDialOptions);
  if (!conn) return Fail(conn.error());

  std::shared_ptr<GRPCClient> out(new GRPCClient());
  GRPCClient::Impl& impl = *out->impl_;
  impl.conn = *conn;
  impl.plugins = cfg.Plugins;
  impl.doneCtx = done_ctx;
  impl.brokerEnd = std::make_shared<internal::GRPCBrokerClientImpl>(impl.conn);
  impl.broker = std::make_shared<GRPCBroker>(impl.brokerEnd, cfg.TLSConfig, c.unixSocketCfg_,
                                             c.runner_, *muxer);
  impl.tasks.Go([b = impl.broker] { b->Run(); });
  impl.tasks.Go([e = impl.brokerEnd] { e->StartStream(); });

  impl.stdio = std::make_unique<grpcStdioClient>(done_ctx, c.logger_->Named("stdio"), impl.conn);
  // The task uses a raw pointer to the relay, which stays valid because the destructor waits for
  // the tasks before Impl is destroyed. The writers are captured by copy.
  impl.tasks.Go([s = impl.stdio.get(), out_w = cfg.SyncStdout, err_w = cfg.SyncStderr] {
    s->Run(out_w.get(), err_w.get());
  });
  impl.controller = pb::GRPCController::NewStub(impl.conn);
  return out;
}

Result<void> GRPCClient::Close() {
  (void)impl_->broker->Close();
  {
    grpc::ClientContext ctx;
    // The plugin stops at once and seldom answers; one that never does must not hold Close.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    // When the plugin process exits, the call is cancelled, so Close need not sit out the two
    // seconds.
    auto stop = AfterFunc(impl_->doneCtx, [&ctx] { ctx.TryCancel(); });
    pb::Empty req, resp;
    (void)impl_->controller->Shutdown(&ctx, req, &resp);
  }
  // There is no closing a connection in gRPC: this side's calls end, and the connection goes with
  // the last reference to it.
  impl_->stdio->Cancel();
  impl_->tasks.Wait();
  return {};
}

Result<std::any> GRPCClient::Dispense(const std::string& name) {
  auto it = impl_->plugins.find(name);
  if (it == impl_->plugins.end()) {
    return Fail(Error(fmt::format("unknown plugin type: {}", name)));
  }
  auto* g = dynamic_cast<GRPCPlugin*>(it->second.get());
  if (!g) return Fail(Error(fmt::format("plugin {} doesn't support gRPC", Quote(name))));
  return g->GRPCClient(impl_->doneCtx, impl_->broker, impl_->conn);
}

Result<void> GRPCClient::Ping() {
  auto stub = ::grpc::health::v1::Health::NewStub(impl_->conn);
  grpc::ClientContext ctx;
  ::grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  ::grpc::health::v1::HealthCheckResponse resp;
  if (grpc::Status st = stub->Check(&ctx, req, &resp); !st.ok()) return Fail(StatusError(st));
  return {};
}

// ---- the host client's part ----

Result<std::shared_ptr<GRPCClientMuxer>> Client::getGRPCMuxer(const runner::NetAddr& addr) {
  // A null muxer without an error means no multiplexing, and newGRPCClient then dials the address
  // itself.
  if (protocol_ != kProtocolGRPC || !config_->GRPCBrokerMultiplex) return nullptr;
  // The first call makes the muxer and keeps either it or its error. While the flag stays set,
  // later calls return the same outcome and do not use their addr.
  if (!grpcMuxerMade_) {
    grpcMuxerMade_ = true;
    auto m = NewGRPCClientMuxer(logger_, addr);
    if (m) {
      grpcMuxer_ = *m;
    } else {
      grpcMuxerErr_ = m.error();
    }
  }
  if (grpcMuxerErr_) return Fail(*grpcMuxerErr_);
  return grpcMuxer_;
}

}  // namespace zvk::plugin
