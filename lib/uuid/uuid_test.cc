/*
 * Checks the identifier text and error messages against a predictable byte source, then the shape
 * of identifiers drawn from the system source.
 */
#include "lib/uuid/uuid.h"

#include <gtest/gtest.h>

namespace zvk::uuid {
namespace {

class Fixed : public RandomSource {
 public:
  explicit Fixed(size_t have) : have_(have) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), have_);
    // The counter outlives the call, so split reads continue the sequence instead of restarting at
    // 0xa0.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(0xa0 + next_++);
    have_ -= n;
    return n;
  }

 private:
  size_t have_;
  int next_ = 0;
};

TEST(UUID, FormatsSixteenBytes) {
  Fixed src(16);
  EXPECT_EQ(GenerateUUIDWithReader(&src).value(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  std::vector<uint8_t> short_bytes(15);
  EXPECT_EQ(FormatUUID(short_bytes).error().Message(), "wrong length byte slice (15)");
  EXPECT_EQ(GenerateUUIDWithReader(nullptr).error().Message(), "provided reader is nil");
  Fixed little(3);
  // The first read yields 3 bytes and the second 0; with got at 3, the message says "unexpected
  // EOF", not "EOF".
  EXPECT_EQ(GenerateRandomBytesWithReader(16, &little).error().Message(),
            "failed to read random bytes: unexpected EOF");
}

TEST(UUID, RandomIdentifiersDiffer) {
  const std::string a = GenerateUUID().value();
  const std::string b = GenerateUUID().value();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    // 32 hex digits plus 4 dashes; stopping here on a mismatch keeps the indexing below in range.
    ASSERT_EQ(id.size(), 36u);
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-');
  }
}

}  // namespace
}  // namespace zvk::uuid
