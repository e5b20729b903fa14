/*
 * Builds a client configuration from fixed defaults and the CELLARIX_* environment, and keeps its
 * TLS, proxy and socket settings in step with the HTTP transport. DefaultConfig creates the record
 * and hands it to ReadEnvironment, which parses the variables into locals, then takes modifyLock
 * and copies them in. TLS input from the environment or from ConfigureTLS ends in configureTLS,
 * which needs that lock held already. ParseAddress switches the same transport between network and
 * Unix socket use. The pooled transport is the shared state: changes to it are made in place.
 */
#include "lib/cellarix/api/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "lib/base/gofmt.h"
#include "lib/cellarix/certutil/certutil.h"
#include "lib/cellarix/parseutil/parseutil.h"
#include "lib/record/record.h"

namespace zvk::cellarix::api {
namespace {

// Folds an unset variable and an empty one into the same empty string, so callers treat both as
// "not given".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Result<int> ParseUint32(std::string_view s) {
  std::uint64_t n = 0;
  if (s.empty()) return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // The range is checked after each digit, so the 64-bit accumulator cannot wrap however long
    // the text is. "4294967295" passes and is then clamped to 2147483647, while "4294967296" fails
    // here.
    if (n > 0xFFFFFFFFull) return Fail(fmt::format("parsing {}: value out of range", Quote(s)));
  }
  // Retries beyond what an int holds are as good as unlimited.
  return static_cast<int>(std::min<std::uint64_t>(n, 0x7FFFFFFF));
}

// "rate:burst", or "rate" alone with the burst its integer part.
Result<std::shared_ptr<tokenbucket::Limiter>> ParseRateLimit(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  // strtod and strtol report a range error through errno but do not clear it on success, so a
  // stale value would look like a failure.
  errno = 0;
  const double rate = std::strtod(s, &end);
  // "10:20" gives rate 10 and burst 20. With "10:" strtol consumes nothing, so control falls
  // through to the second form, which rejects the text at the colon.
  if (end != s && errno == 0 && *end == ':') {
    const char* b = end + 1;
    char* bend = nullptr;
    const long burst = std::strtol(b, &bend, 10);
    if (bend != b && errno == 0 && burst >= -0x7FFFFFFF && burst <= 0x7FFFFFFF) {
      return std::make_shared<tokenbucket::Limiter>(rate, static_cast<int>(burst));
    }
  }
  errno = 0;
  const double whole = std::strtod(s, &end);
  // The whole text must be a number here. The bounds keep the later cast to int defined, and
  // writing them as a negated "inside" test also rejects NaN, for which both comparisons are
  // false. "2.5" yields rate 2.5 and burst 2.
  if (end == s || *end != '\0' || errno != 0 || !(whole > -2e9 && whole < 2e9)) {
    return Fail("CELLARIX_RATE_LIMIT was provided but incorrectly formatted");
  }
  return std::make_shared<tokenbucket::Limiter>(whole, static_cast<int>(whole));
}

}  // namespace

// The result is borrowed from the configuration's client and must not outlive it. A missing
// client, a missing transport and a transport of another type all give null, so callers test the
// result before use.
retryhttp::Transport* PooledTransport(const Config& c) {
  if (!c.HttpClient) return nullptr;
  return dynamic_cast<retryhttp::Transport*>(c.HttpClient->Transport.get());
}

std::shared_ptr<Config> DefaultConfig() {
  auto c = std::make_shared<Config>();
  // The client's bound is its operation deadline (Timeout), given to each request by the
  // pipeline; the transport's shared bound on the head and on a stalled body holds only for a
  // request without any deadline (Timeout zero or below, and none from the caller).
  auto transport = retryhttp::DefaultPooledTransport();
  transport->TLSHandshakeTimeout = std::chrono::seconds(10);
  auto http = std::make_shared<retryhttp::HTTPClient>(transport);
  // Redirects are the pipeline's to follow, at most one.
  http->FollowRedirects = false;
  c->Address = "https://127.0.0.1:8200";
  c->HttpClient = http;
  c->Timeout = std::chrono::seconds(60);
  c->MinRetryWait = std::chrono::milliseconds(1000);
  c->MaxRetryWait = std::chrono::milliseconds(1500);
  c->MaxRetries = 2;
  c->Backoff = retryhttp::RateLimitLinearJitterBackoff;
  // The transport always offers TLS 1.2 at least and HTTP/2 over TLS; nothing can fail here.
  if (auto r = c->ReadEnvironment(); !r) {
    // The configuration is still returned after a failure, so a caller has to look at Error before
    // relying on it.
    c->Error = r.error();
  }
  return c;
}

