/*
 * Finds the credential for a source package, from a cache of leases or from the service's lease
 * endpoint. A lookup normalises the package URL into a cache key, serves a lease that is not yet
 * due, and otherwise posts one lease request, stores what comes back and looks the key up again. A
 * null credential means anonymous access and is cached like any other. The lease map is shared by
 * lookups and by leases registered from outside, and both change it only under the mutex. The
 * lease URL is checked against the service host before each request, and redirects are held to the
 * same host.
 */
#include "core/components/stacks/stacksources/credentials.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/http/http.h"
#include "lib/base/gofmt.h"
#include "lib/openapi/runtime.h"
#include "lib/openapi/strfmt.h"
#include "lib/record/decode.h"
#include "lib/retryhttp/client.h"
#include "lib/svchost/auth/auth.h"

namespace zvk::stacksources {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 127 can be.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One shared error value, so that the retry policy in requestLease can recognise what the redirect
// check returned.
const Error kErrRedirectElsewhere("lease endpoint redirected to another host");

constexpr auto kRenewBeforeExpiry = std::chrono::minutes(2);
constexpr auto kAnonymousFor = std::chrono::minutes(30);

// Flooring to the second keeps the nanosecond part non-negative for times before 1970 too: half a
// second before the epoch becomes second -1 plus 500000000 ns.
std::string formatTime(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return openapi::DateTime(secs.time_since_epoch().count(), static_cast<int32_t>(nanos)).String();
}

// The port a URL reaches, the scheme's default when it names none.
std::string effectivePort(const url::URL& u) {
  if (!u.Port().empty()) return u.Port();
  const std::string scheme = ToLower(u.Scheme);
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

// Compares host name and port but not the scheme, so callers that care about the scheme must check
// it themselves.
bool sameHost(const url::URL& a, const url::URL& b) {
  return ToLower(a.Hostname()) == ToLower(b.Hostname()) && effectivePort(a) == effectivePort(b);
}

}  // namespace

std::shared_ptr<const UsernamePasswordCredential> BasicAuthCredential(std::string_view basic) {
  // Only the first colon separates, so "bob:pa:ss" gives user "bob" and password "pa:ss".
  const size_t colon = basic.find(':');
  if (colon == std::string_view::npos) {
    return std::make_shared<UsernamePasswordCredential>(std::string(basic), "");
  }
  return std::make_shared<UsernamePasswordCredential>(std::string(basic.substr(0, colon)),
                                                      std::string(basic.substr(colon + 1)));
}

Result<Time> ParseTime(std::string_view text) {
  if (!openapi::IsDateTime(text)) {
    return Fail(Errorf("parsing time {} as RFC 3339 failed", Quote(text)));
  }
  auto dt = openapi::ParseDateTime(text);
  if (!dt) return Fail(dt.error());
  // Time holds microseconds, so finer digits are cut off: a fraction of .123456789 is kept as
  // .123456.
  return Time(std::chrono::seconds(dt->UnixSeconds())) +
         std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::nanoseconds(dt->Nanos()));
}

CredentialsManager::CredentialsManager(std::optional<url::URL> leaseAPIURL, std::string apiToken,
                                       telemetry::Telemetry telemetry,
                                       std::optional<url::URL> serviceAddr,
                                       std::function<Time()> now)
    : leaseAPIURL_(std::move(leaseAPIURL)),
      apiToken_(std::move(apiToken)),
      telemetry_(std::move(telemetry)),
      serviceAddr_(std::move(serviceAddr)),
      now_(std::move(now)) {
  // Without a clock from the caller the system clock is used, floored to the microseconds that
  // Time can hold.
  if (!now_) {
    now_ = [] {
      return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    };
  }
}

url::URL CredentialsManager::normalizePackageURL(std::string_view sourceType,
                                                 const url::URL& pkgURL) const {
  if (sourceType != "git") return pkgURL;
  url::URL u = pkgURL;
  url::Values q = u.Query();
  q.Del("ref");
  u.RawQuery = q.Encode();
  const size_t slash = u.Path.rfind('/');
  const size_t dot = u.Path.rfind('.');
  // The dot must come after the last slash, otherwise a dot in a parent directory would cut the
  // path short: /a.b/repo stays whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    u.Path.resize(dot);
    // RawPath still spells the path with its extension, so it is dropped along with the cut.
    u.RawPath.clear();
  }
  return u;
}

void CredentialsManager::RegisterExternalLease(std::string_view sourceType, const url::URL& pkgURL,
                                               CredentialPtr credential, Time expires,
                                               std::string refreshToken) {
  // The key is built exactly as GetCredentialForPackage builds it, otherwise the registered lease
  // would never be found. An existing lease under the same key is replaced.
  const std::string eff = normalizePackageURL(sourceType, pkgURL).String();
  std::lock_guard lock(mu_);
  // The renewal margin is taken off here, so a lease registered with one minute left is already
  // due. Its credential is then not served, but its refresh token goes into the next request.
  leases_[{std::string(sourceType), eff}] = credentialsLease{
      expires - kRenewBeforeExpiry, std::move(credential), std::move(refreshToken)};
}

