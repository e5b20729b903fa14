// The HTTP client every outbound request is made with: requests and responses with streamed
// bodies, a pooled transport on libcurl (proxies chosen by our own rules, TLS verification,
// HTTP/2 over TLS, time-outs, cancellation through a Context) and a client that follows
// redirects without leaking credentials to other hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/retryhttp/io.h"
#include "lib/retryhttp/progress.h"
#include "lib/url/url.h"

namespace zvk::retryhttp {

class Download;

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

// Header fields by canonical name, each with its values in the order given; names keep the order
// in which they were first added. Lookups and additions go through an index of the names, so a
// header of many fields costs time linear in their number.
class Header {
 public:
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  const std::vector<std::pair<std::string, std::vector<std::string>>>& Fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> fields_;
  // Canonical name -> its position in fields_.
  std::unordered_map<std::string, size_t> index_;
};

// Hands out a fresh reader of the whole body.
using GetBodyFunc = std::function<Result<std::shared_ptr<Reader>>()>;

// One HTTP request.
struct HttpRequest {
  std::string Method = "GET";
  url::URL URL;
  zvk::retryhttp::Header Header;
  // The body for the next send; absent: no body. Consumed by sending.
  std::shared_ptr<Reader> Body;
  // A fresh body for resending (redirects); absent when the body cannot be replayed.
  GetBodyFunc GetBody;
  // Bytes in Body; 0 with a Body present means unknown (sent chunked when not empty).
  int64_t ContentLength = 0;
  zvk::Context Ctx;
  // This request's own bounds on the wait for the response head and on a stalled body, in place
  // of its transport's (0: none); absent: the transport's. A request under a deadline of its own
  // (an operation time-out) or with a streamed answer declares them here.
  std::optional<std::chrono::milliseconds> ResponseHeaderTimeout;
  std::optional<std::chrono::milliseconds> ResponseStallTimeout;
  // The download this request belongs to (Download::Bind): its rule's head bound applies unless
  // ResponseHeaderTimeout says otherwise, its floor rate bounds the body in place of the stall
  // bound, and its clock and failure text follow each attempt.
  std::shared_ptr<zvk::retryhttp::Download> Progress;

  const zvk::Context& Context() const { return Ctx; }
  // A shallow copy bound to `ctx`.
  std::shared_ptr<HttpRequest> WithContext(zvk::Context ctx) const;
  void SetBasicAuth(std::string_view user, std::string_view password);
  // The user name and password of an "Authorization: Basic" header.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
  std::string UserAgent() const { return Header.Get("User-Agent"); }
  std::string Referer() const { return Header.Get("Referer"); }
};

// Builds a request; the URL must parse and the method must be a valid token.
Result<std::shared_ptr<HttpRequest>> NewHttpRequest(zvk::Context ctx, std::string_view method,
                                                    std::string_view raw_url);

// One HTTP response. Its body streams from the connection and must be closed (done on
// destruction as well).
struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  zvk::retryhttp::Header Header;
  std::unique_ptr<ReadCloser> Body;
  int64_t ContentLength = -1;  // -1: unknown
  // The request that produced this response (after redirects, the last one).
  std::shared_ptr<const HttpRequest> Request;
};
using ResponsePtr = std::unique_ptr<HttpResponse>;

// Typed payload of a TLS peer that failed certificate verification.
struct CertificateVerificationError {};

// The error of a request whose response head did not come within its bound once the request,
// its body included, had gone out (found with Is along the chain).
inline const Error kErrResponseHeaderTimeout("net/http: timeout awaiting response headers");

// Typed payload of a connection the peer refused.
struct ConnectionRefusedError {};

// Typed payload of a response body cut before its end: the connection was reset, or closed
// before the declared length or the last chunk came. Another attempt may bring the rest.
struct TransferCutError {};

// Typed payload of a connection that could not be made because the process or the system is out
// of file descriptors: no retry can change that.
struct DescriptorLimitError {};

// Performs one request without following redirects.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  [[nodiscard]] virtual Result<ResponsePtr> RoundTrip(HttpRequest& req) = 0;
};

// Picks the proxy for a request: a proxy URL, or none for a direct connection.
using ProxyFunc = std::function<Result<std::optional<url::URL>>(const HttpRequest&)>;

// Proxy settings as the standard environment variables give them.
struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool CGI = false;  // REQUEST_METHOD is set: HTTP_PROXY is not trusted

  // Read from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy (upper case
  // first).
  static ProxyConfig FromEnvironment();
  // The proxy for a request URL: https URLs use HTTPSProxy, http URLs HTTPProxy; "localhost",
  // loopback addresses and hosts matched by NoProxy (domains, ".domains", "*.domains", with or
  // without port, IP addresses and CIDR ranges, or "*") connect directly.
  Result<std::optional<url::URL>> ProxyFor(const url::URL& u) const;
};

