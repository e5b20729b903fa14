/*
 * Two processes share one bidirectional stream of ConnInfo messages and use it to agree, by
 * numeric id, on further gRPC connections. Run has to be going meanwhile, since it alone moves
 * received messages into the per-id entries that the accepting and dialling sides wait on. Without
 * multiplexing, Accept opens a listener and sends its address for the peer's Dial. With it, the
 * dialling side knocks, waits for an ack and then dials through the muxer. Closing the broker ends
 * the stream and cancels the entries.
 */
#include "lib/plugin/grpc/grpc_broker.h"

#include <fmt/format.h>

#include "lib/plugin/grpc/grpc_conn.h"
#include "lib/plugin/grpc/grpc_internal.h"
#include "lib/plugin/grpc_mux.h"
#include "lib/plugin/stdio.h"

namespace zvk::plugin {

// ---- stream ends ----

namespace internal {

GRPCStreamer::GRPCStreamer() { std::tie(quit_, closeQuit_) = WithCancel(Background()); }

GRPCStreamer::~GRPCStreamer() { Close(); }

void GRPCStreamer::Close() { closeQuit_(); }

// Blocks until the sender thread in runStream has tried the write, so success means that gRPC took
// the message, not that the peer has read it.
Result<void> GRPCStreamer::Send(const pb::ConnInfo& msg) {
  SendReq req{msg, Chan<std::optional<Error>>(1)};
  // Taken before req is moved into the channel, as req.reply can't be relied on afterwards.
  auto reply = req.reply;
  if (!send_.Send(quit_, std::move(req))) return Fail(kErrBrokerClosed);
  auto err = reply.Receive();
  reply.Close();
  if (err && *err) return Fail(**err);
  return {};
}

Result<pb::ConnInfo> GRPCStreamer::Recv() {
  auto m = recv_.Receive(quit_);
  if (!m) return Fail(kErrBrokerClosed);
  return std::move(*m);
}

// Reads on the calling thread and writes on a second one, which gRPC permits for one reader and
// one writer. A blocked Read doesn't watch quit_, so callers tie quit_ to a cancel of the call.
// This end is closed on return and can't serve another stream.
template <class RW>
void GRPCStreamer::runStream(RW* rw) {
  auto [stream_ctx, stream_done] = WithCancel(quit_);
  std::thread sender([&, ctx = stream_ctx] {
    for (;;) {
      auto req = send_.Receive(ctx);
      if (!req) return;
      const bool ok = rw->Write(req->msg);
      (void)req->reply.Send(ok ? std::nullopt : std::optional<Error>(Error("EOF")));
    }
  });
  pb::ConnInfo msg;
  while (rw->Read(&msg)) {
    if (!recv_.Send(stream_ctx, msg)) break;
  }
  // Has to precede the join: the sender may be waiting for a request that never comes.
  stream_done();
  sender.join();
  Close();
}

GRPCBrokerClientImpl::GRPCBrokerClientImpl(std::shared_ptr<grpc::Channel> conn)
    : stub_(pb::GRPCBroker::NewStub(conn)) {}

void GRPCBrokerClientImpl::StartStream() {
  grpc::ClientContext ctx;
  auto stream = stub_->StartStream(&ctx);
  {
    // A closed end stops a receive that waits for the plugin.
    auto stop = AfterFunc(quit_, [&ctx] { ctx.TryCancel(); });
    runStream(stream.get());
  }
  // Finish waits for the call's final status; cancelling first keeps it from hanging on a peer
  // that holds the stream open.
  ctx.TryCancel();
  (void)stream->Finish();
}

grpc::Status GRPCBrokerServer::StartStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<pb::ConnInfo, pb::ConnInfo>* stream) {
  auto stop = AfterFunc(quit_, [ctx] { ctx->TryCancel(); });
  runStream(stream);
  return grpc::Status::OK;
}

}  // namespace internal

// ---- broker ----

struct GRPCBroker::Pending {
  // The single slot lets a message arrive before its waiter does.
  Chan<internal::pb::ConnInfo> ch{1};
  Context done;
  CancelFunc close;  // closes done; safe to call more than once
};

GRPCBroker::GRPCBroker(std::shared_ptr<internal::GRPCStreamer> streamer,
                       std::shared_ptr<TLSConfig> tls, UnixSocketConfig unix_socket_cfg,
                       std::shared_ptr<runner::AddrTranslator> translator,
                       std::shared_ptr<GRPCMuxer> muxer)
    : streamer_(std::move(streamer)),
      tls_(std::move(tls)),
      unixSocketCfg_(std::move(unix_socket_cfg)),
      addrTranslator_(std::move(translator)),
      muxer_(std::move(muxer)) {
  std::tie(done_, closeDone_) = WithCancel(Background());
}

// Tasks use the broker's tables and mutex, so they must end before the members go. Close comes
// first because it cancels the contexts they wait on; a knock task would otherwise wait without
// limit.
GRPCBroker::~GRPCBroker() {
  (void)Close();
  tasks_.Wait();
}

