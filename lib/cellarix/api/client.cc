/*
 * Builds requests from a client's settings and sends them, with retries, at most one redirect and
 * two dry-run modes. NewRequest copies token, headers and address into a Request;
 * rawRequestWithContext then copies the sending settings, runs the request callbacks, checks token
 * and path, sends, and shows the answer to the response callbacks. Client state is guarded by
 * modifyLock_ and the shared Config by its own lock; where both are needed, the client's is taken
 * first. Neither is held during callbacks, DNS lookups or network calls, so setters stay usable
 * while a request runs.
 */
#include "lib/cellarix/api/client.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/auth.h"
#include "lib/cellarix/api/internal.h"
#include "lib/cellarix/api/logical.h"
#include "lib/cellarix/api/sys.h"
#include "lib/cellarix/errwrap/errwrap.h"

namespace zvk::cellarix::api {
namespace {

// errwrap::Wrapf puts the cause in place of {{err}}; the rest is shown to the user as it stands.
constexpr std::string_view kTLSHint =
    "{{err}}\n"
    "\n"
    "This error usually means that the server is running with TLS disabled\n"
    "but the client is configured to use TLS. Please either enable TLS\n"
    "on the server or run the client with -address set to an address\n"
    "that uses the http protocol:\n"
    "\n"
    "    cellarix <command> -address http://<address>\n"
    "\n"
    "You can also set the CELLARIX_ADDR environment variable:\n"
    "\n"
    "\n"
    "    CELLARIX_ADDR=http://<address> cellarix <command>\n"
    "\n"
    "where <address> is replaced by the actual address to the server.";

// Guards the two records below. They are process-wide, so they hold the latest dry run of
// whichever client made one.
std::mutex output_mu;
std::optional<OutputStringError> last_output_string;
std::optional<OutputPolicyError> last_output_policy;

// Guards the object behind Resolver(); callers hold it while they copy or replace the function.
std::mutex resolver_mu;
SRVResolver& Resolver() {
  static SRVResolver r;
  return r;
}

// The request path appended to the address's path; repeated slashes are folded and a trailing
// slash dropped, but dot segments stay for the pipeline to refuse.
std::string JoinPath(std::string_view base, std::string_view rel) {
  // With base "/base/" and rel "/v1/sys//x/" the joined text is "/base///v1/sys//x/", and the
  // result is "/base/v1/sys/x".
  std::string joined = std::string(base) + "/" + std::string(rel);
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Decodes one UTF-8 character at `i`; invalid bytes give U+FFFD and advance by one.
char32_t NextRune(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A stray
  // continuation byte matches none and gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask strips the length bits. For E2 82 AC, len is 3 and the mask 0x0F, leaving 2; the loop
  // then makes 0x82 and finally 0x20AC.
  char32_t r = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // A broken sequence costs one byte only, so the byte that broke it is examined next as a
    // possible lead byte.
    if ((c >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (c & 0x3F);
  }
  // Smallest value allowed for each length, which rejects overlong forms: C0 80 decodes to 0,
  // below 0x80. Surrogates and values above 0x10FFFF are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return r;
}

}  // namespace

// Recognises the case by the message text; an error that matches neither phrase is returned
// unchanged.
zvk::Error internal::WithTLSHint(const zvk::Error& cause) {
  // A TLS client talking to a plain-HTTP server: OpenSSL reads the HTTP answer as a record of the
  // wrong version.
  if (cause.Message().find("tls: oversized") != std::string::npos ||
      cause.Message().find("wrong version number") != std::string::npos) {
    return errwrap::Wrapf(kTLSHint, cause);
  }
  return cause;
}

// A non-empty environment value applies to all operations and paths. Without it only a PUT or POST
// to "sys/wrapping/wrap" gets the default; `path` is expected without its "v1/" prefix, as
// NewRequest passes it.
std::string DefaultWrappingLookupFunc(std::string_view operation, std::string_view path) {
  if (const char* v = std::getenv("CELLARIX_WRAP_TTL"); v != nullptr && *v != '\0') return v;
  if ((operation == "PUT" || operation == "POST") && path == "sys/wrapping/wrap") {
    return std::string(kDefaultWrappingTTL);
  }
  return "";
}

// Returns a copy made under the lock; it is empty until a request has run with OutputCurlString
// set.
std::optional<OutputStringError> LastOutputStringError() {
  std::lock_guard lock(output_mu);
  return last_output_string;
}

std::optional<OutputPolicyError> LastOutputPolicyError() {
  std::lock_guard lock(output_mu);
  return last_output_policy;
}

// Takes effect for all clients in the process. An empty function brings back LookupSRV.
void SetSRVResolver(SRVResolver r) {
  std::lock_guard lock(resolver_mu);
  Resolver() = std::move(r);
}

Result<std::vector<SRVRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                         std::string_view name, int loopback_port) {
  // For "http", "tcp" and "example" the name asked for is "_http._tcp.example".
  const std::string qname =
      "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
  struct __res_state st {};
  if (res_ninit(&st) != 0) return Fail("resolver initialisation failed");
  if (loopback_port > 0) {
    st.nsaddr_list[0].sin_family = AF_INET;
    st.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    st.nsaddr_list[0].sin_port = htons(static_cast<std::uint16_t>(loopback_port));
    st.nscount = 1;
    st.retry = 1;
  }
  unsigned char answer[4096];
  const int n = res_nquery(&st, qname.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
  if (n < 0) {
    // The state from res_ninit has to be closed on this early return as well as on the normal one.
    res_nclose(&st);
    return Fail(fmt::format("lookup {}: no such host", qname));
  }
  ns_msg msg;
  std::vector<std::pair<int, SRVRecord>> found;
  if (ns_initparse(answer, n, &msg) == 0) {
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv) continue;
      // The fixed fields take 6 bytes and the target name at least 1, so a shorter record cannot
      // be read.
      if (ns_rr_rdlen(rr) < 7) continue;
      const unsigned char* rd = ns_rr_rdata(rr);
      const int priority = ns_get16(rd);
      // Record layout: priority at offset 0, weight at 2, port at 4, target from 6 on.
      const auto port = static_cast<std::uint16_t>(ns_get16(rd + 4));
      char target[NS_MAXDNAME];
      // The name may be compressed and point back into the message, hence the bounds of the whole
      // message.
      if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) <
          0) {
        continue;
      }
      found.push_back({priority, SRVRecord{target, port}});
    }
  }
  res_nclose(&st);
  // Lowest priority first, because NewRequest takes the front record; equal priorities keep the
  // order of the answer. An answer that cannot be parsed gives an empty list, not an error.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SRVRecord> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

