/*
 * Asks module and component registries for versions and download addresses over HTTP. Each lookup
 * finds the service's base URL by discovery, appends escaped path segments and sends a GET, with a
 * stored token where one may travel. requestURLs yields two URLs, the one to ask and the one whose
 * host selects the credentials. Answers with a body pass through makeRegistryRequest, which checks
 * status and size; download lookups use send directly because their answer is a header. ZVXService
 * prepares discovery with a token for a single host.
 */
#include "internal/registry/client.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <ctime>

#include "internal/service_discovery/service_discovery.h"
#include "lib/base/gofmt.h"
#include "lib/jsonapi/jsonapi.h"
#include "lib/oauth2/oauth2.h"
#include "lib/record/decode.h"
#include "lib/svchost/auth/auth.h"

namespace zvk::registry {
namespace {

void Logf(const std::string& line) { retryhttp::DefaultLogger()->Printf(line); }

// A member that null leaves absent.
template <class T>
struct Nullable {
  std::optional<T> value;
  // Decodes into a local first, so a malformed member leaves the earlier value in place, while
  // null clears it.
  Result<void> DecodeJSON(json::Value v) {
    if (v.IsNull()) {
      value.reset();
      return {};
    }
    T t;
    if (auto r = record::Decode(v, t); !r) return r;
    value = std::move(t);
    return {};
  }
};

// The module versions answer.
struct moduleVersionEntry {
  std::string version;
  Nullable<Deprecation> deprecation;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("version", &moduleVersionEntry::version, R"(json:"version")"),
        Field("deprecation", &moduleVersionEntry::deprecation, R"(json:"deprecation")"));
  }
};
// The three answer types mirror nested JSON such as
// {"modules":[{"versions":[{"version":"1.2.0","deprecation":null}]}]}.
struct moduleVersionsModule {
  std::vector<moduleVersionEntry> versions;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("versions", &moduleVersionsModule::versions, R"(json:"versions")"));
  }
};
struct moduleVersionsAnswer {
  std::vector<moduleVersionsModule> modules;
  static constexpr auto Fields() {
    return std::make_tuple(Field("modules", &moduleVersionsAnswer::modules, R"(json:"modules")"));
  }
};

// Holds the JSON form of a ModuleVersion, with a Deprecation that may be null.
// ModuleVersion::DecodeJSON copies the members by position, so their order matters there.
struct moduleVersionWire {
  std::string ID, Owner, Namespace, Name, Version, Provider, Description, Source;
  Timestamp PublishedAt;
  int64_t Downloads = 0;
  bool Verified = false;
  Nullable<registry::Deprecation> Deprecation;
  static constexpr auto Fields() {
    using W = moduleVersionWire;
    return std::make_tuple(Field("ID", &W::ID, R"(json:"id")"),
                           Field("Owner", &W::Owner, R"(json:"owner")"),
                           Field("Namespace", &W::Namespace, R"(json:"namespace")"),
                           Field("Name", &W::Name, R"(json:"name")"),
                           Field("Version", &W::Version, R"(json:"version")"),
                           Field("Provider", &W::Provider, R"(json:"provider")"),
                           Field("Description", &W::Description, R"(json:"description")"),
                           Field("Source", &W::Source, R"(json:"source")"),
                           Field("PublishedAt", &W::PublishedAt, R"(json:"published_at")"),
                           Field("Downloads", &W::Downloads, R"(json:"downloads")"),
                           Field("Verified", &W::Verified, R"(json:"verified")"),
                           Field("Deprecation", &W::Deprecation, R"(json:"deprecation")"));
  }
};

struct paginationMeta {
  Pagination pagination;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("pagination", &paginationMeta::pagination, R"(json:"pagination")"));
  }
};
// Picks just {"meta":{"pagination":{...}}} out of a page; the items of the same body are decoded
// separately.
struct paginationDoc {
  paginationMeta meta;
  static constexpr auto Fields() {
    return std::make_tuple(Field("meta", &paginationDoc::meta, R"(json:"meta")"));
  }
};

