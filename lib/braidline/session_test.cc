/*
 * Exercises a session both frame by frame and through its public calls. The RawSession tests set
 * one session against a scripted peer that sends hand-made frames and takes the session's frames
 * in order, so an expected frame has to be taken before the one after it can be checked. The flag
 * given to RawHarness picks the session's end: true makes it the client, which opens odd stream
 * ids, and false the server, which accepts them. The Session tests use a connected client and
 * server, the scripted peer or a connection of their own. Blocking calls run in std::async, where
 * a short wait that times out shows that the call is still held back.
 */
#include "lib/braidline/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/braidline/testpeer/harness.h"

namespace zvk::braidline {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using testing::Pair;
using testing::RawHarness;
using testing::RawPeer;

using testing::kData;
using testing::kGoAwayT;
using testing::kPing;
using testing::kWindow;

// Bounds the wait at 10 seconds, so a session that fails to end gives a failed assertion instead
// of a hanging test.
bool WaitClosed(Session& s) { return s.WaitClosed(internal::Clock::now() + 10s); }

// Runs one bad header per case: an unknown version with a valid type, then a valid version with an
// unknown type. The log is compared whole, so the second case also requires that nothing is
// logged.
TEST(RawSession, BadHeaderEndsSession) {
  struct Case {
    uint8_t version, type;
    const Error& want;
    std::vector<std::string> log;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1, kData, kErrInvalidVersion, {"[ERR] braidline: Invalid protocol version: 1"}},
           {0, 4, kErrInvalidMsgType, {}},
       }) {
    SCOPED_TRACE(c.want.Message());
    RawHarness h(false);
    h.peer->SendRaw(RawPeer::Encode(c.version, c.type, 0, 0, 0));
    ASSERT_TRUE(WaitClosed(*h.session));
    ASSERT_TRUE(h.session->ShutdownErr());
    EXPECT_TRUE(h.session->ShutdownErr()->Is(c.want));
    EXPECT_TRUE(h.peer->WaitEOF());
    EXPECT_EQ(h.log->Lines(), c.log);
    // An accept made after the end reports the error that ended the session, not a general
    // shutdown error.
    auto accepted = h.session->AcceptStream();
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(accepted.error().Is(c.want));
  }
}

// A second SYN for a live stream id is a protocol error: the peer is told with a go-away frame
// before the session ends.
TEST(RawSession, DuplicateSynGetsGoAwayAndEndsSession) {
  RawHarness h(false);
  h.peer->Send(kWindow, kFlagSYN, 1, 0);
  auto s = h.session->AcceptStream();
  ASSERT_TRUE(s);
  // The ACK is sent by the accept and has to be taken here, or it would be mistaken for the
  // go-away below.
  auto ack = h.peer->Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, kWindow);
  EXPECT_EQ(ack->flags, kFlagACK);
  EXPECT_EQ(ack->id, 1u);

  h.peer->Send(kWindow, kFlagSYN, 1, 0);
  auto goaway = h.peer->Next();
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->type, kGoAwayT);
  EXPECT_EQ(goaway->id, 0u);
  EXPECT_EQ(goaway->length, 1u);  // protocol error
  ASSERT_TRUE(WaitClosed(*h.session));
  EXPECT_TRUE(h.session->ShutdownErr()->Is(kErrDuplicateStream));
  EXPECT_THAT(h.log->Lines(), Contains("[ERR] braidline: duplicate stream declared"));
}

// Fills the receive window to its last byte with the frame that opens the stream, then goes one
// byte over without any read in between.
TEST(RawSession, ExceedingReceiveWindowEndsSession) {
  RawHarness h(false);
  // A full default window on a new stream is accepted ...
  h.peer->Data(1, std::string(262144, 'x'), kFlagSYN);
  auto s = h.session->AcceptStream();
  ASSERT_TRUE(s);
  auto ack = h.peer->Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->flags, kFlagACK);
  // The ACK grants no credit beyond the initial 262144 bytes, so the window stands at 0 when the
  // extra byte comes.
  EXPECT_EQ(ack->length, 0u);
  // ... one byte more is not.
  h.peer->Data(1, "y");
  auto goaway = h.peer->Next();
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->type, kGoAwayT);
  EXPECT_EQ(goaway->length, 1u);
  ASSERT_TRUE(WaitClosed(*h.session));
  EXPECT_TRUE(h.session->ShutdownErr()->Is(kErrRecvWindowExceeded));
  EXPECT_THAT(h.log->Lines(),
              Contains("[ERR] braidline: receive window exceeded (stream: 1, remain: 0, recv: 1)"));
  // The buffered bytes are still delivered, then end-of-stream.
  EXPECT_EQ(testing::ReadAll(**s).size(), 262144u);
}

