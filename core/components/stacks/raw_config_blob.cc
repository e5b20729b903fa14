#include "core/components/stacks/raw_config_blob.h"

#include <fmt/format.h>

#include "internal/http/http.h"
#include "lib/retryhttp/client.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {

Result<std::unique_ptr<zvstacksagent1::StackConfig>> loadRawConfigBlob(std::string_view blob) {
  auto decoded = zvstacksagent1::DecodeStackConfig(blob);
  if (decoded.error) return Fail(*decoded.error);
  if (decoded.record->format_version() != 1) {
    return Fail(
        fmt::format("unsupported raw config format version {}", decoded.record->format_version()));
  }
  return std::move(decoded.record);
}

Result<std::unique_ptr<zvstacksagent1::StackConfig>> fetchRawConfigBlob(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& source) {
  std::unique_ptr<zvstacksagent1::StackConfig> out;
  auto r = tel.TraceContext(ctx, "Fetch raw config blob", [&](const Context& c) -> Result<void> {
    auto client = http::NewClient(tel.logger());
    auto req = retryhttp::NewRequestWithContext(c, "GET", source.String());
    if (!req) return Fail(Errorf("invalid HTTP request: {}", req.error()));
    req->http().Header.Set("Accept", "application/x-protobuf");
    auto resp = client->Do(*req);
    if (!resp) return Fail(Errorf("request failed: {}", resp.error()));
    retryhttp::HttpResponse& res = **resp;
    struct bodyCloser {
      retryhttp::HttpResponse& res;
      ~bodyCloser() {
        if (res.Body) (void)res.Body->Close();
      }
    } close_body{res};
    if (res.StatusCode >= 400) return Fail(Error(fmt::format("request failed: {}", res.Status)));
    tel.LogTrace("successful raw config blob request", "size", res.ContentLength);
    std::string bytes;
    if (res.Body) {
      auto all = retryhttp::ReadAll(*res.Body);
      if (!all) return Fail(Errorf("error reading response body: {}", all.error()));
      bytes = std::move(*all);
    }
    auto loaded = loadRawConfigBlob(bytes);
    if (!loaded) return Fail(loaded.error());
    out = std::move(*loaded);
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace zvk::stacks