// Digits at s[i..i+n) as a number, or -1.
int Digits(std::string_view s, size_t i, size_t n) {
  // Tested before any character is read, so callers may pass positions past the end of a short
  // text and get -1. Digits("2006-01", 5, 2) is 1.
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    // The cast is needed because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// Parses "2006-01-02T15:04:05[.frac](Z|+07:00)".
Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(fmt::format("parsing time {} as RFC 3339 failed", Quote(s))); };
  const int year = Digits(s, 0, 4), mon = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hh = Digits(s, 11, 2), mm = Digits(s, 14, 2), ss = Digits(s, 17, 2);
  // The digit checks come first for a reason: seconds found at 17 and 18 prove that the text has
  // at least 19 characters, so the separators at 4 to 16 can be indexed.
  if (year < 0 || mon < 0 || day < 0 || hh < 0 || mm < 0 || ss < 0 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  const year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days such as February 30. Second 60 is let through for leap seconds and runs over
  // into the next minute in the sum below.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return bad();
  size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first digit is worth 100000000 ns and each later one a tenth of that: ".25" gives
    // 200000000 + 50000000. After nine digits the scale is 0, so further digits are accepted but
    // add nothing.
    int64_t scale = 100000000, n = 0;
    const size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      n += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A point has to be followed by at least one digit.
    if (i == start) return bad();
    frac = nanoseconds(n);
  }
  seconds offset{0};
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // Expects six characters such as "+07:00". The colon is read only once the minutes after it
    // were found, which proves that its position exists.
    const int oh = Digits(s, i + 1, 2), om = Digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':') return bad();
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return bad();
  }
  // Text after the zone is an error, not ignored.
  if (i != s.size()) return bad();
  // Local time minus the offset gives UTC: 15:04:05+07:00 becomes 08:04:05.
  return sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) + frac - offset;
}

// Zero means not set and leaves the parameter out. A query that `u` already had is replaced, in
// the copy only.
url::URL WithQuery(url::URL u, const ComponentVersionListOptions& opts) {
  url::Values q;
  if (opts.PageNumber != 0) q.Set("page[number]", std::to_string(opts.PageNumber));
  if (opts.PageSize != 0) q.Set("page[size]", std::to_string(opts.PageSize));
  u.RawQuery = q.Encode();
  return u;
}

Result<url::URL> Join(const url::URL& base, std::initializer_list<std::string_view> segments) {
  std::vector<std::string> escaped;
  // Escaping each segment by itself keeps a slash inside a name from starting a new path segment:
  // "a/b" becomes "a%2Fb".
  for (std::string_view s : segments) escaped.push_back(url::PathEscape(s));
  return base.JoinPath(escaped);
}

}  // namespace

// `segments` must not be empty, since the first one is dereferenced for the second URL.
// {"ns","name","versions"} gives <base>/ns/name/versions to ask and <base>/ns for choosing the
// credentials.
Result<Client::RequestURLs> Client::requestURLs(const svchost::Hostname& host,
                                                std::string_view service,
                                                std::initializer_list<std::string_view> segments) {
  auto base = registryBaseURL(host, service);
  if (!base) return Fail(base.error());
  auto req = Join(*base, segments);
  if (!req) return Fail(req.error());
  // Only the host of this URL counts: the token goes to the host that serves the registry.
  auto auth = Join(*base, {*segments.begin()});
  if (!auth) return Fail(auth.error());
  return RequestURLs{std::move(*req), std::move(*auth)};
}

Result<void> Timestamp::DecodeJSON(json::Value v) {
  // Null is not an error and leaves `time` as it was.
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail("published_at: expected an RFC 3339 time text");
  auto t = ParseRFC3339(v.AsString());
  if (!t) return Fail(t.error());
  time = *t;
  return {};
}

Result<void> ModuleVersion::DecodeJSON(json::Value v) {
  // Decoding goes through the wire record, so a failure leaves this object untouched. The
  // initializer below is positional: a member added to or moved within ModuleVersion has to be
  // matched here, or values land in the wrong one.
  moduleVersionWire w;
  if (auto r = record::Decode(v, w); !r) return r;
  *this = ModuleVersion{std::move(w.ID),
                        std::move(w.Owner),
                        std::move(w.Namespace),
                        std::move(w.Name),
                        std::move(w.Version),
                        std::move(w.Provider),
                        std::move(w.Description),
                        std::move(w.Source),
                        w.PublishedAt,
                        w.Downloads,
                        w.Verified,
                        w.Deprecation.value};
  return {};
}

Result<Pagination> parsePaginationMeta(std::string_view body) {
  paginationDoc doc;
  if (auto r = record::DecodeText(body, doc); !r) return Fail(r.error());
  return doc.meta.pagination;
}

// ---- requests ----