Result<void> Config::ReadEnvironment() {
  const std::string addr = Env("CELLARIX_ADDR");
  const std::string agent_addr = Env("CELLARIX_AGENT_ADDR");
  // An optional keeps an explicit "0" apart from an unset variable, which leaves MaxRetries as it
  // was.
  std::optional<int> max_retries;
  if (std::string v = Env("CELLARIX_MAX_RETRIES"); !v.empty()) {
    auto n = ParseUint32(v);
    if (!n) return Fail(n.error());
    max_retries = *n;
  }
  api::TLSConfig tls;
  tls.CACert = Env("CELLARIX_CACERT");
  tls.CACertBytes = Env("CELLARIX_CACERT_BYTES");
  tls.CAPath = Env("CELLARIX_CAPATH");
  tls.ClientCert = Env("CELLARIX_CLIENT_CERT");
  tls.ClientKey = Env("CELLARIX_CLIENT_KEY");
  std::shared_ptr<tokenbucket::Limiter> limiter;
  if (std::string v = Env("CELLARIX_RATE_LIMIT"); !v.empty()) {
    auto l = ParseRateLimit(v);
    if (!l) return Fail(l.error());
    limiter = *l;
  }
  std::optional<nanoseconds> timeout;
  if (std::string v = Env("CELLARIX_CLIENT_TIMEOUT"); !v.empty()) {
    auto d = parseutil::ParseDurationSecond(v);
    if (!d) return Fail(fmt::format("could not parse {}", Quote("CELLARIX_CLIENT_TIMEOUT")));
    timeout = *d;
  }
  // Leaves `out` untouched when the variable is empty, so the value it held beforehand acts as the
  // default.
  auto parse_bool = [](const char* name, bool& out) -> Result<void> {
    std::string v = Env(name);
    if (v.empty()) return {};
    auto b = parseutil::ParseBoolText(v);
    if (!b) return Fail(fmt::format("could not parse {}", name));
    out = *b;
    return {};
  };
  if (auto r = parse_bool("CELLARIX_SKIP_VERIFY", tls.Insecure); !r) return r;
  bool srv = false;
  if (auto r = parse_bool("CELLARIX_SRV_LOOKUP", srv); !r) return r;
  tls.TLSServerName = Env("CELLARIX_TLS_SERVER_NAME");
  std::string proxy = Env("CELLARIX_HTTP_PROXY");
  // CELLARIX_PROXY_ADDR takes precedence over CELLARIX_HTTP_PROXY when both are set.
  if (std::string v = Env("CELLARIX_PROXY_ADDR"); !v.empty()) proxy = v;
  bool disable_redirects = DisableRedirects;
  if (auto r = parse_bool("CELLARIX_DISABLE_REDIRECTS", disable_redirects); !r) return r;

  // The lock is held to the end of the function, which is why configureTLS is called below:
  // ConfigureTLS would lock the same non-recursive mutex again.
  std::unique_lock lock(modifyLock);
  DisableRedirects = disable_redirects;
  // SRVLookup and Limiter are assigned even when their variables are unset, which resets them to
  // false and null. The addresses, retries, time-out and proxy keep their earlier values in that
  // case.
  SRVLookup = srv;
  Limiter = limiter;
  if (auto r = configureTLS(tls); !r) return r;
  if (!addr.empty()) {
    Address = addr;
    env_address_ = addr;
  }
  if (!agent_addr.empty()) {
    AgentAddress = agent_addr;
    env_agent_address_ = agent_addr;
  }
  if (max_retries) MaxRetries = *max_retries;
  // A time-out of zero counts as not given, so the 60 seconds from DefaultConfig stay in place.
  if (timeout && timeout->count() != 0) Timeout = *timeout;
  if (!proxy.empty()) {
    auto u = url::Parse(proxy);
    if (!u) return Fail(u.error());
    retryhttp::Transport* t = PooledTransport(*this);
    if (t == nullptr) return Fail("unsupported HTTPClient transport type for a proxy");
    t->Proxy = retryhttp::FixedProxy(*u);
  }
  return {};
}

Result<void> Config::ConfigureTLS(const api::TLSConfig& t) {
  std::unique_lock lock(modifyLock);
  return configureTLS(t);
}

std::optional<retryhttp::TLSSettings> Config::TLSConfig() const {
  std::shared_lock lock(modifyLock);
  return clientTLSConfig;
}