// ProxyFunc that reads the environment once, when it is made.
ProxyFunc ProxyFromEnvironment();
// ProxyFunc that sends every request through `proxy`.
ProxyFunc FixedProxy(url::URL proxy);

namespace internal {
class Engine;
}

// TLS and dial settings that may change while a transport is in use (TLSSettings/SetTLSSettings);
// each request takes a copy when it starts.
struct TLSSettings {
  // Trusted roots from PEM bytes, a PEM file or a directory of PEM files; when any is set, only
  // those roots are trusted (in that order of precedence), else the system's.
  std::string CABytes;
  std::string CAFile;
  std::string CAPath;
  // Client certificate and private key as PEM bytes, offered when a server asks for one.
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
  // Name the server's certificate is verified against and sent as the TLS server name (https
  // only); the connection still goes to the URL's host and the Host header keeps that host.
  std::string ServerName;
  // Turns peer verification off; only ever by an explicit operator setting.
  bool InsecureSkipVerify = false;
  // Every connection goes to this Unix socket instead of the URL's host.
  std::string UnixSocketPath;
};

// A pool of connections with the settings below; safe for concurrent use. Set the fields before
// the first request; TLSSettings may change at any time.
class Transport final : public RoundTripper {
 public:
  Transport();
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  ProxyFunc Proxy;  // absent: direct connections
  std::chrono::milliseconds DialTimeout{30000};
  std::chrono::milliseconds KeepAlive{30000};
  bool DualStack = true;
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 2;
  std::chrono::milliseconds IdleConnTimeout{90000};
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  std::chrono::milliseconds ExpectContinueTimeout{1000};
  std::chrono::milliseconds ResponseHeaderTimeout{0};  // 0: none
  // How long after the response head the whole body may take to arrive; a body that stalls or
  // trickles in slower fails its read then. 0: no limit (large downloads).
  std::chrono::milliseconds ResponseBodyTimeout{0};
  // How long a read of the body may wait for the peer's next bytes; a body that stalls for longer
  // fails its read then, however large the body is. 0: no limit.
  std::chrono::milliseconds ResponseStallTimeout{0};
  // The floor rate of the progress rule (FloorBytesPerSecond over Window, counted in time spent
  // waiting for the peer's bytes) for every response body, in place of the stall bound: a body
  // that keeps coming at or above it is never cut, however long it takes. Absent: none. A
  // request bound to a Download takes its download's rule instead.
  std::optional<ProgressRule> BodyProgress;
  bool ForceAttemptHTTP2 = true;
  // Trusted roots in addition to nothing else (empty: the system's roots).
  std::string CAFile;
  // Turns peer verification off; only ever by an explicit operator setting.
  bool InsecureSkipVerify = false;
  // No connection reuse: each request opens its own connection, closed when it ends, and no idle
  // pool is kept.
  bool DisableKeepAlives = false;

  Result<ResponsePtr> RoundTrip(HttpRequest& req) override;
  // Closes pooled connections that no request uses.
  void CloseIdleConnections();

  // The settings that may change in use; CAFile and InsecureSkipVerify above add to them.
  zvk::retryhttp::TLSSettings TLSSettings() const;
  void SetTLSSettings(zvk::retryhttp::TLSSettings s);

 private:
  std::shared_ptr<internal::Engine> GetEngine();

  mutable std::mutex tls_mu_;
  zvk::retryhttp::TLSSettings tls_;

  std::once_flag engine_once_;
  std::shared_ptr<internal::Engine> engine_;
};

// Sends requests through a RoundTripper and follows up to 10 redirects: 301, 302 and 303 turn
// into GET without body (HEAD stays HEAD), 307 and 308 resend the body when it can be replayed.
// Authorization and cookie headers are dropped when a redirect leaves the original host or moves
// from https to plain http. Errors
// are URL errors (`url::Error` payload) such as `Get "http://h/p": <cause>`, with the URL
// stripped of user information and query.
class HTTPClient {
 public:
  explicit HTTPClient(std::shared_ptr<RoundTripper> transport = nullptr)
      : Transport(std::move(transport)) {}

  std::shared_ptr<RoundTripper> Transport;
  int MaxRedirects = 10;
  // Asked before each redirect is followed, with the request about to be sent and the number of
  // redirects already followed (0 at the first). An error stops following: the redirect response
  // is closed and Do fails with the error as the cause of its URL error. Absent: every redirect
  // up to MaxRedirects is followed.
  std::function<Result<void>(const HttpRequest& next, int followed)> CheckRedirect;
  // False: a redirect response is returned as it is, not followed.
  bool FollowRedirects = true;

  [[nodiscard]] Result<ResponsePtr> Do(std::shared_ptr<HttpRequest> req);
  // Closes the idle connections of a Transport; other round trippers are left alone.
  void CloseIdleConnections();
};

// Reads at most `limit` bytes of a response body and closes it; a read error is returned.
Result<void> DrainAndClose(HttpResponse& resp, size_t limit);

}  // namespace zvk::retryhttp