TEST(RawSession, FullAcceptQueueResetsTheNextStream) {
  RawHarness h(false);
  // Nothing is accepted during the loop, so the first 256 streams (ids 1 to 511) fill the queue
  // and the 257th, with i = 256 and id 2 * 256 + 1 = 513, is the one refused.
  for (uint32_t i = 0; i < 257; ++i) h.peer->Send(kWindow, kFlagSYN, 2 * i + 1, 0);
  // Queued streams are acknowledged only when accepted, so the reset is the first frame the peer
  // sees.
  auto rst = h.peer->Next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->type, kWindow);
  EXPECT_EQ(rst->flags, kFlagRST);
  EXPECT_EQ(rst->id, 513u);
  EXPECT_THAT(h.log->Lines(),
              Contains("[WARN] braidline: backlog exceeded, forcing connection reset"));
  // The session goes on: pings are answered and the queued streams can be accepted.
  h.peer->Send(kPing, kFlagSYN, 0, 9);
  auto pong = h.peer->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, kPing);
  EXPECT_EQ(pong->length, 9u);
  EXPECT_FALSE(h.session->IsClosed());
  auto first = h.session->AcceptStream();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->StreamID(), 1u);
  // The refused stream is not counted, and accepting one leaves it in the session's table: 256
  // remain.
  EXPECT_EQ(h.session->NumStreams(), 256);
}

TEST(RawSession, PingsAreEchoedAndAnswered) {
  RawHarness h(false);
  h.peer->Send(kPing, kFlagSYN, 0, 42);
  auto pong = h.peer->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, kPing);
  EXPECT_EQ(pong->flags, kFlagACK);
  EXPECT_EQ(pong->id, 0u);
  EXPECT_EQ(pong->length, 42u);
  // A reply nobody waits for is ignored.
  h.peer->Send(kPing, kFlagACK, 0, 77);

  // Ping blocks until its reply comes, so it runs on another thread while this one plays the peer.
  auto rtt = std::async(std::launch::async, [&] { return h.session->Ping(); });
  auto ping = h.peer->Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, kPing);
  EXPECT_EQ(ping->flags, kFlagSYN);
  // The length field carries the ping's id; the reply has to repeat it to be matched with the
  // waiting call.
  h.peer->Send(kPing, kFlagACK, 0, ping->length);
  auto got = rtt.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_GE(got->count(), 0);
  EXPECT_FALSE(h.session->IsClosed());
  // The unmatched reply 77 must not leave a log line either.
  EXPECT_THAT(h.log->Lines(), IsEmpty());
}

// The peer never replies. ConnectionWriteTimeout also limits the wait for a ping's answer, so the
// call gives up after about 100 ms.
TEST(RawSession, PingWithoutReplyTimesOut) {
  RawHarness h(false, [](Config& c) { c.ConnectionWriteTimeout = 100ms; });
  auto got = h.session->Ping();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrTimeout));
}

// The first keepalive ping goes unanswered: after the 20 ms interval and the 100 ms limit for the
// reply, the session ends by itself.
TEST(RawSession, KeepaliveFailureEndsSession) {
  RawHarness h(false, [](Config& c) {
    c.EnableKeepAlive = true;
    c.KeepAliveInterval = 20ms;
    c.ConnectionWriteTimeout = 100ms;
  });
  ASSERT_TRUE(WaitClosed(*h.session));
  EXPECT_TRUE(h.session->ShutdownErr()->Is(kErrKeepAliveTimeout));
  EXPECT_THAT(h.log->Lines(), Contains("[ERR] braidline: keepalive failed: i/o deadline reached"));
}