// fetch_add yields the old value, so a counter at 4 moves to 5 and 5 is returned.
uint32_t GRPCBroker::NextId() { return nextId_.fetch_add(1) + 1; }

bool GRPCBroker::muxEnabled() const { return muxer_ && muxer_->Enabled(); }

Result<void> GRPCBroker::Close() {
  streamer_->Close();
  closeDone_();
  return {};
}

// Finds or creates the entry, so message and waiter may come in either order. The shared_ptr keeps
// an entry usable after it has left the table.
std::shared_ptr<GRPCBroker::Pending> GRPCBroker::getPending(
    std::map<uint32_t, std::shared_ptr<Pending>>& table, uint32_t id) {
  std::lock_guard lock(mu_);
  auto& p = table[id];
  if (!p) {
    p = std::make_shared<Pending>();
    // Every entry ends with the broker, so no waiter outlives it.
    std::tie(p->done, p->close) = WithCancel(done_);
  }
  return p;
}

void GRPCBroker::Run() {
  for (;;) {
    auto msg = streamer_->Recv();
    if (!msg) return;
    const uint32_t id = msg->service_id();
    // Knock requests go to the accepting side, acks and addresses to the dialling side. For id 7,
    // knock=true with ack=false reaches listenForKnocks, while knock=true with ack=true reaches
    // knock().
    if (msg->has_knock() && msg->knock().knock() && !msg->knock().ack()) {
      (void)getPending(serverStreams_, id)->ch.TrySend(*msg);
      continue;
    }
    auto p = getPending(clientStreams_, id);
    // The entry goes once its waiter has what it wanted, or after the time-out.
    tasks_.Go([this, id, p] {
      (void)p->done.WaitFor(kTimeout);
      std::lock_guard lock(mu_);
      // The id may have a newer entry by now; comparing pointers keeps this task from erasing it.
      if (auto it = clientStreams_.find(id); it != clientStreams_.end() && it->second == p) {
        clientStreams_.erase(it);
      }
    });
    (void)p->ch.TrySend(std::move(*msg));  // dropped when the entry already holds one
  }
}

