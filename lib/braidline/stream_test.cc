#include "lib/braidline/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "lib/braidline/session.h"
#include "lib/braidline/testpeer/harness.h"

namespace zvk::braidline {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::Pair;
using testing::RawHarness;
using testing::RawPeer;
using testing::ReadAll;

using testing::kData;
using testing::kPing;
using testing::kWindow;

// Sends a ping and reads its answer: the session has handled every frame sent before it, since it
// handles frames in order. False when something else or nothing comes.
bool Handled(const RawPeer& peer) {
  peer.Send(kPing, kFlagSYN, 0, 0x5eed);
  auto pong = peer.Next(60s);
  return pong && pong->type == kPing && pong->flags == kFlagACK && pong->length == 0x5eedu;
}

// Waits until the session has read every byte sent to its end of the connection so far.
void AwaitTaken(int sessionFd) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    int queued = 0;
    if (::ioctl(sessionFd, FIONREAD, &queued) != 0 || queued == 0) return;
  }
}

// A server session with one stream the raw peer opened (id 1) and the session accepted.
struct RawStream {
  RawHarness h;
  std::shared_ptr<Stream> s;
  explicit RawStream(const std::function<void(Config&)>& tweak = nullptr) : h(false, tweak) {
    h.peer->Send(kWindow, kFlagSYN, 1, 0);
    s = *h.session->AcceptStream();
    auto ack = h.peer->Next();
    if (!ack || ack->flags != kFlagACK) std::abort();
  }
};

TEST(Stream, WriteStopsAtTheWindowAndHonoursTheDeadline) {
  RawStream r;
  // The deadline ends the write that waits for a window; the first window's bytes must be out
  // before it, which takes a few milliseconds even on a busy machine.
  ASSERT_TRUE(r.s->SetWriteDeadline(internal::Clock::now() + 2s));
  // The peer's connection reads everything; its application grants no window.
  auto next = std::async(std::launch::async, [&] { return r.h.peer->Next(); });
  std::string big(1000000, 'w');
  auto w = r.s->Write(big);
  EXPECT_EQ(w.n, 262144u);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Message(), "i/o deadline reached");
  ASSERT_NE(w.err->As<NetError>(), nullptr);
  EXPECT_TRUE(w.err->As<NetError>()->Timeout());
  auto frame = next.get();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, kData);
  EXPECT_EQ(frame->length, 262144u);
  // A window update lets the rest through.
  ASSERT_TRUE(r.s->SetWriteDeadline({}));
  auto rest = std::async(std::launch::async, [&] { return r.s->Write(std::string(1000, 'v')); });
  r.h.peer->Send(kWindow, 0, 1, 600);
  r.h.peer->Send(kWindow, 0, 1, 400);
  auto got = rest.get();
  EXPECT_EQ(got.n, 1000u);
  EXPECT_FALSE(got.err);
}

TEST(Stream, PeerFinDeliversBufferedDataThenEOF) {
  RawStream r;
  r.h.peer->Data(1, "hello");
  r.h.peer->Send(kWindow, kFlagFIN, 1, 0);
  EXPECT_EQ(ReadAll(*r.s), "hello");
  EXPECT_EQ(r.s->State(), streamRemoteClose);
  auto w = r.s->Write(std::string("still writing"));
  EXPECT_FALSE(w.err);
  auto frame = r.h.peer->Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "still writing");
  // Closing now completes the stream.
  EXPECT_TRUE(r.s->Close());
  EXPECT_EQ(r.s->State(), streamClosed);
  EXPECT_EQ(r.h.session->NumStreams(), 0);
}

TEST(Stream, FinOnADataFrameFollowsItsPayload) {
  RawStream r;
  // Many rounds so that a reader racing with the receive task would catch an early end.
  for (uint32_t id = 3; id < 3 + 2 * 200; id += 2) {
    auto reader = std::async(std::launch::async, [&] {
      auto s = r.h.session->AcceptStream();
      return s ? ReadAll(**s) : std::string("accept failed");
    });
    r.h.peer->Data(id, "payload-" + std::to_string(id), kFlagSYN | kFlagFIN);
    EXPECT_EQ(reader.get(), "payload-" + std::to_string(id));
  }
}