// Pins the threshold for returning credit: half of the 262144-byte window, which is 131072 bytes.
// One byte less must send nothing.
TEST(RawSession, WindowUpdateAfterHalfTheWindowIsConsumed) {
  RawHarness h(false);
  h.peer->Send(kWindow, kFlagSYN, 1, 0);
  auto s = h.session->AcceptStream();
  ASSERT_TRUE(s);
  ASSERT_EQ(h.peer->Next()->flags, kFlagACK);
  h.peer->Data(1, std::string(262144, 'z'));

  // Reads are done when their window update (if any) is on the wire, so a ping answered right
  // after shows whether one was sent.
  auto nextIsPong = [&] {
    // Frames arrive in the order they were sent, so a window update sent by the earlier read would
    // be taken here in place of the pong and make the result false.
    h.peer->Send(kPing, kFlagSYN, 0, 5);
    auto f = h.peer->Next();
    return f && f->type == kPing && f->length == 5;
  };
  // A read returns what has arrived so far, which can be less than asked while the peer is still
  // writing the frame: read until n bytes are in.
  std::string buf(131071, '\0');
  // Reads into the start of buf, so n may be at most 131071. It stops on an error or an empty
  // read, and the caller's comparison then shows the shortfall instead of the loop running
  // forever.
  auto readExactly = [&](size_t n) {
    size_t got = 0;
    while (got < n) {
      auto part = (*s)->Read(std::span(buf).subspan(got, n - got));
      if (part.err || part.n == 0) break;
      got += part.n;
    }
    return got;
  };
  ASSERT_EQ(readExactly(131071), 131071u);
  EXPECT_TRUE(nextIsPong()) << "no window update after 131071 bytes";

  // This byte brings the total to 131072, and the update returns exactly what has been consumed.
  ASSERT_EQ(readExactly(1), 1u);
  auto update = h.peer->Next();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->type, kWindow);
  EXPECT_EQ(update->flags, 0);
  EXPECT_EQ(update->id, 1u);
  EXPECT_EQ(update->length, 131072u);

  // The next grant again needs half a window of reads.
  ASSERT_EQ(readExactly(1000), 1000u);
  EXPECT_TRUE(nextIsPong());
}

// A new stream starts with 262144 bytes of window, so a larger configured window is announced as
// the difference on the SYN frame: 1048576 - 262144 = 786432.
TEST(RawSession, LargerWindowIsGrantedOnOpenAndAccept) {
  RawHarness h(true, [](Config& c) { c.MaxStreamWindowSize = 1 << 20; });
  auto s = h.session->OpenStream();
  ASSERT_TRUE(s);
  auto syn = h.peer->Next();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->type, kWindow);
  EXPECT_EQ(syn->flags, kFlagSYN);
  EXPECT_EQ(syn->id, 1u);
  EXPECT_EQ(syn->length, (1u << 20) - 262144u);
}

// Code 0 only stops new opens, while existing streams go on. Each of the other codes tried ends
// the session with its own error and a single log line.
TEST(RawSession, GoAwayCodes) {
  {
    RawHarness h(true);
    auto s = h.session->OpenStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(h.peer->Next());
    h.peer->Send(kWindow, kFlagACK, 1, 0);
    h.peer->Send(kGoAwayT, 0, 0, 0);
    h.peer->Data(1, "still here");
    char buf[32];
    // Frames are handled in order, so once this data is readable the go-away before it has taken
    // effect. Without this read, the open below could run too early and succeed.
    auto r = (*s)->Read(buf);
    EXPECT_EQ(std::string(buf, r.n), "still here");
    auto again = h.session->OpenStream();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "remote end is not accepting connections");
    EXPECT_TRUE(again.error().Is(kErrRemoteGoAway));
    EXPECT_FALSE(h.session->IsClosed());
  }
  struct Case {
    uint32_t code;
    const Error& want;
    std::string log;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1, kErrGoAwayProtocol, "[ERR] braidline: received protocol error go away"},
           {2, kErrGoAwayInternal, "[ERR] braidline: received internal error go away"},
           {7, kErrGoAwayUnexpected, "[ERR] braidline: received unexpected go away"},
       }) {
    SCOPED_TRACE(c.code);
    RawHarness h(true);
    h.peer->Send(kGoAwayT, 0, 0, c.code);
    ASSERT_TRUE(WaitClosed(*h.session));
    EXPECT_TRUE(h.session->ShutdownErr()->Is(c.want));
    EXPECT_EQ(h.log->Lines(), std::vector<std::string>{c.log});
  }
  EXPECT_EQ(kErrGoAwayInternal.Message(), "remote braidline internal error");
}

