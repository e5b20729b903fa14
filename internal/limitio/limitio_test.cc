/*
 * Runs the limiting writer against an in-memory sink that can write short, fail or report too many
 * bytes. The tests look at both ends: the result the caller gets and the bytes that reached the
 * sink. The last one uses several threads to show that checking the limit and counting happen as
 * one step.
 */
#include "internal/limitio/limitio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zvk::limitio {
namespace {

// Collects what it is given; can be told to report a different count or an error.
class Buffer : public Sink {
 public:
  // Stores at most short_write bytes, but may report over_report more than it stored, so the
  // writer's count can differ from the size of data. The members have no lock of their own and
  // rely on the writer serialising its calls.
  WriteResult Write(std::span<const char> p) override {
    calls++;
    size_t n = short_write ? std::min(p.size(), *short_write) : p.size();
    data.append(p.data(), n);
    return {over_report ? n + *over_report : n, fail};
  }
  std::string data;
  int calls = 0;
  std::optional<size_t> short_write;
  std::optional<size_t> over_report;
  std::optional<Error> fail;
};

std::span<const char> Bytes(std::string_view s) { return {s.data(), s.size()}; }

TEST(Writer, RefusesWritesPastTheLimitWhole) {
  Buffer buf;
  Writer w = NewWriter(buf, 10);

  WriteResult r = w.Write(Bytes("abcdef"));
  EXPECT_EQ(r.n, 6u);
  EXPECT_FALSE(r.err);

  r = w.Write(Bytes("ghijk"));  // would make 11
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrLimitOverrun));
  EXPECT_EQ(r.err->Message(), "byte limit reached");
  EXPECT_EQ(buf.data, "abcdef");

  // The refused write left the count at 6, so an empty write still passes and four more bytes fit.
  EXPECT_FALSE(w.Write(Bytes("")).err);
  r = w.Write(Bytes("ghij"));  // exactly up to the limit
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf.data, "abcdefghij");

  r = w.Write(Bytes("k"));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Errorf("failed writing bundle: {}", *r.err).Is(ErrLimitOverrun));
  EXPECT_FALSE(w.Write(Bytes("")).err);
  EXPECT_EQ(buf.data, "abcdefghij");
}

TEST(Writer, PassesSinkErrorsAndCountsWhatWasWritten) {
  Buffer buf;
  Writer w(buf, 10);
  const Error disk_full("disk full");
  buf.short_write = 3;
  buf.fail = disk_full;
  WriteResult r = w.Write(Bytes("abcde"));
  // Only the 3 bytes reported as written count, not the 5 offered, which leaves room for 7 more
  // below.
  EXPECT_EQ(r.n, 3u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->SameAs(disk_full));

  buf.short_write.reset();
  buf.fail.reset();
  EXPECT_FALSE(w.Write(Bytes("1234567")).err);  // 3 + 7 = 10
  EXPECT_TRUE(w.Write(Bytes("x")).err);
}

TEST(Writer, SinkReportingMoreThanGivenOverrunsTheLimit) {
  Buffer buf;
  buf.over_report = 5;
  Writer w(buf, 10);
  WriteResult r = w.Write(Bytes("abcdefgh"));  // reported as 13
  EXPECT_EQ(r.n, 13u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrLimitOverrun));
  int calls = buf.calls;
  EXPECT_TRUE(w.Write(Bytes("")).err);  // the count is already past the limit
  // An unchanged call count shows that the refusal came before the sink was reached.
  EXPECT_EQ(buf.calls, calls);
}

TEST(Writer, ConcurrentWritersNeverPassTheLimit) {
  Buffer buf;
  Writer w(buf, 1000);
  std::vector<std::jthread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (w.Write(Bytes("x")).err) refused++;
      }
    });
  }
  // Destroying the jthreads joins them, so the checks below see the final state: 8 * 200 = 1600
  // attempts, 1000 accepted and 600 refused.
  threads.clear();
  EXPECT_EQ(buf.data.size(), 1000u);
  EXPECT_EQ(refused.load(), 600);
}

}  // namespace
}  // namespace zvk::limitio