Result<void> validateToken(std::string_view token) {
  // NextRune advances `i` by at least one byte, even on invalid input, so the loop ends. An empty
  // token passes.
  for (std::size_t i = 0; i < token.size();) {
    if (!IsPrint(NextRune(token, i))) {
      return Fail("configured Cellarix token contains non-printable characters and cannot be used");
    }
  }
  return {};
}

Result<void> CheckPath(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return Fail(fmt::format("invalid request path {}", Quote(path)));
  }
  std::size_t at = 0;
  // The bound includes path.size() so that the segment after a final slash is visited. "a/.."
  // yields "a" and then ".."; names such as "a..b" pass, because whole segments are compared.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(at, end - at);
    if (seg == "." || seg == "..") {
      return Fail(fmt::format("invalid request path {}: \".\" and \"..\" segments are not allowed",
                              Quote(path)));
    }
    at = end + 1;
  }
  return {};
}

// Fills the gaps of the caller's Config in place and keeps a pointer to it, so later changes to
// that Config reach the client. A null Config means the defaults.
Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<api::Config> c) {
  // Needed even with a caller's Config, as the source of missing values, so an error in the
  // defaults fails either way.
  auto def = DefaultConfig();
  if (def->Error) {
    return Fail(
        errwrap::Wrapf("error encountered setting up default configuration: {{err}}", *def->Error));
  }
  if (!c) c = def;
  std::unique_lock lock(c->modifyLock);
  if (c->MinRetryWait.count() == 0) c->MinRetryWait = def->MinRetryWait;
  if (c->MaxRetryWait.count() == 0) c->MaxRetryWait = def->MaxRetryWait;
  if (!c->HttpClient) c->HttpClient = def->HttpClient;
  if (!c->HttpClient->Transport) c->HttpClient->Transport = def->HttpClient->Transport;
  // The agent address wins whenever it is set.
  const std::string address = c->AgentAddress.empty() ? c->Address : c->AgentAddress;
  // Tells ParseAddress whether the address equals one from the environment; an empty address never
  // counts as such.
  const bool operators = !address.empty() && (address == c->EnvironmentAddress() ||
                                              address == c->EnvironmentAgentAddress());
  auto u = c->ParseAddress(address, operators);
  if (!u) return Fail(u.error());
  auto client = std::make_shared<Client>();
  client->addr_ = *u;
  client->config_ = c;
  client->headers_.Set("X-Cellarix-Request", "true");
  // An empty variable is treated as unset, so no namespace header is made for it.
  if (const char* ns = std::getenv("CELLARIX_NAMESPACE"); ns != nullptr && *ns != '\0') {
    client->headers_.Set("X-Cellarix-Namespace", ns);
  }
  return client;
}

