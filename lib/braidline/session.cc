#include "lib/braidline/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <typeinfo>

namespace zvk::braidline {

using internal::Clock;
using internal::SendReady;

namespace {
// Large enough that one read of the connection brings many small frames (window updates, pings,
// short data) at once; a large payload is read straight into its stream's buffer.
constexpr size_t kReadBufferSize = 64 << 10;
// While large data frames come, a read takes only this much beyond what it asks for: enough for the
// next headers and small frames, but not much of the next payload, which would be copied twice
// (into the buffer, then to its stream or reader) instead of read straight to where it goes.
constexpr size_t kReadAheadLarge = 4 << 10;
constexpr uint32_t kLargePayload = 16 << 10;
constexpr uint32_t kMaxStreamID = 4294967294u;
// How long the receive task leaves the connection to the threads waiting for data after the last
// of them stopped reading it: they usually come back at once.
constexpr auto kReaderGrace = std::chrono::milliseconds(1);
// How long after several threads waited for data at once the receive task keeps reading for them.
constexpr auto kSeveralReaders = std::chrono::milliseconds(5);
// How long the receive task looks in on a thread holding the read turn before it sleeps until the
// turn is given up.
constexpr auto kReaderPatience = std::chrono::milliseconds(8);
// The send buffer asked for on a local socket: room for the full windows of many busy streams, so
// that a writer hands its frames to the kernel in one call instead of waiting for the peer to read
// part of them. The system's limit caps it.
constexpr int kLocalSendBuffer = 4 << 20;
}  // namespace

// Adds the unwritten header and body bytes of a taken frame to iov at k (room for two entries).
static void AddUnwrittenIov(SendReady& f, iovec* iov, size_t& k) {
  if (f.hdrOff < kHeaderSize) iov[k++] = {f.Hdr.b.data() + f.hdrOff, kHeaderSize - f.hdrOff};
  if (f.off < f.Body.size()) {
    iov[k++] = {const_cast<char*>(f.Body.data()) + f.off, f.Body.size() - f.off};
  }
}

// Counts up to `left` bytes of a write as written from the frame's unwritten part; the rest of
// `left` is returned. True in *whole when the frame has been written in full.
static size_t AccountWritten(SendReady& f, size_t left, bool* whole = nullptr) {
  size_t h = std::min(left, kHeaderSize - f.hdrOff);
  f.hdrOff += h;
  left -= h;
  size_t b = std::min(left, f.Body.size() - f.off);
  f.off += b;
  left -= b;
  if (whole) *whole = f.hdrOff == kHeaderSize && f.off == f.Body.size();
  return left;
}

// One write of iov to the socket that does not wait; errno in err_no when it fails.
static ssize_t SendIovNow(int fd, iovec* iov, size_t n_iov, int& err_no) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n_iov;
  ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  err_no = n < 0 ? errno : 0;
  return n;
}

// Senders may write straight to a plain socket (its writes can be bounded by a deadline) and the
// receive task may poll it before blocking. Other connections (including wrappers of a socket) are
// used only through their Read and Write.
static int SocketOf(const std::shared_ptr<Conn>& conn) {
  if (!conn) return -1;
  const Conn& c = *conn;
  if (typeid(c) != typeid(FdConn)) return -1;
  int fd = static_cast<FdConn&>(*conn).fd();
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? fd : -1;
}

// Enlarges the send buffer of a Unix socket (never shrinks it). Network sockets keep the system's
// own sizing.
static void WidenLocalSendBuffer(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_UNIX) {
    return;
  }
  int have = 0;
  socklen_t have_len = sizeof(have);
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &have, &have_len) == 0 && have >= kLocalSendBuffer) {
    return;
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kLocalSendBuffer, sizeof(kLocalSendBuffer));
}

Result<std::shared_ptr<Session>> newSession(std::shared_ptr<Config> config,
                                            std::shared_ptr<Conn> conn, bool client) {
  std::shared_ptr<Session> s(new Session(std::move(config), std::move(conn), client));
  s->start();
  return s;
}

Result<std::shared_ptr<Session>> Server(std::shared_ptr<Conn> conn,
                                        std::shared_ptr<Config> config) {
  if (!config) config = DefaultConfig();
  if (auto ok = VerifyConfig(*config); !ok) return Fail(ok.error());
  return newSession(std::move(config), std::move(conn), false);
}

Result<std::shared_ptr<Session>> Client(std::shared_ptr<Conn> conn,
                                        std::shared_ptr<Config> config) {
  if (!config) config = DefaultConfig();
  if (auto ok = VerifyConfig(*config); !ok) return Fail(ok.error());
  return newSession(std::move(config), std::move(conn), true);
}

Session::Session(std::shared_ptr<Config> config, std::shared_ptr<Conn> conn, bool client)
    : nextStreamID_(client ? 1 : 2),
      config_(std::move(config)),
      logger_(config_->Logger ? config_->Logger : NewStdLogger(config_->LogOutput)),
      conn_(std::move(conn)),
      directFd_(SocketOf(conn_)),
      bufRead_(conn_, kReadBufferSize, directFd_) {
  combine_.reserve(kSendQueue);
  adopt_.reserve(kSendQueue);
  inFlight_.reserve(kSendQueue + 1);
  // Without the eventfd only the receive task reads (it polls the socket alone).
  if (directFd_ >= 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    WidenLocalSendBuffer(directFd_);
  }
}

void Session::start() {
  recvTask_ = std::jthread([this] { recv(); });
  sendTask_ = std::jthread([this] { send(); });
  if (config_->EnableKeepAlive) {
    keepaliveTask_ = std::jthread([this](std::stop_token st) { keepalive(st); });
  }
}

