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

// The most bytes of an answer with status 300 or more that the cloner keeps, to report why it
// failed. Such an answer never becomes a clone: a body that is not an archive fails in the
// unpacker (which writes nothing), an archive fails with the answer's status.
inline constexpr size_t kMaxErrorBody = 1 << 20;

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
