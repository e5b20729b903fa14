/*
 * Sends HTTP requests with retries. A body is first turned into a function that yields a reader,
 * so that a later attempt can send it again, and Request keeps that function beside the plain HTTP
 * request. Client::Do then loops: fetch a body, send, ask the retry policy, let the request's
 * handler judge an accepted response, and on a retry drain the response, back off and sleep. The
 * policies and backoffs are free functions held in client fields, and Do falls back to the
 * defaults when those are empty. RoundTripperAdapter puts the same loop behind the plain
 * HTTPClient interface.
 */
#include "lib/retryhttp/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "lib/base/gofmt.h"
#include "lib/base/timer.h"
#include "lib/mvlog/stdlog.h"

namespace zvk::retryhttp {
namespace {

// The client's default logger: its printf-style lines go to the process-wide logger, at the
// level their "[DEBUG]", "[ERR]", ... prefix names.
class DefaultLogLogger final : public Logger {
 public:
  void Printf(std::string_view line) override {
    static constexpr mvlog::StandardLoggerOptions kInfer{.InferLevels = true};
    (void)mvlog::NewStandardAdapter(mvlog::Default(), &kInfer)->Write(line);
  }
};

// Hands a levelled logger to hooks that expect a printf-style one.
class HookAdapter final : public Logger {
 public:
  explicit HookAdapter(std::shared_ptr<LeveledLogger> l) : l_(std::move(l)) {}
  // Everything a hook prints comes out at info level, even when the line starts with a prefix such
  // as "[ERR]".
  void Printf(std::string_view line) override { l_->Info(line); }

 private:
  std::shared_ptr<LeveledLogger> l_;
};

// Returns the function that yields the body and its length in bytes. A null function means there
// is no body. A length of 0 can also mean that the length is not known.
Result<std::pair<ReaderFunc, int64_t>> BodyReader(Body body) {
  using Out = std::pair<ReaderFunc, int64_t>;
  return std::visit(
      [](auto& b) -> Result<Out> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Out{nullptr, 0};
        } else if constexpr (std::is_same_v<T, ReaderFunc>) {
          if (!b) return Out{nullptr, 0};
          // The function is called once here just to measure the body, and that reader is closed
          // again, so it must be able to yield another one for the first send.
          auto first = b();
          if (!first) return Fail(first.error());
          int64_t len = 0;
          if (*first) {
            if (auto* lr = dynamic_cast<LenReader*>(first->get()))
              len = static_cast<int64_t>(lr->Len());
            (void)CloseIfCloser(**first);
          }
          return Out{b, len};
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The bytes move into shared, constant storage. The readers made from it have their own
          // positions, so one attempt does not disturb the next.
          auto data = std::make_shared<const std::string>(std::move(b));
          const auto len = static_cast<int64_t>(data->size());
          return Out{[data]() -> Result<std::shared_ptr<Reader>> {
                       return std::make_shared<BytesReader>(data, 0);
                     },
                     len};
        } else if constexpr (std::is_same_v<T, BytesReader>) {
          auto data = b.Data();
          // The position is captured now, so a resend starts where the reader stood and not at the
          // start of its data: with 4 of 10 bytes already read, attempts send the last 6.
          const size_t pos = b.Pos();
          return Out{[data, pos]() -> Result<std::shared_ptr<Reader>> {
                       return std::make_shared<BytesReader>(data, pos);
                     },
                     static_cast<int64_t>(b.Len())};
        } else if constexpr (std::is_same_v<T, std::shared_ptr<ReadSeeker>>) {
          if (!b) return Out{nullptr, 0};
          int64_t len = 0;
          if (auto* lr = dynamic_cast<LenReader*>(b.get())) len = static_cast<int64_t>(lr->Len());
          auto s = b;
          // All calls return the same object, rewound to offset 0. Two readers from this function
          // must therefore not be in use at the same time.
          return Out{[s]() -> Result<std::shared_ptr<Reader>> {
                       auto at = s->Seek(0, Whence::kStart);
                       if (!at) return Fail(at.error());
                       return std::shared_ptr<Reader>(s);
                     },
                     len};
        } else {
          if (!b) return Out{nullptr, 0};
          // A plain reader can't be rewound, so it is read whole into memory before the first
          // send; a read error shows up here rather than during an attempt.
          auto all = ReadAll(*b);
          if (!all) return Fail(all.error());
          if (all->empty()) {
            // An empty body still gets a non-null function, one that yields a null reader.
            // BodyBytes relies on this to tell an empty body from no body.
            return Out{
                []() -> Result<std::shared_ptr<Reader>> { return std::shared_ptr<Reader>(); }, 0};
          }
          auto data = std::make_shared<const std::string>(std::move(*all));
          const auto len = static_cast<int64_t>(data->size());
          return Out{[data]() -> Result<std::shared_ptr<Reader>> {
                       return std::make_shared<BytesReader>(data, 0);
                     },
                     len};
        }
      },
      body.v);
}