Session::~Session() {
  (void)Close();
  timers_.Stop();
  for (std::jthread* t : {&keepaliveTask_, &sendTask_, &recvTask_}) {
    if (t->joinable()) t->join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

braidline::Addr Session::LocalAddr() const {
  auto local = conn_->LocalAddr();
  if (local && conn_->RemoteAddr()) return *local;
  return braidline::Addr("braidline", "braidline:local");
}

braidline::Addr Session::RemoteAddr() const {
  auto remote = conn_->RemoteAddr();
  if (remote && conn_->LocalAddr()) return *remote;
  return braidline::Addr("braidline", "braidline:remote");
}

int Session::NumStreams() {
  std::lock_guard lock(streamLock_);
  return static_cast<int>(streams_.size());
}

std::optional<zvk::Error> Session::ShutdownErr() const {
  std::lock_guard lock(shutdownErrLock_);
  return shutdownErr_;
}

bool Session::WaitClosed(std::optional<Clock::time_point> deadline) {
  needReader();  // the peer's end is seen when the connection is read
  std::unique_lock lock(doneLock_);
  auto closed = [&] { return shutdown_.load(); };
  if (deadline) return doneCv_.wait_until(lock, *deadline, closed);
  doneCv_.wait(lock, closed);
  return true;
}

Result<std::shared_ptr<Stream>> Session::OpenStream() {
  if (shutdown_.load()) return Fail(kErrSessionShutdown);
  if (remoteGoAway_.load() == 1) return Fail(kErrRemoteGoAway);

  {
    std::unique_lock lock(synLock_);
    if (synTokens_ >= config_->AcceptBacklog) {
      lock.unlock();
      needReader();  // the ACKs that free a slot come from the peer
      lock.lock();
    }
    synCv_.wait(lock, [&] { return synTokens_ < config_->AcceptBacklog || shutdown_.load(); });
    if (shutdown_.load()) return Fail(kErrSessionShutdown);
    ++synTokens_;
  }

  uint32_t id = nextStreamID_.load();
  for (;;) {
    if (id >= kMaxStreamID) {
      {
        std::lock_guard lock(synLock_);
        if (synTokens_ > 0) --synTokens_;
      }
      synCv_.notify_one();
      return Fail(kErrStreamsExhausted);
    }
    if (nextStreamID_.compare_exchange_weak(id, id + 2)) break;
  }

  auto stream = std::make_shared<Stream>(this, weak_from_this(), id, streamInit);
  {
    std::lock_guard lock(streamLock_);
    streams_[id] = stream;
    inflight_.insert(id);
  }
  if (config_->StreamOpenTimeout > std::chrono::nanoseconds::zero()) setOpenTimeout(stream);

  if (auto err = stream->sendWindowUpdate()) {
    bool had = false;
    {
      std::lock_guard lock(synLock_);
      if (synTokens_ > 0) {
        --synTokens_;
        had = true;
      }
    }
    if (had) {
      synCv_.notify_one();
    } else {
      logger_->Printf("[ERR] braidline: aborted stream open without inflight syn semaphore");
    }
    return Fail(*err);
  }
  return stream;
}

Result<std::shared_ptr<Conn>> Session::Open() {
  auto s = OpenStream();
  if (!s) return Fail(s.error());
  return std::shared_ptr<Conn>(*s);
}

void Session::setOpenTimeout(const std::shared_ptr<Stream>& stream) {
  std::weak_ptr<Stream> weak = stream;
  std::lock_guard lock(stream->openLock_);
  stream->openPending_ = true;
  stream->openTimer_ = timers_.Schedule(Clock::now() + config_->StreamOpenTimeout, [this, weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->openLock_);
      if (!s->openPending_) return;
      s->openPending_ = false;
    }
    logger_->Printf("[ERR] braidline: aborted stream open (destination={}): {}",
                    RemoteAddr().String(), kErrTimeout.Message());
    (void)Close();
  });
}

Result<std::shared_ptr<Stream>> Session::AcceptStream() { return acceptStream(nullptr); }

Result<std::shared_ptr<Stream>> Session::AcceptStreamWithContext(std::stop_token stop) {
  return acceptStream(&stop);
}

Result<std::shared_ptr<Conn>> Session::Accept() {
  auto s = AcceptStream();
  if (!s) return Fail(s.error());
  return std::shared_ptr<Conn>(*s);
}

Result<std::shared_ptr<Stream>> Session::acceptStream(const std::stop_token* stop) {
  std::shared_ptr<Stream> stream;
  needReader();
  {
    std::unique_lock lock(acceptLock_);
    auto ready = [&] { return !acceptCh_.empty() || shutdown_.load(); };
    if (stop) {
      if (!acceptCv_.wait(lock, *stop, ready)) return Fail(kErrCanceled);
    } else {
      acceptCv_.wait(lock, ready);
    }
    if (shutdown_.load()) {
      lock.unlock();
      return Fail(ShutdownErr().value_or(kErrSessionShutdown));
    }
    stream = std::move(acceptCh_.front());
    acceptCh_.pop_front();
  }
  if (auto err = stream->sendWindowUpdate()) return Fail(*err);
  return stream;
}

Result<void> Session::Close() {
  std::lock_guard closing(shutdownLock_);
  if (shutdown_.load()) return {};
  {
    std::lock_guard lock(shutdownErrLock_);
    if (!shutdownErr_) shutdownErr_ = kErrSessionShutdown;
  }
  shutdown_.store(true);

  // Wake every waiter of the session; each checks shutdown_ under the lock it waits with.
  auto wake = [](auto& mu, auto& cv) {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  };
  wake(synLock_, synCv_);
  wake(acceptLock_, acceptCv_);
  wake(pingLock_, pingCv_);
  wake(doneLock_, doneCv_);
  wake(rdLock_, rdCv_);
  {
    std::lock_guard lock(sendLock_);
    auto wakeFrame = [](const std::shared_ptr<SendReady>& f) {
      if (f && (f->state.fetch_or(SendReady::kWoken) & SendReady::kSleeping)) {
        internal::FutexWake(f->state, INT_MAX);
      }
    };
    for (size_t i = 0; i < sendCount_; ++i) wakeFrame(sendCh_[(sendHead_ + i) % kSendQueue]);
    wakeFrame(current_);
    for (const auto& f : inFlight_) wakeFrame(f);
    wakeFrame(resume_);
  }
  sendRoomCv_.notify_all();
  sendReadyCv_.notify_all();

  (void)conn_->Close();

  {
    std::unique_lock lock(doneLock_);
    doneCv_.wait(lock, [&] { return recvDone_; });
  }
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(streamLock_);
    streams.reserve(streams_.size());
    for (auto& [id, s] : streams_) streams.push_back(s);
  }
  for (auto& s : streams) s->forceClose();
  {
    std::unique_lock lock(doneLock_);
    doneCv_.wait(lock, [&] { return sendDone_; });
  }
  // Frames still queued will never be written.
  std::vector<std::shared_ptr<SendReady>> dropped;
  {
    std::lock_guard lock(sendLock_);
    for (; sendCount_ > 0; --sendCount_) {
      dropped.push_back(std::move(sendCh_[sendHead_]));
      sendHead_ = (sendHead_ + 1) % kSendQueue;
    }
    current_.reset();
    inFlight_.clear();
    if (resume_) dropped.push_back(std::move(resume_));
    for (auto& f : adopt_) dropped.push_back(std::move(f));
    adopt_.clear();
    pingReplies_.clear();
  }
  for (auto& f : dropped) deliver(f, kErrSessionShutdown);
  return {};
}

void Session::exitErr(const zvk::Error& err) {
  {
    std::lock_guard lock(shutdownErrLock_);
    if (!shutdownErr_) shutdownErr_ = err;
  }
  (void)Close();
}

