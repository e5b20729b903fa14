// The agent's HTTP client factory: a retrying client with the agent's retry schedule, the shared
// response-header and body-stall bound unless the caller declares its own, optional explicit
// proxies, and hooks that log every attempt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/telemetry/logger/logger.h"
#include "lib/base/context.h"
#include "lib/mvlog/logger.h"
#include "lib/retryhttp/client.h"

namespace zvk::http {

struct httpClientOptions {
  std::optional<retryhttp::ProxyConfig> proxyConfig;
  std::optional<std::chrono::milliseconds> responseHeaderTimeout;
};
using HttpClientOption = std::function<void(httpClientOptions&)>;

// Every request goes through the proxy of its scheme (https: the HTTPS proxy, anything else the
// HTTP proxy), whatever the no-proxy list says.
HttpClientOption WithProxyConfig(retryhttp::ProxyConfig cfg);

// The client's own bound on the wait for a response head once the request, its body included,
// has gone out, and on a stalled response body (0: none); without it the client takes
// retryhttp::kDefaultResponseHeaderTimeout.
HttpClientOption WithResponseHeaderTimeout(std::chrono::milliseconds timeout);

// A new client with a pool of its own: at most 16 attempts, waits of 1 s doubling to 30 s (a
// Retry-After on 429 and 503 obeyed, capped), and one log line per attempt on `logger` (absent:
// no logging).
std::shared_ptr<retryhttp::Client> NewClient(mvlog::LoggerPtr logger,
                                             const std::vector<HttpClientOption>& options = {});
// The same, logging through the agent's logger as it is at each attempt, so that attributes set
// on it later (the agent's identifiers after registration) show in the client's lines too.
std::shared_ptr<retryhttp::Client> NewClient(logger::LoggerPtr logger,
                                             const std::vector<HttpClientOption>& options = {});

retryhttp::ProxyFunc proxyFunc(const retryhttp::ProxyConfig& cfg);


// Cuts a blob-storage object URL after "/v1/object/", where keys and signatures follow.
std::string stowkeepObjectRedactor(std::string_view value);

// The URL text as it may appear in a log line: no user information or query, object keys cut.
std::string LogURL(const url::URL& u);

}  // namespace zvk::http