// After a local go-away, the session tells the peer with code 0 and resets a stream the peer still
// opens, instead of queueing it for accept.
TEST(RawSession, LocalGoAwayResetsNewStreams) {
  RawHarness h(false);
  ASSERT_TRUE(h.session->GoAway());
  auto goaway = h.peer->Next();
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->type, kGoAwayT);
  EXPECT_EQ(goaway->length, 0u);
  h.peer->Send(kWindow, kFlagSYN, 1, 0);
  auto rst = h.peer->Next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->flags, kFlagRST);
  EXPECT_EQ(rst->id, 1u);
}

// The unwanted payload has to be read off the connection, or its ten bytes would be taken for the
// next header. The pong shows that the session is still in step with the frames.
TEST(RawSession, DataForMissingStreamIsDiscarded) {
  RawHarness h(false);
  h.peer->Data(9, "0123456789");
  h.peer->Send(kWindow, 0, 11, 5);
  h.peer->Send(kPing, kFlagSYN, 0, 3);
  auto pong = h.peer->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, kPing);
  EXPECT_EQ(pong->length, 3u);
  // The ping came last, so its answer means both earlier frames were handled and their lines are
  // already logged.
  EXPECT_EQ(h.log->Lines(), (std::vector<std::string>{
                                "[WARN] braidline: Discarding data for stream: 9",
                                "[WARN] braidline: frame for missing stream: Vsn:0 Type:1 Flags:0 "
                                "StreamID:11 Length:5"}));
}

TEST(RawSession, PeerClosingEndsSessionQuietly) {
  RawHarness h(false);
  ::shutdown(h.peer->fd(), SHUT_RDWR);
  // Blocks until the session ends, so no separate wait is needed before the checks below.
  auto accepted = h.session->AcceptStream();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(kErrEOF));
  EXPECT_TRUE(h.session->IsClosed());
  EXPECT_THAT(h.log->Lines(), IsEmpty());
}