Result<url::URL> Client::registryBaseURL(const svchost::Hostname& host, std::string_view service) {
  // Two steps can fail, finding the host's services and finding this service among them; both
  // errors carry the same prefix with the host's display name.
  auto h = disco_->Discover(host);
  if (!h) return Fail(Errorf("service discovery failed for {}: {}", host.ForDisplay(), h.error()));
  auto u = (*h)->ServiceURL(service);
  if (!u) return Fail(Errorf("service discovery failed for {}: {}", host.ForDisplay(), u.error()));
  return *u;
}

void Client::addHeadersToRequest(retryhttp::HttpRequest& req, const url::URL& authURL) {
  // Credentials are looked up for the host that serves the registry, which discovery may place
  // elsewhere than the host named in the package address.
  const svchost::Hostname host(authURL.Host);
  auto creds = disco_->CredentialsForHost(host);
  // Trouble with the credentials does not stop the request; it goes out without a token, as it
  // does when none is stored.
  if (!creds) {
    Logf(fmt::format("[DEBUG] problem with CredentialsForHost for {}", host.String()));
    return;
  }
  if (!*creds) return;
  // The token belongs to the host it was stored for, and never travels over plain http to a
  // host that is not loopback.
  if (req.URL.Host != authURL.Host || !auth::MayCarryToken(req.URL)) return;
  req.Header.Set("Authorization", "Bearer " + (*creds)->Token());
}

// Judges only whether a response came, not its status. On success the body is still open, and the
// caller has to close it.
Result<retryhttp::ResponsePtr> Client::send(const Context& ctx, const url::URL& reqURL,
                                            const url::URL& authURL,
                                            std::string_view hostnameDisplay) {
  auto req = retryhttp::NewRequestWithContext(ctx, "GET", reqURL.String());
  if (!req) return Fail(Errorf("invalid request: {}", req.error()));
  addHeadersToRequest(req->http(), authURL);
  auto resp = httpClient_->Do(*req);
  if (!resp) return Fail(Errorf("registry {} returned error: {}", hostnameDisplay, resp.error()));
  return std::move(*resp);
}

Result<std::string> Client::makeRegistryRequest(const Context& ctx, const url::URL& reqURL,
                                                const url::URL& authURL,
                                                std::string_view hostnameDisplay,
                                                const std::set<int>& accepted) {
  auto resp = send(ctx, reqURL, authURL, hostnameDisplay);
  if (!resp) return Fail(resp.error());
  retryhttp::HttpResponse& r = **resp;
  // The body is closed on this path as well as after reading, because send hands it over open.
  if (!accepted.contains(r.StatusCode)) {
    (void)r.Body->Close();
    return Fail(
        fmt::format("registry {} returned unexpected status code: {}", hostnameDisplay, r.Status));
  }
  // Asks for one byte more than allowed. Reading stops at the limit, so without the extra byte a
  // body of exactly the maximum size would look the same as a larger one.
  auto body = oauth2::ReadLimited(*r.Body, kMaxRegistryBodyBytes + 1);
  (void)r.Body->Close();
  if (!body) return Fail(Errorf("error reading registry response: {}", body.error()));
  if (body->size() > kMaxRegistryBodyBytes) {
    return Fail(fmt::format("registry {} response is too large (more than {} bytes)",
                            hostnameDisplay, kMaxRegistryBodyBytes));
  }
  return std::move(*body);
}

Result<sourcebundle::ModulePackageVersionsResponse> Client::ModulePackageVersions(
    const Context& ctx, const sourcebundle::ModulePackage& pkg) {
  auto urls =
      requestURLs(pkg.Host, "modules.v1", {pkg.Namespace, pkg.Name, pkg.TargetSystem, "versions"});
  if (!urls) return Fail(urls.error());
  auto body = makeRegistryRequest(ctx, urls->req, urls->auth, pkg.Host.ForDisplay(), {200});
  if (!body) return Fail(body.error());

  moduleVersionsAnswer answer;
  if (auto r = record::DecodeText(*body, answer); !r) {
    return Fail(Errorf("invalid registry response: {}", r.error()));
  }
  // Needed before front() below. Entries after the first module are not looked at.
  if (answer.modules.empty()) return Fail("invalid registry response: no module packages");
  sourcebundle::ModulePackageVersionsResponse out;
  for (const moduleVersionEntry& e : answer.modules.front().versions) {
    // One version that does not parse fails the whole answer; the entry is not skipped.
    auto v = semver::ParseVersion(e.version);
    if (!v) {
      return Fail(
          Errorf("invalid registry response: invalid version {}: {}", Quote(e.version), v.error()));
    }
    // A null Deprecation pointer means that the version is not deprecated; it is set only if the
    // registry sent a value.
    sourcebundle::ModulePackageInfo info{*v, nullptr};
    if (e.deprecation.value) {
      info.Deprecation = std::make_shared<const sourcebundle::ModulePackageVersionDeprecation>(
          sourcebundle::ModulePackageVersionDeprecation{e.deprecation.value->Reason,
                                                        e.deprecation.value->Link});
    }
    out.Versions.push_back(std::move(info));
  }
  return out;
}