// A failure to drain goes to the log callback and no further, since it must not change the outcome
// of the call.
void Drain(HttpResponse& resp, Client& c, const std::function<void(const Error&)>& log) {
  (void)c;
  if (auto r = DrainAndClose(resp, kRespReadLimit); !r) log(r.error());
}

}  // namespace

// Without a response the error comes back unchanged. Otherwise the result keeps the same message,
// wraps `err` and shares ownership of the response, so that a caller can still inspect the answer.
Error WithResponse(const Error& err, ResponsePtr resp) {
  if (!resp) return err;
  return Error::Typed(ResponseWithError{std::shared_ptr<HttpResponse>(std::move(resp))},
                      err.Message(), {err});
}

// Marks an error as final while keeping its text: BaseRetryPolicy looks for PermanentError before
// its other checks and then refuses a retry.
Error Permanent(const Error& err) { return Error::Typed(PermanentError{}, err.Message(), {err}); }

std::shared_ptr<Logger> DefaultLogger() {
  // Built on first use and shared by all callers; C++ makes this initialisation thread-safe.
  static const std::shared_ptr<Logger> kLogger = std::make_shared<DefaultLogLogger>();
  return kLogger;
}

std::string RedactURL(const url::URL* u) {
  if (u == nullptr) return "";
  return url::StripForLog(*u);
}

// ---- Request ----

Result<void> Request::SetBody(Body body) {
  // The request is changed only after the body has been converted, so on failure it keeps its
  // previous body and length.
  auto r = BodyReader(std::move(body));
  if (!r) return Fail(r.error());
  body_ = r->first;
  req_->ContentLength = r->second;
  if (body_) {
    req_->GetBody = body_;
  } else {
    // GetBody is set even without a body, so code that calls it gets a null reader instead of
    // calling an empty function.
    req_->GetBody = []() -> Result<std::shared_ptr<Reader>> { return std::shared_ptr<Reader>(); };
  }
  return {};
}

// Gives nullopt when there is no body and an empty string when the body function yields no reader.
// It goes through the same function as a send, so for a seekable body it moves the shared reader.
Result<std::optional<std::string>> Request::BodyBytes() const {
  if (!body_) return std::optional<std::string>();
  auto r = body_();
  if (!r) return Fail(r.error());
  if (!*r) return std::optional<std::string>(std::string());
  auto all = ReadAll(**r);
  if (!all) return Fail(all.error());
  return std::optional<std::string>(std::move(*all));
}

Result<int64_t> Request::WriteTo(Writer& w) const {
  if (!body_) return int64_t{0};
  auto r = body_();
  if (!r) return Fail(r.error());
  if (!*r) return int64_t{0};
  // The result is kept in `n` so that the reader is closed whether or not the copy succeeded.
  auto n = Copy(w, **r);
  (void)CloseIfCloser(**r);
  return n;
}

// Do asks this when the response headers timed out and the server may already have acted. The
// methods listed are idempotent, so repeating them is acceptable; POST or PATCH needs the explicit
// flag. The comparison is case-sensitive.
bool Request::ResendableAfterHeadTimeout() const {
  if (resend_after_head_timeout_) return true;
  const std::string& m = req_->Method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" ||
         m == "DELETE";
}

