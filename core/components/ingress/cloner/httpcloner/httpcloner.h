// The "http" cloner: downloads one slug archive (a gzip-compressed tar) and unpacks it into the
// target directory while it streams.
#pragma once

#include <memory>
#include <string>

#include "core/components/ingress/cloner/cloner.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"

namespace zvk::httpcloner {

// The error of settings without an archive URL.
inline const Error kErrMissingURL("missing ingress URL");

// The most bytes of an answer other than 2xx that the cloner reads, to log why it failed. Such an
// answer never becomes a clone: it fails with its status and is never unpacked.
inline constexpr size_t kMaxErrorBody = 1 << 20;
// The redirects one download follows at most.
inline constexpr int kMaxRedirects = 10;

class HttpCloner final : public cloner::Cloner {
 public:
  std::string URL;          // "url": the archive URL, may carry user information
  std::string BearerToken;  // "bearer_token": sent as "Authorization: Bearer <token>"

  static constexpr auto Fields() {
    return std::make_tuple(
        record::Field("URL", &HttpCloner::URL, R"(json:"url")"),
        record::Field("BearerToken", &HttpCloner::BearerToken, R"(json:"bearer_token")"));
  }

  [[nodiscard]] Result<void> Clone(const Context& ctx, const std::string& dir) override;

 private:
  friend Result<std::unique_ptr<HttpCloner>> New(telemetry::Telemetry, const cloner::Settings&);
  telemetry::Telemetry telemetry_;
};

// Decodes the settings ("failed to decode http config: ..."); an empty URL is kErrMissingURL.
[[nodiscard]] Result<std::unique_ptr<HttpCloner>> New(telemetry::Telemetry telemetry,
                                                      const cloner::Settings& settings);

}  // namespace zvk::httpcloner
