/*
 * Sends a buffer as one PUT request: both overloads of upload note its length and wrap it as a
 * request body, and put sends it and turns a transport failure or an unexpected status into an
 * error.
 */
#include "core/components/zorvane/blob_uploader.h"

#include <fmt/format.h>

namespace zvk::zorvane {

Result<void> blobUploader::upload(std::string_view url, std::string data) const {
  // Read before the move below, which leaves the string with an unspecified size.
  const auto length = static_cast<int64_t>(data.size());
  return put(url, retryhttp::Body(std::move(data)), length);
}

Result<void> blobUploader::upload(std::string_view url,
                                  std::shared_ptr<const std::string> data) const {
  // Also taken first: after the move the pointer is null.
  const auto length = static_cast<int64_t>(data->size());
  return put(url, retryhttp::Body(retryhttp::BytesReader(std::move(data), 0)), length);
}

Result<void> blobUploader::put(std::string_view url, retryhttp::Body body, int64_t length) const {
  auto req = retryhttp::NewRequest("PUT", url, std::move(body));
  if (!req) return Fail(Errorf("failed making request: {}", req.error()));
  req->http().ContentLength = length;
  req->http().Header.Set("Content-Type", "application/octet-stream");
  auto resp = client->Do(*req);
  if (!resp) return Fail(Errorf("failed uploading: {}", resp.error()));
  if ((*resp)->Body) (void)(*resp)->Body->Close();
  if ((*resp)->StatusCode != 200) {
    return Fail(fmt::format("unexpected status code: {}", (*resp)->StatusCode));
  }
  telemetry.TraceDebug("bytes", length);
  return {};
}

}  // namespace zvk::zorvane