Result<sourceaddrs::RemoteSource> getDownloadLocationFromResponse(
    const retryhttp::HttpResponse& resp, std::string_view pkg, const semver::Version& v) {
  std::string location = resp.Header.Get("X-Zorvane-Get");
  // Get gives an empty text for a header that is not there, so an absent and an empty address end
  // in the same error.
  if (location.empty()) {
    return Fail(fmt::format("failed to get download URL for {} {}", pkg, v.String()));
  }
  // Only these three beginnings count as relative. Other texts go to ParseRemoteSource unchanged,
  // as source addresses need not be plain URLs.
  if (location.starts_with("/") || location.starts_with("./") || location.starts_with("../")) {
    auto ref = url::Parse(location);
    if (!ref) {
      return Fail(fmt::format("invalid relative URL for {}: {}", pkg, ref.error().Message()));
    }
    url::URL base = resp.Request ? resp.Request->URL : url::URL{};
    // Resolved against the URL of the request held by the response: "./x.zip" from
    // /v1/a/1.0.0/download becomes /v1/a/1.0.0/x.zip.
    location = base.ResolveReference(*ref).String();
  }
  auto src = sourceaddrs::ParseRemoteSource(location);
  if (!src) {
    return Fail(fmt::format("invalid source address {} for {}: {}", Quote(location), pkg,
                            src.error().Message()));
  }
  return *src;
}

Result<sourceaddrs::RemoteSource> Client::fetchPackageSourceAddr(
    const Context& ctx, const url::URL& reqURL, const url::URL& authURL,
    std::string_view hostnameDisplay, std::string_view pkg, const semver::Version& v) {
  auto resp = send(ctx, reqURL, authURL, hostnameDisplay);
  if (!resp) return Fail(resp.error());
  retryhttp::HttpResponse& r = **resp;
  // Closes the body on every return below, including the error ones. It is never read, since the
  // address comes in a header.
  struct Closer {
    retryhttp::HttpResponse& r;
    ~Closer() { (void)r.Body->Close(); }
  } closer{r};
  // 204 is as good as 200 here, because no body is needed.
  if (r.StatusCode != 200 && r.StatusCode != 204) {
    return Fail(
        fmt::format("registry {} returned unexpected status code: {}", hostnameDisplay, r.Status));
  }
  return getDownloadLocationFromResponse(r, pkg, v);
}

Result<sourcebundle::ModulePackageSourceAddrResponse> Client::ModulePackageSourceAddr(
    const Context& ctx, const sourcebundle::ModulePackage& pkg, const semver::Version& v) {
  auto urls = requestURLs(pkg.Host, "modules.v1",
                          {pkg.Namespace, pkg.Name, pkg.TargetSystem, v.String(), "download"});
  if (!urls) return Fail(urls.error());
  auto src =
      fetchPackageSourceAddr(ctx, urls->req, urls->auth, pkg.Host.ForDisplay(), pkg.String(), v);
  if (!src) return Fail(src.error());
  return sourcebundle::ModulePackageSourceAddrResponse{*src};
}

Result<sourcebundle::ComponentPackageSourceAddrResponse> Client::ComponentPackageSourceAddr(
    const Context& ctx, const sourcebundle::ComponentPackage& pkg, const semver::Version& v) {
  // Unlike a module's, a component's path has no target system: namespace, name, version, then
  // "download".
  auto urls =
      requestURLs(pkg.Host, "components.v3", {pkg.Namespace, pkg.Name, v.String(), "download"});
  if (!urls) return Fail(urls.error());
  auto src =
      fetchPackageSourceAddr(ctx, urls->req, urls->auth, pkg.Host.ForDisplay(), pkg.String(), v);
  if (!src) return Fail(src.error());
  return sourcebundle::ComponentPackageSourceAddrResponse{*src};
}

