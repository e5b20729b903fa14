/*
 * Assembles the runtime through which the SDK calls the API. Canonicalize first fills in a
 * QRMConfig from the environment and the caller's fields unless one was supplied, and New then
 * reads address, TLS and profile from it. A request passes the middlewares, which set headers and
 * fill path parameters, then an origin check, and from there a transport with or without the
 * bearer token. Both transports rest on the same base transport and so share its TLS settings.
 */
#include "lib/qrm/httpclient/httpclient.h"

#include <fmt/format.h>
#include <strings.h>

#include <cctype>
#include <cstdio>

#include "lib/base/gofmt.h"
#include "lib/retryhttp/client.h"

namespace zvk::qrm::httpclient {

namespace {

// "scheme://host:port" with the scheme's default port and a lower-case host, for telling hosts
// apart.
std::string Origin(std::string_view scheme, const url::URL& u) {
  std::string host = u.Hostname();
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = u.Port();
  // Makes "api.example" and "api.example:443" equal under https. The scheme stays in the result,
  // so plain http on the API host is another origin.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return fmt::format("{}://{}:{}", scheme, host, port);
}

// Sends requests for the API origin through the bearer-token transport and every other request
// (one that a redirect sent elsewhere) without a token, so the token reaches only the API host.
class APIOnlyBearer final : public retryhttp::RoundTripper {
 public:
  // The origin must come from Origin(), since RoundTrip compares it as text.
  APIOnlyBearer(std::string api_origin, std::shared_ptr<retryhttp::RoundTripper> bearer,
                std::shared_ptr<retryhttp::RoundTripper> base)
      : api_origin_(std::move(api_origin)), bearer_(std::move(bearer)), base_(std::move(base)) {}
  Result<retryhttp::ResponsePtr> RoundTrip(retryhttp::HttpRequest& req) override {
    if (Origin(req.URL.Scheme, req.URL) == api_origin_) return bearer_->RoundTrip(req);
    // A copy, so the caller's request keeps its header while an Authorization value already set is
    // not sent to the other host.
    retryhttp::HttpRequest copy = req;
    copy.Header.Del("Authorization");
    return base_->RoundTrip(copy);
  }