namespace {

// The listener of a multiplexed Accept: closing it also ends the identifier's entry.
class KnockListener : public Listener {
 public:
  KnockListener(std::shared_ptr<Listener> inner, std::function<void()> on_close)
      : inner_(std::move(inner)), onClose_(std::move(on_close)) {}
  Result<std::shared_ptr<braidline::Conn>> Accept() override { return inner_->Accept(); }
  Result<void> Close() override {
    if (auto r = inner_->Close(); !r) return r;
    onClose_();
    return {};
  }
  std::string Network() const override { return inner_->Network(); }
  std::string Address() const override { return inner_->Address(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::function<void()> onClose_;
};

}  // namespace

Result<std::shared_ptr<Listener>> GRPCBroker::Accept(uint32_t id) {
  if (muxEnabled()) {
    auto p = getPending(serverStreams_, id);
    tasks_.Go([this, id, p] {
      if (auto r = listenForKnocks(id, p); !r) {
        internal::Logf(fmt::format("[ERR]: error listening for knocks, id: {}, error: {}", id,
                                   r.error().Message()));
      }
    });
    auto l = muxer_->Listener(id, p->done);
    if (!l) return Fail(l.error());
    // The callback holds a raw this, so the listener must be closed while the broker lives.
    // Closing the entry makes listenForKnocks return without error.
    return std::shared_ptr<Listener>(std::make_shared<KnockListener>(*l, [this, id, p] {
      p->close();
      std::lock_guard lock(mu_);
      if (auto it = serverStreams_.find(id); it != serverStreams_.end() && it->second == p) {
        serverStreams_.erase(it);
      }
    }));
  }

  // The listener exists before its address is sent, so the peer can connect as soon as it has the
  // message.
  auto l = serverListener_unix(unixSocketCfg_);
  if (!l) return Fail(l.error());
  runner::NetAddr addr{(*l)->Network(), (*l)->Address()};
  if (addrTranslator_) {
    auto t = addrTranslator_->HostToPlugin(addr);
    if (!t) {
      (void)(*l)->Close();
      return Fail(t.error());
    }
    addr = *t;
  }
  internal::pb::ConnInfo info;
  info.set_service_id(id);
  info.set_network(addr.network);
  info.set_address(addr.address);
  if (auto s = streamer_->Send(info); !s) {
    (void)(*l)->Close();
    return Fail(s.error());
  }
  return *l;
}

Result<void> GRPCBroker::listenForKnocks(uint32_t id, std::shared_ptr<Pending> p) {
  for (;;) {
    auto msg = p->ch.Receive(p->done);
    if (!msg) return {};
    internal::pb::ConnInfo ack;
    ack.set_service_id(id);
    ack.mutable_knock()->set_knock(true);
    ack.mutable_knock()->set_ack(true);
    // A refused knock is still acked, with the reason in the error field, so the dialler fails at
    // once instead of waiting out its time-out.
    if (auto r = muxer_->AcceptKnock(id); !r) ack.mutable_knock()->set_error(r.error().Message());
    if (auto s = streamer_->Send(ack); !s) {
      return Fail(Errorf("error sending back knock acknowledgement: {}", s.error()));
    }
  }
}

void GRPCBroker::AcceptAndServe(uint32_t id, const GRPCServerFunc& server) {
  auto l = Accept(id);
  if (!l) {
    internal::Logf(
        fmt::format("[ERR] plugin: plugin acceptAndServe error: {}", l.error().Message()));
    return;
  }
  grpc::ServerBuilder builder;
  auto srv = BridgedServer::Prepare(builder, serverCredentials(tls_.get()));
  if (!srv) {
    internal::Logf(
        fmt::format("[ERR] plugin: plugin acceptAndServe error: {}", srv.error().Message()));
    (void)(*l)->Close();
    return;
  }
  if (server) server(builder);
  if (auto s = (*srv)->Start(builder); !s) {
    internal::Logf(
        fmt::format("[ERR] plugin: plugin acceptAndServe error: {}", s.error().Message()));
    (void)(*l)->Close();
    return;
  }
  // A closing broker stops the server gracefully; a server that stops ends the wait.
  auto [local, close_local] = WithCancel(done_);
  std::thread serving([&, close_local = close_local] {
    (void)(*srv)->Serve(*l);
    close_local();
  });
  // Wakes when Serve returns by itself or when the broker closes. In the second case GracefulStop
  // makes Serve return, so the join can finish before the locals used by the thread go.
  local.Wait();
  (*srv)->GracefulStop();
  serving.join();
  (void)(*l)->Close();
}

Result<std::shared_ptr<grpc::Channel>> GRPCBroker::Dial(uint32_t id) {
  return DialWithOptions(id, {});
}

Result<void> GRPCBroker::knock(uint32_t id) {
  internal::pb::ConnInfo req;
  req.set_service_id(id);
  req.mutable_knock()->set_knock(true);
  if (auto s = streamer_->Send(req); !s) return Fail(s.error());
  // The ack may already be here; Run then made the entry, and its slot holds the ack.
  auto p = getPending(clientStreams_, id);
  auto reply = p->ch.ReceiveFor(kTimeout);
  p->close();
  if (!reply) {
    return Fail(
        Error(fmt::format("timeout waiting for multiplexing knock handshake on id {}", id)));
  }
  if (!reply->has_knock() || !reply->knock().knock() || !reply->knock().ack()) {
    return Fail(Error(fmt::format(
        "handshake failed for multiplexing on id {}; expected knock and ack, but got {}", id,
        reply->knock().ShortDebugString())));
  }
  if (!reply->knock().error().empty()) {
    return Fail(Error(fmt::format("failed to knock for id {}: {}", id, reply->knock().error())));
  }
  return {};
}

Result<std::shared_ptr<grpc::Channel>> GRPCBroker::DialWithOptions(
    uint32_t id, const std::vector<GRPCDialOption>& opts) {
  if (muxEnabled()) {
    // The channel may outlive the broker, so the callback holds only a weak reference and fails
    // with kErrBrokerClosed once the broker is gone. This needs a broker owned by a shared_ptr.
    std::weak_ptr<GRPCBroker> weak = weak_from_this();
    GRPCDialer dialer{
        .Addr = std::nullopt, .Dial = [weak, id]() -> Result<std::shared_ptr<braidline::Conn>> {
          auto self = weak.lock();
          if (!self) return Fail(kErrBrokerClosed);
          // Held over both knock and Dial, so that no other dial's knock comes between this knock
          // and its connection.
          std::lock_guard lock(self->dialMutex_);
          if (auto k = self->knock(id); !k) {
            return Fail(Errorf("failed to knock before dialling client: {}", k.error()));
          }
          return self->muxer_->Dial();
        }};
    return dialGRPCConn(tls_, std::move(dialer), opts);
  }

  auto p = getPending(clientStreams_, id);
  auto info = p->ch.ReceiveFor(kTimeout);
  if (!info) return Fail("timeout waiting for connection info");
  p->close();
  runner::NetAddr addr{info->network(), info->address()};
  if (addrTranslator_) {
    auto t = addrTranslator_->PluginToHost(addr);
    if (!t) return Fail(t.error());
    addr = *t;
  }
  // Checked after translation, so the translator's result must be tcp or unix as well.
  if (addr.network != "tcp" && addr.network != "unix") {
    return Fail(Error(fmt::format("unknown address type: {}", info->address())));
  }
  return dialGRPCConn(tls_, GRPCDialer{.Addr = addr, .Dial = nullptr}, opts);
}

}  // namespace zvk::plugin
