/*
 * Checks the option errors and follows one writer through full chunks, a timed flush, Close and a
 * write after it.
 */
#include "internal/chanbuf/chanbuf.h"

#include <gtest/gtest.h>

namespace zvk::chanbuf {
namespace {

using namespace std::chrono_literals;

// Each call breaks one option and keeps the other two valid, so the message shows which check
// answered.
TEST(NewWriter, ValidatesOptions) {
  Chan<std::string> q(4);
  EXPECT_EQ(NewWriter({.ChunkSize = 0, .Interval = 1s, .OutputCh = q}).error().Message(),
            "ChunkSize must be non-zero");
  EXPECT_EQ(NewWriter({.ChunkSize = 4, .Interval = 0s, .OutputCh = q}).error().Message(),
            "Interval must be non-zero");
  EXPECT_EQ(NewWriter({.ChunkSize = 4, .Interval = 1s, .OutputCh = std::nullopt}).error().Message(),
            "OutputCh must be non-nil");
}

TEST(Writer, CutsChunksAndFlushes) {
  // Room for all chunks, since nothing receives while Write runs.
  Chan<std::string> q(16);
  auto w = NewWriter({.ChunkSize = 16384, .Interval = 50ms, .OutputCh = q}).value();
  ASSERT_EQ(w->Write(std::string(40000, 'a')).value(), 40000u);
  EXPECT_EQ(q.TryReceive()->size(), 16384u);
  EXPECT_EQ(q.TryReceive()->size(), 16384u);
  // The remainder goes out with the full chunks: 40000 - 2 * 16384 = 7232.
  EXPECT_EQ(q.TryReceive()->size(), 7232u);
  ASSERT_TRUE(w->Write("0123456789").has_value());
  EXPECT_FALSE(q.TryReceive().has_value());
  EXPECT_EQ(q.ReceiveFor(5s).value(), "0123456789");  // at the next tick
  ASSERT_TRUE(w->Write("tail").has_value());
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(q.TryReceive().value(), "tail");
  ASSERT_TRUE(w->Write("after close").has_value());
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_FALSE(q.TryReceive().has_value());
}

}  // namespace
}  // namespace zvk::chanbuf
