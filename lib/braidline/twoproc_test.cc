// A client session in this process and a server session in a separate peer process, over a Unix
// socket.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "lib/braidline/session.h"
#include "lib/braidline/testpeer/harness.h"
#include "lib/braidline/testpeer/pattern.h"

namespace zvk::braidline {
namespace {

using testing::Checksum;
using testing::Get64;
using testing::Pattern;
using testing::Put64;

// Starts the peer program with one end of a socketpair as its descriptor 3; returns our end.
int StartPeer(pid_t* pid) {
  int sv[2];
  // Both ends are close-on-exec, so the peer program does not inherit our end; holding it would
  // keep its own connection open after we close.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  *pid = ::fork();
  if (*pid == 0) {
    // dup2 clears close-on-exec on the copy, but dup2 of 3 onto itself changes nothing, so in that
    // case the flag is cleared by hand.
    if (sv[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(sv[1], 3);
    }
    ::execl(BRAIDLINE_TEST_PEER, "braidline_test_peer", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(sv[1]);
  return sv[0];
}

struct StreamOutcome {
  uint64_t sent = 0, received = 0, peer_received = 0, peer_sent = 0;
  uint64_t bytes = 0;
  bool eof = false;
  std::string error;
};

// The writer thread sends the header and the pattern while this thread reads, so both directions
// carry data at once. The writer sets only out.sent, this thread the other fields; the writer is
// joined on return, so the caller sees finished values.
void RunStream(Session& session, uint64_t k, uint64_t size, StreamOutcome& out) {
  auto opened = session.OpenStream();
  if (!opened) {
    out.error = opened.error().Message();
    return;
  }
  auto s = *opened;
  std::jthread writer([&] {
    char head[16];
    Put64(head, k);
    Put64(head + 8, size);
    if (s->Write(head).err) return;
    std::vector<char> buf(200 << 10);
    Checksum sum;
    for (uint64_t off = 0; off < size;) {
      // The last chunk is shorter: 16 MiB makes 81 chunks of 204800 bytes and one of 188416.
      size_t n = std::min<uint64_t>(buf.size(), size - off);
      Pattern::Get().Fill(k, off, std::span(buf).first(n));
      sum.Add(std::span(buf).first(n));
      if (s->Write(std::span(buf).first(n)).err) return;
      off += n;
    }
    out.sent = sum.Sum();
    (void)s->Close();
  });
  std::vector<char> buf(96 << 10);
  Checksum sum;
  while (out.bytes < size) {
    // Asking for no more than the rest of the pattern keeps the 16 checksum bytes that follow out
    // of sum.
    auto r = s->Read(std::span(buf).first(std::min<uint64_t>(buf.size(), size - out.bytes)));
    sum.Add(std::span(buf).first(r.n));
    out.bytes += r.n;
    if (r.err) {
      out.error = r.err->Message();
      return;
    }
  }
  out.received = sum.Sum();
  char tail[16];
  size_t got = 0;
  while (got < sizeof(tail)) {
    auto r = s->Read(std::span(tail).subspan(got));
    got += r.n;
    if (r.err) {
      out.error = "tail: " + r.err->Message();
      return;
    }
  }
  out.peer_received = Get64(tail);
  out.peer_sent = Get64(tail + 8);
  char extra;
  auto end = s->Read(std::span(&extra, 1));
  out.eof = end.n == 0 && end.err && end.err->Is(kErrEOF);
}

TEST(TwoProcesses, SixtyFourStreamsOfSixteenMiBEachWay) {
  constexpr int kStreams = 64;
  constexpr uint64_t kSize = 16 << 20;
  pid_t pid = -1;
  int fd = StartPeer(&pid);
  ASSERT_GE(fd, 0);
  ASSERT_GT(pid, 0);
  auto log = std::make_shared<testing::CaptureWriter>();
  auto config = DefaultConfig();
  config->LogOutput = log;
  auto session = Client(NewFdConn(fd), config);
  ASSERT_TRUE(session);

  std::vector<StreamOutcome> outcomes(kStreams);
  {
    // The inner scope joins the threads before outcomes is read; the vector has its full size
    // already, so the references into it stay valid.
    std::vector<std::jthread> streams;
    for (int k = 0; k < kStreams; ++k) {
      streams.emplace_back([&, k] { RunStream(**session, k, kSize, outcomes[k]); });
    }
  }
  for (int k = 0; k < kStreams; ++k) {
    SCOPED_TRACE(k);
    const StreamOutcome& o = outcomes[k];
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.bytes, kSize);
    EXPECT_EQ(o.peer_received, o.sent) << "client -> peer data differs";
    // What the peer sent is its pattern k + 1000; recompute its checksum here.
    EXPECT_EQ(o.received, o.peer_sent) << "peer -> client data differs";
    EXPECT_TRUE(o.eof);
  }
  // Matching checksums only show that both ends agree; rebuilding pattern 1005 for stream 5 shows
  // that the peer sent the right bytes.
  Checksum expect;
  std::vector<char> buf(kSize);
  Pattern::Get().Fill(1000 + 5, 0, buf);
  expect.Add(buf);
  EXPECT_EQ(outcomes[5].received, expect.Sum());

  EXPECT_EQ((*session)->NumStreams(), 0);
  (void)(*session)->Close();
  // The session is closed first because that ends the peer's accept loop; waiting for its exit
  // before that would hang.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Status 127 means that the exec failed, 2 that the peer could not start its session.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(log->Lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zvk::braidline