Result<sourcebundle::ComponentPackageVersionsResponse> Client::ComponentPackageVersions(
    const Context& ctx, const sourcebundle::ComponentPackage& pkg) {
  // Starts at page 1 and asks for 100 entries at a time; page number 0 is kept to mean that no
  // page is left.
  ComponentVersionListOptions opts{.PageNumber = 1, .PageSize = 100};
  auto urls = requestURLs(pkg.Host, "components.v3", {pkg.Namespace, pkg.Name, "versions"});
  if (!urls) return Fail(urls.error());
  const std::string display = pkg.Host.ForDisplay();

  std::vector<ComponentVersion> kept;
  // Counted before each request, so kMaxComponentVersionPages pages may be read and one more is
  // refused without being asked for.
  int64_t pages = 0;
  while (opts.PageNumber != 0) {
    // A registry that keeps naming a next page would otherwise be asked for ever.
    if (++pages > kMaxComponentVersionPages) {
      return Fail(fmt::format("registry {} returned more than {} pages of component versions",
                              display, kMaxComponentVersionPages));
    }
    auto reqURL = url::Parse(urls->req.String());
    if (!reqURL) return Fail(reqURL.error());
    // A 404 passes the status check too, and its body is then decoded like that of a 200. The
    // credentials URL stays the same for all pages.
    auto body = makeRegistryRequest(ctx, WithQuery(*reqURL, opts), urls->auth, display, {200, 404});
    if (!body) return Fail(body.error());
    // The body is decoded twice, here for the page numbers and below for the items.
    auto pagination = parsePaginationMeta(*body);
    if (!pagination) return Fail(pagination.error());
    auto page = jsonapi::UnmarshalManyPayload<ComponentVersion>(*body);
    if (!page) return Fail(page.error());
    Logf(
        fmt::format("[TRACE] ComponentVersions Request CurrentPage: {}, NextPage: {}, "
                    "PageCount: {}",
                    opts.PageNumber, pagination->NextPage, page->size()));
    const int64_t next = pagination->NextPage;
    // The next page must have a higher number, which rules out loops: after page 2, page 3 or 5 is
    // accepted, page 2 or 1 is an error, and 0 ends the list.
    if (next != 0 && next <= opts.PageNumber) {
      return Fail(fmt::format("registry {} named page {} as the next page after page {}", display,
                              next, opts.PageNumber));
    }
    opts.PageNumber = next;
    for (auto& cv : *page) kept.push_back(std::move(cv));
  }

  sourcebundle::ComponentPackageVersionsResponse out;
  // Versions are parsed only after the last page has arrived, and a single bad one fails the whole
  // lookup.
  for (const ComponentVersion& cv : kept) {
    auto v = semver::ParseVersion(cv.Version);
    if (!v) {
      return Fail(Errorf("invalid registry response: invalid version {}: {}", Quote(cv.Version),
                         v.error()));
    }
    out.Versions.push_back({*v});
  }
  return out;
}

Result<ModuleVersion> Client::ModulePackageVersion(const Context& ctx,
                                                   const sourcebundle::ModulePackage& pkg,
                                                   std::string_view version) {
  // `version` goes into the path as given, escaped but not parsed, so whether it exists is for the
  // registry to answer.
  auto urls =
      requestURLs(pkg.Host, "modules.v1", {pkg.Namespace, pkg.Name, pkg.TargetSystem, version});
  if (!urls) return Fail(urls.error());
  auto body = makeRegistryRequest(ctx, urls->req, urls->auth, pkg.Host.ForDisplay(), {200});
  if (!body) return Fail(body.error());
  ModuleVersion mv;
  if (auto r = record::DecodeText(*body, mv); !r) {
    return Fail(Errorf("invalid registry response: {}", r.error()));
  }
  return mv;
}

// ---- ZVXService ----

Result<void> ZVXService::ParseConfig(std::string_view agentHost, std::string_view token) {
  auto u = url::Parse(agentHost);
  if (!u) return Fail(u.error());
  // Stored before discovery is set up, so after a failure below the address is new while
  // serviceDisco_ is unchanged; use the two together only after success.
  zvxAddr_ = *u;
  // The token is filed under the agent's own host, so credentials looked up for another host do
  // not find it.
  auto d = service_discovery::NewServiceDiscovery(
      u->String(), {{svchost::Hostname(u->Host), auth::HostCredentialsToken(std::string(token))}});
  if (!d) return Fail(d.error());
  serviceDisco_ = *d;
  return {};
}

}  // namespace zvk::registry
