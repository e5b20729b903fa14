// The segmented streaming AEAD that carries a blob's content: AES-GCM per segment under a key
// derived with HKDF from the stream key, a random salt and the associated data.
//
// Stream layout: one byte holding the header length, the salt (as long as the derived key), a
// 7-byte nonce prefix, then ciphertext segments. Every segment but the last is exactly
// `segment_size` bytes (tag included); the first shares those bytes with the header. A
// segment's 12-byte nonce is the prefix, the segment number (4 bytes, big-endian) and one byte
// that is 1 for the last segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/retryhttp/io.h"

namespace zvk::remotekeyencryption {

inline constexpr size_t kNoncePrefixSize = 7;
inline constexpr size_t kTagSize = 16;
// Largest segment a keyset may ask for: a reader or writer holds one segment in memory.
inline constexpr uint32_t kMaxSegmentSize = 8u << 20;

enum class HkdfHash { kSHA1, kSHA256, kSHA512 };

// The parameters and main key of one stream key.
struct StreamingParams {
  std::string main_key;
  size_t derived_key_size = 32;  // 16 or 32
  HkdfHash hash = HkdfHash::kSHA256;
  uint32_t segment_size = 1u << 20;

  size_t HeaderSize() const { return 1 + derived_key_size + kNoncePrefixSize; }
  // The length of the stream (header, segments and their tags) for `plaintext_size` bytes.
  uint64_t CiphertextSize(uint64_t plaintext_size) const;
  // Checks the bounds above; the error names the offending value.
  [[nodiscard]] Result<void> Validate() const;
};

// Encrypts into `dst`, holding at most one segment. Close writes the last segment (possibly
// empty); Close must be called for the stream to be readable.
class EncryptingWriter final : public retryhttp::Writer {
 public:
  // Writes the stream header to `dst` right away.
  [[nodiscard]] static Result<std::unique_ptr<EncryptingWriter>> New(const StreamingParams& p,
                                                                     std::string_view ad,
                                                                     retryhttp::Writer& dst);
  ~EncryptingWriter() override;
  EncryptingWriter(const EncryptingWriter&) = delete;
  EncryptingWriter& operator=(const EncryptingWriter&) = delete;

  Result<size_t> Write(std::string_view bytes) override;
  [[nodiscard]] Result<void> Close();

 private:
  struct State;
  explicit EncryptingWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Decrypts and verifies a stream segment by segment; it reads one ciphertext segment plus one
// byte ahead, since the last segment's nonce differs. The stream header is read on the first
// Read. No plaintext of a segment is handed out before that segment is verified.
class DecryptingReader final : public retryhttp::Reader {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DecryptingReader>> New(const StreamingParams& p,
                                                                     std::string_view ad,
                                                                     retryhttp::Reader& src);
  ~DecryptingReader() override;
  DecryptingReader(const DecryptingReader&) = delete;
  DecryptingReader& operator=(const DecryptingReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  explicit DecryptingReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zvk::remotekeyencryption
