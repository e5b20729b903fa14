// A Braidline session: many independent byte streams over one connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/braidline/conn.h"
#include "lib/braidline/const.h"
#include "lib/braidline/stream.h"
#include "lib/braidline/util.h"

namespace zvk::braidline {

// One multiplexed connection. A receive task reads and dispatches frames, a send task writes
// queued frames, a keepalive task pings the peer and a timer task runs the streams' open and close
// time-outs; all are joined when the session is destroyed. The first fatal error closes the
// session; Close may be called any number of times from any task.
//
// Lock order: shutdownLock_ -> streamLock_ -> a stream's state lock; a stream's state lock ->
// streamLock_ (the receive task applies flags and then establishes or removes the stream). Close
// takes streamLock_ with stream locks only after the receive task has ended.
class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a new stream; it carries SYN on its first frame.
  Result<std::shared_ptr<Stream>> OpenStream();
  Result<std::shared_ptr<Conn>> Open();
  // Waits for the peer's next stream and acknowledges it; after shutdown, the reason.
  Result<std::shared_ptr<Stream>> AcceptStream();
  // Also ends, with kErrCanceled, when `stop` is requested.
  Result<std::shared_ptr<Stream>> AcceptStreamWithContext(std::stop_token stop);
  Result<std::shared_ptr<Conn>> Accept();
  // Ends the session: wakes every waiter, closes the connection, force-closes every stream and
  // waits for the receive and send tasks. Always succeeds.
  Result<void> Close();
  bool IsClosed() const { return shutdown_.load(); }
  // Waits until the session is closed (the CloseChan of other transports); false at `deadline`.
  bool WaitClosed(std::optional<internal::Clock::time_point> deadline = std::nullopt);
  // Why the session ended, once it has.
  std::optional<zvk::Error> ShutdownErr() const;
  int NumStreams();
  // Refuses further incoming streams (they are reset); own opens and existing streams go on.
  Result<void> GoAway();
  // Round-trip time of one ping.
  Result<std::chrono::nanoseconds> Ping();
  braidline::Addr LocalAddr() const;
  braidline::Addr RemoteAddr() const;
  braidline::Addr Addr() const { return LocalAddr(); }

 private:
  friend class Stream;
  friend Result<std::shared_ptr<Session>> newSession(std::shared_ptr<Config>, std::shared_ptr<Conn>,
                                                     bool);
  Session(std::shared_ptr<Config> config, std::shared_ptr<Conn> conn, bool client);
  void start();
  Result<std::shared_ptr<Stream>> acceptStream(const std::stop_token* stop);
  void deliver(const std::shared_ptr<internal::SendReady>& frame, std::optional<zvk::Error> err);
  // Whether a failed write belongs to the session's end (closed here or by the peer).
  bool closingWrite(const zvk::Error& err);
  void logWriteFailure(bool header, const zvk::Error& err);

  void exitErr(const zvk::Error& err);
  // Queues a frame (or writes it at once when the connection is free) and waits for it to be
  // written, at most ConnectionWriteTimeout. When `pending` is given, a frame that is not yet
  // written in time is either withdrawn before any byte of it went out, or stays queued and will
  // be written whole; *pending tells which (true: it will still be written).
  std::optional<zvk::Error> waitForSendErr(std::shared_ptr<internal::SendReady>& slot,
                                           const header& hdr, std::span<const char> body,
                                           bool* pending = nullptr);
  std::optional<zvk::Error> waitForSend(const header& hdr, std::span<const char> body);
  std::optional<zvk::Error> sendNoWait(const header& hdr);
  // Puts a frame into the send queue, waiting for room until `deadline`; `track`, when given, is
  // set to the frame under the queue's lock once it is queued.
  std::optional<zvk::Error> enqueue(const std::shared_ptr<internal::SendReady>& frame,
                                    internal::Clock::time_point deadline,
                                    std::shared_ptr<internal::SendReady>* track = nullptr);
  // Sends a plain window update of `stream` without waiting for it to be written; a grant still
  // queued for the stream is enlarged instead of queueing another.
  std::optional<zvk::Error> sendGrant(Stream& stream, uint32_t delta);
  std::optional<zvk::Error> writeDirect(std::shared_ptr<internal::SendReady>& slot,
                                        const header& hdr, std::span<const char> body,
                                        internal::Clock::time_point deadline, bool* pending);
  // Called by a direct writer, still owning the connection, after its own frame: writes the frames
  // queued meanwhile with one write that does not wait. True when the connection has passed on (the
  // rest to the send task, or a failed write for it to end the session with); false when the
  // caller still owns it.
  bool writeQueued();
  static header goAway(uint32_t reason);
  std::optional<zvk::Error> incomingStream(uint32_t id);
  // Ends the wait of an own stream for its ACK and frees its open slot; false when the stream was
  // not waiting for one.
  bool establishStream(uint32_t id);
  void closeStream(uint32_t id);
  void takeSynToken(std::string_view missing_log);
  void protocolGoAway();

