// The retrying HTTP client: one call sends a request and, when the attempt fails in a way that
// may pass (a transport error, 429, a server-side 5xx other than 501), waits and sends it again,
// replaying the body from the start each time.
//
//   auto client = retryhttp::NewClient();
//   auto req = retryhttp::NewRequestWithContext(ctx, "PUT", url, std::string(payload));
//   auto resp = client->Do(*req);   // the caller closes (*resp)->Body
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/sync.h"
#include "lib/mvlog/logger.h"
#include "lib/retryhttp/http.h"
#include "lib/retryhttp/io.h"

namespace zvk::retryhttp {

using std::chrono::nanoseconds;

inline constexpr nanoseconds kDefaultRetryWaitMin = std::chrono::seconds(1);
inline constexpr nanoseconds kDefaultRetryWaitMax = std::chrono::seconds(30);
inline constexpr int kDefaultRetryMax = 4;
// Most bytes read from a response body that is discarded.
inline constexpr size_t kRespReadLimit = 4096;
// A server's Retry-After is obeyed up to this long, so a far-away date cannot stall the agent.
inline constexpr nanoseconds kRetryAfterLimit = std::chrono::minutes(5);

// A printf-style logger: receives whole formatted lines.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(std::string_view line) = 0;
};
// The levelled logger kind is the structured logger.
using LeveledLogger = mvlog::Logger;

// Hands each line to the process-wide logger (mvlog::Default()) at the level its "[DEBUG]",
// "[ERR]", ... prefix names; lines without a prefix at info.
std::shared_ptr<Logger> DefaultLogger();

// Payload of an error that Do returns together with a response: the previous attempt's response
// when the body for a retry could not be made (its body already drained and closed), or the
// response an ErrorHandler hands back with its error. Found with err.As<ResponseWithError>().
struct ResponseWithError {
  std::shared_ptr<HttpResponse> Response;
};
// `err` carrying `resp` (absent: `err` itself); the text and the causes of `err` stay.
Error WithResponse(const Error& err, ResponsePtr resp);

// Payload marking a response handler's error that another attempt cannot change (an archive
// refused for its content, a check sum that a whole body failed): the base retry policy never
// retries it, so the request ends at once. Found with err.As<PermanentError>().
struct PermanentError {};
// `err` with the mark; its text and its causes stay those of `err`.
Error Permanent(const Error& err);

// Hands out a fresh reader of the whole body.
using ReaderFunc = GetBodyFunc;
// Judges a response; an error makes the attempt count as failed.
using ResponseHandlerFunc = std::function<Result<void>(HttpResponse&)>;
using RequestLogHook = std::function<void(Logger*, const HttpRequest&, int attempt)>;
using ResponseLogHook = std::function<void(Logger*, const HttpResponse&)>;

struct RetryDecision {
  bool retry = false;
  std::optional<Error> err;
};
using CheckRetry = std::function<RetryDecision(const Context&, const HttpResponse*, const Error*)>;
using Backoff =
    std::function<nanoseconds(nanoseconds min, nanoseconds max, int attempt, const HttpResponse*)>;
// Decides what Do returns when it gives up: the last response (may be null) and the error. To
// return both, fail with WithResponse(error, response).
using ErrorHandler =
    std::function<Result<ResponsePtr>(ResponsePtr last, std::optional<Error> err, int attempts)>;
using PrepareRetry = std::function<Result<void>(HttpRequest&)>;
// Waits for `d` or until `ctx` is done; true when the whole time passed.
using Sleeper = std::function<bool(const Context&, nanoseconds)>;

// What a request body may be made of. Byte texts and BytesReaders are replayed from memory (a
// BytesReader from the position it had when the body was set), seekable readers by seeking to
// their start, and any other reader is read whole once.
struct Body {
  Body() = default;
  Body(std::nullptr_t) {}                                   // NOLINT
  Body(ReaderFunc f) : v(std::move(f)) {}                   // NOLINT
  Body(std::string bytes) : v(std::move(bytes)) {}          // NOLINT
  Body(const char* bytes) : v(std::string(bytes)) {}        // NOLINT
  Body(BytesReader r) : v(std::move(r)) {}                  // NOLINT
  Body(std::shared_ptr<ReadSeeker> r) : v(std::move(r)) {}  // NOLINT
  Body(std::shared_ptr<Reader> r) : v(std::move(r)) {}      // NOLINT

