/*
 * Runs both ends of the shared session and decides which listener gets an incoming stream. On the
 * plugin's side a background thread accepts the connection and publishes the session, and calls
 * that need it wait in session(). GRPCServerMuxer::Accept then reads streams and hands each to the
 * listener of a pending knock or, without one, returns it as the main connection. The host's side
 * has no such loop: a knock releases one Accept of that identifier's listener, which takes the
 * next stream from the session itself. On both sides the listener and its knock have to come
 * before the stream they are meant for.
 */
#include "lib/plugin/grpc_mux.h"

#include <fmt/format.h>

#include "lib/plugin/unix_socket.h"

namespace zvk::plugin {
namespace {

// Bounds two waits: for the initial connection in session(), and for room in the knock channel in
// GRPCServerMuxer::AcceptKnock.
constexpr std::chrono::seconds kSessionWait{5};

// Braidline's lines go to the muxer's logger named "braidline", at the level of their tag.
class BraidlineLog : public braidline::Logger {
 public:
  explicit BraidlineLog(std::shared_ptr<mvlog::StdLineLogger> l) : l_(std::move(l)) {}
  void Print(std::string_view message) override { l_->Print(message); }

 private:
  std::shared_ptr<mvlog::StdLineLogger> l_;
};

std::shared_ptr<braidline::Config> SessionConfig(const mvlog::LoggerPtr& logger) {
  auto cfg = braidline::DefaultConfig();
  mvlog::StandardLoggerOptions opts{.InferLevels = true};
  cfg->Logger = std::make_shared<BraidlineLog>(logger->Named("braidline")->StandardLogger(&opts));
  cfg->LogOutput = nullptr;
  return cfg;
}

runner::NetAddr AddrOf(const braidline::Addr& a) { return {a.Network(), a.String()}; }

}  // namespace

// ---- host ----

struct GRPCClientMuxer::blockedClientListener : public plugin::Listener {
  std::shared_ptr<braidline::Session> session;
  // Holds one permit per knock. With room for one, AcceptKnock can leave its permit before anybody
  // is in Accept.
  Chan<bool> waitCh{1};
  Context done;

  Result<std::shared_ptr<braidline::Conn>> Accept() override {
    // A permit is needed before the session is touched; without it this listener could take a
    // stream meant for another identifier. The end of done is reported as EOF.
    if (!waitCh.Receive(done)) return Fail(braidline::kErrEOF);
    auto s = session->AcceptStream();
    if (!s) return Fail(s.error());
    return std::shared_ptr<braidline::Conn>(*s);
  }
  // Does nothing, because the session is shared with the other listeners; this one ends through
  // done.
  Result<void> Close() override { return {}; }
  std::string Network() const override { return session->LocalAddr().Network(); }
  std::string Address() const override { return session->LocalAddr().String(); }
};

Result<std::shared_ptr<GRPCClientMuxer>> NewGRPCClientMuxer(mvlog::LoggerPtr logger,
                                                            const runner::NetAddr& addr) {
  logger->Debug("making new client mux initial connection", "addr", addr.address);
  auto conn = plugin::Dial(addr);  // switches keep-alive on for TCP
  if (!conn) return Fail(conn.error());
  auto sess = braidline::Client(*conn, SessionConfig(logger));
  if (!sess) return Fail(sess.error());
  logger->Debug("client muxer connected", "addr", addr.address);
  // The constructor is private, so make_shared cannot be used here; only this friend can create
  // the object, and it returns it with the session already set.
  std::shared_ptr<GRPCClientMuxer> m(new GRPCClientMuxer());
  m->logger_ = std::move(logger);
  m->session_ = *sess;
  return m;
}

GRPCClientMuxer::~GRPCClientMuxer() { (void)session_->Close(); }

Result<std::shared_ptr<braidline::Conn>> GRPCClientMuxer::Dial() {
  auto s = session_->OpenStream();
  if (!s) return Fail(Errorf("error dialling new client stream: {}", s.error()));
  return std::shared_ptr<braidline::Conn>(*s);
}

Result<std::shared_ptr<plugin::Listener>> GRPCClientMuxer::Listener(uint32_t id, Context done) {
  auto l = std::make_shared<blockedClientListener>();
  l->session = session_;
  l->done = std::move(done);
  std::lock_guard lock(acceptMutex_);
  // A second listener for the same identifier replaces the first in the map, and later knocks go
  // to the new one.
  acceptListeners_[id] = l;
  return std::shared_ptr<plugin::Listener>(l);
}

Result<void> GRPCClientMuxer::AcceptKnock(uint32_t id) {
  std::lock_guard lock(acceptMutex_);
  auto it = acceptListeners_.find(id);
  if (it == acceptListeners_.end()) return Fail(Error(fmt::format("no listener for id {}", id)));
  // Waits while the previous knock was not taken, but never past the listener's end.
  if (auto s = it->second->waitCh.Send(it->second->done, true); !s) return Fail(s.error());
  return {};
}

Result<void> GRPCClientMuxer::Close() {
  (void)session_->Close();
  return {};
}

// ---- plugin ----

namespace {

class blockedServerListener : public plugin::Listener {
 public:
  blockedServerListener(runner::NetAddr addr, Chan<GRPCServerMuxer::acceptResult> ch, Context done)
      : addr_(std::move(addr)), ch_(std::move(ch)), done_(std::move(done)) {}
  Result<std::shared_ptr<braidline::Conn>> Accept() override {
    // Waits for GRPCServerMuxer::Accept to hand over a stream or an error. The channel is the one
    // stored in acceptChannels_, so this listener never reads from the session itself.
    auto r = ch_.Receive(done_);
    if (!r) return Fail(braidline::kErrEOF);
    if (r->err) return Fail(*r->err);
    return r->conn;
  }
  Result<void> Close() override { return {}; }
  std::string Network() const override { return addr_.network; }
  std::string Address() const override { return addr_.address; }

