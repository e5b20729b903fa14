// The platform HTTP client: turns a platform configuration into a ready API client runtime for
// the platform API (host and scheme, a pooled transport with the API TLS settings, a bearer
// access token from the configuration's token source on every request to the API host, and the
// source-channel and organisation/project path middlewares).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/openapi/runtime.h"
#include "lib/qrm/config/config.h"
#include "lib/record/record.h"
#include "lib/retryhttp/http.h"

namespace zvk::qrm::httpclient {

// The SDK version the source-channel header names.
inline constexpr std::string_view kSDKVersion = "0.23.0";

// What New needs. The configuration's operations are also operations of the record (they forward
// to the embedded configuration, which must be set, as Canonicalize does), so a Config is itself
// a token source.
struct Config final : config::QRMConfig {
  // The platform configuration; when absent, Canonicalize builds one from the fields below.
  std::shared_ptr<config::QRMConfig> QRMConfig;
  std::string HostPath;
  std::string AuthURL;
  std::string ClientID;
  std::string ClientSecret;
  // The calling product for the source-channel header; empty: no header.
  std::string SourceChannel;
  // Consulted only for the TLS settings of its transport.
  std::shared_ptr<retryhttp::HTTPClient> Client;

  std::string APIAddress() const override { return QRMConfig->APIAddress(); }
  std::optional<config::TLSConfig> APITLSConfig() const override {
    return QRMConfig->APITLSConfig();
  }
  [[nodiscard]] Result<void> Logout() const override { return QRMConfig->Logout(); }
  url::URL PortalURL() const override { return QRMConfig->PortalURL(); }
  const config::UserProfile& Profile() const override { return QRMConfig->Profile(); }
  std::string TethronAddress() const override { return QRMConfig->TethronAddress(); }
  std::optional<config::TLSConfig> TethronTLSConfig() const override {
    return QRMConfig->TethronTLSConfig();
  }
  [[nodiscard]] Result<oauth2::Token> Token() override { return QRMConfig->Token(); }

  static constexpr auto Fields() {
    using record::Field;
    return std::make_tuple(
        Field("HostPath", &Config::HostPath, R"(json:"host_path")"),
        Field("AuthURL", &Config::AuthURL, R"(json:"auth_url")"),
        Field("ClientID", &Config::ClientID, R"(json:"client_id")"),
        Field("ClientSecret", &Config::ClientSecret, R"(json:"client_secret")"),
        Field("SourceChannel", &Config::SourceChannel, R"(json:"source_channel")"));
  }
};

// Builds the embedded configuration when there is none: the environment, then HostPath (without
// a leading "https://", in any letter case), AuthURL and the client credentials.
[[nodiscard]] Result<void> Canonicalize(Config& cfg);

// A client runtime for the platform API. Requests to the API host carry the configuration's
// access token; a request that a redirect sends to any other host goes without it.
[[nodiscard]] Result<std::shared_ptr<openapi::Runtime>> New(Config cfg);

// Changes an outgoing request.
using MiddlewareOption = std::function<Result<void>(retryhttp::HttpRequest&)>;

// Applies each middleware to the request, then sends it with OriginalRoundTripper. A failing
// middleware is reported on standard output and the rest still run.
struct roundTripperWithMiddleware final : retryhttp::RoundTripper {
  std::shared_ptr<retryhttp::RoundTripper> OriginalRoundTripper;
  std::vector<MiddlewareOption> MiddlewareOptions;

  [[nodiscard]] Result<retryhttp::ResponsePtr> RoundTrip(retryhttp::HttpRequest& req) override;
};

}  // namespace zvk::qrm::httpclient
