/*
 * Finds out which services a host offers and answers questions about them. Disco::Discover looks
 * in the cache, then resolves an alias, fetches the JSON document over https and wraps it in an
 * immutable Host, which looks up service URLs, OAuth client settings and version constraints in
 * it. Aliases, cached hosts, the credentials source and the transport are shared state behind mu_,
 * which is not held during discovery requests. A Host keeps the transport it was made with, so
 * later transport changes do not reach it.
 */
#include "lib/svchost/disco/disco.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/json/nlohmann.h"
#include "lib/oauth2/oauth2.h"
#include "lib/pathx/pathx.h"
#include "lib/retryhttp/client.h"
#include "lib/version/version.h"

namespace zvk::disco {
namespace {

using std::chrono::milliseconds;

void Logf(const std::string& line) { retryhttp::DefaultLogger()->Printf(line); }

// The JSON kind of a document value, for debug lines.
std::string_view KindName(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// The casts to unsigned char matter where char is signed: a byte such as 0xC3 would otherwise be
// negative and be caught as a control character instead of by the upper bound. Separators with a
// meaning of their own in a media type are excluded as well.
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lower-case media type of a Content-Type value ("type" or "type/subtype"); parameters must
// be well formed but are otherwise ignored.
Result<std::string> ParseMediaType(std::string_view v) {
  // Without a semicolon, semi is npos and substr takes the whole text. For "Application/JSON;
  // charset=utf-8" the base is "Application/JSON", the one parameter is checked and dropped, and
  // the result is "application/json".
  const size_t semi = v.find(';');
  std::string_view base = TrimSpace(v.substr(0, semi));
  auto is_token = [](std::string_view t) {
    return !t.empty() && std::ranges::all_of(t, IsTokenChar);
  };
  const size_t slash = base.find('/');
  if (!is_token(base.substr(0, slash)) ||
      (slash != std::string_view::npos && !is_token(base.substr(slash + 1)))) {
    return Fail(base.empty() ? "mime: no media type" : "mime: expected token after slash");
  }
  std::string_view rest = semi == std::string_view::npos ? "" : v.substr(semi + 1);
  while (!TrimSpace(rest).empty()) {
    const size_t next = rest.find(';');
    std::string_view param = TrimSpace(rest.substr(0, next));
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    // Empty pieces are allowed, so a trailing semicolon as in "application/json;" is no error.
    if (param.empty()) continue;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(TrimSpace(param.substr(0, eq)))) {
      return Fail("mime: invalid media parameter");
    }
    std::string_view value = TrimSpace(param.substr(eq + 1));
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing quote.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !is_token(value)) return Fail("mime: invalid media parameter");
  }
  std::string out(base);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ServiceID {
  std::string name;
  std::string version;  // as written
  version::Version parsed;
};

// Splits at the first dot, so "modules.v1" gives the name "modules" and the version text "v1". The
// text is kept for error messages, the parsed form for ordering versions in
// Host::VersionConstraints.
Result<ServiceID> parseServiceID(std::string_view id) {
  const size_t dot = id.find('.');
  if (dot == std::string_view::npos) {
    return Fail(fmt::format("invalid service ID format (i.e. service.vN): {}", id));
  }
  auto v = version::NewVersion(id.substr(dot + 1));
  if (!v) return Fail(fmt::format("invalid service version: {}", v.error().Message()));
  return ServiceID{std::string(id.substr(0, dot)), std::string(id.substr(dot + 1)), *v};
}

url::URL DocumentURL(const Hostname& host) {
  url::URL u;
  u.Scheme = "https";
  u.Host = host.String();
  u.Path = std::string(kDiscoPath);
  return u;
}

// Puts a fresh time limit on each round trip. It sits below the retrying and redirecting clients,
// so every retry and every redirect hop gets the full limit again instead of sharing one.
class attemptTimeoutRoundTripper final : public retryhttp::RoundTripper {
 public:
  attemptTimeoutRoundTripper(std::shared_ptr<retryhttp::RoundTripper> inner, milliseconds limit)
      : inner_(std::move(inner)), limit_(limit) {}

  Result<retryhttp::ResponsePtr> RoundTrip(retryhttp::HttpRequest& req) override {
    // The response body keeps the attempt's context, so the limit covers reading it too.
    auto [ctx, cancel] = WithTimeout(req.Ctx, limit_);
    auto attempt = req.WithContext(ctx);
    auto resp = inner_->RoundTrip(*attempt);
    // The context is cancelled here only on failure. Cancelling after a success would cut off the
    // caller, who has yet to read the body.
    if (!resp) cancel();
    return resp;
  }

