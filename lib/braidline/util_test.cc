#include "lib/braidline/util.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace zvk::braidline::internal {
namespace {

TEST(BufReader, SocketReadFillsTheDestinationThenBuffersWhatFollows) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto conn = NewFdConn(sv[0]);
  BufReader r(conn, 16, sv[0]);
  const std::string sent = "0123456789abcdefghijKLMNOPQRSTUVWXYZ";  // 36 bytes
  ASSERT_EQ(::write(sv[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

  // 10 bytes for the caller and the next 16 into the buffer, with one read.
  char dst[10];
  IOResult first = r.ReadSome(dst);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(std::string(dst, first.n), sent.substr(0, 10));
  EXPECT_EQ(r.Buffered(), 16u);
  EXPECT_FALSE(r.Drained());  // the read was full: more may wait in the socket

  // Buffered bytes come first and alone.
  char big[64];
  IOResult second = r.ReadSome(big);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(std::string(big, second.n), sent.substr(10, 16));

  // The rest is shorter than destination and buffer: the socket is drained.
  IOResult third = r.ReadSome(big);
  ASSERT_FALSE(third.err);
  EXPECT_EQ(std::string(big, third.n), sent.substr(26));
  EXPECT_TRUE(r.Drained());
  IOResult empty = r.ReadSome(big);
  ASSERT_TRUE(empty.err);
  EXPECT_TRUE(empty.err->Is(kErrWouldBlock));

  // Bytes that arrive exactly filling the destination leave nothing buffered; then end of stream.
  ASSERT_EQ(::write(sv[1], "xyz", 3), 3);
  ::close(sv[1]);
  char three[3];
  IOResult exact = r.ReadSome(three);
  ASSERT_FALSE(exact.err);
  EXPECT_EQ(std::string(three, exact.n), "xyz");
  EXPECT_EQ(r.Buffered(), 0u);
  IOResult eof = r.ReadSome(big);
  ASSERT_TRUE(eof.err);
  EXPECT_TRUE(eof.err->Is(kErrEOF));
}

TEST(BufReader, SocketReadTakesAtMostTheAskedReadAhead) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto conn = NewFdConn(sv[0]);
  BufReader r(conn, 16, sv[0]);
  const std::string sent = "0123456789abcdefghijKLMNOPQRSTUVWXYZ";
  ASSERT_EQ(::write(sv[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

  // 10 bytes for the caller and only 4 more into the buffer; the rest stays in the socket.
  char dst[10];
  IOResult first = r.ReadSome(dst, 4);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(std::string(dst, first.n), sent.substr(0, 10));
  EXPECT_EQ(r.Buffered(), 4u);
  EXPECT_FALSE(r.Drained());
  char big[64];
  IOResult second = r.ReadSome(big, 4);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(std::string(big, second.n), sent.substr(10, 4));
  // A read-ahead larger than the buffer is capped by it.
  IOResult third = r.ReadSome(std::span(big, 2), 1000);
  ASSERT_FALSE(third.err);
  EXPECT_EQ(std::string(big, third.n), sent.substr(14, 2));
  EXPECT_EQ(r.Buffered(), 16u);
  ::close(sv[1]);
}

}  // namespace
}  // namespace zvk::braidline::internal