// The copy gets its own HTTP request with the new context but shares what the body function
// captured, such as a seekable reader.
Request Request::WithContext(Context ctx) const {
  Request r = *this;
  r.req_ = req_->WithContext(std::move(ctx));
  return r;
}

Result<Request> NewRequestWithContext(Context ctx, std::string_view method,
                                      std::string_view raw_url, Body body) {
  auto http = NewHttpRequest(std::move(ctx), method, raw_url);
  if (!http) return Fail(http.error());
  Request r;
  r.req_ = std::move(*http);
  if (auto s = r.SetBody(std::move(body)); !s) return Fail(s.error());
  return r;
}

Result<Request> NewRequest(std::string_view method, std::string_view raw_url, Body body) {
  return NewRequestWithContext(Background(), method, raw_url, std::move(body));
}

// Wraps an existing request, which must not be null. Unlike SetBody, it leaves the request's
// ContentLength and GetBody as they are.
Result<Request> FromRequest(std::shared_ptr<HttpRequest> req) {
  Body body;
  if (req->Body) {
    // BytesReader is tested first because its form keeps the current read position, whereas the
    // ReadSeeker form goes back to offset 0.
    if (auto* br = dynamic_cast<BytesReader*>(req->Body.get())) {
      body = Body(*br);
    } else if (auto rs = std::dynamic_pointer_cast<ReadSeeker>(req->Body)) {
      body = Body(rs);
    } else {
      // This form is read to its end by BodyReader below, so the original Body is used up; Do
      // replaces it from `body_` before sending.
      body = Body(req->Body);
    }
  }
  auto r = BodyReader(std::move(body));
  if (!r) return Fail(r.error());
  Request out;
  out.req_ = std::move(req);
  out.body_ = r->first;
  return out;
}

// ---- policies ----

bool BaseRetryPolicy(const HttpResponse* resp, const Error* err) {
  // An error decides alone, even if a response is present too, as happens when Do passes on the
  // error of a response handler.
  if (err != nullptr) {
    if (err->As<PermanentError>() != nullptr) return false;
    if (err->As<DescriptorLimitError>() != nullptr) return false;
    // These failures would recur on a resend. Some are recognised by their text alone, and the
    // redirect pattern must match at the end, as in "stopped after 10 redirects".
    if (err->As<url::Error>() != nullptr) {
      static const std::regex kRedirects(R"(stopped after \d+ redirects$)");
      const std::string& text = err->Message();
      if (std::regex_search(text, kRedirects) ||
          text.find("unsupported protocol scheme") != std::string::npos ||
          text.find("invalid header") != std::string::npos ||
          text.find("certificate is not trusted") != std::string::npos) {
        return false;
      }
      if (err->As<CertificateVerificationError>() != nullptr) return false;
    }
    // Errors not singled out above count as passing faults, for example a refused connection.
    return true;
  }
  if (resp == nullptr) return true;
  if (resp->StatusCode == 429) return true;
  // Retries 500, 502 and 503 but not 501, which says that the server does not support the request.
  // Other statuses, such as 404, count as answers and go back to the caller.
  if (resp->StatusCode == 0 || (resp->StatusCode >= 500 && resp->StatusCode != 501)) return true;
  return false;
}

RetryDecision DefaultRetryPolicy(const Context& ctx, const HttpResponse* resp, const Error* err) {
  // A finished context ends the retries before the outcome is looked at. Its error takes
  // precedence over the send error in Do.
  if (auto e = ctx.Err()) return {false, *e};
  return {BaseRetryPolicy(resp, err), std::nullopt};
}