// If parsing fails, the client keeps its former address.
Result<void> Client::SetAddress(const std::string& addr) {
  std::unique_lock lock(modifyLock_);
  std::unique_lock cfg(config_->modifyLock);
  auto u = config_->ParseAddress(addr, false);
  if (!u) return Fail(Errorf("failed to set address: {}", u.error()));
  addr_ = *u;
  return {};
}

std::string Client::Address() const {
  std::shared_lock lock(modifyLock_);
  return addr_.String();
}

void Client::SetToken(std::string token) {
  std::unique_lock lock(modifyLock_);
  token_ = std::move(token);
}

std::string Client::Token() const {
  std::shared_lock lock(modifyLock_);
  return token_;
}

// Leaves locking to SetToken; taking modifyLock_ here too would lock it twice.
void Client::ClearToken() { SetToken(""); }

// The namespace is kept as an ordinary entry of headers_, so SetHeaders replaces it along with the
// rest.
void Client::SetNamespace(std::string ns) {
  std::unique_lock lock(modifyLock_);
  headers_.Set("X-Cellarix-Namespace", std::move(ns));
}

std::string Client::Namespace() const {
  std::shared_lock lock(modifyLock_);
  return headers_.Get("X-Cellarix-Namespace");
}

void Client::ClearNamespace() {
  std::unique_lock lock(modifyLock_);
  headers_.Del("X-Cellarix-Namespace");
}

// A shared lock on the client is enough because only the Config changes. All clients sharing that
// Config get the new value, from their next request on.
void Client::SetClientTimeout(nanoseconds d) {
  std::shared_lock lock(modifyLock_);
  std::unique_lock cfg(config_->modifyLock);
  config_->Timeout = d;
}

nanoseconds Client::ClientTimeout() const {
  std::shared_lock lock(modifyLock_);
  std::shared_lock cfg(config_->modifyLock);
  return config_->Timeout;
}

void Client::SetMFACreds(std::vector<std::string> creds) {
  std::unique_lock lock(modifyLock_);
  mfaCreds_ = std::move(creds);
}

void Client::SetPolicyOverride(bool on) {
  std::unique_lock lock(modifyLock_);
  policyOverride_ = on;
}

// With an empty function NewRequest falls back to DefaultWrappingLookupFunc.
void Client::SetWrappingLookupFunc(WrappingLookupFunc f) {
  std::unique_lock lock(modifyLock_);
  wrappingLookupFunc_ = std::move(f);
}