TEST(Stream, FramesArrivingInPiecesReachTheirStreamsInOrder) {
  RawStream r;
  // The reader waits while frames come a few bytes at a time: a new stream's data and a ping are
  // handled on the way, and the FIN takes effect after the last payload byte.
  auto reader = std::async(std::launch::async, [&] { return ReadAll(*r.s); });
  std::string payload(30000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  const std::string wire = RawPeer::Encode(0, kData, kFlagSYN, 3, 5) + "other" +
                           RawPeer::Encode(0, kPing, kFlagSYN, 0, 7) +
                           RawPeer::Encode(0, kData, kFlagFIN, 1, 30000) + payload;
  // Cut inside the first header, its payload, the ping, the last header and its payload; each
  // piece is read by the session before the next is sent.
  size_t sent = 0;
  for (size_t cut : {size_t{5}, size_t{14}, size_t{20}, size_t{35}, size_t{10041}, wire.size()}) {
    r.h.peer->SendRaw(wire.substr(sent, cut - sent));
    sent = cut;
    AwaitTaken(r.h.sessionFd);
  }
  auto pong = r.h.peer->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, kPing);
  EXPECT_EQ(pong->flags, kFlagACK);
  EXPECT_EQ(pong->length, 7u);
  EXPECT_EQ(reader.get(), payload);
  EXPECT_EQ(r.s->State(), streamRemoteClose);
  auto other = r.h.session->AcceptStream();
  ASSERT_TRUE(other);
  char buf[16];
  auto got = (*other)->Read(buf);
  EXPECT_EQ(std::string(buf, got.n), "other");
}

TEST(Stream, LocalCloseStillReadsUntilPeerFin) {
  RawStream r;
  EXPECT_TRUE(r.s->Close());
  auto fin = r.h.peer->Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->type, kWindow);
  EXPECT_EQ(fin->flags, kFlagFIN);
  auto w = r.s->Write(std::string("x"));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Message(), "stream closed");
  // A second Close sends nothing: the next frame is the answer to a ping.
  EXPECT_TRUE(r.s->Close());
  r.h.peer->Send(kPing, kFlagSYN, 0, 1);
  EXPECT_EQ(r.h.peer->Next()->type, kPing);

  r.h.peer->Data(1, "late data");
  r.h.peer->Send(kWindow, kFlagFIN, 1, 0);
  EXPECT_EQ(ReadAll(*r.s), "late data");
  EXPECT_EQ(r.s->State(), streamClosed);
}

TEST(Stream, ResetRefusesBufferedData) {
  RawStream r;
  r.h.peer->Data(1, "never read");
  r.h.peer->Send(kWindow, kFlagRST, 1, 0);
  r.h.peer->Send(kPing, kFlagSYN, 0, 1);
  ASSERT_TRUE(r.h.peer->Next());  // both frames were handled
  char buf[32];
  auto got = r.s->Read(buf);
  EXPECT_EQ(got.n, 0u);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "connection reset");
  auto w = r.s->Write(std::string("x"));
  EXPECT_TRUE(w.err && w.err->Is(kErrConnectionReset));
}

TEST(Stream, UnansweredCloseIsResetAfterCloseTimeout) {
  RawStream r([](Config& c) { c.StreamCloseTimeout = 100ms; });
  EXPECT_TRUE(r.s->Close());
  EXPECT_EQ(r.h.peer->Next()->flags, kFlagFIN);
  auto rst = r.h.peer->Next(2s);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->type, kWindow);
  EXPECT_EQ(rst->flags, kFlagRST);
  EXPECT_EQ(rst->id, 1u);
  EXPECT_EQ(r.s->State(), streamClosed);
  EXPECT_EQ(r.h.session->NumStreams(), 0);
}