// Dereferences leaseAPIURL_, so it may only be called once that is known to be set. Without a
// service address every lease URL is refused, because there is no host to compare it with.
Result<void> CredentialsManager::checkLeaseURL() const {
  const url::URL& u = *leaseAPIURL_;
  const std::string scheme = ToLower(u.Scheme);
  if ((scheme != "https" && scheme != "http") || !auth::MayCarryToken(u) || !serviceAddr_ ||
      !sameHost(u, *serviceAddr_)) {
    return Fail(Errorf("lease URL {} is not on the agent's service host over https",
                       Quote(url::StripForLog(u))));
  }
  return {};
}

// Sends one POST for one package and decodes the reply without touching the cache; the caller
// stores the leases. It takes no lock itself, since GetCredentialForPackage already holds the
// mutex, which is not recursive.
Result<APIRespRoot> CredentialsManager::requestLease(const Context& ctx,
                                                     const std::string& sourceType,
                                                     const std::string& effURL,
                                                     const std::string& refreshToken) {
  if (auto ok = checkLeaseURL(); !ok)
    return Fail(Errorf("failed to request lease: {}", ok.error()));
  nlohmann::json lease{{"package", {{"source_type", sourceType}, {"URL", effURL}}}};
  if (!refreshToken.empty()) lease["refresh_token"] = refreshToken;
  std::string body;
  // dump() throws when a string is not valid UTF-8, which a package URL or source type could bring
  // in; that becomes an ordinary error here.
  try {
    body = nlohmann::json{{"lease_requests", nlohmann::json::array({lease})}}.dump();
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to marshal request body: {}", e.what()));
  }
  // The length is read before the body is moved into the request, as the string's content is
  // unspecified afterwards.
  const auto length = static_cast<int64_t>(body.size());
  auto req = retryhttp::NewRequestWithContext(ctx, "POST", leaseAPIURL_->String(), std::move(body));
  if (!req) return Fail(Errorf("failed to prepare lease request: {}", req.error()));
  req->http().Header.Set("Content-Type", "application/json");
  req->http().ContentLength = length;
  if (!apiToken_.empty()) req->http().Header.Set("Authorization", "Bearer " + apiToken_);

  auto client = http::NewClient(telemetry_.logger());
  // The token stays with the service host: a redirect elsewhere ends the request.
  const url::URL lease_url = *leaseAPIURL_;
  client->HttpClient->CheckRedirect = [lease_url](const retryhttp::HttpRequest& next,
                                                  int) -> Result<void> {
    if (!sameHost(next.URL, lease_url) || ToLower(next.URL.Scheme) != ToLower(lease_url.Scheme)) {
      return Fail(kErrRedirectElsewhere);
    }
    return {};
  };
  // Such a redirect is final: asking again would only be sent there again.
  client->CheckRetry = [base = client->CheckRetry](const Context& c,
                                                   const retryhttp::HttpResponse* resp,
                                                   const Error* err) {
    if (err && err->Is(kErrRedirectElsewhere)) return retryhttp::RetryDecision{false, *err};
    // Any other outcome is judged by the client's own policy, or by the default one if the client
    // had none.
    return base ? base(c, resp, err) : retryhttp::DefaultRetryPolicy(c, resp, err);
  };
  auto resp = client->Do(*req);
  if (!resp) return Fail(Errorf("failed to request lease: {}", resp.error()));
  retryhttp::HttpResponse& r = **resp;
  // Every return below closes the body first, whether or not it was read.
  auto close = [&r] {
    if (r.Body) (void)r.Body->Close();
  };
  // Only 200 is accepted; other success codes such as 204 are errors too.
  if (r.StatusCode != 200) {
    close();
    return Fail(Error(fmt::format("lease request failed: {}", r.Status)));
  }
  auto media = openapi::ParseMediaType(r.Header.Get("Content-Type"));
  if (!media) {
    close();
    return Fail(Errorf("lease request failed: {}", media.error()));
  }
  // The media type is compared without its parameters, so "application/json; charset=utf-8"
  // passes.
  if (*media != "application/json") {
    close();
    return Fail("lease request failed: response is not JSON");
  }
  Result<std::string> text = r.Body ? retryhttp::ReadAll(*r.Body) : Result<std::string>("");
  // Closed before the read result is examined, so that a failed read releases the body as well.
  close();
  if (!text) return Fail(Errorf("failed reading lease response: {}", text.error()));
  APIRespRoot root;
  if (auto d = record::DecodeText(*text, root); !d) {
    return Fail(Errorf("failed reading lease response: {}", d.error()));
  }
  return root;
}