  void send();
  // Waits (holding sendLock_ in `lock`) until the send task has frames to write; false when it is
  // to end, with `end` set to the write error that ends it, if any.
  bool awaitSendWork(std::unique_lock<std::mutex>& lock, std::optional<zvk::Error>& end);
  std::optional<zvk::Error> sendLoop();
  std::optional<zvk::Error> sendLoopFd();
  void recv();
  zvk::Error recvLoop();
  // Waits for `sig` (a stream's data or window signal) until `deadline`: while no other thread
  // reads the connection, this one reads and handles frames itself, so that a frame for it needs
  // no hand-off from another thread. False when the deadline passed first.
  // A reader passes its memory as `direct`: payload of its stream that comes while it reads the
  // connection and nothing is buffered goes straight there, *got bytes of it (consumed at once).
  bool awaitSignal(internal::Signal& sig, std::optional<internal::Clock::time_point> deadline,
                   std::span<char> direct = {}, size_t* got = nullptr);
  // Asks the receive task to read the connection at once when no other thread does (for waiters
  // that do not read it themselves).
  void needReader();
  enum class PumpEnd { kDone, kTimeout, kStop };
  // Reads and handles frames while holding the read turn: until `own` is notified (for the receive
  // task, `own` is null: until another thread asks for the turn), `deadline` passes, or receiving
  // fails (kStop; recvErr_ says why).
  PumpEnd pump(internal::Signal* own, std::optional<internal::Clock::time_point> deadline);
  // Gives up the read turn (`task`: held by the receive task).
  void releaseReader(bool task);
  // Reads what the connection has towards the frame at hand and handles what it completes;
  // `blocked` when there was nothing to read.
  std::optional<zvk::Error> recvStep(bool& blocked);
  std::optional<zvk::Error> bodyStep(bool& blocked);
  // Shows the stream the payload bytes received since it was last shown some.
  void showBody(bool end);
  std::optional<zvk::Error> handleStreamMessage(const header& hdr);
  std::optional<zvk::Error> handlePing(const header& hdr);
  std::optional<zvk::Error> handleGoAway(const header& hdr);
  void keepalive(std::stop_token st);
  void setOpenTimeout(const std::shared_ptr<Stream>& stream);

  std::atomic<int32_t> remoteGoAway_{0};
  std::atomic<int32_t> localGoAway_{0};
  std::atomic<uint32_t> nextStreamID_;

  std::shared_ptr<Config> config_;
  std::shared_ptr<braidline::Logger> logger_;
  std::shared_ptr<Conn> conn_;
  int directFd_ = -1;  // the socket of a plain descriptor connection, for direct writes
  internal::BufReader bufRead_;

  // Reading the connection. Over a plain socket any thread waiting for a stream's data or window
  // may read it (one at a time: the read turn); the receive task takes the turn when no such thread
  // has wanted it for a moment, and gives it up as soon as one does. Over other connections only
  // the receive task reads. Lock order: rdLock_ is a leaf, held only to pass the turn.
  enum class Reader { kNone, kTask, kApp };
  struct Follower {
    internal::Signal* sig;
    bool designated = false;  // chosen to take the turn next
  };
  std::mutex rdLock_;
  std::condition_variable rdCv_;  // the receive task waits here for the turn
  Reader rdOwner_ = Reader::kNone;
  std::vector<Follower*> rdFollowers_;  // threads waiting for the turn, oldest first
  internal::Clock::time_point rdReleased_{};
  internal::Clock::time_point rdMultiAt_{};  // when several threads last waited at once
  bool rdUrgent_ = false;                    // a waiter needs the receive task to read now
  bool rdTaskParked_ = false;                // the task sleeps until the turn is given up
  std::atomic<bool> rdWanted_{false};        // a thread asked the receive task for the turn
  std::optional<zvk::Error> recvErr_;        // receiving failed: the session ends with it
  int wakeFd_ = -1;                          // eventfd that interrupts the reader's poll

