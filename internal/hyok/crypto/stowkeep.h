// Uploads and downloads of encrypted blobs through the storage service's pre-signed URLs. The
// associated data of every blob is the storage service's object identifier, so a blob only
// opens under the identifier it was written for.
//
//   auto arw = crypto::InitStowkeepReaderWriter(tel, client);
//   auto up = arw.EncryptAndWrite(src, data_key, object_id, put_url);
//   auto down = arw.ReadAndDecrypt(dst, data_key, object_id, get_url).Decompress().Do();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/io.h"
#include "lib/url/url.h"

namespace zvk::hyok::crypto {

// A transfer's byte count together with its error: the count is meaningful on failure too.
struct TransferResult {
  int64_t n = 0;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

class DecryptionRequest;

// Moves blobs to and from the storage service with the caller's retrying client. Holds no
// per-transfer state; one value may serve several transfers at once.
class StowkeepReaderWriter {
 public:
  telemetry::Telemetry telemetry;
  std::shared_ptr<retryhttp::Client> client;
  // Where uploads are staged (a 0600 file that has no name, or loses it at once); empty: the
  // system's temporary directory.
  std::string temp_dir;

  // Encrypts `src` into a blob under `data_key` with `object_id` as associated data and uploads
  // it. Returns the number of encrypted bytes uploaded. `copy_buf`, when given, receives the
  // plaintext as it is read. `src` is not closed.
  //
  // With `plain_size`, the number of bytes `src` holds, the blob's length is known up front and
  // the encryption streams straight into the upload, holding about one segment: a source that
  // ends early or runs long aborts the upload before its last byte, so storage keeps nothing,
  // and the body cannot be sent a second time. Without it the blob is staged in a temporary
  // file and uploaded with Write's rules.
  TransferResult EncryptAndWrite(retryhttp::Reader& src, std::string_view data_key,
                                 std::string_view object_id, std::string_view dest_url,
                                 retryhttp::Writer* copy_buf = nullptr,
                                 std::optional<uint64_t> plain_size = std::nullopt) const;

  // PUTs everything `r` yields to `url` with its exact length; a retry sends the same bytes
  // again. A reader that cannot seek back to its start is staged in a temporary file first.
  // Returns the number of bytes read from `r`. Status 200 is the only success.
  TransferResult Write(std::string_view url, retryhttp::Reader& r) const;

  // A download of the blob at `source_url` into `dst`; nothing happens before Do.
  DecryptionRequest ReadAndDecrypt(retryhttp::Writer& dst, std::string data_key,
                                   std::string object_id, std::string source_url) const;

 private:
  TransferResult upload(const url::URL& u, retryhttp::ReadSeeker& body,
                        retryhttp::LenReader& len) const;
  TransferResult encryptStreaming(retryhttp::Reader& src, uint64_t plain_size,
                                  std::string_view data_key, std::string_view object_id,
                                  const url::URL& dest, retryhttp::Writer* copy_buf) const;
  // Sends a PUT of `body` to `u`; 200 is the only success.
  Result<void> put(const url::URL& u, retryhttp::Body body) const;
};

StowkeepReaderWriter InitStowkeepReaderWriter(telemetry::Telemetry tel,
                                              std::shared_ptr<retryhttp::Client> client);

// One download: GET, optional gunzip, decrypt, write out. Belongs to one task.
class DecryptionRequest {
 public:
  DecryptionRequest(const StowkeepReaderWriter& arw, retryhttp::Writer& dst, std::string data_key,
                    std::string object_id, std::string source_url)
      : arw_(arw),
        dst_(&dst),
        dataKey_(std::move(data_key)),
        objectId_(std::move(object_id)),
        sourceURL_(std::move(source_url)) {}

  // Replaces the request's headers entirely.
  DecryptionRequest& WithHeaders(retryhttp::Header headers) {
    headers_ = std::move(headers);
    return *this;
  }
  // The body is gzip-compressed.
  DecryptionRequest& Decompress() {
    requestGzip_ = true;
    return *this;
  }

  // Returns the number of plaintext bytes written to `dst`. A failure in a later segment comes
  // after the earlier segments were written.
  TransferResult Do();

 private:
  StowkeepReaderWriter arw_;  // a copy: the request may outlive the value that made it
  retryhttp::Writer* dst_;
  std::string dataKey_;
  std::string objectId_;
  std::string sourceURL_;
  bool requestGzip_ = false;
  std::optional<retryhttp::Header> headers_;
};

}  // namespace zvk::hyok::crypto