TEST(Stream, ReadDeadlineBoundsOnlyWaiting) {
  RawStream r;
  ASSERT_TRUE(r.s->SetReadDeadline(internal::Clock::now() - 1s));
  char buf[16];
  auto empty = r.s->Read(buf);
  ASSERT_TRUE(empty.err);
  EXPECT_TRUE(empty.err->Is(kErrTimeout));
  r.h.peer->Data(1, "data");
  r.h.peer->Send(kPing, kFlagSYN, 0, 1);
  ASSERT_TRUE(r.h.peer->Next());
  auto got = r.s->Read(buf);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(std::string(buf, got.n), "data");
  // A new deadline wakes a reader that is already waiting.
  ASSERT_TRUE(r.s->SetReadDeadline({}));
  auto waiting = std::async(std::launch::async, [&] { return r.s->Read(buf); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(r.s->SetReadDeadline(internal::Clock::now()));
  auto timed = waiting.get();
  EXPECT_TRUE(timed.err && timed.err->Is(kErrTimeout));
}

TEST(Stream, FinInHalfClosedRemoteEndsSession) {
  RawStream r;
  r.h.peer->Send(kWindow, kFlagFIN, 1, 0);
  r.h.peer->Send(kWindow, kFlagFIN, 1, 0);
  ASSERT_TRUE(r.h.session->WaitClosed(internal::Clock::now() + 10s));
  EXPECT_TRUE(r.h.session->ShutdownErr()->Is(kErrUnexpectedFlag));
  EXPECT_THAT(r.h.log->Lines(), Contains("[ERR] braidline: unexpected FIN flag in state 5"));
}

TEST(Stream, SessionCloseWakesReadersAndWriters) {
  Pair p;
  auto [c, s] = p.Open();
  ASSERT_FALSE(c->Write(std::string(262144, 'a')).err);  // uses up the window
  s->Shrink();
  auto reader = std::async(std::launch::async, [&] { return c->Read(std::span<char>()); });
  std::string buf(1, '\0');
  auto blockedRead = std::async(std::launch::async, [&] { return c->Read(buf); });
  auto blockedWrite = std::async(std::launch::async, [&] { return c->Write(std::string("b")); });
  EXPECT_EQ(blockedRead.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(blockedWrite.wait_for(1ms), std::future_status::timeout);
  (void)p.client->Close();
  auto r = blockedRead.get();
  EXPECT_TRUE(r.err && r.err->Is(kErrEOF));
  auto w = blockedWrite.get();
  EXPECT_TRUE(w.err && w.err->Is(kErrStreamClosed));
  reader.get();
  // The server still has the bytes that arrived, then end-of-stream.
  EXPECT_EQ(ReadAll(*s).size(), 262144u);
}

TEST(Stream, SessionCloseReleasesAWriterBlockedOnAFullConnection) {
  // The peer grants a large window but never reads the connection: the writer's frame fills the
  // socket and waits there, well inside the write time-out, until the session closes.
  RawStream r;
  r.h.peer->Send(kWindow, 0, 1, 16 << 20);
  std::string big(8 << 20, 'f');
  auto write = std::async(std::launch::async, [&] { return r.s->Write(big); });
  pollfd readable{r.h.peer->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);  // the frame is on its way
  EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
  (void)r.h.session->Close();
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  auto w = write.get();
  ASSERT_TRUE(w.err);
  EXPECT_TRUE(w.err->Is(kErrSessionShutdown)) << w.err->Message();
  EXPECT_LT(w.n, size_t{8} << 20);
}

TEST(Stream, ConcurrentReadersAndWindowUpdatesDoNotDeadlock) {
  Pair p;
  auto [c, s] = p.Open();
  constexpr size_t kTotal = 8 << 20;
  auto writer = std::async(std::launch::async, [&, c = c] {
    std::string chunk(10007, 'q');
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      if (c->Write(std::string_view(chunk).substr(0, std::min(chunk.size(), kTotal - sent))).err) {
        break;
      }
    }
    (void)c->Close();
  });
  std::atomic<size_t> got{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, s = s, i] {
      std::vector<char> buf(1 + i * 333);
      for (;;) {
        auto r = s->Read(buf);
        got += r.n;
        if (r.err) return;
      }
    });
  }
  readers.clear();
  writer.get();
  EXPECT_EQ(got.load(), kTotal);
}

TEST(Stream, ReadsKeepTheirBytesWhenTheWindowUpdateFindsThePeerGone) {
  // A whole window arrives and is buffered; then the peer stops reading the connection, so the
  // window update that reading half of it earns fails with a broken pipe. That ends the session,
  // but the reads return every buffered byte without reporting the failed update.
  RawStream r;
  const std::string payload(kInitialStreamWindow, 'p');
  r.h.peer->Data(1, payload);
  ASSERT_TRUE(Handled(*r.h.peer));  // the frame is buffered whole
  ASSERT_EQ(::shutdown(r.h.peer->fd(), SHUT_RD), 0);
  std::string got;
  char buf[65536];
  while (got.size() < payload.size()) {
    auto res = r.s->Read(buf);
    got.append(buf, res.n);
    ASSERT_FALSE(res.err) << res.err->Message() << " after " << got.size() << " bytes";
  }
  EXPECT_EQ(got, payload);
}