// With a backlog of 1, an open waits while an earlier stream of this end lacks its ACK.
TEST(RawSession, OpenWaitsForTheBacklogOfUnacknowledgedStreams) {
  RawHarness h(true, [](Config& c) { c.AcceptBacklog = 1; });
  auto first = h.session->OpenStream();
  ASSERT_TRUE(first);
  EXPECT_EQ(h.peer->Next()->id, 1u);
  auto second = std::async(std::launch::async, [&] { return h.session->OpenStream(); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  // The ACK for stream 1 frees the only slot, which stream 3 then takes. Stream 3 is never
  // acknowledged, so the third open has to wait too.
  h.peer->Send(kWindow, kFlagACK, 1, 0);
  auto got = second.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->StreamID(), 3u);
  EXPECT_EQ(h.peer->Next()->id, 3u);
  // Closing the session also releases a waiting open.
  auto third = std::async(std::launch::async, [&] { return h.session->OpenStream(); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  (void)h.session->Close();
  auto closed = third.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kErrSessionShutdown));
}

// An open that gets no ACK within the limit ends the whole session, not just the stream. The
// shutdown error is the one of an ordinary close; the time-out itself appears only in the log.
TEST(RawSession, UnacknowledgedOpenEndsSessionAfterOpenTimeout) {
  RawHarness h(true, [](Config& c) { c.StreamOpenTimeout = 100ms; });
  ASSERT_TRUE(h.session->OpenStream());
  ASSERT_TRUE(WaitClosed(*h.session));
  EXPECT_TRUE(h.session->ShutdownErr()->Is(kErrSessionShutdown));
  ASSERT_EQ(h.log->Lines().size(), 1u);
  EXPECT_THAT(
      h.log->Lines()[0],
      ::testing::MatchesRegex(R"(\[ERR\] braidline: aborted stream open \(destination=.*\): )"
                              R"(i/o deadline reached)"));
}

TEST(RawSession, AcknowledgedOpenOutlivesOpenTimeout) {
  RawHarness h(true, [](Config& c) { c.StreamOpenTimeout = 100ms; });
  ASSERT_TRUE(h.session->OpenStream());
  ASSERT_TRUE(h.peer->Next());
  h.peer->Send(kWindow, kFlagACK, 1, 0);
  // Waits three times the open time-out; false means the deadline passed with the session still
  // open.
  EXPECT_FALSE(h.session->WaitClosed(internal::Clock::now() + 300ms));
}

// The opens return without waiting for the peer to accept, and the peer gets the streams in the
// order they were opened.
TEST(Session, ClientIdsAreAcceptedInOrder) {
  Pair p;
  std::vector<uint32_t> opened, accepted;
  for (int i = 0; i < 3; ++i) opened.push_back((*p.client->OpenStream())->StreamID());
  for (int i = 0; i < 3; ++i) accepted.push_back((*p.server->AcceptStream())->StreamID());
  EXPECT_EQ(opened, (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(accepted, opened);
  EXPECT_EQ((*p.server->OpenStream())->StreamID(), 2u);
  EXPECT_EQ((*p.client->AcceptStream())->StreamID(), 2u);
  // Three streams opened here and one accepted. The returned pointers were dropped at once, but
  // the session keeps its own, so all four still count.
  EXPECT_EQ(p.client->NumStreams(), 4);
  auto rtt = p.client->Ping();
  EXPECT_TRUE(rtt);
}

TEST(Session, CloseIsIdempotentAndRefusesOpens) {
  Pair p;
  auto [c, s] = p.Open();
  EXPECT_TRUE(p.client->Close());
  EXPECT_TRUE(p.client->Close());
  EXPECT_TRUE(p.client->IsClosed());
  auto again = p.client->OpenStream();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "session shutdown");
  // Closing the session force-closed its streams, so a write reports the stream's error rather
  // than the session's.
  auto w = c->Write(std::string("x"));
  EXPECT_TRUE(w.err && w.err->Is(kErrStreamClosed));
  // The peer sees the connection end.
  ASSERT_TRUE(WaitClosed(*p.server));
  EXPECT_TRUE(p.server->ShutdownErr()->Is(kErrEOF));
}

// Requesting a stop ends only the waiting accept, which returns kErrCanceled.
TEST(Session, AcceptWithStopToken) {
  Pair p;
  std::stop_source stop;
  auto got = std::async(std::launch::async,
                        [&] { return p.server->AcceptStreamWithContext(stop.get_token()); });
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled));
}

TEST(Session, AddressesOfAnAddresslessConnection) {
  // A connection that overrides just reading, writing and closing, so the session has to fall back
  // on its own placeholder addresses.
  class Pipe : public Conn {
   public:
    // Blocks until Close, as an idle peer would: an early return with end-of-file would end the
    // session. The wake-up is needed because closing the session waits for its receive task.
    IOResult Read(std::span<char>) override {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_; });
      return {0, kErrEOF};
    }
    IOResult Write(std::span<const char> d) override { return {d.size(), std::nullopt}; }
    Result<void> Close() override {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
      return {};
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
  };
  auto config = DefaultConfig();
  // Nothing answers pings on this connection, so keepalive would end the session.
  config->EnableKeepAlive = false;
  auto s = Client(std::make_shared<Pipe>(), config);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->LocalAddr().Network(), "braidline");
  EXPECT_EQ((*s)->LocalAddr().String(), "braidline:local");
  EXPECT_EQ((*s)->RemoteAddr().String(), "braidline:remote");
  EXPECT_EQ((*s)->Addr().String(), "braidline:local");
}

TEST(Session, InvalidConfigurationIsReturned) {
  auto config = DefaultConfig();
  config->AcceptBacklog = 0;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The configuration is checked before a session exists, and the error comes back from Client.
  // The first socket goes to the connection, so the test closes only the second.
  auto s = Client(NewFdConn(sv[0]), config);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "backlog must be positive");
  ::close(sv[1]);
}