// Precondition: the caller holds modifyLock exclusively, since this writes the curl fields,
// clientTLSConfig and possibly HttpClient.
Result<void> Config::configureTLS(const api::TLSConfig& t) {
  if (!HttpClient) HttpClient = DefaultConfig()->HttpClient;
  retryhttp::Transport* transport = PooledTransport(*this);
  if (transport == nullptr) {
    const auto* rt = HttpClient->Transport.get();
    return Fail(
        fmt::format("unsupported HTTPClient transport type {}",
                    rt == nullptr ? std::string("<nil>") : record::NativeTypeName(typeid(*rt))));
  }
  // Work starts from a copy of the current settings, so whatever `t` leaves empty carries over
  // from earlier calls. The failing returns below leave the transport's own settings as they were.
  retryhttp::TLSSettings settings = transport->TLSSettings();
  std::optional<certutil::KeyPair> pair;
  if (!t.ClientCert.empty() || !t.ClientKey.empty()) {
    if (t.ClientCert.empty() || t.ClientKey.empty()) {
      return Fail("both client cert and client key must be provided");
    }
    auto kp = certutil::LoadX509KeyPair(t.ClientCert, t.ClientKey);
    if (!kp) return Fail(kp.error());
    pair = std::move(*kp);
    curlClientCert = t.ClientCert;
    curlClientKey = t.ClientKey;
  }
  if (!t.CACert.empty() || !t.CACertBytes.empty() || !t.CAPath.empty()) {
    curlCACert = t.CACert;
    curlCAPath = t.CAPath;
    if (auto r = certutil::ConfigureTLS(&settings, {t.CACert, t.CACertBytes, t.CAPath}); !r) {
      return r;
    }
  }
  if (t.Insecure) settings.InsecureSkipVerify = true;
  if (pair) {
    settings.ClientCertPEM = pair->CertPEM;
    settings.ClientKeyPEM = pair->KeyPEM;
  }
  if (!t.TLSServerName.empty()) settings.ServerName = t.TLSServerName;
  transport->SetTLSSettings(settings);
  // Set even when `t` is entirely empty, so TLSConfig() returns a value after any successful call.
  clientTLSConfig = settings;
  return {};
}

// Takes no lock itself, so the caller must keep other users of the record out while it runs.
Result<url::URL> Config::ParseAddress(const std::string& address, bool allow_unix) {
  auto u = url::Parse(address);
  if (!u) return Fail(u.error());
  const bool unix_socket = address.starts_with("unix://");
  if (unix_socket && !allow_unix) {
    return Fail("a unix:// address may only come from CELLARIX_ADDR or CELLARIX_AGENT_ADDR");
  }
  if (!unix_socket && u->Scheme != "http" && u->Scheme != "https") {
    return Fail(fmt::format("unsupported address scheme {}: only http and https are allowed",
                            Quote(u->Scheme)));
  }
  // The old address is needed further down to tell whether the transport is leaving a Unix socket.
  const std::string previous = Address;
  Address = address;
  retryhttp::Transport* transport = PooledTransport(*this);
  if (unix_socket) {
    if (transport == nullptr) {
      return Fail("attempting to specify unix:// address with non-transport transport");
    }
    retryhttp::TLSSettings s = transport->TLSSettings();
    s.UnixSocketPath = address.substr(std::string_view("unix://").size());
    transport->SetTLSSettings(s);
    url::URL local;
    local.Scheme = "http";
    local.Host = "localhost";
    return local;
  }
  // Without this reset the transport would keep the old socket path after a move to an http or
  // https address.
  if (previous.starts_with("unix://") && transport != nullptr) {
    retryhttp::TLSSettings s = transport->TLSSettings();
    s.UnixSocketPath.clear();
    transport->SetTLSSettings(s);
  }
  return u;
}

retryhttp::RetryDecision DefaultRetryPolicy(const Context& ctx, const retryhttp::HttpResponse* resp,
                                            const zvk::Error* err) {
  retryhttp::RetryDecision d = retryhttp::DefaultRetryPolicy(ctx, resp, err);
  // Adds the status text as an error to a retry the base policy has already chosen, for example on
  // a 503. A 501 is left out, and so is a failure that already has its own error.
  if (d.retry && err == nullptr && resp != nullptr &&
      (resp->StatusCode == 0 || (resp->StatusCode >= 500 && resp->StatusCode != 501))) {
    d.err = zvk::Error("unexpected HTTP status " + resp->Status);
  }
  // An error set by the base policy blocks this extra retry, so its decision to stop with an error
  // stands even on a 412.
  if (!d.retry && !d.err && resp != nullptr && resp->StatusCode == 412) d.retry = true;
  return d;
}

}  // namespace zvk::cellarix::api