 private:
  std::shared_ptr<retryhttp::RoundTripper> inner_;
  milliseconds limit_;
};

}  // namespace

std::shared_ptr<retryhttp::RoundTripper> WithAttemptTimeout(
    std::shared_ptr<retryhttp::RoundTripper> inner, milliseconds limit) {
  return std::make_shared<attemptTimeoutRoundTripper>(std::move(inner), limit);
}

// ---- errors ----

Error MakeErrServiceNotProvided(std::string hostname, std::string service) {
  // The message is formatted before the strings are moved into the payload; the other order would
  // format moved-from strings. An empty hostname stands for a host without a document and selects
  // the wording without a name.
  std::string msg = hostname.empty()
                        ? fmt::format("host does not provide a {} service", service)
                        : fmt::format("host {} does not provide a {} service", hostname, service);
  return Error::Typed(ErrServiceNotProvided{std::move(hostname), std::move(service)},
                      std::move(msg));
}

Error MakeErrVersionNotSupported(std::string hostname, std::string service, std::string version) {
  std::string msg =
      hostname.empty()
          ? fmt::format("host does not support {} version {}", service, version)
          : fmt::format("host {} does not support {} version {}", hostname, service, version);
  return Error::Typed(
      ErrVersionNotSupported{std::move(hostname), std::move(service), std::move(version)},
      std::move(msg));
}

Error MakeErrNoVersionConstraints(bool disabled) {
  return Error::Typed(ErrNoVersionConstraints{disabled},
                      disabled ? "peekstone disabled" : "unable to contact versions service");
}

// ---- OAuth ----

bool UsesAuthorizationEndpoint(const OAuthGrantType& t) { return t == "authz_code"; }
bool UsesTokenEndpoint(const OAuthGrantType& t) { return t == "authz_code" || t == "password"; }

bool OAuthGrantTypeSet::RequiresAuthorizationEndpoint() const {
  return std::ranges::any_of(types_, UsesAuthorizationEndpoint);
}
bool OAuthGrantTypeSet::RequiresTokenEndpoint() const {
  return std::ranges::any_of(types_, UsesTokenEndpoint);
}

// The set iterates in sorted order, so equal sets give the same text whatever order the types were
// inserted in.
std::string OAuthGrantTypeSet::GoString() const {
  std::string out = "disco.NewOAuthGrantTypeSet(";
  bool first = true;
  for (const auto& t : types_) {
    if (!first) out += ", ";
    first = false;
    out += Quote(t);
  }
  return out + ")";
}

// DeviceAuthURL stays empty, as the discovery data read here has no such endpoint.
OAuthEndpoint OAuthClient::Endpoint() const {
  OAuthEndpoint e;
  if (AuthorizationURL) e.AuthURL = AuthorizationURL->String();
  if (TokenURL) e.TokenURL = TokenURL->String();
  e.AuthStyle = AuthStyle::kInParams;
  return e;
}

// ---- Host ----

Host::Host(url::URL discoURL, std::string hostname, Services services,
           std::shared_ptr<retryhttp::RoundTripper> transport)
    : discoURL_(std::move(discoURL)),
      hostname_(std::move(hostname)),
      services_(std::move(services)),
      transport_(std::move(transport)) {}

Result<url::URL> Host::parseURL(std::string_view text) const {
  auto u = url::Parse(text);
  if (!u) return Fail(u.error());
  if (!u->IsAbs()) *u = discoURL_.ResolveReference(*u);
  if (u->Scheme != "https" && u->Scheme != "http") {
    return Fail(fmt::format("unsupported scheme {}", u->Scheme));
  }
  if (u->User) return Fail("embedded username/password information is not permitted");
  u->Fragment.clear();
  u->RawFragment.clear();
  return *u;
}

// Tells a missing service from a missing version by looking for another key with the same name.
// The dot in the prefix keeps "modules" from matching "modulesx.v1". The callers must have ruled
// out null services_, which is dereferenced here.
Error Host::notProvided(std::string_view name, std::string_view version) const {
  const std::string prefix = std::string(name) + ".";
  for (const auto& [key, _] : services_->items()) {
    if (key.starts_with(prefix)) {
      return MakeErrVersionNotSupported(hostname_, std::string(name), std::string(version));
    }
  }
  return MakeErrServiceNotProvided(hostname_, std::string(name));
}

Result<url::URL> Host::ServiceURL(std::string_view id) const {
  auto sid = parseServiceID(id);
  if (!sid) return Fail(sid.error());
  if (!services_) return Fail(MakeErrServiceNotProvided("", sid->name));
  auto it = services_->find(std::string(id));
  // The key must match the id exactly. An entry that exists but is not a string is reported as an
  // unsupported version, since its own key matches the prefix in notProvided.
  if (it == services_->end() || !it->is_string()) return Fail(notProvided(sid->name, sid->version));
  auto u = parseURL(it->get_ref<const std::string&>());
  if (!u) return Fail(fmt::format("failed to parse service URL: {}", u.error().Message()));
  return *u;
}

// Builds the client settings from the service's object. Grant types are read first because they
// decide whether "authz" and "token" are required below: with only "password", "authz" may be
// missing but "token" may not.
Result<OAuthClient> Host::ServiceOAuthClient(std::string_view id) const {
  auto sid = parseServiceID(id);
  if (!sid) return Fail(sid.error());
  if (!services_) return Fail(MakeErrServiceNotProvided("", sid->name));
  auto it = services_->find(std::string(id));
  if (it == services_->end()) return Fail(notProvided(sid->name, sid->version));
  if (!it->is_object()) {
    Logf(fmt::format("[DEBUG] Service {} has a value of type {} in the service discovery document",
                     id, KindName(*it)));
    return Fail(fmt::format(
        "service {} must be declared with an object value in the service discovery document", id));
  }
  const nlohmann::json& raw = *it;
  OAuthClient ret;

  std::set<OAuthGrantType> types;
  if (auto g = raw.find("grant_types"); g != raw.end()) {
    if (!g->is_array()) {
      return Fail(fmt::format(
          "service {} is defined with invalid grant_types property: must be an array of grant "
          "type strings",
          id));
    }
    for (const auto& e : *g) {
      // Elements that are not strings are skipped, not rejected, so an array can yield an empty
      // set, which then requires neither endpoint.
      if (e.is_string()) types.insert(e.get<std::string>());
    }
  } else {
    // This default applies only when the property is absent; an explicit null is not an array and
    // fails above.
    types.insert("authz_code");
  }
  ret.SupportedGrantTypes = OAuthGrantTypeSet(std::move(types));

  if (auto c = raw.find("client"); c != raw.end() && c->is_string()) {
    ret.ID = c->get<std::string>();
  } else {
    return Fail(fmt::format(R"(service {} definition is missing required property "client")", id));
  }

  // A URL that is present is parsed even when no grant type needs it, so a bad one still fails the
  // call.
  if (auto a = raw.find("authz"); a != raw.end() && a->is_string()) {
    auto u = parseURL(a->get_ref<const std::string&>());
    if (!u) return Fail(fmt::format("failed to parse authorization URL: {}", u.error().Message()));
    ret.AuthorizationURL = *u;
  } else if (ret.SupportedGrantTypes.RequiresAuthorizationEndpoint()) {
    return Fail(fmt::format(R"(service {} definition is missing required property "authz")", id));
  }

  if (auto t = raw.find("token"); t != raw.end() && t->is_string()) {
    auto u = parseURL(t->get_ref<const std::string&>());
    if (!u) return Fail(fmt::format("failed to parse token URL: {}", u.error().Message()));
    ret.TokenURL = *u;
  } else if (ret.SupportedGrantTypes.RequiresTokenEndpoint()) {
    return Fail(fmt::format(R"(service {} definition is missing required property "token")", id));
  }

  // A "ports" value that is not an array is ignored and leaves the defaults 1024 to 65535 in
  // place.
  if (auto p = raw.find("ports"); p != raw.end() && p->is_array()) {
    if (p->size() != 2) {
      return Fail(fmt::format(
          R"(invalid "ports" definition for service {}: must be a two-element array)", id));
    }
    const std::string invalid = fmt::format(
        R"(invalid "ports" definition for service {}: both ports must be whole numbers between 1024 and 65535)",
        id);
    uint16_t ports[2];
    for (size_t i = 0; i < 2; ++i) {
      const nlohmann::json& e = (*p)[i];
      if (!e.is_number()) {
        Logf(fmt::format("[DEBUG] Port value {} has type {}", i, KindName(e)));
        return Fail(invalid);
      }
      const double v = e.get<double>();
      // The range check comes before the cast, so the conversion to uint16_t cannot overflow.
      // 8080.0 passes as a whole number; 8080.5 and 1023 do not.
      if (v != std::floor(v) || v < 1024 || v > 65535) return Fail(invalid);
      ports[i] = static_cast<uint16_t>(v);
    }
    // Equal ports pass, so [8080, 8080] describes a range of one port.
    if (ports[0] > ports[1]) {
      return Fail(fmt::format(
          R"(invalid "ports" definition for service {}: minimum port cannot be greater than maximum port)",
          id));
    }
    ret.MinPort = ports[0];
    ret.MaxPort = ports[1];
  }

  if (auto s = raw.find("scopes"); s != raw.end() && s->is_array()) {
    for (const auto& e : *s) {
      if (!e.is_string()) {
        return Fail(
            fmt::format(R"(invalid "scopes" for service {}: all scopes must be strings)", id));
      }
      ret.Scopes.push_back(e.get<std::string>());
    }
  }
  return ret;
}

// Sends one GET to the host's "versions.v1" service and decodes the reply. The id is parsed first,
// so a malformed one is reported even when the lookup is disabled. The answer is not cached; each
// call makes a new request.
Result<Constraints> Host::VersionConstraints(std::string_view id, std::string_view product) const {
  auto sid = parseServiceID(id);
  if (!sid) return Fail(sid.error());
  // Whatever non-empty value the variable has disables the lookup, "0" included.
  if (const char* off = std::getenv("PEEKSTONE_DISABLE"); off != nullptr && *off != '\0') {
    return Fail(MakeErrNoVersionConstraints(true));
  }
  if (!services_) return Fail(MakeErrServiceNotProvided("", sid->name));
  auto base = ServiceURL("versions.v1");
  if (!base) return Fail(base.error());

  std::string service(id);
  // When the document has no text for the id, the highest version under the same name is asked
  // about instead. For "modules.v3" and a document with "modules.v1" and "modules.v2", service
  // becomes "modules.v2".
  if (auto it = services_->find(service); it == services_->end() || !it->is_string()) {
    const std::string prefix = sid->name + ".";
    std::optional<version::Version> latest;
    for (const auto& [key, _] : services_->items()) {
      if (!key.starts_with(prefix)) continue;
      auto other = parseServiceID(key);
      // Keys whose version part does not parse are passed over, so one odd entry does not fail the
      // lookup.
      if (!other) continue;
      if (!latest || other->parsed.GreaterThan(*latest)) {
        latest = other->parsed;
        service = key;
      }
    }
    if (!latest) return Fail(MakeErrServiceNotProvided(hostname_, sid->name));
  }

  // The limit is in milliseconds. The variable counts only if all of it is a decimal number:
  // "2500" gives 2.5 seconds, while "5s" stops at the "s" and leaves the default.
  milliseconds limit(1000);
  if (const char* t = std::getenv("PEEKSTONE_TIMEOUT"); t != nullptr && *t != '\0') {
    char* end = nullptr;
    const long long v = std::strtoll(t, &end, 10);
    if (end != nullptr && *end == '\0') limit = milliseconds(v);
  }

  url::URL u = *base;
  u.Path = pathx::Join({u.Path, service});
  u.RawPath.clear();
  url::Values q = u.Query();
  q.Set("product", std::string(product));
  u.RawQuery = q.Encode();

  Logf(fmt::format("[DEBUG] Retrieve version constraints for service {} and product {}", service,
                   product));
  auto req = retryhttp::NewHttpRequest(Background(), "GET", u.String());
  if (!req) {
    return Fail(
        fmt::format("failed to create version constraints request: {}", req.error().Message()));
  }
  (*req)->Header.Set("Accept", "application/json");
  // This is the plain client, not the retrying one that discoverRemote sets up. The request
  // context has no deadline of its own, so the limit here is what bounds the wait.
  retryhttp::HTTPClient client(WithAttemptTimeout(transport_, limit));
  auto resp = client.Do(*req);
  if (!resp) {
    return Fail(fmt::format("failed to request version constraints: {}", resp.error().Message()));
  }
  retryhttp::HttpResponse& r = **resp;
  switch (r.StatusCode) {
    case 200: {
      auto body = oauth2::ReadLimited(*r.Body, kMaxDiscoDocBytes);
      (void)r.Body->Close();
      nlohmann::json doc;
      // Failures to read, to parse, to find an object or to convert a field are all gathered in
      // parsed, so that they leave through one return with the same prefix.
      Result<void> parsed = body ? json::ParseBounded(*body, doc) : Fail(body.error());
      Constraints c;
      if (parsed && !doc.is_object()) {
        parsed = Fail(fmt::format("cannot unmarshal {} into version constraints", KindName(doc)));
      }
      if (parsed) {
        try {
          auto text = [&](const char* key, std::string& out) {
            // A missing or null key leaves the field empty. Another type makes get throw, which
            // the handler below turns into a parse error.
            if (auto it = doc.find(key); it != doc.end() && !it->is_null())
              out = it->get<std::string>();
          };
          text("service", c.Service);
          text("product", c.Product);
          text("minimum", c.Minimum);
          text("maximum", c.Maximum);
          if (auto it = doc.find("excluding"); it != doc.end() && !it->is_null()) {
            c.Excluding = it->get<std::vector<std::string>>();
          }
        } catch (const nlohmann::json::exception& e) {
          parsed = Fail(json::ExceptionText(e));
        }
      }
      if (!parsed) {
        return Fail(fmt::format("Error parsing version constraints: {}", parsed.error().Message()));
      }
      return c;
    }
    case 404:
      (void)r.Body->Close();
      // Uses the same error type as the disabled case, with the flag false, so callers can handle
      // both together and still tell them apart.
      return Fail(MakeErrNoVersionConstraints(false));
    default:
      (void)r.Body->Close();
      return Fail(fmt::format("failed to request version constraints: {}", r.Status));
  }
}

// ---- transports ----

Result<retryhttp::ResponsePtr> userAgentRoundTripper::RoundTrip(retryhttp::HttpRequest& req) {
  // The header is written into the caller's own request and stays there after the call.
  if (!req.Header.Has("User-Agent")) req.Header.Set("User-Agent", userAgent);
  return innerRt->RoundTrip(req);
}

std::shared_ptr<retryhttp::RoundTripper> DefaultTransport() {
  // The function-local static is initialised once, even with concurrent first calls, so all users
  // of the default share one connection pool.
  static const std::shared_ptr<retryhttp::RoundTripper> kTransport =
      std::make_shared<userAgentRoundTripper>(retryhttp::DefaultPooledTransport(),
                                              "zorvane-svchost/1.0");
  return kTransport;
}

// ---- Disco ----

Disco::Disco(auth::CredentialsSourcePtr credsSrc)
    : credsSrc_(std::move(credsSrc)), transport_(DefaultTransport()) {}

// The lock is dropped before discover runs, since that path locks mu_ again and the mutex is not
// recursive. Two callers that both miss the cache may therefore both fetch, and the later result
// is the one kept. Errors are not cached, so the next call tries again.
Result<HostPtr> Disco::Discover(const Hostname& host) {
  {
    std::lock_guard lock(mu_);
    if (auto it = hostCache_.find(host); it != hostCache_.end()) return it->second;
  }
  auto h = discover(host);
  if (!h) return Fail(h.error());
  std::lock_guard lock(mu_);
  // The key is the host as asked for, so a host reached through an alias is cached under the
  // alias.
  hostCache_[host] = *h;
  return *h;
}

// Follows a single alias step: with x aliased to y and y to z, asking for x fetches the document
// of y. The target is copied so that the lock can be released before the request.
Result<HostPtr> Disco::discover(const Hostname& host) {
  Hostname target = host;
  {
    std::lock_guard lock(mu_);
    if (auto it = aliases_.find(host); it != aliases_.end()) {
      Logf(fmt::format("[DEBUG] Discover found alias {} for {}", host.String(),
                       it->second.String()));
      target = it->second;
    }
  }
  return discoverRemote(target);
}

Result<HostPtr> Disco::discoverRemote(const Hostname& host) {
  // Taken once, so the request and the Host made from its answer use the same transport even if
  // SetTransport runs in between.
  std::shared_ptr<retryhttp::RoundTripper> transport = Transport();
  auto client = std::make_shared<retryhttp::Client>();
  // Allows three retries with waits from 100 ms to 1 s. The 5 second limit set below applies to
  // each round trip, not to the whole call.
  client->RetryMax = 3;
  client->RetryWaitMin = milliseconds(100);
  client->RetryWaitMax = milliseconds(1000);
  client->Logger = std::monostate{};
  client->CheckRetry = retryhttp::DefaultRetryPolicy;
  client->Backoff = retryhttp::DefaultBackoff;
  client->HttpClient =
      std::make_shared<retryhttp::HTTPClient>(WithAttemptTimeout(transport, milliseconds(5000)));
  client->HttpClient->CheckRedirect = [](const retryhttp::HttpRequest& next,
                                         int followed) -> Result<void> {
    Logf(fmt::format("[DEBUG] Service discovery redirected to {}", url::StripForLog(next.URL)));
    if (followed >= 3) return Fail("too many redirects");
    // A redirect to another host loses the token on the way; one that drops to plain http
    // towards anything but loopback is not followed with it.
    if (next.Header.Has("Authorization") && !auth::MayCarryToken(next.URL)) {
      return Fail("refusing to send credentials over a redirect to http");
    }
    return {};
  };

  const url::URL docURL = DocumentURL(host);
  auto req = retryhttp::NewRequestWithContext(Background(), "GET", docURL.String());
  if (!req) return Fail(Errorf("failed to create discovery request: {}", req.error()));
  req->http().Header.Set("Accept", "application/json");

  // Failing to get credentials does not stop discovery; the request then goes out without them,
  // and a host that insists on them answers with an error status.
  auto creds = CredentialsForHost(host);
  if (!creds) {
    Logf(fmt::format("[WARN] Failed to get credentials for {}: {} (ignoring)", host.String(),
                     creds.error().Message()));
  } else if (*creds) {
    (*creds)->PrepareRequest(req->http());
  }

  Logf(fmt::format("[DEBUG] Service discovery for {} at {}", host.String(),
                   url::StripForLog(docURL)));
  auto sent = client->Do(*req);
  if (!sent) {
    // The typed payload lets callers tell a failed request from a bad answer, and the client's
    // error is kept as the cause.
    return Fail(Error::Typed(ErrServiceDiscoveryNetworkRequest{},
                             "failed to request discovery document: " + sent.error().Message(),
                             {sent.error()}));
  }
  retryhttp::HttpResponse& resp = **sent;
  // Closes the body on every return below. It is declared after sent and so destroyed before it,
  // while the response still exists.
  struct Closer {
    retryhttp::HttpResponse& r;
    ~Closer() {
      if (r.Body) (void)r.Body->Close();
    }
  } closer{resp};

  // After redirects this is the URL that finally answered, so relative service URLs resolve
  // against the place the document came from.
  url::URL finalURL = resp.Request ? resp.Request->URL : docURL;
  auto make = [&](Services services) {
    return std::make_shared<const Host>(finalURL, host.ForDisplay(), std::move(services),
                                        transport);
  };
  // A host without a document is a successful result with null services, and Discover caches it.
  // Its lookups then fail with ErrServiceNotProvided and an empty hostname.
  if (resp.StatusCode == 404) return HostPtr(make(nullptr));
  if (resp.StatusCode != 200) {
    return Fail(fmt::format("failed to request discovery document: {}", resp.Status));
  }

  const std::string contentType = resp.Header.Get("Content-Type");
  auto media = ParseMediaType(contentType);
  if (!media) {
    return Fail(fmt::format("discovery URL has a malformed Content-Type {}", Quote(contentType)));
  }
  if (*media != "application/json") {
    return Fail(
        fmt::format("discovery URL returned an unsupported Content-Type {}", Quote(*media)));
  }
  // Refuses a declared size over the limit before reading anything: 1048576 bytes pass, 1048577 do
  // not. The limit on the read below covers bodies whose declared length is missing or wrong.
  if (resp.ContentLength > kMaxDiscoDocBytes) {
    return Fail(fmt::format("discovery doc response is too large (got {} bytes; limit {})",
                            resp.ContentLength, kMaxDiscoDocBytes));
  }
  auto body = oauth2::ReadLimited(*resp.Body, kMaxDiscoDocBytes);
  if (!body) {
    return Fail(fmt::format("error reading discovery document body: {}", body.error().Message()));
  }
  auto doc = std::make_shared<nlohmann::json>();
  auto parsed = json::ParseBounded(*body, *doc);
  // Valid JSON is not enough: an array or null at the top level is refused, because Host looks
  // services up by key.
  if (parsed && !doc->is_object()) {
    parsed = Fail(fmt::format("cannot unmarshal {} into a map of services", KindName(*doc)));
  }
  if (!parsed) {
    return Fail(fmt::format("failed to decode discovery document as a JSON object: {}",
                            parsed.error().Message()));
  }
  // The move also turns the document into a shared pointer to const, so that Hosts can be shared
  // between threads without a lock.
  return HostPtr(make(std::move(doc)));
}

Result<url::URL> Disco::DiscoverServiceURL(const Hostname& host, std::string_view id) {
  auto h = Discover(host);
  if (!h) return Fail(h.error());
  return (*h)->ServiceURL(id);
}

// An alias gets the credentials of its target, again by one step. The source's ForHost runs with
// mu_ held, so a source that calls back into this Disco would deadlock.
Result<auth::HostCredentialsPtr> Disco::CredentialsForHost(const Hostname& host) {
  std::lock_guard lock(mu_);
  if (!credsSrc_) return auth::HostCredentialsPtr();
  Hostname target = host;
  if (auto it = aliases_.find(host); it != aliases_.end()) {
    Logf(fmt::format("[DEBUG] CredentialsForHost found alias {} for {}", host.String(),
                     it->second.String()));
    target = it->second;
  }
  return credsSrc_->ForHost(target);
}

auth::CredentialsSourcePtr Disco::CredentialsSource() {
  std::lock_guard lock(mu_);
  if (credsSrc_) return credsSrc_;
  return auth::StaticCredentialsSource(std::nullopt);
}

// Cached hosts stay as they are; the new source counts for lookups made from now on.
void Disco::SetCredentialsSource(auth::CredentialsSourcePtr src) {
  std::lock_guard lock(mu_);
  credsSrc_ = std::move(src);
}

void Disco::ForceHostServices(const Hostname& host, Services services) {
  // Null becomes an empty object, so errors for a pinned host name it, unlike those for a host
  // that answered 404.
  if (!services) services = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  std::lock_guard lock(mu_);
  // Replaces an entry already cached and shares the cache with discovered hosts, so Forget and
  // ForgetAll remove the pin too. transport_ is read directly because Transport() would lock mu_ a
  // second time.
  hostCache_[host] = std::make_shared<const Host>(DocumentURL(host), host.ForDisplay(),
                                                  std::move(services), transport_);
}

// Leaves the cache alone: if the alias name was discovered or pinned before, Discover keeps
// returning that entry until it is forgotten.
void Disco::Alias(const Hostname& alias, const Hostname& target) {
  Logf(fmt::format("[DEBUG] Service discovery for {} aliased as {}", target.String(),
                   alias.String()));
  std::lock_guard lock(mu_);
  aliases_[alias] = target;
}

void Disco::ForgetAlias(const Hostname& alias) {
  std::lock_guard lock(mu_);
  aliases_.erase(alias);
  // The entry cached under the alias may hold the target's services, so it has to go together with
  // the alias.
  hostCache_.erase(alias);
}

// Drops only the entry under this exact name. Aliases remain, and so does a copy of the same host
// cached under an alias.
void Disco::Forget(const Hostname& host) {
  std::lock_guard lock(mu_);
  hostCache_.erase(host);
}

void Disco::ForgetAll() {
  std::lock_guard lock(mu_);
  hostCache_.clear();
}

// Replaces the whole transport, including one given to SetTransport, so when both are wanted the
// order of the calls matters.
void Disco::SetUserAgent(std::string userAgent) {
  auto t = std::make_shared<userAgentRoundTripper>(retryhttp::DefaultPooledTransport(),
                                                   std::move(userAgent));
  std::lock_guard lock(mu_);
  transport_ = std::move(t);
}

void Disco::SetTransport(std::shared_ptr<retryhttp::RoundTripper> transport) {
  std::lock_guard lock(mu_);
  transport_ = std::move(transport);
}

// Returns a shared pointer, so a request already under way keeps its transport alive after a
// replacement.
std::shared_ptr<retryhttp::RoundTripper> Disco::Transport() {
  std::lock_guard lock(mu_);
  return transport_;
}

}  // namespace zvk::disco
