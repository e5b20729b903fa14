// Test data shared by the two-process tests and their peer: a deterministic byte pattern per
// stream and a running checksum.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zvk::braidline::testing {

// Stream k's byte at offset i is block[(i + k * 4099) % kBlock], from one pseudo-random block.
class Pattern {
 public:
  static constexpr size_t kBlock = 1 << 20;
  static const Pattern& Get() {
    static const Pattern p;
    return p;
  }
  void Fill(uint64_t k, uint64_t offset, std::span<char> out) const {
    size_t pos = (offset + k * 4099) % kBlock;
    size_t done = 0;
    while (done < out.size()) {
      size_t n = std::min(out.size() - done, kBlock - pos);
      std::memcpy(out.data() + done, block_.data() + pos, n);
      done += n;
      pos = 0;
    }
  }

 private:
  Pattern() : block_(kBlock) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (char& c : block_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 24);
    }
  }
  std::vector<char> block_;
};

// A 64-bit checksum over everything added, independent of how the bytes were split: 8-byte
// words (big-endian) mixed in one at a time, a partial word carried to the next call.
class Checksum {
 public:
  void Add(std::span<const char> data) {
    size_t i = 0;
    while (i < data.size() && fill_ > 0 && fill_ < 8) Push(data[i++]);
    if (fill_ == 8) Mix();
    for (; i + 8 <= data.size(); i += 8) {
      uint64_t w = 0;
      for (int j = 0; j < 8; ++j) w = w << 8 | static_cast<uint8_t>(data[i + j]);
      word_ = w;
      Mix();
    }
    while (i < data.size()) {
      Push(data[i++]);
      if (fill_ == 8) Mix();
    }
  }
  uint64_t Sum() const {
    uint64_t h = h_ ^ word_;  // word_ holds only the bytes not yet mixed
    return (h ^ fill_) * 0x9e3779b97f4a7c15ull;
  }

 private:
  void Push(char c) {
    word_ = word_ << 8 | static_cast<uint8_t>(c);
    ++fill_;
  }
  void Mix() {
    h_ = (h_ ^ word_) * 0x100000001b3ull;
    h_ ^= h_ >> 29;
    word_ = 0;
    fill_ = 0;
  }
  uint64_t h_ = 0xcbf29ce484222325ull;
  uint64_t word_ = 0;
  unsigned fill_ = 0;
};

inline void Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (56 - 8 * i));
}
inline uint64_t Get64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace zvk::braidline::testing