  // The frame being received, guarded by the read turn: its header while incomplete, then the
  // payload of a data frame (for a missing stream, dropped) and the flags applied after it. The
  // payload goes to the end of the stream's buffer: `unshown` bytes beyond what its readers see.
  struct Incoming {
    header hdr;
    size_t hdrGot = 0;
    bool body = false;
    std::shared_ptr<Stream> stream;
    uint32_t left = 0;
    size_t unshown = 0;
    uint16_t flags = 0;
    bool large = false;  // the last data frame was large: read little beyond what is asked for
  };
  Incoming in_;
  // The thread holding the turn: its signal, the memory it reads into and what went there.
  internal::Signal* pumpOwn_ = nullptr;
  std::span<char> pumpDst_;
  size_t pumpDirect_ = 0;

  // Pings sent and not yet answered: id -> answered.
  std::mutex pingLock_;
  std::condition_variable pingCv_;
  std::unordered_map<uint32_t, bool> pings_;
  uint32_t pingID_ = 0;

  std::mutex streamLock_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::unordered_set<uint32_t> inflight_;

  // The open semaphore: one token per own open awaiting its ACK.
  std::mutex synLock_;
  std::condition_variable synCv_;
  int synTokens_ = 0;

  std::mutex acceptLock_;
  std::condition_variable_any acceptCv_;
  std::deque<std::shared_ptr<Stream>> acceptCh_;

  // The send queue: a ring of 64 frames, and ping replies owed to the peer.
  //
  // A sender that finds the queue empty and nobody writing writes its frame to the socket itself
  // (bounded by the write time-out), which saves two thread hand-offs per frame; otherwise it
  // queues the frame for the send task. `writing_` marks the connection as taken by one writer, so
  // frames still go out whole and in the order they were queued. A direct writer that runs out of
  // time hands the unwritten rest of its frame to the send task (`resume_`), which writes it before
  // anything else. A direct writer done with its own frame writes the frames queued meanwhile with
  // one more write that does not wait; what the socket does not take passes to the send task
  // (`adopt_`) with the connection.
  static constexpr size_t kSendQueue = 64;
  static constexpr size_t kMaxSendIov = 128;
  static constexpr size_t kMaxPendingPingReplies = 1024;
  std::mutex sendLock_;
  std::condition_variable sendRoomCv_;
  std::condition_variable sendReadyCv_;
  std::array<std::shared_ptr<internal::SendReady>, kSendQueue> sendCh_;
  size_t sendHead_ = 0, sendCount_ = 0;
  std::deque<uint32_t> pingReplies_;
  std::shared_ptr<internal::SendReady> current_;                // the frame the send task took last
  std::vector<std::shared_ptr<internal::SendReady>> inFlight_;  // the batch being written
  // Held by the send task during each write of a batch, whose frames it writes from their senders'
  // memory; a sender that gives up on a taken frame copies its rest under it. Order: ioLock_ -> a
  // frame's lock.
  std::mutex ioLock_;
  bool writing_ = false;                         // a writer owns the connection
  bool sendWaiting_ = false;                     // the send task sleeps on sendReadyCv_
  std::shared_ptr<internal::SendReady> resume_;  // the rest of a frame a direct writer gave up
  // Queued frames a direct writer took and could not write whole: the send task writes them next.
  std::vector<std::shared_ptr<internal::SendReady>> adopt_;
  // The frames a direct writer takes from the queue (used only by the connection's owner).
  std::vector<std::shared_ptr<internal::SendReady>> combine_;
  std::optional<zvk::Error> writeErr_;  // a direct write failed: the send task ends

  mutable std::mutex doneLock_;
  std::condition_variable doneCv_;
  bool recvDone_ = false, sendDone_ = false;

  std::atomic<bool> shutdown_{false};
  std::mutex shutdownLock_;
  mutable std::mutex shutdownErrLock_;
  std::optional<zvk::Error> shutdownErr_;

  internal::TimerQueue timers_;
  std::jthread recvTask_, sendTask_, keepaliveTask_;
};

// The server end of a session over `conn` (own streams 2, 4, 6, ...). No configuration means
// DefaultConfig(); a configuration that fails VerifyConfig is returned as the error.
Result<std::shared_ptr<Session>> Server(std::shared_ptr<Conn> conn,
                                        std::shared_ptr<Config> config = nullptr);
// The client end (own streams 1, 3, 5, ...).
Result<std::shared_ptr<Session>> Client(std::shared_ptr<Conn> conn,
                                        std::shared_ptr<Config> config = nullptr);

}  // namespace zvk::braidline
