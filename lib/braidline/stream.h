// One logical, ordered, flow-controlled byte stream of a session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "lib/base/error.h"
#include "lib/braidline/conn.h"
#include "lib/braidline/const.h"
#include "lib/braidline/util.h"

namespace zvk::braidline {

class Session;

enum streamState : int {
  streamInit = 0,
  streamSYNSent = 1,
  streamSYNReceived = 2,
  streamEstablished = 3,
  streamLocalClose = 4,
  streamRemoteClose = 5,
  streamClosed = 6,
  streamReset = 7,
};

// A stream behaves like a connection: Read, Write, Close and deadlines. Each direction has a
// window: this end sends only as many data bytes as the peer granted, and grants more as its
// application reads.
//
// Lock order: controlHdrLock_ -> recvLock_ -> stateLock_ -> the session's stream lock; sendLock_ ->
// stateLock_; sendLock_ -> the session's send queue. Signals and the frame slots' locks are leaves.
class Stream : public Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(braidline::Session* session, std::weak_ptr<braidline::Session> weak, uint32_t id,
         streamState state);
  ~Stream() override;

  // Reads buffered bytes, waiting for data while the stream is open. Returns kErrEOF after the
  // peer's FIN (once the buffer is drained), kErrConnectionReset after a reset, kErrTimeout when
  // the read deadline passed while waiting.
  IOResult Read(std::span<char> b) override;
  // Sends all of b as data frames no larger than the peer's window, waiting while it is 0.
  IOResult Write(std::span<const char> b) override;
  // Half-closes the stream: sends FIN. Always succeeds.
  Result<void> Close() override;
  // A zero time point means no deadline. A deadline bounds only waiting.
  Result<void> SetDeadline(internal::Clock::time_point t);
  Result<void> SetReadDeadline(internal::Clock::time_point t);
  Result<void> SetWriteDeadline(internal::Clock::time_point t);
  // Drops the receive buffer while it is empty; idle streams then hold no buffer memory.
  void Shrink();
  // The owning session, or null once it is gone.
  std::shared_ptr<braidline::Session> Session() const { return weak_.lock(); }
  uint32_t StreamID() const { return id_; }
  std::optional<Addr> LocalAddr() const override;
  std::optional<Addr> RemoteAddr() const override;

  // The current state (for tests and diagnostics).
  streamState State() const;

 private:
  friend class braidline::Session;

  // Used by the session.
  std::optional<zvk::Error> sendWindowUpdate();
  // A data frame of `length` bytes begins: checks the window and makes room at the end of the
  // buffer (which stays in place until the frame's end).
  std::optional<zvk::Error> beginData(uint32_t length);
  // n payload bytes went straight to a reader.
  void consumeDirect(size_t n);
  size_t bufferedLen();
  // n more payload bytes are in place (`end`: the frame's payload is complete).
  void showData(size_t n, bool end);
  std::optional<zvk::Error> incrSendWindow(const header& hdr, uint16_t flags);
  void forceClose();

  uint16_t sendFlags();  // under stateLock_
  IOResult write(braidline::Session* sess, std::span<const char> b);
  void cancelOpenTimer();
  void sendClose();
  std::optional<zvk::Error> processFlags(uint16_t flags);
  void closeTimeout();
  void notifyWaiting();
  static std::optional<internal::Clock::time_point> Deadline(const std::atomic<int64_t>& d);

  braidline::Session* session_;  // valid while any session task runs; users go through weak_
  std::weak_ptr<braidline::Session> weak_;
  const uint32_t id_;

  mutable std::mutex stateLock_;
  streamState state_;
  std::optional<uint64_t> closeTimer_;

  // The open time-out of a locally opened stream, pending until the ACK or the stream's end.
  std::mutex openLock_;
  bool openPending_ = false;
  uint64_t openTimer_ = 0;

  std::mutex recvLock_;
  uint32_t recvWindow_ = kInitialStreamWindow;
  internal::ByteBuf recvBuf_;
  bool recvWriting_ = false;  // the receive task is filling recvBuf_ outside the lock

  std::atomic<uint32_t> sendWindow_{kInitialStreamWindow};

  std::mutex controlHdrLock_;
  std::shared_ptr<internal::SendReady> control_;
  std::mutex sendLock_;
  std::shared_ptr<internal::SendReady> send_;
  // The stream's last queued plain window update (guarded by the session's send lock), and the
  // frame a direct write of one uses should it be cut short.
  std::shared_ptr<internal::SendReady> grant_;
  std::shared_ptr<internal::SendReady> grantSpare_;

  internal::Signal recvNotify_;
  internal::Signal sendNotify_;
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

}  // namespace zvk::braidline