Result<CredentialPtr> CredentialsManager::GetCredentialForPackage(const Context& ctx,
                                                                  std::string_view sourceType,
                                                                  const url::URL& pkgURL) {
  // Filled in by the traced function below. It stays null on the anonymous paths, which are
  // successes and not errors.
  CredentialPtr out;
  auto traced =
      telemetry_.TraceContext(ctx, "get credential", [&](const Context& c) -> Result<void> {
        telemetry_.TraceDebug("source_type", std::string(sourceType));
        telemetry_.TraceDebug("url", url::StripForLog(pkgURL));
        const std::string type(sourceType);
        const std::string shown = url::StripForLog(pkgURL);
        const url::URL eff = normalizePackageURL(sourceType, pkgURL);
        const std::string eff_str = eff.String();
        const std::string eff_shown = url::StripForLog(eff);
        const credentialsLeaseKey key{type, eff_str};

        // Held through the request so that a second caller asking for the same package waits and
        // then finds the new lease instead of requesting another.
        std::lock_guard lock(mu_);
        std::string refresh;
        if (auto it = leases_.find(key); it != leases_.end()) {
          // A lease whose renewal time equals the current time is already due. A cached anonymous
          // answer also passes here and hands out its null credential.
          if (it->second.renewTime > now_()) {
            telemetry_.LogTrace("reusing existing credential lease", "source_type", type, "url",
                                shown, "eff_url", eff_shown, "renew_time",
                                formatTime(it->second.renewTime));
            out = it->second.credential;
            return {};
          }
          // The refresh token is moved out before the erase destroys the entry. For an expired
          // anonymous entry it is empty, and the request then leaves it out.
          refresh = std::move(it->second.refreshToken);
          leases_.erase(it);
        }
        // Tested only after the cache, so registered leases are served even when no endpoint is
        // configured. The anonymous answer is not stored here, as repeating it costs no request.
        if (!leaseAPIURL_) {
          telemetry_.LogTrace("no credentials available at all (assuming anonymous)", "source_type",
                              type, "url", shown);
          return {};
        }
        auto root = requestLease(c, type, eff_str, refresh);
        if (!root) return Fail(root.error());
        for (const APIRespLease& l : root->Leases) {
          // The first kind present wins, in the order OAuth token, basic auth, SSH. An SSH lease
          // needs only one of its two parts, and a lease with none of them is skipped.
          CredentialPtr cred;
          if (!l.OAuthToken.empty()) {
            cred = std::make_shared<OAuthTokenCredential>(l.OAuthToken);
          } else if (!l.BasicAuth.empty()) {
            cred = BasicAuthCredential(l.BasicAuth);
          } else if (!l.SshUser.empty() || !l.SshPrivateKey.empty()) {
            cred = std::make_shared<SshCredential>(l.SshUser, l.SshPrivateKey);
          } else {
            telemetry_.LogWarn("unknown credential type in lease", "source_type", type, "url",
                               shown);
            continue;
          }
          Time expires{};
          if (!l.Expiration.empty()) {
            auto t = ParseTime(l.Expiration);
            // An unreadable expiry fails the whole lookup, though leases stored earlier in this
            // loop stay in the cache.
            if (!t) return Fail(Errorf("failed reading lease response: {}", t.error()));
            expires = *t;
          } else {
            expires = Time(std::chrono::seconds(openapi::DateTime::kZeroUnix));
          }
          const Time renew = expires - kRenewBeforeExpiry;
          for (const APIPackageKey& p : l.PackageKeys) {
            // The endpoint's keys are used as they arrive, without normalising, so a lease matches
            // only if its URL equals the normalised one that was sent. One reply may also fill the
            // cache for other packages.
            leases_[{p.SourceType, p.URL}] = credentialsLease{renew, cred, l.RefreshToken};
            telemetry_.LogTrace("new credential lease", "source_type", p.SourceType, "url",
                                url::StripForLog(p.URL), "eff_url", url::StripForLog(p.URL),
                                "renew_time", formatTime(renew));
          }
        }
        // The renewal time is deliberately not tested here: a lease that arrives already due still
        // serves this call and is renewed on the next one.
        if (auto it = leases_.find(key); it != leases_.end()) {
          telemetry_.LogTrace("a credential is now available", "source_type", type, "url", shown,
                              "eff_url", eff_shown, "renew_time", formatTime(it->second.renewTime));
          out = it->second.credential;
          return {};
        }
        // Remembers that the package got no lease, so lookups in the next 30 minutes send no
        // request.
        const Time renew = now_() + kAnonymousFor;
        leases_[key] = credentialsLease{renew, nullptr, ""};
        telemetry_.LogTrace("no credential lease available (assuming anonymous)", "source_type",
                            type, "url", shown, "eff_url", eff_shown, "renew_time",
                            formatTime(renew));
        return {};
      });
  if (!traced) return Fail(traced.error());
  return out;
}

}  // namespace zvk::stacksources