void Client::AddHeader(std::string_view name, std::string value) {
  std::unique_lock lock(modifyLock_);
  headers_.Add(name, std::move(value));
}

// Replaces the whole set, including the X-Cellarix-Request header from NewClient unless `h` has it
// too.
void Client::SetHeaders(retryhttp::Header h) {
  std::unique_lock lock(modifyLock_);
  headers_ = std::move(h);
}

retryhttp::Header Client::Headers() const {
  std::shared_lock lock(modifyLock_);
  return headers_;
}

Result<void> Client::SetQRMCookie(api::Cookie c) {
  // Validated before the lock, so a rejected cookie leaves the stored one in place.
  if (auto r = c.Valid(); !r) return r;
  std::unique_lock lock(modifyLock_);
  qrmCookie_ = std::move(c);
  return {};
}

std::string Client::QRMCookie() const {
  std::shared_lock lock(modifyLock_);
  return qrmCookie_ ? qrmCookie_->String() : std::string();
}

// The Request is a snapshot: changing it does not touch the client, and most later changes to the
// client do not touch it. The namespace is an exception and is read again on sending.
Request Client::NewRequest(std::string_view method, std::string_view request_path) const {
  Request r;
  url::URL addr;
  bool srv = false;
  WrappingLookupFunc lookup;
  {
    // The scope ends before the SRV lookup, so a slow DNS answer does not block the setters.
    std::shared_lock lock(modifyLock_);
    r.ClientToken = token_;
    r.MFAHeaderVals = mfaCreds_;
    addr = addr_;
    r.PolicyOverride = policyOverride_;
    lookup = wrappingLookupFunc_;
    r.Headers = headers_;
    r.QRMCookie = qrmCookie_;
    std::shared_lock cfg(config_->modifyLock);
    srv = config_->SRVLookup;
  }
  std::string host = addr.Host;
  // An address with an explicit port is used as written, without a lookup.
  if (srv && addr.Port().empty()) {
    SRVResolver resolver;
    {
      // Copied and then called outside the lock, so a slow resolver does not hold up other
      // requests.
      std::lock_guard lock(resolver_mu);
      resolver = Resolver();
    }
    auto records = resolver ? resolver("http", "tcp", addr.Hostname())
                            : LookupSRV("http", "tcp", addr.Hostname());
    // A failed or empty lookup is not an error; the configured host stays in use.
    if (records && !records->empty()) {
      host = fmt::format("{}:{}", records->front().Target, records->front().Port);
    }
  }
  r.Method = std::string(method);
  r.URL.User = addr.User;
  r.URL.Scheme = addr.Scheme;
  r.URL.Host = host;
  r.URL.Path = JoinPath(addr.Path, request_path);
  // Keeps the configured name even when URL.Host now points at an SRV target.
  r.Host = addr.Host;

  std::string_view lookup_path = request_path;
  // The lookup function sees "/v1/sys/wrapping/wrap" as "sys/wrapping/wrap", the form the default
  // function compares with.
  if (lookup_path.starts_with("/v1/")) {
    lookup_path.remove_prefix(4);
  } else if (lookup_path.starts_with("v1/")) {
    lookup_path.remove_prefix(3);
  }
  r.WrapTTL = lookup ? lookup(method, lookup_path) : DefaultWrappingLookupFunc(method, lookup_path);
  return r;
}

std::pair<Context, CancelFunc> Client::withConfiguredTimeout(const Context& ctx) const {
  const nanoseconds timeout = ClientTimeout();
  // Zero or less means no limit; the cancel function then does nothing, so callers can release
  // without a check.
  if (timeout.count() <= 0) return {ctx, [] {}};
  return WithTimeout(ctx, timeout);
}

RawResponse Client::RawRequestWithContext(const Context& ctx, Request& r) {
  // The time-out ends on its own or with the caller's context; the caller reads the body under
  // it, so it is not cancelled here.
  auto [c, cancel] = withConfiguredTimeout(ctx);
  (void)cancel;
  return rawRequestWithContext(c, r);
}

