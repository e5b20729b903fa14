/*
 * Checks a block-parallel gzip writer from two sides: good output must be restored by the gzip
 * command and by GzipReader, and a failing sink must end the stream. The first test writes
 * repeatable data to memory, closes the writer and then compares; it needs a shell that finds
 * gzip. The second puts a counting sink behind the writer to see whether it is touched again after
 * its error.
 */
#include "lib/slug/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "lib/slug/slug_test_util.h"

namespace zvk::slug::internal {
namespace {

using slugtest::ReadFile;
using slugtest::RunCmd;
using slugtest::ShellQuote;
using slugtest::TempDir;

// Text with long-distance repeats (so blocks lean on the data before them) and random stretches.
std::string Mixed(size_t bytes) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. A repeat
  // stretch is 50 * 38 = 1900 bytes and a random one 3000; the final resize cuts the overshoot.
  std::mt19937_64 rng(5);
  std::string s;
  const std::string phrase = "resource \"thing\" \"name\" { count = 3 }\n";
  while (s.size() < bytes) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 3000; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      for (int i = 0; i < 50; ++i) s += phrase;
    }
  }
  s.resize(bytes);
  return s;
}

TEST(ParallelGzip, OneMemberThatGzipAndOurReaderRestore) {
  TempDir tmp;
  // Block sizes around the dictionary's 32 KiB, writes of odd sizes, and an empty stream.
  struct Case {
    size_t bytes, block, workers, write;
  };
  for (const Case& c : std::initializer_list<Case>{{3 << 20, 4096, 3, 1000},
                                                   {3 << 20, 40000, 2, 65536},
                                                   {100000, 256 * 1024, 4, 7},
                                                   {0, 4096, 2, 1}}) {
    SCOPED_TRACE(fmt::format("{} bytes, blocks of {}", c.bytes, c.block));
    const std::string data = Mixed(c.bytes);
    StringWriter out;
    {
      ParallelGzipWriter gz(out, 1, c.workers, c.block);
      for (size_t at = 0; at < data.size(); at += c.write) {
        ASSERT_TRUE(
            gz.Write(std::span<const char>(data).subspan(at, std::min(c.write, data.size() - at))));
      }
      ASSERT_TRUE(gz.Close());
    }
    // The header zlib writes for level 1; gzip checks the CRC and length of the one member.
    EXPECT_EQ(out.out.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\x04\x03", 10));
    slugtest::WriteFile(tmp / "z.gz", out.out);
    auto gunzip = RunCmd("gzip -dc " + ShellQuote(tmp / "z.gz") + " > " + ShellQuote(tmp / "z"));
    ASSERT_EQ(gunzip.status, 0) << gunzip.out;
    EXPECT_TRUE(ReadFile(tmp / "z") == data);

    StringReader in(out.out);
    GzipReader r(in);
    ASSERT_TRUE(r.Open());
    // The extra byte keeps the span non-empty after the last expected byte, so a read of 0 means
    // end of stream rather than a full buffer, and surplus output would make the strings differ.
    std::string back(data.size() + 1, '\0');
    size_t got = 0;
    for (;;) {
      auto n = r.Read(std::span<char>(back).subspan(got));
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      got += *n;
    }
    back.resize(got);
    EXPECT_TRUE(back == data);
  }
}

// A sink that fails from its `fail_at`th write on.
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  Result<void> Write(std::span<const char>) override {
    // The failing call is counted too: with fail_at 3, two writes succeed and the third brings the
    // count to 3.
    if (++writes >= fail_at_) return Fail("disk full");
    return {};
  }
  int writes = 0;

 private:
  int fail_at_;
};

TEST(ParallelGzip, SinkFailureStopsTheStream) {
  const std::string data = Mixed(2 << 20);
  FailingWriter w(3);
  ParallelGzipWriter gz(w, 1, 2, 4096);
  Result<void> r;
  for (size_t at = 0; at < data.size() && r; at += 4096) {
    r = gz.Write(std::span<const char>(data).subspan(at, 4096));
  }
  // The sink's error may come out of a later Write or out of Close, so either is accepted as the
  // place where it shows.
  if (r) r = gz.Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  EXPECT_EQ(w.writes, 3);
  // A failed stream must keep failing, and closing it must not reach the sink again.
  EXPECT_FALSE(gz.Close());
  EXPECT_EQ(w.writes, 3);
}

}  // namespace
}  // namespace zvk::slug::internal
