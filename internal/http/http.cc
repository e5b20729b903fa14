/*
 * Builds retrying clients in which options first fill a plain settings struct, and that struct
 * then shapes a fresh transport. Both public factories share one template, differing only in the
 * logger type that the hooks capture. URLs reach the log through LogURL, which strips them and
 * then cuts object keys.
 */
#include "internal/http/http.h"

namespace zvk::http {

HttpClientOption WithProxyConfig(retryhttp::ProxyConfig cfg) {
  // The settings are copied on each application, so one option can serve several clients.
  return [cfg = std::move(cfg)](httpClientOptions& o) { o.proxyConfig = cfg; };
}

HttpClientOption WithResponseHeaderTimeout(std::chrono::milliseconds timeout) {
  return [timeout](httpClientOptions& o) { o.responseHeaderTimeout = timeout; };
}

// Both proxies are parsed once, here; later changes to `cfg` have no effect on the returned
// function. An empty or unparsable address means a direct connection, not an error.
retryhttp::ProxyFunc proxyFunc(const retryhttp::ProxyConfig& cfg) {
  auto parse = [](const std::string& text) -> std::optional<url::URL> {
    if (text.empty()) return std::nullopt;
    auto u = url::Parse(text);
    if (!u) return std::nullopt;
    return *u;
  };
  const std::optional<url::URL> https = parse(cfg.HTTPSProxy);
  const std::optional<url::URL> plain = parse(cfg.HTTPProxy);
  return [https, plain](const retryhttp::HttpRequest& req) -> Result<std::optional<url::URL>> {
    return req.URL.Scheme == "https" ? https : plain;
  };
}

std::string stowkeepObjectRedactor(std::string_view value) {
  static constexpr std::string_view kMarker = "/v1/object/";
  const size_t at = value.find(kMarker);
  if (at == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, at + kMarker.size())) + "___REDACTED___";
}

std::string LogURL(const url::URL& u) { return stowkeepObjectRedactor(url::StripForLog(u)); }

namespace {

// A client with the agent's settings whose hooks log through `logger` (absent: no logging).
template <class LoggerPtr>
std::shared_ptr<retryhttp::Client> NewLoggingClient(LoggerPtr logger,
                                                    const std::vector<HttpClientOption>& options) {
  httpClientOptions opts;
  // Options run in order, so the later of two that set the same field wins.
  for (const auto& o : options) o(opts);

  auto client = retryhttp::NewClient();
  auto transport = retryhttp::DefaultPooledTransport();
  if (opts.proxyConfig) transport->Proxy = proxyFunc(*opts.proxyConfig);
  // A timeout of 0 is still a present value and replaces the transport's defaults; only an absent
  // one leaves them alone.
  if (opts.responseHeaderTimeout) {
    transport->ResponseHeaderTimeout = *opts.responseHeaderTimeout;
    transport->ResponseStallTimeout = *opts.responseHeaderTimeout;
  }
  client->HttpClient = std::make_shared<retryhttp::HTTPClient>(transport);
  // Retries come on top of the first attempt. Without a Retry-After the 15 waits are 1, 2, 4, 8,
  // 16 and ten times 30 s, 331 s in all.
  client->RetryMax = 15;
  client->RetryWaitMin = std::chrono::seconds(1);
  client->RetryWaitMax = std::chrono::seconds(30);
  client->Logger = std::monostate{};

  client->RequestLogHook = [logger](retryhttp::Logger*, const retryhttp::HttpRequest& req,
                                    int attempt) {
    if (!logger) return;
    logger->Debug("Executing HTTP request", "attempt", attempt, "method", req.Method, "url",
                  LogURL(req.URL));
  };
  client->ResponseLogHook = [logger](retryhttp::Logger*, const retryhttp::HttpResponse& resp) {
    if (!logger) return;
    const std::string method = resp.Request ? resp.Request->Method : "";
    const std::string shown = resp.Request ? LogURL(resp.Request->URL) : "";
    const int code = resp.StatusCode;
    // Any other code, 202 included, is logged as an error; this affects the log line only, not
    // what the caller receives.
    if (code == 200 || code == 201 || code == 204) {
      logger->Debug("HTTP request succeeded", "method", method, "url", shown, "status", code);
    } else {
      logger->Error("Unexpected HTTP response code", "method", method, "url", shown, "status",
                    code);
    }
  };
  return client;
}

}  // namespace

std::shared_ptr<retryhttp::Client> NewClient(mvlog::LoggerPtr logger,
                                             const std::vector<HttpClientOption>& options) {
  return NewLoggingClient(std::move(logger), options);
}

std::shared_ptr<retryhttp::Client> NewClient(logger::LoggerPtr logger,
                                             const std::vector<HttpClientOption>& options) {
  return NewLoggingClient(std::move(logger), options);
}

}  // namespace zvk::http
