// Puts byte buffers to pre-signed URLs through the run's retrying HTTP client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"

namespace zvk::zorvane {

struct blobUploader {
  std::shared_ptr<retryhttp::Client> client;
  // The job's scope: a successful upload sets the debug attribute "bytes" on its open span.
  telemetry::Telemetry telemetry{};

  // PUTs `data` to `url` as "application/octet-stream"; only status 200 is success. A retry
  // resends the same bytes.
  [[nodiscard]] Result<void> upload(std::string_view url, std::string data) const;
  // The same for a buffer that the caller keeps using: it is read, never copied.
  [[nodiscard]] Result<void> upload(std::string_view url,
                                    std::shared_ptr<const std::string> data) const;

 private:
  [[nodiscard]] Result<void> put(std::string_view url, retryhttp::Body body, int64_t length) const;
};

}  // namespace zvk::zorvane