Result<void> Session::GoAway() {
  localGoAway_.store(1);
  if (auto err = waitForSend(goAway(kGoAwayNormal), {})) return Fail(*err);
  return {};
}

header Session::goAway(uint32_t reason) {
  header h;
  h.encode(kTypeGoAway, 0, 0, reason);
  return h;
}

Result<std::chrono::nanoseconds> Session::Ping() {
  uint32_t id;
  {
    std::lock_guard lock(pingLock_);
    id = pingID_++;
    pings_[id] = false;
  }
  auto start = Clock::now();
  header h;
  h.encode(kTypePing, kFlagSYN, 0, id);
  if (auto err = waitForSend(h, {})) {
    std::lock_guard lock(pingLock_);
    pings_.erase(id);
    return Fail(*err);
  }
  needReader();
  std::unique_lock lock(pingLock_);
  pingCv_.wait_until(lock, Clock::now() + config_->ConnectionWriteTimeout,
                     [&] { return !pings_.contains(id) || shutdown_.load(); });
  if (!pings_.contains(id)) return Clock::now() - start;
  pings_.erase(id);
  if (shutdown_.load()) return Fail(kErrSessionShutdown);
  return Fail(kErrTimeout);
}

void Session::keepalive(std::stop_token st) {
  for (;;) {
    {
      std::unique_lock lock(doneLock_);
      if (doneCv_.wait_for(lock, config_->KeepAliveInterval,
                           [&] { return shutdown_.load() || st.stop_requested(); })) {
        return;
      }
    }
    auto rtt = Ping();
    if (!rtt) {
      if (rtt.error().Is(kErrSessionShutdown)) return;
      logger_->Printf("[ERR] braidline: keepalive failed: {}", rtt.error());
      exitErr(kErrKeepAliveTimeout);
      return;
    }
  }
}

// --- Sending ---------------------------------------------------------------------------------

std::optional<zvk::Error> Session::enqueue(const std::shared_ptr<SendReady>& frame,
                                           Clock::time_point deadline,
                                           std::shared_ptr<SendReady>* track) {
  bool wake;
  {
    std::unique_lock lock(sendLock_);
    if (!sendRoomCv_.wait_until(lock, deadline,
                                [&] { return sendCount_ < kSendQueue || shutdown_.load(); })) {
      return kErrConnectionWriteTimeout;
    }
    if (shutdown_.load()) return kErrSessionShutdown;
    sendCh_[(sendHead_ + sendCount_) % kSendQueue] = frame;
    ++sendCount_;
    if (track) *track = frame;
    // A direct writer that owns the connection wakes the send task when it is done.
    wake = sendWaiting_ && !writing_;
  }
  if (wake) sendReadyCv_.notify_one();
  return std::nullopt;
}

std::optional<zvk::Error> Session::waitForSendErr(std::shared_ptr<SendReady>& slot,
                                                  const header& hdr, std::span<const char> body,
                                                  bool* pending) {
  if (pending) *pending = false;
  auto deadline = Clock::now() + config_->ConnectionWriteTimeout;
  if (directFd_ >= 0) {
    bool mine = false;
    {
      std::lock_guard lock(sendLock_);
      if (shutdown_.load()) return kErrSessionShutdown;
      if (!writing_ && sendCount_ == 0 && pingReplies_.empty() && !writeErr_) {
        writing_ = true;
        mine = true;
      }
    }
    if (mine) return writeDirect(slot, hdr, body, deadline, pending);
  }
  SendReady& f = *slot;
  {
    std::lock_guard lock(f.mu);
    f.Hdr = hdr;
    f.Body = body;
    f.own.clear();
    f.taken = false;
    f.wants_result = true;
    f.raw = false;
    f.hdrOff = f.off = 0;
    f.popped = false;
    f.done = false;
    f.state.store(0, std::memory_order_relaxed);
    f.err.reset();
  }
  if (auto err = enqueue(slot, deadline)) return err;
  internal::SpinBriefly(
      [&] { return (f.state.load(std::memory_order_acquire) & SendReady::kDone) != 0; });
  for (;;) {
    // The session's end sets kWoken after shutdown_, so a sender that sees it also sees shutdown_.
    uint32_t st = f.state.load(std::memory_order_acquire);
    if ((st & SendReady::kDone) || shutdown_.load()) break;
    st = f.state.fetch_or(SendReady::kSleeping, std::memory_order_acq_rel) | SendReady::kSleeping;
    if (st & (SendReady::kDone | SendReady::kWoken)) continue;
    if (!internal::FutexSleep(f.state, st, deadline)) break;
  }
  std::unique_lock lock(f.mu);
  if (f.done) return f.err;
  // The frame stays queued and may still be written: give it its own copy of the body so that the
  // caller may reuse its buffer at once.
  if (!f.taken) {
    if (!f.Body.empty()) {
      f.own.assign(f.Body.begin(), f.Body.end());
      f.Body = f.own;
    }
  } else if (directFd_ >= 0) {
    // The send task writes taken frames straight from their senders' memory, holding the I/O lock
    // during each write: copy the unwritten rest while it does not.
    lock.unlock();
    std::lock_guard io(ioLock_);
    lock.lock();
    if (!f.done && f.Body.data() != f.own.data()) {
      std::vector<char> rest(f.Body.begin() + static_cast<ptrdiff_t>(f.off), f.Body.end());
      f.own = std::move(rest);
      f.Body = f.own;
      f.off = 0;
    }
  }
  if (shutdown_.load()) return kErrSessionShutdown;
  if (pending) *pending = true;
  return kErrConnectionWriteTimeout;
}

