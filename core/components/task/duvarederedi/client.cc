/*
 * Sends governance requests that need an expiring token, and gets that token by trading a key pair
 * at a login endpoint. NewDuvarederediClient checks the configuration, fits both HTTP clients with
 * the redirect guard and hooks token renewal into the API client's retries. The first attempt of a
 * call and each retry ask getValidOpenToken, which logs in under mu_ when the stored token is
 * empty or expired.
 */
#include "core/components/task/duvarederedi/client.h"

#include <fmt/format.h>

#include <charconv>
#include <span>

#include "core/api/api.h"
#include "lib/base/gofmt.h"
#include "lib/json/writer.h"

namespace zvk::duvarederedi {
namespace {

using Clock = std::chrono::system_clock;

// An ftp URL fails even for a loopback host, and so does https without a host.
Result<void> CheckBase(std::string_view name, const url::URL& u) {
  if (u.Scheme == "https" && !u.Host.empty()) return {};
  if (u.Scheme == "http" && api::IsLoopbackHost(u.Hostname())) return {};
  return Fail(fmt::format("{} {} must be an https URL (http only for a loopback host)", name,
                          Quote(url::StripForLog(u))));
}

// "scheme://host:port" with the scheme's default port filled in.
std::string Origin(const url::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  return u.Scheme + "://" + u.Hostname() + ":" + port;
}

// Returns a redirect to another origin as the final answer instead of following it: a 307 or
// 308 would replay the key pair or the token to that host.
class SameOriginRedirects final : public retryhttp::RoundTripper {
 public:
  explicit SameOriginRedirects(std::shared_ptr<retryhttp::RoundTripper> next)
      : next_(std::move(next)) {}
  zvk::Result<retryhttp::ResponsePtr> RoundTrip(retryhttp::HttpRequest& req) override {
    auto resp = next_->RoundTrip(req);
    if (!resp) return resp;
    const int code = (*resp)->StatusCode;
    if (code >= 300 && code < 400 && (*resp)->Header.Has("Location")) {
      auto ref = url::Parse((*resp)->Header.Get("Location"));
      if (!ref || Origin(req.URL.ResolveReference(*ref)) != Origin(req.URL)) {
        (*resp)->Header.Del("Location");
      }
    }
    return resp;
  }

