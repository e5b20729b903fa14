// Encrypted blobs: a fresh stream key per blob, sealed with AES-GCM under the caller's data key
// and carried in a small JSON header in front of the encrypted stream.
//
//   offset 0, 8 bytes: the JSON header's length as unsigned LEB128, zero-filled
//   offset 8, n bytes: {"Version":"1","KeySetNonce":<base64>,"EncryptedKeySet":<base64>}
//   then:              the segmented stream of streaming.h
//
// The associated data (the storage service's object identifier) binds both the sealed keyset and
// the stream to one object; it is not stored in the blob.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/remotekeyencryption/streaming.h"
#include "lib/retryhttp/io.h"

namespace zvk::remotekeyencryption {

// Longest JSON header a reader accepts.
inline constexpr uint64_t kMaxHeaderSize = 4096;

// The JSON header; the nonce and the sealed keyset are raw bytes here, Base64 in the blob.
struct RemoteKeyEncryptionHeader {
  std::string Version;
  std::string KeySetNonce;
  std::string EncryptedKeySet;
};

// Writes one blob into `dst`. The header goes out with the first Write; Close writes the last
// segment. A writer closed without any Write still writes a complete blob of empty content.
class CryptoStreamWriter final : public retryhttp::Writer {
 public:
  CryptoStreamWriter(retryhttp::Writer& dst, StreamingParams aead, std::string ad,
                     RemoteKeyEncryptionHeader header)
      : dst_(&dst), aead_(std::move(aead)), ad_(std::move(ad)), header_(std::move(header)) {}

  Result<size_t> Write(std::string_view bytes) override;
  [[nodiscard]] Result<void> Close();
  // The length of the whole blob this writer makes from `plaintext_size` bytes of content.
  uint64_t EncryptedSize(uint64_t plaintext_size) const;

 private:
  retryhttp::Writer* dst_;
  StreamingParams aead_;
  std::string ad_;
  RemoteKeyEncryptionHeader header_;
  bool wrote_header_ = false;
  std::unique_ptr<EncryptingWriter> enc_w_;
  std::optional<Error> err_;
};

// Makes a fresh stream key, seals it under `data_key` (16, 24 or 32 bytes) with `ad`, and
// returns a writer of a blob into `dst`. Nothing is written yet.
[[nodiscard]] Result<std::unique_ptr<CryptoStreamWriter>> NewStreamWriter(std::string_view data_key,
                                                                          std::string_view ad,
                                                                          retryhttp::Writer& dst);

// Reads the header from `src`, opens the keyset with `data_key` and `ad`, and returns a reader of
// the plaintext that decrypts and verifies segment by segment. `src` must outlive the reader.
[[nodiscard]] Result<std::unique_ptr<retryhttp::Reader>> NewStreamReader(std::string_view data_key,
                                                                         std::string_view ad,
                                                                         retryhttp::Reader& src);

}  // namespace zvk::remotekeyencryption
