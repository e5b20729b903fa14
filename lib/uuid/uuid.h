// Random identifiers: 16 random bytes written as lower-case hexadecimal in groups of 4, 2, 2, 2
// and 6 bytes joined by "-". The bytes are used as drawn (no version or variant bits).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace zvk::uuid {

// A source of random bytes.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills at most buf.size() bytes; 0 means the source is exhausted.
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// The system's cryptographic random source.
RandomSource* CryptoReader();

// Exactly `n` bytes from `source` ("provided reader is nil" without one; "failed to read random
// bytes: ..." on a short or failed read).
[[nodiscard]] Result<std::vector<uint8_t>> GenerateRandomBytesWithReader(size_t n,
                                                                         RandomSource* source);
// The five-group text of 16 bytes ("wrong length byte slice (%d)" otherwise).
[[nodiscard]] Result<std::string> FormatUUID(std::span<const uint8_t> bytes);
[[nodiscard]] Result<std::string> GenerateUUIDWithReader(RandomSource* source);
[[nodiscard]] Result<std::string> GenerateUUID();

}  // namespace zvk::uuid