  std::variant<std::monostate, ReaderFunc, std::string, BytesReader, std::shared_ptr<ReadSeeker>,
               std::shared_ptr<Reader>>
      v;
};

// A request that Do may send several times.
class Request {
 public:
  // The platform request of the next attempt.
  HttpRequest& http() { return *req_; }
  const HttpRequest& http() const { return *req_; }
  std::shared_ptr<HttpRequest> http_ptr() const { return req_; }

  // Sets the body and the content length by the body rules above.
  [[nodiscard]] Result<void> SetBody(Body body);
  // The whole body, or nothing for a request without body.
  [[nodiscard]] Result<std::optional<std::string>> BodyBytes() const;
  // Copies the body into `w`; returns the number of bytes.
  [[nodiscard]] Result<int64_t> WriteTo(Writer& w) const;
  // A request sharing body and response handler, with a copy of the platform request bound to
  // `ctx`.
  Request WithContext(Context ctx) const;
  void SetResponseHandler(ResponseHandlerFunc f) { handler_ = std::move(f); }
  // Lets a request whose method is not idempotent be sent again after its body went out and its
  // response head timed out (the peer may have acted on it); only where the request's own
  // contract says that a second one is harmless.
  void SetResendAfterHeadTimeout(bool on) { resend_after_head_timeout_ = on; }
  // Whether another attempt may follow one whose response head timed out after the request
  // went out: the method is idempotent (GET, HEAD, OPTIONS, TRACE, PUT, DELETE), or the request
  // allows it.
  bool ResendableAfterHeadTimeout() const;
  // Like the client's RetryStop, for this request alone: once `stop` is done, a wait between
  // attempts ends at once and no further attempt starts; an attempt on the wire goes on.
  void SetRetryStop(Context stop) { retry_stop_ = std::move(stop); }

 private:
  friend class Client;
  friend Result<Request> FromRequest(std::shared_ptr<HttpRequest> req);
  friend Result<Request> NewRequestWithContext(Context, std::string_view, std::string_view, Body);

  ReaderFunc body_;
  ResponseHandlerFunc handler_;
  std::shared_ptr<HttpRequest> req_;
  bool resend_after_head_timeout_ = false;
  Context retry_stop_;
};

[[nodiscard]] Result<Request> NewRequestWithContext(Context ctx, std::string_view method,
                                                    std::string_view raw_url, Body body = {});
[[nodiscard]] Result<Request> NewRequest(std::string_view method, std::string_view raw_url,
                                         Body body = {});
// Wraps a platform request; a body it holds is read whole once.
[[nodiscard]] Result<Request> FromRequest(std::shared_ptr<HttpRequest> req);

// The retrying client. Set the fields right after construction; one client serves many tasks.
class Client : public std::enable_shared_from_this<Client> {
 public:
  std::shared_ptr<HTTPClient> HttpClient;  // absent: made on first use (pooled, no time-out)
  // Absent (monostate) means no library logging at all.
  std::variant<std::monostate, std::shared_ptr<zvk::retryhttp::Logger>,
               std::shared_ptr<LeveledLogger>>
      Logger;
  nanoseconds RetryWaitMin = kDefaultRetryWaitMin;
  nanoseconds RetryWaitMax = kDefaultRetryWaitMax;
  int RetryMax = kDefaultRetryMax;
  zvk::retryhttp::RequestLogHook RequestLogHook;
  zvk::retryhttp::ResponseLogHook ResponseLogHook;
  zvk::retryhttp::CheckRetry CheckRetry;
  zvk::retryhttp::Backoff Backoff;
  zvk::retryhttp::ErrorHandler ErrorHandler;
  zvk::retryhttp::PrepareRetry PrepareRetry;
  // How waits between attempts are made; absent: a real sleep that ends with the context.
  zvk::retryhttp::Sleeper Sleeper;
  // Once done, no further attempt starts: a wait between attempts ends at once and Do gives up
  // with the last attempt's outcome and this context's cause. An attempt under way goes on, and
  // so does a request that succeeds at once. Background: retries as the policy says.
  Context RetryStop;