RawResponse Client::RawRequest(Request& r) { return RawRequestWithContext(Background(), r); }

// Changes `r` in place: namespace header, whatever the callbacks do and, after a redirect, URL and
// Host. Response and error can both be set, and a null response comes only with an error, so
// callers close the body in either case.
RawResponse Client::rawRequestWithContext(const Context& ctx, Request& r) {
  std::string token;
  nanoseconds min_wait, max_wait;
  int max_retries = 0;
  retryhttp::Backoff backoff;
  retryhttp::CheckRetry check_retry;
  std::shared_ptr<retryhttp::HTTPClient> http;
  std::shared_ptr<tokenbucket::Limiter> limiter;
  std::shared_ptr<mvlog::Logger> logger;
  bool output_curl = false, output_policy = false, disable_redirects = false;
  std::string ns;
  std::vector<RequestCallback> request_callbacks;
  std::vector<ResponseCallback> response_callbacks;
  OutputStringError output_string;
  {
    // Everything is copied under both locks at once, so a setter running meanwhile cannot give
    // this request a mix of old and new settings.
    std::shared_lock lock(modifyLock_);
    std::shared_lock cfg(config_->modifyLock);
    token = token_;
    min_wait = config_->MinRetryWait;
    max_wait = config_->MaxRetryWait;
    max_retries = config_->MaxRetries;
    backoff = config_->Backoff;
    check_retry = config_->CheckRetry;
    http = config_->HttpClient;
    limiter = config_->Limiter;
    logger = config_->Logger;
    output_curl = config_->OutputCurlString;
    output_policy = config_->OutputPolicy;
    disable_redirects = config_->DisableRedirects;
    ns = headers_.Get("X-Cellarix-Namespace");
    if (const retryhttp::Transport* t = PooledTransport(*config_)) {
      output_string.TLSSkipVerify = t->InsecureSkipVerify || t->TLSSettings().InsecureSkipVerify;
    }
    output_string.ClientCACert = config_->curlCACert;
    output_string.ClientCAPath = config_->curlCAPath;
    output_string.ClientCert = config_->curlClientCert;
    output_string.ClientKey = config_->curlClientKey;
    request_callbacks = requestCallbacks_;
    response_callbacks = responseCallbacks_;
  }
  // The client's present namespace overrides the one copied by NewRequest. The callbacks run
  // afterwards and can still change the header.
  if (!ns.empty()) {
    r.Headers.Set("X-Cellarix-Namespace", ns);
  } else {
    r.Headers.Del("X-Cellarix-Namespace");
  }
  for (auto& cb : request_callbacks) cb(r);
  requireState(r);
  if (limiter) (void)limiter->Wait(ctx);
  if (auto v = validateToken(token); !v) return {nullptr, v.error()};
  // Comes after the callbacks so that a path they changed is checked too.
  if (auto p = CheckPath(r.URL.Path); !p) return {nullptr, p.error()};

  std::unique_ptr<Response> result;
  // The second pass serves a single redirect; its answer is final even if it redirects again.
  for (int pass = 0; pass < 2; ++pass) {
    // Converted anew in each pass, since a redirect has changed the URL.
    auto converted = r.toRetryingRequest();
    if (!converted) return {nullptr, converted.error()};
    // Dry run: nothing is sent. The record is stored for LastOutputStringError and returned as a
    // typed error, the copy being made before the move.
    if (output_curl) {
      output_string.Request = converted->http_ptr();
      {
        std::lock_guard lock(output_mu);
        last_output_string = output_string;
      }
      return {nullptr,
              zvk::Error::Typed(std::move(output_string), "output the request as a command line")};
    }
    if (output_policy) {
      std::string path = r.URL.Path;
      // Only the version prefix goes: "/v1/secret/x" becomes "/secret/x".
      if (path.starts_with("/v1")) path.erase(0, 3);
      OutputPolicyError policy{r.Method, path, r.Params, {}};
      {
        std::lock_guard lock(output_mu);
        last_output_policy = policy;
      }
      return {nullptr, zvk::Error::Typed(std::move(policy), "output a policy for the request")};
    }
    retryhttp::Request attempt = converted->WithContext(ctx);
    // An operation with a deadline of its own (the client timeout, or the caller's) is bounded by
    // that deadline alone: the transport's bound, meant for requests without one, would cut an
    // attempt short and send it again. A streamed answer is never judged by its pauses.
    if (ctx.Deadline()) {
      attempt.http().ResponseHeaderTimeout = std::chrono::milliseconds(0);
      attempt.http().ResponseStallTimeout = std::chrono::milliseconds(0);
    }
    if (r.Stream) attempt.http().ResponseStallTimeout = std::chrono::milliseconds(0);
    auto rc = std::make_shared<retryhttp::Client>();
    // The retry client is new for each pass, but the HTTP client below it is the shared one from
    // the Config.
    rc->HttpClient = http;
    rc->RetryWaitMin = min_wait;
    rc->RetryWaitMax = max_wait;
    rc->RetryMax = max_retries;
    rc->CheckRetry = check_retry ? check_retry : retryhttp::CheckRetry(DefaultRetryPolicy);
    rc->Backoff = backoff ? backoff : retryhttp::Backoff(retryhttp::LinearJitterBackoff);
    if (logger) {
      rc->Logger = logger;
    } else {
      rc->Logger = std::monostate{};
    }
    rc->ErrorHandler = retryhttp::PassthroughErrorHandler;
    auto sent = rc->Do(attempt);
    if (!sent) {
      const zvk::Error& err = sent.error();
      std::unique_ptr<Response> resp;
      // The error may carry a response; it is unpacked so that the caller gets both.
      if (const auto* with = err.As<retryhttp::ResponseWithError>(); with && with->Response) {
        resp = std::make_unique<Response>(with->Response);
      }
      // The error without the response it carried: the response is returned beside it.
      zvk::Error cause = err.Cause() != nullptr && err.As<retryhttp::ResponseWithError>() != nullptr
                             ? *err.Cause()
                             : err;
      return {std::move(resp), internal::WithTLSHint(cause)};
    }
    result = std::make_unique<Response>(std::shared_ptr<retryhttp::HttpResponse>(std::move(*sent)));
    // Done before the redirect check, so the state of a redirecting answer is recorded as well.
    recordState(*result);
    const int code = result->StatusCode();
    // Other redirect codes, such as 303 and 308, are not followed.
    if (pass > 0 || disable_redirects || (code != 301 && code != 302 && code != 307)) break;
    auto loc = result->Location();
    if (!loc) return {std::move(result), loc.error()};
    // Moving from http to https is allowed; the reverse is refused, and the redirecting response
    // is returned beside the error.
    if (converted->http().URL.Scheme == "https" && loc->Scheme != "https") {
      return {std::move(result), zvk::Error("redirect would cause protocol downgrade")};
    }
    if (loc->Scheme != "http" && loc->Scheme != "https") {
      return {std::move(result),
              zvk::Error(fmt::format("redirect to unsupported scheme {}", Quote(loc->Scheme)))};
    }
    // The check before the loop saw only the original path, so the new one has to pass it as well.
    if (auto p = CheckPath(loc->Path); !p) return {std::move(result), p.error()};
    // The first send has used the body, so it is reset for the second.
    if (auto b = r.ResetJSONBody(); !b) return {std::move(result), b.error()};
    (void)retryhttp::DrainAndClose(result->http(), retryhttp::kRespReadLimit);
    r.URL = *loc;
    r.Host = loc->Host;
  }
  // Run once, on the final answer and before its status is turned into an error; a failed send or
  // refused redirect does not reach them.
  for (auto& cb : response_callbacks) cb(*result);
  // Taken before `result` is moved into the return value, since it reads through that pointer.
  auto err = result->Error();
  return {std::move(result), std::move(err)};
}

}  // namespace zvk::cellarix::api