// Returns nullopt when the header gives no usable wait, which makes the backoffs compute their
// own, and zero when it asks for no wait. Just the first header value is read.
std::optional<nanoseconds> ParseRetryAfterHeader(const Header& h,
                                                 std::chrono::system_clock::time_point now) {
  const auto* vals = h.Values("Retry-After");
  if (vals == nullptr || vals->empty() || vals->front().empty()) return std::nullopt;
  const std::string& v = vals->front();
  auto clamp = [](nanoseconds d) { return std::min(d, kRetryAfterLimit); };
  {
    std::string_view digits = v;
    bool neg = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      neg = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // A negative number is refused here, so it never reaches the date parser; "+5" is taken as 5
      // seconds.
      if (neg) return std::nullopt;
      // More than 19 digits overflows; it is a very long wait either way.
      if (digits.size() > 12) return kRetryAfterLimit;
      return clamp(std::chrono::seconds(std::stoll(std::string(digits))));
    }
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT" (any zone abbreviation is read as UTC).
  std::tm tm{};
  // The trailing space in the format skips the blank before the zone, leaving `end` at "GMT". A
  // date without a zone is refused by the next check.
  const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S ", &tm);
  if (end == nullptr || *end == '\0') return std::nullopt;
  for (const char* p = end; *p != '\0'; ++p) {
    if (!std::isupper(static_cast<unsigned char>(*p))) return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (when <= now) return nanoseconds(0);
  return clamp(std::chrono::duration_cast<nanoseconds>(when - now));
}

// Doubles the wait with each attempt, counted from 0: with min 1s and max 30s, attempt 3 gives 8s,
// and attempt 5 gives 32s, cut to 30s. A Retry-After on a 429 or 503 wins and is not held to
// `max`.
nanoseconds DefaultBackoff(nanoseconds min, nanoseconds max, int attempt,
                           const HttpResponse* resp) {
  if (resp != nullptr && (resp->StatusCode == 429 || resp->StatusCode == 503)) {
    if (auto ra = ParseRetryAfterHeader(resp->Header)) return *ra;
  }
  const double mult = std::pow(2.0, attempt) * static_cast<double>(min.count());
  // Checked before the cast, since converting a double beyond the int64 range is undefined; the
  // negated form also catches NaN.
  if (!(mult < 9.2e18)) return max;
  const nanoseconds sleep(static_cast<int64_t>(mult));
  if (static_cast<double>(sleep.count()) != mult || sleep > max) return max;
  return sleep;
}

nanoseconds LinearJitterBackoff(nanoseconds min, nanoseconds max, int attempt,
                                const HttpResponse*) {
  // The wait is a random value between min and max, times the attempt counted from 1. With min 1s
  // and max 3s, attempt 2 waits between 3s and 9s, so `max` does not cap the result.
  const int64_t n = attempt + 1;
  if (max <= min) return min * n;
  std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count() % 1000000000));
  const double f = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  const auto jitter = static_cast<int64_t>(f * static_cast<double>((max - min).count()));
  return (nanoseconds(jitter) + min) * n;
}

nanoseconds RateLimitLinearJitterBackoff(nanoseconds min, nanoseconds max, int attempt,
                                         const HttpResponse* resp) {
  if (resp != nullptr && (resp->StatusCode == 429 || resp->StatusCode == 503)) {
    if (auto ra = ParseRetryAfterHeader(resp->Header)) return *ra;
  }
  return LinearJitterBackoff(min, max, attempt, resp);
}

// For use as ErrorHandler: when the retries ran out on a status alone, the caller gets that last
// response as a success; otherwise the error carries the response.
Result<ResponsePtr> PassthroughErrorHandler(ResponsePtr last, std::optional<Error> err, int) {
  if (err) return Fail(WithResponse(*err, std::move(last)));
  return last;
}

// ---- transport defaults ----

std::shared_ptr<Transport> DefaultPooledTransport() {
  auto t = std::make_shared<Transport>();
  t->ResponseHeaderTimeout = kDefaultResponseHeaderTimeout;
  t->ResponseStallTimeout = kDefaultResponseHeaderTimeout;
  t->Proxy = ProxyFromEnvironment();
  t->DialTimeout = std::chrono::seconds(30);
  t->KeepAlive = std::chrono::seconds(30);
  t->DualStack = true;
  t->MaxIdleConns = 100;
  // hardware_concurrency may return 0 when the count is unknown; adding 1 keeps at least one idle
  // connection per host.
  t->MaxIdleConnsPerHost = static_cast<int>(std::thread::hardware_concurrency()) + 1;
  t->IdleConnTimeout = std::chrono::seconds(90);
  t->TLSHandshakeTimeout = std::chrono::seconds(10);
  t->ExpectContinueTimeout = std::chrono::seconds(1);
  t->ForceAttemptHTTP2 = true;
  return t;
}

