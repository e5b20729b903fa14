/*
 * Draws random bytes from a replaceable source and renders sixteen of them as hyphenated hex.
 * GenerateUUID passes the shared system source to GenerateUUIDWithReader, which collects the bytes
 * and hands them to FormatUUID; a failure at either step is returned in place of the text.
 */
#include "lib/uuid/uuid.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zvk::uuid {
namespace {

class SystemRandom final : public RandomSource {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = getrandom(buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal interrupted the call before any byte was delivered, so it is simply repeated.
      if (errno == EINTR) continue;
      return Fail(fmt::format("getrandom: {}", std::strerror(errno)));
    }
  }
};

}  // namespace

RandomSource* CryptoReader() {
  static SystemRandom source;
  return &source;
}

Result<std::vector<uint8_t>> GenerateRandomBytesWithReader(size_t n, RandomSource* source) {
  if (source == nullptr) return Fail("provided reader is nil");
  std::vector<uint8_t> out(n);
  size_t got = 0;
  // A source may return fewer bytes than asked, so each pass requests only the unfilled tail.
  while (got < n) {
    auto r = source->Read(std::span<uint8_t>(out).subspan(got));
    if (!r) return Fail(Errorf("failed to read random bytes: {}", r.error()));
    if (*r == 0) {
      return Fail(Errorf("failed to read random bytes: {}", got == 0 ? "EOF" : "unexpected EOF"));
    }
    got += *r;
  }
  return out;
}

Result<std::string> FormatUUID(std::span<const uint8_t> b) {
  if (b.size() != 16) return Fail(fmt::format("wrong length byte slice ({})", b.size()));
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    // Counted in bytes, so the dashes land at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

Result<std::string> GenerateUUIDWithReader(RandomSource* source) {
  auto b = GenerateRandomBytesWithReader(16, source);
  if (!b) return Fail(b.error());
  return FormatUUID(*b);
}

Result<std::string> GenerateUUID() { return GenerateUUIDWithReader(CryptoReader()); }

}  // namespace zvk::uuid