 private:
  std::shared_ptr<retryhttp::RoundTripper> next_;
};

url::URL Endpoint(const url::URL& base, std::string_view path) {
  url::URL ref;
  ref.Path = std::string(path);
  return base.ResolveReference(ref);
}

// The body up to kMaxResponseBody bytes.
Result<std::string> ReadBody(retryhttp::HttpResponse& resp) {
  std::string out;
  if (!resp.Body) return out;
  char buf[16384];
  for (;;) {
    auto n = resp.Body->Read(std::span<char>(buf, sizeof buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before the append, so `out` never grows past the limit: exactly 33554432 bytes pass,
    // one more fails.
    if (out.size() + *n > kMaxResponseBody) {
      return Fail(fmt::format("response body exceeds {} bytes", kMaxResponseBody));
    }
    out.append(buf, *n);
  }
}

void CloseBody(retryhttp::HttpResponse& resp) {
  if (resp.Body) (void)resp.Body->Close();
}

}  // namespace

Result<void> Config::Validate() const {
  if (!FrontdoorURL) return Fail("FrontdoorURL is required");
  if (!DuvarederediURL) return Fail("DuvarederediURL is required");
  if (AccessKey.empty()) return Fail("AccessKey is required");
  if (SecretKey.empty()) return Fail("SecretKey is required");
  if (TallowbyEnvironmentID.empty()) return Fail("TallowbyEnvironmentID is required");
  if (auto ok = CheckBase("FrontdoorURL", *FrontdoorURL); !ok) return ok;
  return CheckBase("DuvarederediURL", *DuvarederediURL);
}

Result<std::shared_ptr<Client>> NewDuvarederediClient(
    Context ctx, Config config, std::shared_ptr<retryhttp::Client> auth_client,
    std::shared_ptr<retryhttp::Client> api_client) {
  if (auto ok = config.Validate(); !ok) {
    return Fail(Errorf("invalid Duvarederedi client configuration: {}", ok.error()));
  }
  auto c = std::make_shared<Client>();
  c->ctx_ = std::move(ctx);
  c->config_ = std::move(config);
  c->client_ = std::move(api_client);
  c->authClient_ = std::move(auth_client);
  // One client carries the key pair and the other the token, so both get the guard. This replaces
  // the HttpClient of the caller's own objects, which must not be null.
  for (auto* rc : {c->client_.get(), c->authClient_.get()}) {
    rc->HttpClient = std::make_shared<retryhttp::HTTPClient>(
        std::make_shared<SameOriginRedirects>(retryhttp::DefaultPooledTransport()));
  }
  // `c` owns the API client and that client stores this hook, so capturing a shared_ptr would form
  // a cycle that is never freed.
  std::weak_ptr<Client> weak = c;
  c->client_->PrepareRetry = [weak](retryhttp::HttpRequest& req) -> zvk::Result<void> {
    auto self = weak.lock();
    if (!self) return Fail("Duvarederedi client is gone");
    // May log in while holding mu_. On the login client this hook would make a retried login lock
    // mu_ again on the thread that holds it, so the two clients passed in must be distinct
    // objects.
    auto token = self->getValidOpenToken();
    if (!token) return Fail(Errorf("failed to get valid open token: {}", token.error()));
    req.Header.Set("tallowby-opentoken", *token);
    return {};
  };
  return c;
}

// Leaves locking to its callers: getValidOpenToken already holds mu_, which is not recursive, and
// a direct call must not overlap with other use of the token.
Result<void> Client::authenticate() {
  std::string body;
  json::Writer w(body);
  w.BeginObject()
      .Key("keyAccess")
      .String(config_.AccessKey)
      .Key("keySecret")
      .String(config_.SecretKey)
      .EndObject();
  if (auto st = w.status(); !st) {
    return Fail(Errorf("failed to create request for open token: {}", st.error()));
  }
  const url::URL login = Endpoint(*config_.FrontdoorURL, "/service/apikeylogin");
  auto req = retryhttp::NewRequestWithContext(ctx_, "POST", login.String(), std::move(body));
  if (!req) return Fail(Errorf("failed to create request for open token: {}", req.error()));
  req->http().Header.Set("Content-Type", "application/json");
  auto resp = authClient_->Do(*req);
  if (!resp) return Fail(Errorf("failed to execute request for open token: {}", resp.error()));
  retryhttp::HttpResponse& r = **resp;
  // The token and its expiry arrive in headers, so the body is closed unread, ahead of the status
  // check to cover the failure path too.
  CloseBody(r);
  if (r.StatusCode != 200) {
    return Fail(fmt::format("failed to retrieve tallowby-opentoken. Error: {}", r.Status));
  }
  auto valid = unixTimestampToTime(r.Header.Get("valid_till"));
  // A missing or malformed valid_till gives the token one hour from now.
  openTokenValidity_ = valid ? *valid : Clock::now() + std::chrono::hours(1);
  // Stored even when empty, which wipes the previous token; getValidOpenToken tests for emptiness
  // and so logs in again even if the validity just set lies ahead.
  openToken_ = r.Header.Get("tallowby-opentoken");
  if (openToken_.empty()) return Fail("tallowby-opentoken not found, authentication required");
  return {};
}

Result<std::string> Client::getValidOpenToken() {
  // Held across the login: when several threads find the token stale, the first renews it and the
  // others read the new one. A new token's validity is not checked again, so an expiry already
  // past costs one login per call, not a loop.
  std::lock_guard lock(mu_);
  if (!openTokenValidity_ || Clock::now() > *openTokenValidity_ || openToken_.empty()) {
    if (auto ok = authenticate(); !ok) {
      return Fail(Errorf("failed to get valid open token: {}", ok.error()));
    }
  }
  return openToken_;
}

Result<std::string> Client::doDuvarederediAPICall(std::string_view path, std::string body) {
  auto token = getValidOpenToken();
  if (!token) return Fail(Errorf("failed to get valid open token: {}", token.error()));
  if (token->empty()) return Fail("tallowby-opentoken not found, authentication required");
  if (config_.TallowbyEnvironmentID.empty()) {
    return Fail("tallowby-environmentid not found, authentication required");
  }
  const url::URL target = Endpoint(*config_.DuvarederediURL, path);
  auto req = retryhttp::NewRequestWithContext(ctx_, "POST", target.String(), std::move(body));
  if (!req) return Fail(Errorf("failed to create Duvarederedi API request: {}", req.error()));
  retryhttp::Header& h = req->http().Header;
  h.Set("Content-Type", "application/json");
  h.Set("tallowby-environmentid", config_.TallowbyEnvironmentID);
  h.Set("tallowby-opentoken", *token);
  auto resp = client_->Do(*req);
  if (!resp) return Fail(Errorf("failed to execute Duvarederedi API request: {}", resp.error()));
  retryhttp::HttpResponse& r = **resp;
  // Read before the status is judged, because a failure quotes the body. An oversized body
  // therefore reports the size error in place of the status.
  auto data = ReadBody(r);
  CloseBody(r);
  if (!data) return Fail(Errorf("failed to read Duvarederedi API response body: {}", data.error()));
  if (r.StatusCode < 200 || r.StatusCode > 299) {
    std::string_view shown = *data;
    std::string suffix;
    if (shown.size() > kErrorBodyPrefix) {
      shown = shown.substr(0, kErrorBodyPrefix);
      suffix = "...";
    }
    return Fail(fmt::format("API call failed with status {}: {}{}", r.StatusCode, shown, suffix));
  }
  return std::move(*data);
}

std::pair<std::string, std::optional<Clock::time_point>> Client::TokenState() {
  std::lock_guard lock(mu_);
  return {openToken_, openTokenValidity_};
}

void Client::SetTokenValidity(Clock::time_point t) {
  std::lock_guard lock(mu_);
  openTokenValidity_ = t;
}

Result<Clock::time_point> unixTimestampToTime(std::string_view text) {
  if (text.empty()) return Fail("empty timestamp");
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "12x".
  // It skips no spaces and takes no leading plus, but accepts a minus sign.
  if (ec != std::errc() || end != text.data() + text.size()) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(fmt::format("error parsing timestamp parsing {}: {}", Quote(text), why));
  }
  return Clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace zvk::duvarederedi