std::shared_ptr<Client> NewClient() {
  // Created through make_shared so that StandardClient can get an owning pointer from
  // weak_from_this.
  auto c = std::make_shared<Client>();
  c->HttpClient = std::make_shared<HTTPClient>(DefaultPooledTransport());
  c->Logger = DefaultLogger();
  c->CheckRetry = DefaultRetryPolicy;
  c->Backoff = DefaultBackoff;
  return c;
}

// ---- Client ----

std::shared_ptr<HTTPClient> Client::EnsureHTTPClient() {
  client_init_.Do([this] {
    if (!HttpClient) HttpClient = std::make_shared<HTTPClient>(DefaultPooledTransport());
  });
  return HttpClient;
}

void Client::Logf(mvlog::Level level, std::string_view printf_line, std::string_view msg,
                  mvlog::Args pairs) {
  // An event arrives both as a finished line and as a message with pairs, and the kind of logger
  // held picks the form. A null logger of either kind drops it. The type is fully qualified
  // because the member `Logger` hides its name.
  if (auto* p = std::get_if<std::shared_ptr<zvk::retryhttp::Logger>>(&Logger); p && *p) {
    (*p)->Printf(printf_line);
  } else if (auto* l = std::get_if<std::shared_ptr<LeveledLogger>>(&Logger); l && *l) {
    (*l)->Log(level, msg, pairs);
  }
}