  [[nodiscard]] Result<ResponsePtr> Do(Request& req);
  [[nodiscard]] Result<ResponsePtr> Get(std::string_view raw_url);
  [[nodiscard]] Result<ResponsePtr> Head(std::string_view raw_url);
  [[nodiscard]] Result<ResponsePtr> Post(std::string_view raw_url, std::string_view content_type,
                                         Body body);
  // Values URL-encoded with keys in sorted order.
  [[nodiscard]] Result<ResponsePtr> PostForm(std::string_view raw_url, const url::Values& form);

  // A plain client whose transport retries through this client.
  std::shared_ptr<HTTPClient> StandardClient();

 private:
  std::shared_ptr<HTTPClient> EnsureHTTPClient();
  void Logf(mvlog::Level level, std::string_view printf_line, std::string_view msg,
            mvlog::Args pairs);

  Once client_init_;
};

// A client with the package defaults: a pooled transport, the default logger, 1 s to 30 s
// waits, 4 retries, DefaultRetryPolicy and DefaultBackoff.
std::shared_ptr<Client> NewClient();

// The shared bound of a client that declares none of its own: the wait for a response head once
// the request, its body included, has gone out, and the wait for each next byte of a response
// body. A client with a contract of its own (an operation time-out, a streamed answer) sets its
// transport's bounds, or its requests', where it is built.
inline constexpr std::chrono::milliseconds kDefaultResponseHeaderTimeout = std::chrono::seconds(30);

// A transport with the pooled defaults (a pool of its own on every call): proxies from the
// environment, 30 s connect time-out and keep-alive, 100 idle connections in all and processors
// plus one per host, 90 s idle time-out, 10 s TLS handshake, 1 s 100-continue, HTTP/2 on TLS, and
// kDefaultResponseHeaderTimeout as its response-header and body-stall time-outs.
std::shared_ptr<Transport> DefaultPooledTransport();


// A platform transport backed by a Client (NewClient on first use when absent).
class RoundTripperAdapter final : public RoundTripper {
 public:
  explicit RoundTripperAdapter(std::shared_ptr<retryhttp::Client> c = nullptr)
      : Client(std::move(c)) {}
  std::shared_ptr<retryhttp::Client> Client;
  Result<ResponsePtr> RoundTrip(HttpRequest& req) override;

 private:
  Once once_;
};

RetryDecision DefaultRetryPolicy(const Context& ctx, const HttpResponse* resp, const Error* err);
// Retry on transport errors other than the ones that cannot pass (too many redirects,
// unsupported scheme, invalid header, untrusted certificate, no file descriptor left) and other
// than errors marked Permanent, on 429, and on 0 or 5xx other than 501. Whatever the policy says,
// Do does not send a request again after its response head timed out unless the request is
// ResendableAfterHeadTimeout.
bool BaseRetryPolicy(const HttpResponse* resp, const Error* err);

nanoseconds DefaultBackoff(nanoseconds min, nanoseconds max, int attempt, const HttpResponse* resp);
nanoseconds LinearJitterBackoff(nanoseconds min, nanoseconds max, int attempt,
                                const HttpResponse* resp);
nanoseconds RateLimitLinearJitterBackoff(nanoseconds min, nanoseconds max, int attempt,
                                         const HttpResponse* resp);
Result<ResponsePtr> PassthroughErrorHandler(ResponsePtr last, std::optional<Error> err,
                                            int attempts);

// The usable wait of a Retry-After header (seconds or an HTTP date), capped at kRetryAfterLimit.
std::optional<nanoseconds> ParseRetryAfterHeader(
    const Header& h, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The URL as the client shows it in logs and errors: no user information, query or fragment.
std::string RedactURL(const url::URL* u);

}  // namespace zvk::retryhttp