 private:
  std::string api_origin_;
  std::shared_ptr<retryhttp::RoundTripper> bearer_, base_;
};

// Replaces the first `empty` ("organizations//") of the escaped path by `name` + "/" + the
// escaped value + "/".
Result<void> FillPathParameter(retryhttp::HttpRequest& req, std::string_view name,
                               std::string_view value) {
  // For organization "o", "/organizations//projects//x" becomes "/organizations/o/projects//x".
  // Working on the escaped path keeps an escaped slash inside a segment from turning into a
  // separator.
  std::string path = req.URL.EscapedPath();
  const std::string empty = fmt::format("{}//", name);
  size_t at = path.find(empty);
  // Not an error: the path has no such parameter, or the caller has already filled it.
  if (at == std::string::npos) return {};
  path.replace(at, empty.size(), fmt::format("{}/{}/", name, url::PathEscape(value)));
  return req.URL.SetPath(path);
}

}  // namespace

// A supplied QRMConfig is used untouched, and the address and credential fields are then ignored.
Result<void> Canonicalize(Config& cfg) {
  if (cfg.QRMConfig) return {};
  config::TLSConfig tls;
  // Takes over the CA file and verification setting of the caller's own client, provided it uses
  // this transport type; otherwise the default TLS settings apply.
  if (cfg.Client) {
    if (auto* t = dynamic_cast<retryhttp::Transport*>(cfg.Client->Transport.get());
        t && (!t->CAFile.empty() || t->InsecureSkipVerify)) {
      tls = config::TLSConfig{t->CAFile, t->InsecureSkipVerify};
    }
  }
  // The environment goes first so that fields set explicitly in the Config override it.
  std::vector<config::Option> opts{config::FromEnv()};
  if (!cfg.HostPath.empty()) {
    constexpr std::string_view kHTTPS = "https://";
    if (cfg.HostPath.size() >= kHTTPS.size() &&
        strncasecmp(cfg.HostPath.c_str(), kHTTPS.data(), kHTTPS.size()) == 0) {
      cfg.HostPath.erase(0, kHTTPS.size());
    }
    // The TLS value is always present here, so giving a HostPath turns TLS on even if QRM_API_TLS
    // is "disabled".
    opts.push_back(config::WithAPI(cfg.HostPath, tls));
  }
  if (!cfg.AuthURL.empty()) opts.push_back(config::WithAuth(cfg.AuthURL, tls));
  if (!cfg.ClientID.empty() && !cfg.ClientSecret.empty()) {
    opts.push_back(config::WithClientCredentials(cfg.ClientID, cfg.ClientSecret));
  }
  auto made = config::NewQRMConfig(opts);
  if (!made) return Fail(Errorf("failed to construct QRM config: {}", made.error()));
  cfg.QRMConfig = std::move(*made);
  return {};
}

Result<std::shared_ptr<openapi::Runtime>> New(Config cfg) {
  if (auto r = Canonicalize(cfg); !r) return Fail(Errorf("invalid config: {}", r.error()));
  // Shared because the bearer transport keeps it as its token source after this function has
  // returned.
  auto self = std::make_shared<Config>(std::move(cfg));

  auto base = retryhttp::DefaultPooledTransport();
  const std::optional<config::TLSConfig> tls = self->APITLSConfig();
  if (tls) {
    base->CAFile = tls->CAFile;
    base->InsecureSkipVerify = tls->InsecureSkipVerify;
  }
  // This scheme goes into both the runtime and the API origin; if they differed, API requests
  // would be sent without a token.
  const std::string scheme = tls ? "https" : "http";
  const std::string address = self->APIAddress();
  url::URL api;
  api.Host = address;
  auto bearer = std::make_shared<oauth2::BearerTransport>(self, base);

  std::vector<MiddlewareOption> middlewares;
  if (!self->SourceChannel.empty()) {
    std::string value = fmt::format("{} qrm-sdk/{}", self->SourceChannel, kSDKVersion);
    middlewares.push_back([value](retryhttp::HttpRequest& req) -> Result<void> {
      req.Header.Set("X-QRM-Source-Channel", value);
      return {};
    });
  }
  // Both IDs are needed, and they are copied into the closure, which outlives the reference p.
  if (const config::UserProfile& p = self->Profile();
      !p.OrganizationID.empty() && !p.ProjectID.empty()) {
    middlewares.push_back([org = p.OrganizationID,
                           project = p.ProjectID](retryhttp::HttpRequest& req) -> Result<void> {
      if (auto r = FillPathParameter(req, "organizations", org); !r) return r;
      return FillPathParameter(req, "projects", project);
    });
  }
  auto transport = std::make_shared<roundTripperWithMiddleware>();
  transport->OriginalRoundTripper =
      std::make_shared<APIOnlyBearer>(Origin(scheme, api), std::move(bearer), base);
  transport->MiddlewareOptions = std::move(middlewares);
  return std::make_shared<openapi::Runtime>(address, "", std::vector<std::string>{scheme},
                                            std::move(transport));
}

// Middlewares change the request in place, in list order. One that fails is reported on stdout,
// after which the rest still run and the request is sent.
Result<retryhttp::ResponsePtr> roundTripperWithMiddleware::RoundTrip(retryhttp::HttpRequest& req) {
  for (const MiddlewareOption& m : MiddlewareOptions) {
    if (auto r = m(req); !r) {
      std::fputs(fmt::format("failed to apply middleware: zvk::Error{{message:{}}}",
                             Quote(r.error().Message()))
                     .c_str(),
                 stdout);
    }
  }
  return OriginalRoundTripper->RoundTrip(req);
}

}  // namespace zvk::qrm::httpclient