// Changes `req` as it goes: the body is set for each send, and a retry replaces the HTTP request
// with a copy, so afterwards `req` holds the latest one.
Result<ResponsePtr> Client::Do(Request& req) {
  auto http = EnsureHTTPClient();
  const zvk::retryhttp::CheckRetry check =
      CheckRetry ? CheckRetry : zvk::retryhttp::CheckRetry(DefaultRetryPolicy);
  const zvk::retryhttp::Backoff backoff =
      Backoff ? Backoff : zvk::retryhttp::Backoff(DefaultBackoff);
  // Stays null when no logger is set, so the hooks must be ready for a null logger.
  std::shared_ptr<zvk::retryhttp::Logger> hook_logger;
  if (auto* p = std::get_if<std::shared_ptr<zvk::retryhttp::Logger>>(&Logger)) hook_logger = *p;
  if (auto* l = std::get_if<std::shared_ptr<LeveledLogger>>(&Logger); l && *l) {
    hook_logger = std::make_shared<HookAdapter>(*l);
  }
  const std::string method = req.http().Method;
  const std::string shown = RedactURL(&req.http().URL);
  {
    const mvlog::Value kv[] = {"method", method, "url", shown};
    Logf(mvlog::Level::kDebug, fmt::format("[DEBUG] {} {}", method, shown), "performing request",
         mvlog::Args(kv));
  }
  auto log_drain = [this](const Error& e) {
    const mvlog::Value kv[] = {"error", e};
    Logf(mvlog::Level::kError, fmt::format("[ERR] error reading response body: {}", e),
         "error reading response body", mvlog::Args(kv));
  };

  ResponsePtr resp;
  bool drained = false;
  // One slot for each stage that can fail: the send, the response handler, the policy and the
  // preparation of a retry. The first two are cleared for each attempt.
  std::optional<Error> do_err, resp_err, check_err, prepare_err;
  bool retry = false;
  bool stopped = false;  // retries ended by RetryStop or the request's own stop
  auto retries_stopped = [&] { return RetryStop.Done() || req.retry_stop_.Done(); };
  int attempts = 0;
  for (int i = 0;; ++i) {
    if (req.body_) {
      auto body = req.body_();
      if (!body) {
        // This exit bypasses ErrorHandler. `resp` is reset further down, so on a retry the error
        // still carries the previous attempt's response.
        http->CloseIdleConnections();
        return Fail(WithResponse(body.error(), std::move(resp)));
      }
      req.req_->Body = std::move(*body);
    }
    if (RequestLogHook) RequestLogHook(hook_logger.get(), *req.req_, i);

    resp.reset();
    drained = false;
    do_err.reset();
    resp_err.reset();
    auto sent = http->Do(req.req_);
    if (sent) {
      resp = std::move(*sent);
    } else {
      do_err = sent.error();
    }
    const Context& ctx = req.req_->Ctx;
    RetryDecision d = check(ctx, resp.get(), do_err ? &*do_err : nullptr);
    // The peer may have acted on a request whose answer did not come: one that is not
    // idempotent is not sent twice.
    if (d.retry && do_err && do_err->Is(kErrResponseHeaderTimeout) &&
        !req.ResendableAfterHeadTimeout()) {
      d.retry = false;
    }
    // The handler sees just those responses that the policy would accept. Its error goes back to
    // the policy together with the response, so a rejected answer can still be retried unless the
    // error is marked permanent.
    if (!d.retry && !do_err && req.handler_) {
      if (auto h = req.handler_(*resp); !h) {
        resp_err = h.error();
        d = check(ctx, resp.get(), &*resp_err);
      }
    }
    retry = d.retry;
    check_err = d.err;

    if (const Error* e = resp_err ? &*resp_err : do_err ? &*do_err : nullptr) {
      const mvlog::Value kv[] = {"error", *e, "method", method, "url", shown};
      Logf(mvlog::Level::kError, fmt::format("[ERR] {} {} request failed: {}", method, shown, *e),
           "request failed", mvlog::Args(kv));
    } else if (ResponseLogHook && resp) {
      ResponseLogHook(hook_logger.get(), *resp);
    }
    attempts = i + 1;
    if (!retry) break;
    // RetryMax counts the resends, not the sends: with RetryMax 2, `remain` is 2, 1 and 0, so
    // three attempts are made. The last response leaves the loop undrained, and ErrorHandler can
    // still read its body.
    const int remain = RetryMax - i;
    if (remain <= 0) break;
    // Draining the body lets the connection be reused. The response object itself is kept, as the
    // backoff reads its status and Retry-After header.
    if (!do_err && resp) {
      Drain(*resp, *this, log_drain);
      drained = true;
    }
    const nanoseconds wait = backoff(RetryWaitMin, RetryWaitMax, i, resp.get());
    std::string desc = fmt::format("{} {}", method, shown);
    if (resp) desc = fmt::format("{} (status: {})", desc, resp->StatusCode);
    {
      const mvlog::Value kv[] = {"request", desc, "timeout", wait, "remaining", remain};
      Logf(mvlog::Level::kDebug,
           fmt::format("[DEBUG] {}: retrying in {} ({} left)", desc, FormatDuration(wait), remain),
           "retrying request", mvlog::Args(kv));
    }
    if (retries_stopped()) {
      stopped = true;
      break;
    }
    // The wait ends with the request's context, or early when retries are stopped (the
    // client's or the request's own stop).
    auto [wait_ctx, end_wait] = WithCancel(ctx);
    // Both stops cancel the wait's own context and not the request's, so the code below can tell a
    // stopped retry from a cancelled request.
    ContextCallback on_stop = AfterFunc(RetryStop, end_wait);
    ContextCallback on_request_stop = AfterFunc(req.retry_stop_, end_wait);
    const bool slept = Sleeper ? Sleeper(wait_ctx, wait) : SleepFor(wait_ctx, wait);
    on_stop.Stop();
    on_request_stop.Stop();
    end_wait();
    if (!slept) {
      // A cancelled request returns its context's error as it is, without ErrorHandler, even if
      // the retries were stopped too. A sleep that failed with neither cause gives kCanceled.
      if (ctx.Done() || !retries_stopped()) {
        http->CloseIdleConnections();
        return Fail(ctx.Err().value_or(kCanceled));
      }
      stopped = true;
      break;
    }
    // PrepareRetry works on a copy, so its changes don't reach the request object already sent.
    // The old body is dropped here and set again at the top of the loop.
    req.req_ = std::make_shared<HttpRequest>(*req.req_);
    req.req_->Body.reset();
    if (PrepareRetry) {
      if (auto p = PrepareRetry(*req.req_); !p) {
        prepare_err = p.error();
        break;
      }
    }
  }

  // `retry` is still true when the policy wanted another attempt but none was left, so a final 503
  // fails here although no error was recorded.
  if (!do_err && !resp_err && !check_err && !prepare_err && !retry) return resp;

  http->CloseIdleConnections();
  // The error of the latest stage wins; it may be empty when the attempts ended on a status alone.
  std::optional<Error> cause = prepare_err ? prepare_err
                               : check_err ? check_err
                               : resp_err  ? resp_err
                                           : do_err;
  // The handler decides the result and takes over the response, which may already be drained if
  // the retries were stopped or PrepareRetry failed.
  if (ErrorHandler) return ErrorHandler(std::move(resp), cause, attempts);
  if (resp && !drained) Drain(*resp, *this, log_drain);
  if (stopped) {
    // If both stops have fired, the client's own gives the reason.
    const Error why =
        (RetryStop.Done() ? RetryStop : req.retry_stop_).Cause().value_or(kCanceled);
    if (cause) {
      return Fail(Errorf("{} {} giving up after {} attempt(s), retries stopped ({}): {}", method,
                         shown, attempts, why.Message(), *cause));
    }
    return Fail(Errorf("{} {} giving up after {} attempt(s), retries stopped ({})", method, shown,
                       attempts, why.Message()));
  }
  if (cause) {
    return Fail(Errorf("{} {} giving up after {} attempt(s): {}", method, shown, attempts, *cause));
  }
  return Fail(fmt::format("{} {} giving up after {} attempt(s)", method, shown, attempts));
}

