/*
 * Moves one stream's bytes between its callers and the session that carries all streams over a
 * connection. Incoming payload is admitted by beginData, filled in by the session, and made
 * visible by showData or handed straight to a waiting reader; Read then copies it out and offers
 * the peer fresh credit through sendWindowUpdate. Outgoing data is cut to the peer's remaining
 * window and passed to the session one frame at a time. Both directions share state_, whose
 * pending SYN or ACK rides on the next frame that asks sendFlags. Blocked calls sleep on a signal
 * and recheck everything when woken.
 */
#include "lib/braidline/stream.h"

#include <algorithm>
#include <cstring>

#include "lib/braidline/session.h"

namespace zvk::braidline {

using internal::Clock;
using internal::SendReady;

namespace {
bool IsShutdownOrWriteTimeout(const zvk::Error& err) {
  return err.Is(kErrSessionShutdown) || err.Is(kErrConnectionWriteTimeout);
}

int64_t DeadlineNanos(Clock::time_point t) {
  // A default time point is stored as 0, which Deadline turns back into "no deadline".
  if (t == Clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Control and data frames get separate slots and locks, so a window update or FIN can be prepared
// while a Write still waits for its own frame.
Stream::Stream(braidline::Session* session, std::weak_ptr<braidline::Session> weak, uint32_t id,
               streamState state)
    : session_(session),
      weak_(std::move(weak)),
      id_(id),
      state_(state),
      control_(std::make_shared<SendReady>()),
      send_(std::make_shared<SendReady>()),
      grantSpare_(std::make_shared<SendReady>()) {}

Stream::~Stream() = default;

streamState Stream::State() const {
  std::lock_guard lock(stateLock_);
  return state_;
}

std::optional<Addr> Stream::LocalAddr() const {
  auto s = weak_.lock();
  if (!s) return std::nullopt;
  return s->LocalAddr();
}

std::optional<Addr> Stream::RemoteAddr() const {
  auto s = weak_.lock();
  if (!s) return std::nullopt;
  return s->RemoteAddr();
}

std::optional<Clock::time_point> Stream::Deadline(const std::atomic<int64_t>& d) {
  int64_t ns = d.load();
  if (ns == 0) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

// Moves the state on as it hands out the flag, so SYN or ACK is returned once only and the caller
// must put it on a frame it really sends.
uint16_t Stream::sendFlags() {
  switch (state_) {
    case streamInit:
      state_ = streamSYNSent;
      return kFlagSYN;
    case streamSYNReceived:
      state_ = streamEstablished;
      return kFlagACK;
    default:
      return 0;
  }
}

// Runs with stateLock_ held when called from processFlags, so nothing in here may take that lock.
void Stream::notifyWaiting() {
  recvNotify_.Notify();
  sendNotify_.Notify();
  cancelOpenTimer();
}

void Stream::cancelOpenTimer() {
  uint64_t id = 0;
  {
    std::lock_guard lock(openLock_);
    if (!openPending_) return;
    // Clearing the flag under the lock leaves the cancelling to a single caller when an ACK and a
    // close race.
    openPending_ = false;
    id = openTimer_;
  }
  session_->timers_.Cancel(id);
}

std::optional<zvk::Error> Stream::sendWindowUpdate() {
  std::lock_guard control(controlHdrLock_);
  const uint32_t max = session_->config_->MaxStreamWindowSize;
  uint32_t delta;
  uint16_t flags;
  {
    std::lock_guard recv(recvLock_);
    // Credit is what the peer could still be given: the maximum less unread bytes and less window
    // already granted. With a maximum of 262144, an empty buffer and 162144 still granted, delta
    // is 100000.
    delta = max - (static_cast<uint32_t>(recvBuf_.Len()) + recvWindow_);
    {
      std::lock_guard state(stateLock_);
      flags = sendFlags();
    }
    // Small credits are held back to save frames: 100000 is below 131072, so nothing goes out
    // until more is read. A pending SYN or ACK is sent regardless, even with a delta of 0.
    if (delta < max / 2 && flags == 0) return std::nullopt;
    // Raised before the frame leaves, because the peer may use the grant at once and beginData
    // would otherwise refuse its data.
    recvWindow_ += delta;
  }
  if (flags == 0) {
    // A plain grant: the reader does not wait for it to be written (grants of the stream still
    // queued are merged). Should it not be queued at all, it was not granted.
    auto err = session_->sendGrant(*this, delta);
    if (err && !err->Is(kErrSessionShutdown)) {
      std::lock_guard recv(recvLock_);
      recvWindow_ -= delta;
    }
    return err;
  }
  header hdr;
  hdr.encode(kTypeWindowUpdate, flags, id_, delta);
  auto err = session_->waitForSendErr(control_, hdr, {});
  // The abandoned frame may still sit in the send queue, so later frames need a new slot instead
  // of overwriting that one.
  if (err && IsShutdownOrWriteTimeout(*err)) control_ = std::make_shared<SendReady>();
  return err;
}

// Checks the whole frame against the window but charges nothing yet; showData and consumeDirect
// subtract the bytes as they arrive. A frame of exactly recvWindow_ bytes is accepted, one byte
// more is refused.
std::optional<zvk::Error> Stream::beginData(uint32_t length) {
  std::lock_guard lock(recvLock_);
  if (length > recvWindow_) {
    session_->logger_->Printf(
        "[ERR] braidline: receive window exceeded (stream: {}, remain: {}, recv: {})", id_,
        recvWindow_, length);
    return kErrRecvWindowExceeded;
  }
  // Readers consume [r, w) meanwhile; the bytes beyond w are the receiver's alone until shown.
  recvBuf_.Reserve(length);
  recvWriting_ = true;
  return std::nullopt;
}

// These bytes never enter recvBuf_, so only the window shrinks and they count at once as credit to
// grant again. n must stay within the length beginData accepted, or the unsigned window would
// wrap.
void Stream::consumeDirect(size_t n) {
  std::lock_guard lock(recvLock_);
  recvWindow_ -= static_cast<uint32_t>(n);
}

size_t Stream::bufferedLen() {
  std::lock_guard lock(recvLock_);
  return recvBuf_.Len();
}

void Stream::showData(size_t n, bool end) {
  {
    std::lock_guard lock(recvLock_);
    // Unread bytes grow by as much as the window shrinks, so the credit computed in
    // sendWindowUpdate stays the same until a reader takes them.
    recvBuf_.w += n;
    recvWindow_ -= static_cast<uint32_t>(n);
    if (end) recvWriting_ = false;
  }
  if (n > 0) recvNotify_.Notify();
}

std::optional<zvk::Error> Stream::incrSendWindow(const header& hdr, uint16_t flags) {
  if (auto err = processFlags(flags)) return err;
  // Added before the signal, so that a writer woken from a zero window finds the new credit.
  sendWindow_.fetch_add(hdr.Length());
  sendNotify_.Notify();
  return std::nullopt;
}

// Flags are applied in the order ACK, FIN, RST, so one frame may carry several: ACK with FIN takes
// streamSYNSent to streamEstablished and then to streamRemoteClose.
std::optional<zvk::Error> Stream::processFlags(uint16_t flags) {
  std::lock_guard lock(stateLock_);
  bool closed = false;
  if (flags & kFlagACK) {
    // Only an open still waiting for its acknowledgement (also one closed here meanwhile) moves: a
    // repeated or stray ACK must not free the open slot of another stream.
    if (session_->establishStream(id_)) {
      if (state_ == streamSYNSent) state_ = streamEstablished;
      cancelOpenTimer();
    } else {
      session_->logger_->Printf("[DEBUG] braidline: ignoring ACK for stream {} in state {}", id_,
                                static_cast<int>(state_));
    }
  }
  if (flags & kFlagFIN) {
    switch (state_) {
      case streamSYNSent:
      case streamSYNReceived:
      case streamEstablished:
        state_ = streamRemoteClose;
        notifyWaiting();
        break;
      case streamLocalClose:
        state_ = streamClosed;
        closed = true;
        notifyWaiting();
        break;
      // A second FIN lands here, for example in streamRemoteClose, and is reported to the caller
      // as a protocol error.
      default:
        session_->logger_->Printf("[ERR] braidline: unexpected FIN flag in state {}",
                                  static_cast<int>(state_));
        return kErrUnexpectedFlag;
    }
  }
  if (flags & kFlagRST) {
    state_ = streamReset;
    closed = true;
    notifyWaiting();
  }
  if (closed) {
    // The peer has finished the stream, so the close time-out must not fire later and send a
    // reset.
    if (closeTimer_) {
      session_->timers_.Cancel(*closeTimer_);
      closeTimer_.reset();
    }
    // Called with stateLock_ held, which fits the lock order only as long as closeStream does not
    // take that lock itself.
    session_->closeStream(id_);
  }
  return std::nullopt;
}

IOResult Stream::Read(std::span<char> b) {
  auto sess = weak_.lock();
  size_t n = 0;
  for (;;) {
    enum { kWait, kData, kEOF, kReset } outcome = kWait;
    bool more = false;
    {
      std::lock_guard recv(recvLock_);
      streamState st;
      {
        std::lock_guard state(stateLock_);
        st = state_;
      }
      // The order of these checks matters: a reset discards buffered bytes, while a FIN is
      // reported only once the buffer is empty. An empty b returns at once with 0 bytes unless the
      // stream was reset.
      if (st == streamReset) {
        outcome = kReset;
      } else if (recvBuf_.Len() > 0 || b.empty()) {
        n = std::min(b.size(), recvBuf_.Len());
        if (n > 0) std::memcpy(b.data(), recvBuf_.data.get() + recvBuf_.r, n);
        recvBuf_.r += n;
        more = recvBuf_.Len() > 0;
        outcome = kData;
      } else if (st == streamRemoteClose || st == streamClosed) {
        outcome = kEOF;
      }
    }
    if (outcome == kReset) {
      // Passes the wake-up on, so that other readers waiting on this stream see the reset too.
      recvNotify_.Notify();
      return {0, kErrConnectionReset};
    }
    if (outcome == kEOF) {
      recvNotify_.Notify();
      return {0, kErrEOF};
    }
    if (outcome == kData) {
      // Let another reader of this stream look again.
      if (more) recvNotify_.Notify();
      break;
    }
    auto deadline = Deadline(readDeadline_);
    size_t direct = 0;
    // The session may place payload directly in b while this reader waits; direct then holds the
    // count and the buffer is bypassed.
    bool woken = sess ? sess->awaitSignal(recvNotify_, deadline, b, &direct)
                      : recvNotify_.WaitUntil(deadline);
    if (direct > 0) {
      n = direct;
      break;
    }
    if (!woken) {
      // A deadline applies to all readers, so the others are prompted to look again.
      recvNotify_.Notify();
      return {0, kErrTimeout};
    }
  }
  if (sess && n > 0) {
    // A window update that fails because the session is ending (closed here, or the peer has gone)
    // does not fail this read: the bytes still buffered are read next, then the session's end.
    if (auto err = sendWindowUpdate(); err && !sess->closingWrite(*err)) return {n, err};
  }
  return {n, std::nullopt};
}

IOResult Stream::Write(std::span<const char> b) {
  auto sess = weak_.lock();
  // Held for the whole call, so the frames of two concurrent writes never interleave.
  std::lock_guard lock(sendLock_);
  size_t total = 0;
  while (total < b.size()) {
    IOResult res = write(sess.get(), b.subspan(total));
    total += res.n;
    // Bytes of earlier frames are still reported: with a window of 262144 and no further grant, a
    // write of 1000000 returns 262144 and the time-out.
    if (res.err) return {total, res.err};
  }
  return {total, std::nullopt};
}

IOResult Stream::write(braidline::Session* sess, std::span<const char> b) {
  // Sends at most one frame. Each wake-up starts over from the state check, which is how a close
  // or reset ends a writer waiting for window.
  for (;;) {
    {
      std::lock_guard lock(stateLock_);
      if (state_ == streamLocalClose || state_ == streamClosed) return {0, kErrStreamClosed};
      if (state_ == streamReset) return {0, kErrConnectionReset};
    }
    uint32_t window = sendWindow_.load();
    if (window == 0) {
      auto deadline = Deadline(writeDeadline_);
      if (!(sess ? sess->awaitSignal(sendNotify_, deadline) : sendNotify_.WaitUntil(deadline))) {
        return {0, kErrTimeout};
      }
      continue;
    }
    if (!sess) return {0, kErrSessionShutdown};
    const size_t n = std::min<size_t>(window, b.size());
    uint16_t flags;
    {
      std::lock_guard lock(stateLock_);
      // Asked for only once there is window and a session, so a SYN or ACK is not used up without
      // a frame to carry it.
      flags = sendFlags();
    }
    header hdr;
    hdr.encode(kTypeData, flags, id_, static_cast<uint32_t>(n));
    bool pending = false;
    if (auto err = sess->waitForSendErr(send_, hdr, b.first(n), &pending)) {
      if (IsShutdownOrWriteTimeout(*err)) send_ = std::make_shared<SendReady>();
      if (pending) {
        // Not written in time, but it will be: its bytes count as sent and against the window,
        // so that no later frame overruns the peer's window and the caller does not send them
        // twice.
        sendWindow_.fetch_sub(static_cast<uint32_t>(n));
        return {n, err};
      }
      return {0, err};
    }
    // The load above and this subtraction are separate steps; sendLock_, held by Write, keeps a
    // second writer from spending the same window, and grants arriving meanwhile only add to it.
    sendWindow_.fetch_sub(static_cast<uint32_t>(n));
    return {n, std::nullopt};
  }
}

Result<void> Stream::Close() {
  auto sess = weak_.lock();
  bool closed = false;
  {
    std::lock_guard lock(stateLock_);
    switch (state_) {
      case streamSYNSent:
      case streamSYNReceived:
      case streamEstablished:
        state_ = streamLocalClose;
        break;
      case streamRemoteClose:
        state_ = streamClosed;
        closed = true;
        break;
      default:
        // Already closed on this side, or reset: succeeds without sending another FIN.
        return {};
    }
    if (!sess) return {};
    if (closeTimer_) {
      sess->timers_.Cancel(*closeTimer_);
      closeTimer_.reset();
    }
    // Only a stream still owed the peer's FIN needs the timer; a time-out of zero turns it off.
    if (!closed && sess->config_->StreamCloseTimeout > std::chrono::nanoseconds::zero()) {
      // A weak reference, so a pending timer does not keep the stream alive.
      std::weak_ptr<Stream> self = weak_from_this();
      closeTimer_ =
          sess->timers_.Schedule(Clock::now() + sess->config_->StreamCloseTimeout, [self] {
            if (auto s = self.lock()) s->closeTimeout();
          });
    }
  }
  // Must follow the release of stateLock_: sendClose takes controlHdrLock_, which comes earlier in
  // the lock order, and then stateLock_ again.
  sendClose();
  notifyWaiting();
  if (closed) sess->closeStream(id_);
  return {};
}

void Stream::sendClose() {
  std::lock_guard control(controlHdrLock_);
  uint16_t flags;
  {
    std::lock_guard lock(stateLock_);
    flags = sendFlags();
  }
  header hdr;
  // The FIN travels on a window update of 0, so it grants nothing.
  hdr.encode(kTypeWindowUpdate, flags | kFlagFIN, id_, 0);
  auto err = session_->waitForSendErr(control_, hdr, {});
  if (err && IsShutdownOrWriteTimeout(*err)) control_ = std::make_shared<SendReady>();
}

// The state becomes streamClosed rather than streamReset, so local readers can still drain the
// buffer and then get end of stream, while the peer is told of a reset.
void Stream::closeTimeout() {
  forceClose();
  session_->closeStream(id_);
  std::lock_guard lock(sendLock_);
  header hdr;
  hdr.encode(kTypeWindowUpdate, kFlagRST, id_, 0);
  (void)session_->sendNoWait(hdr);
}

void Stream::forceClose() {
  {
    std::lock_guard lock(stateLock_);
    // Set before the wake-up, so that woken readers and writers find the stream closed. Removing
    // it from the session is left to the caller.
    state_ = streamClosed;
  }
  notifyWaiting();
}

Result<void> Stream::SetDeadline(Clock::time_point t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Result<void> Stream::SetReadDeadline(Clock::time_point t) {
  // Stored before the signal: a waiting reader wakes, loops and picks up the new deadline.
  readDeadline_.store(DeadlineNanos(t));
  recvNotify_.Notify();
  return {};
}

Result<void> Stream::SetWriteDeadline(Clock::time_point t) {
  writeDeadline_.store(DeadlineNanos(t));
  sendNotify_.Notify();
  return {};
}

void Stream::Shrink() {
  std::lock_guard lock(recvLock_);
  // An empty buffer is not enough: while a frame is being received, bytes beyond w are being
  // written without the lock and Len() does not count them.
  if (!recvWriting_ && recvBuf_.Len() == 0) recvBuf_ = internal::ByteBuf{};
}

}  // namespace zvk::braidline