std::optional<zvk::Error> Session::writeDirect(std::shared_ptr<SendReady>& slot, const header& hdr,
                                               std::span<const char> body,
                                               Clock::time_point deadline, bool* pending) {
  const size_t total = kHeaderSize + body.size();
  size_t done = 0;
  bool timedOut = false;
  std::optional<zvk::Error> err;
  while (done < total) {
    iovec iov[2];
    int n_iov = 0;
    if (done < kHeaderSize) {
      iov[n_iov++] = {const_cast<uint8_t*>(hdr.b.data()) + done, kHeaderSize - done};
      if (!body.empty()) iov[n_iov++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      size_t off = done - kHeaderSize;
      iov[n_iov++] = {const_cast<char*>(body.data()) + off, body.size() - off};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n_iov);
    ssize_t n = ::sendmsg(directFd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      const bool all = static_cast<size_t>(n) == total - done;
      done += static_cast<size_t>(n);
      // A write the socket took only part of filled it: wait for room before the next.
      if (all) continue;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = zvk::Error(fmt::format("write: {}", std::strerror(errno)));
      break;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      timedOut = true;
      break;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{directFd_, POLLOUT, 0};
    (void)::ppoll(&p, 1, &ts, nullptr);  // the next send tells what became of the socket
  }

  if (!err && (!timedOut || (done == 0 && pending))) {
    // Written, or (when the caller allows) withdrawn before any byte of it went out. Frames other
    // senders queued meanwhile go out with this thread's next write, so that the send task need not
    // wake up for them.
    if (!timedOut && writeQueued()) return std::nullopt;  // the connection passed on
    bool wake;
    {
      std::lock_guard lock(sendLock_);
      writing_ = false;
      wake = sendWaiting_ && (sendCount_ > 0 || !pingReplies_.empty());
    }
    if (wake) sendReadyCv_.notify_one();
    if (timedOut) return kErrConnectionWriteTimeout;
    return std::nullopt;
  }
  if (err) {
    // The connection stays taken: the send task ends the session with the error.
    bool closing = shutdown_.load();
    logWriteFailure(done < kHeaderSize, *err);
    {
      std::lock_guard lock(sendLock_);
      if (!writeErr_) writeErr_ = *err;
    }
    sendReadyCv_.notify_one();
    if (closing) return kErrSessionShutdown;
    return err;
  }
  // Out of time part-way: the frame must still go out whole, so the send task writes the rest,
  // from a copy, since the caller may reuse its buffer at once.
  {
    SendReady& f = *slot;
    std::lock_guard lock(f.mu);
    f.own.clear();
    f.own.reserve(total - done);
    if (done < kHeaderSize) {
      f.own.insert(f.own.end(), hdr.b.begin() + static_cast<ptrdiff_t>(done), hdr.b.end());
      f.own.insert(f.own.end(), body.begin(), body.end());
    } else {
      f.own.insert(f.own.end(), body.begin() + static_cast<ptrdiff_t>(done - kHeaderSize),
                   body.end());
    }
    f.Hdr = hdr;
    f.Body = f.own;
    f.raw = true;
    f.hdrOff = kHeaderSize;
    f.off = 0;
    f.taken = false;
    f.wants_result = false;
    f.done = false;
    f.err.reset();
  }
  {
    std::lock_guard lock(sendLock_);
    resume_ = slot;  // writing_ stays set: the connection passes to the send task
  }
  sendReadyCv_.notify_one();
  if (shutdown_.load()) return kErrSessionShutdown;
  if (pending) *pending = true;
  return kErrConnectionWriteTimeout;
}

bool Session::writeQueued() {
  combine_.clear();
  {
    std::lock_guard lock(sendLock_);
    // Ping replies and a write error stay with the send task.
    if (sendCount_ == 0 || !pingReplies_.empty() || writeErr_ || shutdown_.load()) return false;
    for (; sendCount_ > 0; --sendCount_) {
      auto& f = combine_.emplace_back(std::move(sendCh_[sendHead_]));
      f->popped = true;
      sendHead_ = (sendHead_ + 1) % kSendQueue;
    }
    inFlight_ = combine_;
  }
  sendRoomCv_.notify_all();
  for (auto& f : combine_) {
    std::lock_guard lock(f->mu);
    f->taken = true;
  }
  // One attempt that does not wait: what the socket does not take now, the send task writes.
  ssize_t n;
  int err_no = 0;
  size_t whole = 0;
  bool inHeader = false;
  {
    std::lock_guard io(ioLock_);
    iovec iov[kMaxSendIov];
    size_t k = 0;
    for (size_t i = 0; i < combine_.size() && k + 2 <= kMaxSendIov; ++i) {
      AddUnwrittenIov(*combine_[i], iov, k);
    }
    n = SendIovNow(directFd_, iov, k, err_no);
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    while (whole < combine_.size() && left > 0) {
      bool done = false;
      left = AccountWritten(*combine_[whole], left, &done);
      if (!done) break;
      ++whole;
    }
    inHeader = whole < combine_.size() && combine_[whole]->hdrOff < kHeaderSize;
  }
  for (size_t i = 0; i < whole; ++i) deliver(combine_[i], std::nullopt);
  if (n < 0 && err_no != EAGAIN && err_no != EWOULDBLOCK && err_no != EINTR) {
    // The connection stays taken: the send task ends the session with the error.
    zvk::Error err(fmt::format("write: {}", std::strerror(err_no)));
    logWriteFailure(inHeader, err);
    for (size_t i = whole; i < combine_.size(); ++i) deliver(combine_[i], err);
    {
      std::lock_guard lock(sendLock_);
      inFlight_.clear();
      if (!writeErr_) writeErr_ = err;
    }
    sendReadyCv_.notify_one();
    combine_.clear();
    return true;
  }
  const bool handOver = whole < combine_.size();
  {
    std::lock_guard lock(sendLock_);
    if (handOver) {
      // The rest (a frame possibly part-written first) passes to the send task with the
      // connection.
      combine_.erase(combine_.begin(), combine_.begin() + static_cast<ptrdiff_t>(whole));
      adopt_.swap(combine_);
    } else {
      inFlight_.clear();
    }
  }
  combine_.clear();
  if (handOver) sendReadyCv_.notify_one();
  return handOver;
}

std::optional<zvk::Error> Session::sendGrant(Stream& stream, uint32_t delta) {
  bool direct = false;
  {
    std::lock_guard lock(sendLock_);
    if (shutdown_.load()) return kErrSessionShutdown;
    // A grant of this stream still waiting in the queue takes the new one too.
    if (stream.grant_ && !stream.grant_->popped) {
      header& h = stream.grant_->Hdr;
      h.encode(kTypeWindowUpdate, 0, stream.id_, h.Length() + delta);
      return std::nullopt;
    }
    if (directFd_ >= 0 && !writing_ && sendCount_ == 0 && pingReplies_.empty() && !writeErr_) {
      writing_ = true;
      direct = true;
    }
  }
  header hdr;
  hdr.encode(kTypeWindowUpdate, 0, stream.id_, delta);
  if (direct) {
    // One attempt that does not wait: a socket with no room takes the grant through the queue.
    bool pending = false;
    auto err = writeDirect(stream.grantSpare_, hdr, {}, Clock::now(), &pending);
    if (pending) stream.grantSpare_ = std::make_shared<SendReady>();  // handed to the send task
    if (!err || pending || !err->Is(kErrConnectionWriteTimeout)) {
      return pending ? std::nullopt : err;
    }
  }
  auto frame = std::make_shared<SendReady>();
  frame->Hdr = hdr;
  frame->wants_result = false;
  return enqueue(frame, Clock::now() + config_->ConnectionWriteTimeout, &stream.grant_);
}

std::optional<zvk::Error> Session::waitForSend(const header& hdr, std::span<const char> body) {
  auto slot = std::make_shared<SendReady>();
  return waitForSendErr(slot, hdr, body);
}

std::optional<zvk::Error> Session::sendNoWait(const header& hdr) {
  auto frame = std::make_shared<SendReady>();
  frame->Hdr = hdr;
  frame->wants_result = false;
  return enqueue(frame, Clock::now() + config_->ConnectionWriteTimeout);
}

bool Session::closingWrite(const zvk::Error& err) {
  if (shutdown_.load()) return true;
  {
    std::lock_guard lock(doneLock_);
    if (recvDone_) return true;
  }
  // The peer closed the connection (or stopped reading it): the receive side ends the session
  // with end-of-file at the same moment.
  const std::string& text = err.Message();
  return text.find(std::strerror(EPIPE)) != std::string::npos ||
         text.find(std::strerror(ECONNRESET)) != std::string::npos;
}

void Session::logWriteFailure(bool header, const zvk::Error& err) {
  // A write that fails because the session is already ending is expected, not an error.
  std::string_view level = closingWrite(err) ? "[DEBUG]" : "[ERR]";
  logger_->Printf("{} braidline: Failed to write {}: {}", level, header ? "header" : "body", err);
}

void Session::deliver(const std::shared_ptr<SendReady>& frame, std::optional<zvk::Error> err) {
  if (!frame || !frame->wants_result) return;
  bool wake;
  {
    std::lock_guard lock(frame->mu);
    if (frame->done) return;
    frame->done = true;
    frame->err = std::move(err);
    wake =
        frame->state.fetch_or(SendReady::kDone, std::memory_order_acq_rel) & SendReady::kSleeping;
  }
  if (wake) internal::FutexWake(frame->state, INT_MAX);
}

void Session::send() {
  auto err = directFd_ >= 0 ? sendLoopFd() : sendLoop();
  {
    std::lock_guard lock(doneLock_);
    sendDone_ = true;
  }
  doneCv_.notify_all();
  if (err) exitErr(*err);
}

bool Session::awaitSendWork(std::unique_lock<std::mutex>& lock, std::optional<zvk::Error>& end) {
  auto ready = [&] {
    return shutdown_.load() || writeErr_ || resume_ || !adopt_.empty() ||
           (!writing_ && (sendCount_ > 0 || !pingReplies_.empty()));
  };
  if (!ready()) {
    sendWaiting_ = true;
    sendReadyCv_.wait(lock, ready);
    sendWaiting_ = false;
  }
  if (shutdown_.load()) return false;
  end = writeErr_;  // a direct writer failed and logged it
  return !end;
}

std::optional<zvk::Error> Session::sendLoop() {
  // One buffer for the whole task: header and body are copied into it and written with one call.
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  auto reserve = [&](size_t n) {
    if (n <= cap) return;
    cap = std::max(n, size_t{kHeaderSize} + kInitialStreamWindow);
    buf = std::make_unique_for_overwrite<char[]>(cap);
  };
  reserve(kHeaderSize);
  for (;;) {
    std::shared_ptr<SendReady> frame;
    std::optional<uint32_t> pingReply;
    bool popped = false;
    {
      std::unique_lock lock(sendLock_);
      if (std::optional<zvk::Error> end; !awaitSendWork(lock, end)) return end;
      if (resume_) {
        frame = std::move(resume_);  // the connection is already taken for it
      } else if (!pingReplies_.empty()) {
        pingReply = pingReplies_.front();
        pingReplies_.pop_front();
        writing_ = true;
      } else {
        frame = std::move(sendCh_[sendHead_]);
        frame->popped = true;
        sendHead_ = (sendHead_ + 1) % kSendQueue;
        --sendCount_;
        writing_ = true;
        popped = true;
      }
      current_ = frame;
    }
    size_t len = 0;
    bool raw = false;
    if (pingReply) {
      header h;
      h.encode(kTypePing, kFlagACK, 0, *pingReply);
      std::memcpy(buf.get(), h.b.data(), kHeaderSize);
      len = kHeaderSize;
    } else {
      if (popped) sendRoomCv_.notify_one();
      std::lock_guard lock(frame->mu);
      raw = frame->raw;
      len = (raw ? 0 : kHeaderSize) + frame->Body.size();
      reserve(len);
      if (!raw) std::memcpy(buf.get(), frame->Hdr.b.data(), kHeaderSize);
      if (!frame->Body.empty()) {
        std::memcpy(buf.get() + (raw ? 0 : kHeaderSize), frame->Body.data(), frame->Body.size());
      }
      frame->Body = {};
      frame->taken = true;
    }
    IOResult res = conn_->Write(std::span<const char>(buf.get(), len));
    if (res.err) {
      logWriteFailure(!raw && res.n < kHeaderSize, *res.err);
      deliver(frame, res.err);
      return res.err;
    }
    {
      std::lock_guard lock(sendLock_);
      writing_ = false;
    }
    deliver(frame, std::nullopt);
  }
}

static_assert(sizeof(header) == kHeaderSize, "headers are gathered as one array");

std::optional<zvk::Error> Session::sendLoopFd() {
  // Every frame queued when the task looks goes out in one batch, with as few writes as the
  // socket allows: headers and bodies are gathered straight from the frames and their senders'
  // memory (the senders wait for the result), so nothing is copied here.
  constexpr size_t kMaxBatch = kSendQueue;
  constexpr size_t kMaxIov = kMaxSendIov;
  std::vector<std::shared_ptr<SendReady>> batch;
  std::vector<header> pings;
  batch.reserve(kMaxBatch + 1);
  pings.reserve(kMaxBatch);
  iovec iov[kMaxIov];
  for (;;) {
    batch.clear();
    pings.clear();
    size_t popped = 0;
    {
      std::unique_lock lock(sendLock_);
      if (std::optional<zvk::Error> end; !awaitSendWork(lock, end)) return end;
      // The rest of a frame a direct writer gave up goes first, and so do the frames it began to
      // write for others: frames never interleave.
      if (resume_) batch.push_back(std::move(resume_));
      for (auto& f : adopt_) batch.push_back(std::move(f));
      adopt_.clear();
      for (; !pingReplies_.empty() && pings.size() < kMaxBatch; pingReplies_.pop_front()) {
        pings.emplace_back().encode(kTypePing, kFlagACK, 0, pingReplies_.front());
      }
      for (; sendCount_ > 0 && batch.size() < kMaxBatch; ++popped) {
        auto& f = batch.emplace_back(std::move(sendCh_[sendHead_]));
        f->popped = true;
        sendHead_ = (sendHead_ + 1) % kSendQueue;
        --sendCount_;
      }
      writing_ = true;
      inFlight_ = batch;
    }
    if (popped > 0) sendRoomCv_.notify_all();
    for (auto& f : batch) {
      std::lock_guard lock(f->mu);
      f->taken = true;
    }

    size_t pingOff = 0;
    const size_t pingBytes = pings.size() * kHeaderSize;
    size_t next = 0;  // the first frame of the batch not yet written whole
    // Pings go after the rest of a frame begun earlier, before the queued frames.
    const size_t pingsAt = !batch.empty() && (batch[0]->raw || batch[0]->hdrOff > 0) ? 1 : 0;
    while (next < batch.size() || pingOff < pingBytes) {
      ssize_t n;
      int err_no = 0;
      size_t whole;
      bool inHeader;
      {
        std::lock_guard io(ioLock_);
        size_t k = 0;
        auto addFrames = [&](size_t from, size_t to) {
          for (size_t i = from; i < to && k + 2 <= kMaxIov; ++i) AddUnwrittenIov(*batch[i], iov, k);
        };
        addFrames(next, std::max(next, pingsAt));
        if (pingOff < pingBytes && k < kMaxIov) {
          iov[k++] = {reinterpret_cast<char*>(pings.data()) + pingOff, pingBytes - pingOff};
        }
        addFrames(std::max(next, pingsAt), batch.size());
        n = SendIovNow(directFd_, iov, k, err_no);
        // Account the bytes written, in the order they were gathered.
        size_t left = n > 0 ? static_cast<size_t>(n) : 0;
        auto advance = [&](SendReady& f) { left = AccountWritten(f, left); };
        for (size_t i = next; i < std::max(next, pingsAt) && left > 0; ++i) advance(*batch[i]);
        size_t p = std::min(left, pingBytes - pingOff);
        pingOff += p;
        left -= p;
        for (size_t i = std::max(next, pingsAt); i < batch.size() && left > 0; ++i) {
          advance(*batch[i]);
        }
        for (whole = next; whole < batch.size(); ++whole) {
          const SendReady& f = *batch[whole];
          if (f.hdrOff < kHeaderSize || f.off < f.Body.size()) break;
        }
        inHeader = whole < batch.size() && batch[whole]->hdrOff < kHeaderSize;
      }
      // Senders of frames written whole learn it at once.
      for (; next < whole; ++next) deliver(batch[next], std::nullopt);
      if (n >= 0 || err_no == EINTR) continue;
      if (err_no == EAGAIN || err_no == EWOULDBLOCK) {
        // Close shuts the socket down, which ends this wait.
        pollfd p{directFd_, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        if (shutdown_.load()) return std::nullopt;
        continue;
      }
      zvk::Error err(fmt::format("write: {}", std::strerror(err_no)));
      logWriteFailure(inHeader || next == batch.size(), err);
      for (size_t i = next; i < batch.size(); ++i) deliver(batch[i], err);
      return err;
    }
    {
      std::lock_guard lock(sendLock_);
      writing_ = false;
      inFlight_.clear();
    }
  }
}

// --- Receiving -------------------------------------------------------------------------------

void Session::recv() {
  zvk::Error err = recvLoop();
  {
    std::lock_guard lock(doneLock_);
    recvDone_ = true;
  }
  doneCv_.notify_all();
  exitErr(err);
}

zvk::Error Session::recvLoop() {
  Clock::duration patience = kReaderGrace;
  for (;;) {
    {
      std::unique_lock lock(rdLock_);
      for (;;) {
        if (recvErr_) return *recvErr_;
        if (shutdown_.load()) return kErrSessionShutdown;
        if (rdOwner_ == Reader::kNone && rdUrgent_) break;
        if (rdOwner_ == Reader::kNone && rdFollowers_.empty()) {
          // A thread waiting for data reads the connection itself; the task takes over once none
          // has for a moment (or at once when asked), so that frames nobody waits for are still
          // handled.
          auto at = rdReleased_ + kReaderGrace;
          if (Clock::now() >= at) break;
          rdCv_.wait_until(lock, at);
        } else if (patience < kReaderPatience) {
          // Another thread reads (or is about to): look again after a while, without asking the
          // threads that pass the turn around quickly to wake this one each time.
          rdCv_.wait_for(lock, patience);
          patience *= 2;
        } else {
          // It has kept the turn long (an idle connection): sleep until it is given up.
          rdTaskParked_ = true;
          rdCv_.wait(lock);
          rdTaskParked_ = false;
          patience = kReaderGrace;
        }
      }
      patience = kReaderGrace;
      rdOwner_ = Reader::kTask;
      rdUrgent_ = false;
      rdWanted_.store(false);
    }
    (void)pump(nullptr, std::nullopt);
    releaseReader(true);
  }
}

bool Session::awaitSignal(internal::Signal& sig, std::optional<Clock::time_point> deadline,
                          std::span<char> direct, size_t* got) {
  if (wakeFd_ < 0) return sig.WaitUntil(deadline);
  if (sig.TryTake()) return true;
  Follower me{&sig};
  bool lead = false, kick = false, follow = false;
  {
    std::lock_guard lock(rdLock_);
    if (recvErr_ || shutdown_.load()) {
      // Nobody reads any more: wait like any waiter; the session's end wakes it.
    } else if (rdOwner_ == Reader::kNone) {
      rdOwner_ = Reader::kApp;
      lead = true;
    } else {
      rdFollowers_.push_back(&me);
      follow = true;
      // The task gives the turn to a single waiting thread; while several have waited lately, it
      // goes on reading for them (each frame for another thread would otherwise cost a hand-off
      // of the turn too).
      auto now = Clock::now();
      if (rdOwner_ == Reader::kApp || rdFollowers_.size() > 1) rdMultiAt_ = now;
      if (rdOwner_ == Reader::kTask && rdFollowers_.size() == 1 && !rdWanted_.load() &&
          now - rdMultiAt_ > kSeveralReaders) {
        rdWanted_.store(true);
        kick = true;
      }
    }
  }
  if (lead) {
    pumpDst_ = got ? direct : std::span<char>();
    PumpEnd end = pump(&sig, deadline);
    if (got) *got = pumpDirect_;
    releaseReader(false);
    if (end == PumpEnd::kDone) return true;
    if (end == PumpEnd::kTimeout) return sig.TryTake();
    return sig.WaitUntil(deadline);
  }
  if (kick) internal::Signal::Kick(wakeFd_);
  bool woken = sig.WaitUntil(deadline);
  if (!follow) return woken;
  internal::Signal* next = nullptr;
  bool wakeTask = false;
  {
    std::lock_guard lock(rdLock_);
    if (!me.designated) {
      std::erase(rdFollowers_, &me);
    } else if (rdOwner_ == Reader::kNone && !rdFollowers_.empty()) {
      // Chosen to read next, this thread may not come back for the turn (its wait may be over):
      // the next in line is woken too, and the first to come takes it.
      rdFollowers_.front()->designated = true;
      next = rdFollowers_.front()->sig;
      rdFollowers_.erase(rdFollowers_.begin());
    } else if (rdOwner_ == Reader::kNone) {
      wakeTask = rdTaskParked_;  // nobody else is in line: the task takes it if this one does not
    }
  }
  if (next) next->Notify();
  if (wakeTask) rdCv_.notify_one();
  return woken;
}

void Session::needReader() {
  if (wakeFd_ < 0) return;
  {
    std::lock_guard lock(rdLock_);
    rdUrgent_ = true;
  }
  rdCv_.notify_one();
}

void Session::releaseReader(bool task) {
  internal::Signal* next = nullptr;
  bool urgent;
  {
    std::lock_guard lock(rdLock_);
    rdOwner_ = Reader::kNone;
    rdReleased_ = Clock::now();
    rdWanted_.store(false);
    // A thread leaving others waiting passes the turn to the task, which reads for all of them.
    if (!task && !rdFollowers_.empty()) rdUrgent_ = true;
    urgent = rdUrgent_ || recvErr_.has_value() || rdTaskParked_;
    if (task && !rdFollowers_.empty() && !recvErr_) {
      rdFollowers_.front()->designated = true;
      next = rdFollowers_.front()->sig;
      rdFollowers_.erase(rdFollowers_.begin());
    }
  }
  if (next) next->Notify();
  if (urgent) rdCv_.notify_one();
}

Session::PumpEnd Session::pump(internal::Signal* own, std::optional<Clock::time_point> deadline) {
  pumpOwn_ = own;
  pumpDirect_ = 0;
  PumpEnd end;
  for (;;) {
    if (pumpDirect_ > 0 || (own ? own->TryTake() : rdWanted_.load())) {
      end = PumpEnd::kDone;
      break;
    }
    if (shutdown_.load()) {
      end = PumpEnd::kStop;
      break;
    }
    // Frames for other streams that keep coming do not hold this thread beyond its deadline.
    if (deadline && Clock::now() >= *deadline) {
      end = PumpEnd::kTimeout;
      break;
    }
    // A read that found fewer bytes than it asked for emptied the socket: wait before reading.
    bool blocked = bufRead_.Drained();
    std::optional<zvk::Error> err;
    if (!blocked) err = recvStep(blocked);
    if (err) {
      {
        std::lock_guard lock(rdLock_);
        if (!recvErr_) recvErr_ = *err;
      }
      end = PumpEnd::kStop;
      break;
    }
    if (!blocked) continue;
    // Nothing more to read for now: the stream of a payload in progress gets what has come, then
    // this thread sleeps until the socket has more, its own signal is notified or the deadline.
    if (in_.body && in_.unshown > 0) showBody(false);
    timespec ts{};
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        end = PumpEnd::kTimeout;
        break;
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    if (own) {
      own->SetKick(wakeFd_);
      if (own->TryTake()) {
        own->SetKick(-1);
        end = PumpEnd::kDone;
        break;
      }
    }
    pollfd p[2] = {{directFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    (void)::ppoll(p, 2, deadline ? &ts : nullptr, nullptr);
    if (own) own->SetKick(-1);
    bufRead_.ClearDrained();
    if (p[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof(count));
    }
  }
  if (in_.body && in_.unshown > 0) showBody(false);
  pumpOwn_ = nullptr;
  pumpDst_ = {};
  return end;
}

std::optional<zvk::Error> Session::recvStep(bool& blocked) {
  blocked = false;
  if (in_.body) return bodyStep(blocked);
  IOResult res =
      bufRead_.ReadSome(std::span<char>(reinterpret_cast<char*>(in_.hdr.b.data()) + in_.hdrGot,
                                        kHeaderSize - in_.hdrGot),
                        in_.large ? kReadAheadLarge : SIZE_MAX);
  if (res.err) {
    if (res.err->Is(internal::kErrWouldBlock)) {
      blocked = true;
      return std::nullopt;
    }
    zvk::Error err = *res.err;
    if (in_.hdrGot > 0 && err.Is(kErrEOF)) err = zvk::Error("unexpected EOF");
    const std::string& text = err.Message();
    if (!err.Is(kErrEOF) && text.find("closed") == std::string::npos &&
        text.find("reset by peer") == std::string::npos) {
      logger_->Printf("[ERR] braidline: Failed to read header: {}", err);
    }
    return err;
  }
  in_.hdrGot += res.n;
  if (in_.hdrGot < kHeaderSize) return std::nullopt;
  in_.hdrGot = 0;
  const header& hdr = in_.hdr;
  if (hdr.MsgType() == kTypeData) in_.large = hdr.Length() >= kLargePayload;
  if (hdr.Version() != kProtoVersion) {
    logger_->Printf("[ERR] braidline: Invalid protocol version: {}", hdr.Version());
    return kErrInvalidVersion;
  }
  switch (hdr.MsgType()) {
    case kTypeData:
    case kTypeWindowUpdate:
      return handleStreamMessage(hdr);
    case kTypePing:
      return handlePing(hdr);
    case kTypeGoAway:
      return handleGoAway(hdr);
    default:
      return kErrInvalidMsgType;
  }
}

std::optional<zvk::Error> Session::bodyStep(bool& blocked) {
  Stream* stream = in_.stream.get();
  // The reader waiting for this stream with nothing buffered gets the payload straight into its
  // own memory.
  bool direct = stream && pumpOwn_ == &stream->recvNotify_ && !pumpDst_.empty() &&
                in_.unshown == 0 && stream->bufferedLen() == 0;
  IOResult res;
  if (direct) {
    res = bufRead_.ReadSome(pumpDst_.first(std::min<size_t>(in_.left, pumpDst_.size())),
                            in_.large ? kReadAheadLarge : SIZE_MAX);
  } else if (stream) {
    char* dst = stream->recvBuf_.data.get() + stream->recvBuf_.w + in_.unshown;
    res = bufRead_.ReadSome(std::span<char>(dst, in_.left), in_.large ? kReadAheadLarge : SIZE_MAX);
  } else {
    res = bufRead_.DiscardSome(in_.left);
  }
  if (res.err && res.err->Is(internal::kErrWouldBlock)) {
    blocked = true;
    return std::nullopt;
  }
  in_.left -= static_cast<uint32_t>(res.n);
  const bool end = in_.left == 0;
  if (direct && res.n > 0) {
    stream->consumeDirect(res.n);
    pumpDirect_ = res.n;
    pumpDst_ = {};
  } else if (!direct) {
    in_.unshown += res.n;
  }
  if (res.err) {
    if (stream) {
      showBody(true);
      if (!res.err->Is(kErrEOF)) {
        logger_->Printf("[ERR] braidline: Failed to read stream data: {}", *res.err);
      }
    } else {
      logger_->Printf("[ERR] braidline: Failed to discard data: {}", *res.err);
    }
    in_.body = false;
    in_.stream.reset();
    return res.err;
  }
  if (stream) {
    // The thread waiting for this stream sees each read at once; another stream's reader is woken
    // at the frame's end or for every half window (the amount whose reading earns the peer a
    // window update), so that the grant goes out while the rest of the frame is on its way.
    const size_t part = std::max<size_t>(config_->MaxStreamWindowSize / 2, 1);
    if (end || (in_.unshown > 0 && pumpOwn_ == &stream->recvNotify_) || in_.unshown >= part) {
      showBody(end);
    }
  }
  if (!end) return std::nullopt;
  in_.body = false;
  std::shared_ptr<Stream> done = std::move(in_.stream);
  if (!done) return std::nullopt;
  // The payload is buffered before the frame's flags are applied, so that a reader never sees the
  // end of the stream before the bytes of the frame that carried the FIN.
  if (auto err = done->processFlags(in_.flags)) {
    protocolGoAway();
    return err;
  }
  return std::nullopt;
}

void Session::showBody(bool end) {
  in_.stream->showData(in_.unshown, end);
  in_.unshown = 0;
}

void Session::protocolGoAway() {
  localGoAway_.store(1);
  // Wait (bounded by the write time-out) until the GoAway is written: the session ends right after,
  // and the peer should learn why.
  if (auto err = waitForSend(goAway(kGoAwayProtoErr), {})) {
    logger_->Printf("[WARN] braidline: failed to send go away: {}", *err);
  }
}

std::optional<zvk::Error> Session::handleStreamMessage(const header& hdr) {
  uint32_t id = hdr.StreamID();
  uint16_t flags = hdr.Flags();
  if (flags & kFlagSYN) {
    if (auto err = incomingStream(id)) return err;
  }
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(streamLock_);
    if (auto it = streams_.find(id); it != streams_.end()) stream = it->second;
  }
  if (!stream) {
    if (hdr.MsgType() == kTypeData && hdr.Length() > 0) {
      logger_->Printf("[WARN] braidline: Discarding data for stream: {}", id);
      in_.body = true;
      in_.left = hdr.Length();
      in_.unshown = 0;
    } else {
      logger_->Printf("[WARN] braidline: frame for missing stream: {}", hdr.String());
    }
    return std::nullopt;
  }
  std::optional<zvk::Error> err;
  if (hdr.MsgType() == kTypeWindowUpdate) {
    err = stream->incrSendWindow(hdr, flags);
  } else if (hdr.Length() == 0) {
    err = stream->processFlags(flags);
  } else if (!(err = stream->beginData(hdr.Length()))) {
    // The payload follows, possibly over several reads (and readers).
    in_.body = true;
    in_.stream = std::move(stream);
    in_.left = hdr.Length();
    in_.unshown = 0;
    in_.flags = flags;
    return std::nullopt;
  }
  if (err) {
    protocolGoAway();
    return err;
  }
  return std::nullopt;
}

std::optional<zvk::Error> Session::incomingStream(uint32_t id) {
  header rst;
  rst.encode(kTypeWindowUpdate, kFlagRST, id, 0);
  if (localGoAway_.load() == 1) return sendNoWait(rst);

  auto stream = std::make_shared<Stream>(this, weak_from_this(), id, streamSYNReceived);
  bool duplicate = false;
  {
    std::lock_guard lock(streamLock_);
    if (streams_.contains(id)) {
      duplicate = true;
    } else {
      streams_[id] = stream;
    }
  }
  if (duplicate) {
    logger_->Printf("[ERR] braidline: duplicate stream declared");
    protocolGoAway();
    return kErrDuplicateStream;
  }
  {
    std::lock_guard lock(acceptLock_);
    if (acceptCh_.size() < static_cast<size_t>(config_->AcceptBacklog)) {
      acceptCh_.push_back(std::move(stream));
      acceptCv_.notify_one();
      return std::nullopt;
    }
  }
  logger_->Printf("[WARN] braidline: backlog exceeded, forcing connection reset");
  {
    std::lock_guard lock(streamLock_);
    streams_.erase(id);
  }
  return sendNoWait(rst);
}

bool Session::establishStream(uint32_t id) {
  std::lock_guard lock(streamLock_);
  if (!inflight_.erase(id)) return false;
  takeSynToken("[ERR] braidline: established stream without inflight SYN (didn't have semaphore)");
  return true;
}

void Session::closeStream(uint32_t id) {
  std::lock_guard lock(streamLock_);
  if (inflight_.erase(id)) takeSynToken("[ERR] braidline: SYN tracking out of sync");
  streams_.erase(id);
}

void Session::takeSynToken(std::string_view missing_log) {
  {
    std::lock_guard lock(synLock_);
    if (synTokens_ > 0) {
      --synTokens_;
      synCv_.notify_one();
      return;
    }
  }
  logger_->Print(missing_log);
}

std::optional<zvk::Error> Session::handlePing(const header& hdr) {
  uint32_t id = hdr.Length();
  if (hdr.Flags() & kFlagSYN) {
    {
      std::lock_guard lock(sendLock_);
      if (!shutdown_.load() && pingReplies_.size() < kMaxPendingPingReplies) {
        pingReplies_.push_back(id);
        if (sendWaiting_ && !writing_) sendReadyCv_.notify_one();
        return std::nullopt;
      }
    }
    logger_->Printf("[WARN] braidline: failed to send ping reply: {}",
                    shutdown_.load() ? kErrSessionShutdown : kErrConnectionWriteTimeout);
    return std::nullopt;
  }
  {
    std::lock_guard lock(pingLock_);
    if (pings_.erase(id) == 0) return std::nullopt;
  }
  pingCv_.notify_all();
  return std::nullopt;
}

std::optional<zvk::Error> Session::handleGoAway(const header& hdr) {
  switch (hdr.Length()) {
    case kGoAwayNormal:
      remoteGoAway_.store(1);
      return std::nullopt;
    case kGoAwayProtoErr:
      logger_->Printf("[ERR] braidline: received protocol error go away");
      return kErrGoAwayProtocol;
    case kGoAwayInternalErr:
      logger_->Printf("[ERR] braidline: received internal error go away");
      return kErrGoAwayInternal;
    default:
      logger_->Printf("[ERR] braidline: received unexpected go away");
      return kErrGoAwayUnexpected;
  }
}

}  // namespace zvk::braidline