// Keeps every line given to it, debug lines included (the default logger drops those).
class CaptureLogger : public Logger {
 public:
  // The session's tasks log from their own threads while the test reads, hence the lock.
  void Print(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  // Returns a copy, so callers can go through the lines without holding the lock.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Polls for an exactly equal line, since the frame that causes it is handled on another thread;
  // false after 10 seconds.
  bool WaitFor(const std::string& line) const {
    for (auto end = internal::Clock::now() + 10s; internal::Clock::now() < end;) {
      for (const auto& l : Lines()) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Only the ACK of a stream that is waiting for one may free an open slot. With a backlog of 1, a
// slot freed wrongly would let the next open through at once.
TEST(Session, RepeatedAckDoesNotFreeAnotherStreamsOpenSlot) {
  auto log = std::make_shared<CaptureLogger>();
  RawHarness h(true, [&](Config& c) {
    c.AcceptBacklog = 1;
    c.Logger = log;
    c.LogOutput = nullptr;
  });
  ASSERT_TRUE(h.session->OpenStream());
  EXPECT_EQ(h.peer->Next()->id, 1u);
  h.peer->Send(kWindow, kFlagACK, 1, 0);
  ASSERT_TRUE(h.session->OpenStream());
  EXPECT_EQ(h.peer->Next()->id, 3u);

  // Stream 1 is established; its repeated ACK (alone and on a data frame) moves nothing.
  h.peer->Send(kWindow, kFlagACK, 1, 0);
  h.peer->Data(1, "x", kFlagACK);
  // Waits until a repeated ACK has really been handled; otherwise the open below could be blocked
  // merely because the ACK had not arrived yet.
  EXPECT_TRUE(log->WaitFor("[DEBUG] braidline: ignoring ACK for stream 1 in state 3"));
  auto third = std::async(std::launch::async, [&] { return h.session->OpenStream(); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  // This is the ACK the slot was waiting for, so the held-back open goes on as stream 5.
  h.peer->Send(kWindow, kFlagACK, 3, 0);
  auto got = third.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->StreamID(), 5u);
  EXPECT_EQ(h.peer->Next()->id, 5u);

  // A stream closed here before its ACK still waits for it: the ACK frees its slot.
  ASSERT_TRUE((*got)->Close());
  EXPECT_EQ(h.peer->Next()->flags, kFlagFIN);
  auto fourth = std::async(std::launch::async, [&] { return h.session->OpenStream(); });
  // The local close has sent its FIN but does not give the slot back; only the peer's ACK for
  // stream 5 does.
  EXPECT_EQ(fourth.wait_for(200ms), std::future_status::timeout);
  h.peer->Send(kWindow, kFlagACK, 5, 0);
  ASSERT_TRUE(fourth.get());
  for (const auto& line : log->Lines()) EXPECT_FALSE(line.starts_with("[ERR]")) << line;
}

TEST(Session, WriteFailingAsThePeerGoesIsNotAnError) {
  // The peer stops reading the connection (as a process that exits does): the write fails with a
  // broken pipe, which is logged at debug level only, and the session ends.
  for (bool leveled : {true, false}) {
    SCOPED_TRACE(leveled);
    auto log = std::make_shared<CaptureLogger>();
    RawHarness h(false, [&](Config& c) {
      if (!leveled) return;
      c.Logger = log;
      c.LogOutput = nullptr;
    });
    h.peer->Send(kWindow, kFlagSYN, 1, 0);
    auto s = h.session->AcceptStream();
    ASSERT_TRUE(s);
    // Takes the accept's ACK first, so the data write below is the one that meets the broken pipe.
    ASSERT_TRUE(h.peer->Next());
    // Only the peer's reading side is shut, so the session first notices through its failing write
    // and not through an end-of-file.
    ASSERT_EQ(::shutdown(h.peer->fd(), SHUT_RD), 0);
    auto w = (*s)->Write(std::string_view("x"));
    ASSERT_TRUE(w.err);
    ASSERT_TRUE(WaitClosed(*h.session));
    if (leveled) {
      // The whole log has to be this one debug line: no error or warning may come with it.
      EXPECT_EQ(log->Lines(), std::vector<std::string>{
                                  "[DEBUG] braidline: Failed to write header: write: Broken pipe"});
    } else {
      EXPECT_THAT(h.log->Lines(), IsEmpty());  // the default logger shows no debug lines
    }
  }
}

}  // namespace
}  // namespace zvk::braidline