Result<ResponsePtr> Client::Get(std::string_view raw_url) {
  auto req = NewRequest("GET", raw_url);
  if (!req) return Fail(req.error());
  return Do(*req);
}

Result<ResponsePtr> Client::Head(std::string_view raw_url) {
  auto req = NewRequest("HEAD", raw_url);
  if (!req) return Fail(req.error());
  return Do(*req);
}

Result<ResponsePtr> Client::Post(std::string_view raw_url, std::string_view content_type,
                                 Body body) {
  auto req = NewRequest("POST", raw_url, std::move(body));
  if (!req) return Fail(req.error());
  req->http().Header.Set("Content-Type", std::string(content_type));
  return Do(*req);
}

Result<ResponsePtr> Client::PostForm(std::string_view raw_url, const url::Values& form) {
  // The encoded form is held in memory, so a retry can send it again.
  return Post(raw_url, "application/x-www-form-urlencoded", Body(BytesReader(form.Encode())));
}

std::shared_ptr<HTTPClient> Client::StandardClient() {
  std::shared_ptr<Client> self = weak_from_this().lock();
  // A client not owned by a shared_ptr gets a pointer that owns nothing, so it must outlive the
  // returned HTTPClient.
  if (!self) self = std::shared_ptr<Client>(std::shared_ptr<void>(), this);
  return std::make_shared<HTTPClient>(std::make_shared<RoundTripperAdapter>(self));
}

Result<ResponsePtr> RoundTripperAdapter::RoundTrip(HttpRequest& req) {
  once_.Do([this] {
    if (!Client) Client = NewClient();
  });
  // Do changes the request it is given, so it works on a copy. The body object is still shared
  // with the caller's request and may be read to its end.
  auto wrapped = FromRequest(std::make_shared<HttpRequest>(req));
  if (!wrapped) return Fail(wrapped.error());
  auto resp = Client->Do(*wrapped);
  if (!resp) {
    const Error& err = resp.error();
    const auto* ue = err.As<url::Error>();
    // The error is replaced by its cause when its own text starts with the url::Error's operation.
    // If the url::Error lies deeper, under other text such as Do's "giving up" message, the whole
    // error is kept.
    if (ue != nullptr && err.Cause() != nullptr && err.Message().starts_with(ue->Op + " ")) {
      return Fail(*err.Cause());
    }
  }
  return resp;
}

}  // namespace zvk::retryhttp