 private:
  runner::NetAddr addr_;
  Chan<GRPCServerMuxer::acceptResult> ch_;
  Context done_;
};

// Lets the plugin's gRPC server use the muxer as an ordinary listener. It holds a shared
// reference, so the muxer lives at least as long as the listener.
class mainListener : public plugin::Listener {
 public:
  explicit mainListener(std::shared_ptr<GRPCServerMuxer> m, runner::NetAddr addr)
      : m_(std::move(m)), addr_(std::move(addr)) {}
  Result<std::shared_ptr<braidline::Conn>> Accept() override {
    if (closed_.load()) return Fail(kErrListenerClosed);
    return m_->Accept();
  }
  Result<void> Close() override {
    // The exchange lets only the first Close reach the muxer; later ones succeed without doing
    // anything.
    if (closed_.exchange(true)) return {};
    return m_->Close();
  }
  std::string Network() const override { return addr_.network; }
  std::string Address() const override { return addr_.address; }

 private:
  std::shared_ptr<GRPCServerMuxer> m_;
  runner::NetAddr addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<GRPCServerMuxer> NewGRPCServerMuxer(mvlog::LoggerPtr logger,
                                                    std::shared_ptr<plugin::Listener> listener) {
  std::shared_ptr<GRPCServerMuxer> m(new GRPCServerMuxer());
  m->logger_ = std::move(logger);
  m->addr_ = runner::NetAddr{listener->Network(), listener->Address()};
  m->listener_ = std::move(listener);
  // The thread gets a plain pointer, which stays valid because the destructor joins it. A shared
  // reference would keep the muxer alive during the accept and could run the destructor on this
  // very thread. The thread starts last, since it reads the logger, address and listener set
  // above.
  m->acceptTask_ = std::thread([p = m.get()] { p->acceptSession(); });
  return m;
}

GRPCServerMuxer::~GRPCServerMuxer() {
  (void)listener_->Close();
  // The listener is closed before the join so that an accept still waiting for a connection can
  // end. After the join no other thread writes sess_, so it is read without the lock.
  if (acceptTask_.joinable()) acceptTask_.join();
  if (sess_) (void)sess_->Close();
}

void GRPCServerMuxer::acceptSession() {
  logger_->Debug("accepting initial connection", "addr", addr_.address);
  std::optional<Error> err;
  std::shared_ptr<braidline::Session> sess;
  if (auto c = listener_->Accept(); !c) {
    err = c.error();
  } else {
    logger_->Debug("initial server connection accepted", "addr", addr_.address);
    auto s = braidline::Server(*c, SessionConfig(logger_));
    if (s) {
      sess = *s;
    } else {
      err = s.error();
    }
  }
  {
    // Session, error and flag change under one lock, so a caller woken in session() sees the
    // complete outcome. The slow accept and session setup above run without the lock.
    std::lock_guard lock(sessMu_);
    sess_ = std::move(sess);
    sessionErr_ = std::move(err);
    acceptOver_ = true;
  }
  sessCv_.notify_all();
}

Result<std::shared_ptr<braidline::Session>> GRPCServerMuxer::session() {
  std::unique_lock lock(sessMu_);
  // The predicate makes the wait return at once if the accept finished earlier, and keeps a
  // spurious wakeup from passing as a result.
  if (!sessCv_.wait_for(lock, kSessionWait, [&] { return acceptOver_; })) {
    return Fail("timed out waiting for connection to be established");
  }
  if (sessionErr_) {
    // The error is moved out, so the first caller gets the real cause and later ones the general
    // message below.
    Error e = std::move(*sessionErr_);
    sessionErr_.reset();
    return Fail(std::move(e));
  }
  if (!sess_) return Fail("no connection established and no error received");
  return sess_;
}

// Has to be called repeatedly for brokered streams to move at all: a knocked stream is delivered
// inside the loop, and the call returns only with a main stream or an error.
Result<std::shared_ptr<braidline::Conn>> GRPCServerMuxer::Accept() {
  auto sess = session();
  if (!sess) return Fail(Errorf("error establishing braidline session: {}", sess.error()));
  for (;;) {
    auto stream = (*sess)->AcceptStream();
    acceptResult res;
    if (stream) {
      res.conn = *stream;
    } else {
      res.err = stream.error();
    }
    // Looked up only after a stream has arrived, and without waiting. A knock must therefore be
    // queued before its stream is accepted, or the stream counts as a main connection. A failed
    // AcceptStream uses up a pending knock too, and its error goes to that listener.
    auto id = knockCh_.TryReceive();
    if (!id) {
      logger_->Debug("sending conn to default listener");
      if (res.err) return Fail(*res.err);
      return res.conn;
    }
    std::shared_ptr<acceptChannel> ac;
    {
      // The lock covers only the lookup. The shared pointer keeps the channel usable during the
      // send below, which may block.
      std::lock_guard lock(acceptMutex_);
      auto it = acceptChannels_.find(*id);
      if (it != acceptChannels_.end()) ac = it->second;
    }
    if (!ac) {
      if (res.conn) (void)res.conn->Close();
      return Fail(Error(fmt::format("received knock on ID {} that doesn't have a listener", *id)));
    }
    logger_->Debug("sending conn to brokered listener", "id", *id);
    // Waits until that listener takes it, but not past the listener's end.
    std::shared_ptr<braidline::Conn> conn = res.conn;
    // The channel has no buffer, so this holds up all later streams until the listener accepts or
    // its done ends. The copy made above is needed because res has been moved away by the time a
    // failed send has to close the stream.
    if (!ac->ch.Send(ac->done, std::move(res)) && conn) (void)conn->Close();
  }
}

Result<std::shared_ptr<braidline::Conn>> GRPCServerMuxer::Dial() {
  auto sess = session();
  if (!sess) return Fail(sess.error());
  auto s = (*sess)->OpenStream();
  if (!s) return Fail(Errorf("error dialling new server stream: {}", s.error()));
  return std::shared_ptr<braidline::Conn>(*s);
}

Result<std::shared_ptr<plugin::Listener>> GRPCServerMuxer::Listener(uint32_t id, Context done) {
  // Waits for the session first, as its local address becomes the listener's address; with no
  // connection this fails after five seconds.
  auto sess = session();
  if (!sess) return Fail(sess.error());
  auto ac = std::make_shared<acceptChannel>();
  ac->done = done;
  {
    std::lock_guard lock(acceptMutex_);
    acceptChannels_[id] = ac;
  }
  return std::shared_ptr<plugin::Listener>(std::make_shared<blockedServerListener>(
      AddrOf((*sess)->LocalAddr()), ac->ch, std::move(done)));
}

Result<void> GRPCServerMuxer::AcceptKnock(uint32_t id) {
  // One pending knock at a time; a knock that is not taken within the wait is refused.
  auto [ctx, cancel] = WithTimeout(Background(), kSessionWait);
  auto s = knockCh_.Send(ctx, id);
  cancel();
  if (!s) return Fail(Errorf("knock for id {} not taken: {}", id, s.error()));
  return {};
}

Result<void> GRPCServerMuxer::Close() {
  // Closing also waits for the initial accept, and returns its error if no session came about.
  auto sess = session();
  if (!sess) return Fail(sess.error());
  (void)(*sess)->Close();
  return {};
}

std::shared_ptr<plugin::Listener> GRPCServerMuxer::MainListener() {
  // shared_from_this requires that a shared_ptr already owns the muxer, which NewGRPCServerMuxer
  // ensures.
  return std::make_shared<mainListener>(shared_from_this(), addr_);
}

}  // namespace zvk::plugin