TEST(Stream, GivenUpFrameKeepsItsBytesAndItsResult) {
  // Stream A's large frame fills the socket and holds the send task; stream B's frame waits in the
  // queue until B gives up. B's caller then reuses its buffer, and B writes again.
  // B's second write must get out within the time-out once the socket drains, even on a busy
  // machine.
  RawHarness h(false, [](Config& c) { c.ConnectionWriteTimeout = 2s; });
  // Small socket buffers on both ends (the session widens its own send buffer).
  int small = 4096;
  ASSERT_EQ(::setsockopt(h.peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::setsockopt(h.sessionFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  h.peer->Send(kWindow, kFlagSYN, 1, 0);
  h.peer->Send(kWindow, kFlagSYN, 3, 0);
  auto a = *h.session->AcceptStream();
  auto b = *h.session->AcceptStream();
  ASSERT_TRUE(h.peer->Next());
  ASSERT_TRUE(h.peer->Next());

  auto bigWrite =
      std::async(std::launch::async, [&] { return a->Write(std::string(262144, 'A')); });
  // B writes only once A's frame has begun to fill the socket: on a loaded machine A's thread
  // may not have started within any fixed pause.
  const auto started = std::chrono::steady_clock::now();
  for (int queued = 0; queued == 0 && std::chrono::steady_clock::now() - started < 5s;) {
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::ioctl(h.peer->fd(), FIONREAD, &queued), 0);
  }
  std::string buf(100, 'B');
  auto first = b->Write(buf);
  ASSERT_TRUE(first.err);
  EXPECT_TRUE(first.err->Is(kErrConnectionWriteTimeout));
  std::fill(buf.begin(), buf.end(), 'X');  // the queued frame must not see this

  // The given-up frame goes out once A's frame has drained; B's next write follows it, started
  // only then so that its own write time-out does not run while A's frame still blocks the socket.
  std::map<uint32_t, std::string> data;
  while (data[3].size() < 100) {
    auto f = h.peer->Next(5s);
    ASSERT_TRUE(f);
    if (f->type == kData) data[f->id] += f->payload;
  }
  EXPECT_EQ(data[3], std::string(100, 'B'));
  auto second = std::async(std::launch::async, [&] { return b->Write(std::string(50, 'C')); });
  while (data[3].size() < 150) {
    auto f = h.peer->Next(5s);
    ASSERT_TRUE(f);
    if (f->type == kData) data[f->id] += f->payload;
  }
  EXPECT_EQ(data[3], std::string(100, 'B') + std::string(50, 'C'));
  auto s2 = second.get();
  EXPECT_FALSE(s2.err);
  EXPECT_EQ(s2.n, 50u);
  bigWrite.get();
}

TEST(Stream, FrameNotWrittenInTimeStillCountsAgainstTheWindow) {
  // The peer grants a window of 4 MiB but reads nothing yet, so a frame of the whole window cannot
  // be written within the write time-out; it goes out later, so it must count against the window.
  // The last write must get out within the time-out, even on a busy machine.
  RawStream r([](Config& c) { c.ConnectionWriteTimeout = 2s; });
  constexpr uint32_t kWindowSize = 4 << 20;
  int small = 4096;  // far below the frame (the session widens its own send buffer)
  ASSERT_EQ(::setsockopt(r.h.sessionFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  r.h.peer->Send(kWindow, 0, 1, kWindowSize - 262144);
  ASSERT_TRUE(Handled(*r.h.peer));  // the grant is in before the write starts

  auto first = r.s->Write(std::string(kWindowSize, 'a'));
  ASSERT_TRUE(first.err);
  EXPECT_TRUE(first.err->Is(kErrConnectionWriteTimeout)) << first.err->Message();
  EXPECT_EQ(first.n, kWindowSize);
  // The window is used up: the next write waits for a grant.
  ASSERT_TRUE(r.s->SetWriteDeadline(internal::Clock::now() + 300ms));
  auto second = r.s->Write(std::string(1000, 'b'));
  ASSERT_TRUE(second.err);
  EXPECT_TRUE(second.err->Is(kErrTimeout)) << second.err->Message();
  EXPECT_EQ(second.n, 0u);

  // The peer gets the first frame whole and nothing beyond its window.
  std::string got;
  while (got.size() < kWindowSize) {
    auto f = r.h.peer->Next(5s);
    ASSERT_TRUE(f);
    if (f->type == kData) got += f->payload;
  }
  EXPECT_EQ(got, std::string(kWindowSize, 'a'));
  EXPECT_FALSE(r.h.peer->Next(300ms));
  // A new grant lets the stream go on.
  r.h.peer->Send(kWindow, 0, 1, 1000);
  ASSERT_TRUE(r.s->SetWriteDeadline({}));
  auto third = r.s->Write(std::string(1000, 'c'));
  EXPECT_FALSE(third.err);
  auto f = r.h.peer->Next(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, std::string(1000, 'c'));
  EXPECT_FALSE(r.h.session->IsClosed());
}

}  // namespace
}  // namespace zvk::braidline
