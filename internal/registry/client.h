// The module and component registry client: finds a package host's registry through service
// discovery and asks it which versions a package has, where a version can be downloaded, and
// what the registry knows about one module version. ZVXService holds, for one job, the agent's
// service address and the service discovery made for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/record/record.h"
#include "lib/retryhttp/client.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/svchost/disco/disco.h"
#include "lib/url/url.h"

namespace zvk::registry {

using record::Field;

// Largest registry answer body read.
inline constexpr size_t kMaxRegistryBodyBytes = size_t{16} << 20;
// Most pages of component versions followed.
inline constexpr int64_t kMaxComponentVersionPages = 1000;

struct Deprecation {
  std::string Reason;
  std::string Link;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Reason", &Deprecation::Reason, R"(json:"reason")"),
                           Field("Link", &Deprecation::Link, R"(json:"link")"));
  }
  bool operator==(const Deprecation&) const = default;
};

// A point in time read from RFC 3339 text.
struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);
};

// What a module registry says about one module version.
struct ModuleVersion {
  std::string ID, Owner, Namespace, Name, Version, Provider, Description, Source;
  Timestamp PublishedAt;
  int64_t Downloads = 0;
  bool Verified = false;
  // Absent when the version is not deprecated (also for null).
  std::optional<registry::Deprecation> Deprecation;

  [[nodiscard]] Result<void> DecodeJSON(json::Value v);
};

// A component version resource.
struct ComponentVersion {
  int64_t ID = 0;
  std::string Namespace, Name, Version;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("ID", &ComponentVersion::ID, R"(jsonapi:"primary,component-versions")"),
        Field("Namespace", &ComponentVersion::Namespace, R"(jsonapi:"attr,namespace")"),
        Field("Name", &ComponentVersion::Name, R"(jsonapi:"attr,name")"),
        Field("Version", &ComponentVersion::Version, R"(jsonapi:"attr,version")"));
  }
};

struct ComponentVersionListOptions {
  int64_t PageNumber = 0;  // "page[number]", left out when 0
  int64_t PageSize = 0;    // "page[size]", left out when 0
};

struct Pagination {
  int64_t CurrentPage = 0, PreviousPage = 0, NextPage = 0, TotalCount = 0, TotalPages = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("CurrentPage", &Pagination::CurrentPage, R"(json:"current-page")"),
                           Field("PreviousPage", &Pagination::PreviousPage, R"(json:"prev-page")"),
                           Field("NextPage", &Pagination::NextPage, R"(json:"next-page")"),
                           Field("TotalCount", &Pagination::TotalCount, R"(json:"total-count")"),
                           Field("TotalPages", &Pagination::TotalPages, R"(json:"total-pages")"));
  }
};

// The pagination under "meta"."pagination" of a body (zeros when missing).
[[nodiscard]] Result<Pagination> parsePaginationMeta(std::string_view body);

// Safe for concurrent use; keeps no state of its own.
class Client final : public sourcebundle::RegistryClient {
 public:
  Client(std::shared_ptr<disco::Disco> d, std::shared_ptr<retryhttp::Client> httpClient)
      : disco_(std::move(d)), httpClient_(std::move(httpClient)) {}

  Result<sourcebundle::ModulePackageVersionsResponse> ModulePackageVersions(
      const Context& ctx, const sourcebundle::ModulePackage& pkg) override;
  Result<sourcebundle::ModulePackageSourceAddrResponse> ModulePackageSourceAddr(
      const Context& ctx, const sourcebundle::ModulePackage& pkg,
      const semver::Version& v) override;
  Result<sourcebundle::ComponentPackageVersionsResponse> ComponentPackageVersions(
      const Context& ctx, const sourcebundle::ComponentPackage& pkg) override;
  Result<sourcebundle::ComponentPackageSourceAddrResponse> ComponentPackageSourceAddr(
      const Context& ctx, const sourcebundle::ComponentPackage& pkg,
      const semver::Version& v) override;
  [[nodiscard]] Result<ModuleVersion> ModulePackageVersion(const Context& ctx,
                                                           const sourcebundle::ModulePackage& pkg,
                                                           std::string_view version);

  // Puts the token of the registry's host on `req`: only when the request goes over https (or
  // plain http to loopback) to the host the token is stored for.
  void addHeadersToRequest(retryhttp::HttpRequest& req, const url::URL& authURL);

 private:
  struct RequestURLs {
    url::URL req;   // the registry base URL and the escaped segments
    url::URL auth;  // the base URL and the first segment (the namespace)
  };
  Result<url::URL> registryBaseURL(const svchost::Hostname& host, std::string_view service);
  Result<RequestURLs> requestURLs(const svchost::Hostname& host, std::string_view service,
                                  std::initializer_list<std::string_view> segments);
  Result<retryhttp::ResponsePtr> send(const Context& ctx, const url::URL& reqURL,
                                      const url::URL& authURL, std::string_view hostnameDisplay);
  Result<std::string> makeRegistryRequest(const Context& ctx, const url::URL& reqURL,
                                          const url::URL& authURL, std::string_view hostnameDisplay,
                                          const std::set<int>& accepted);
  Result<sourceaddrs::RemoteSource> fetchPackageSourceAddr(
      const Context& ctx, const url::URL& reqURL, const url::URL& authURL,
      std::string_view hostnameDisplay, std::string_view pkg, const semver::Version& v);

  std::shared_ptr<disco::Disco> disco_;
  std::shared_ptr<retryhttp::Client> httpClient_;
};

// The location a download answer names, as a remote source.
[[nodiscard]] Result<sourceaddrs::RemoteSource> getDownloadLocationFromResponse(
    const retryhttp::HttpResponse& resp, std::string_view pkg, const semver::Version& v);

// The agent's service address and the service discovery of one job.
class ZVXService {
 public:
  // Parses the service address and makes the discovery holding `token` for its host.
  [[nodiscard]] Result<void> ParseConfig(std::string_view agentHost, std::string_view token);
  std::shared_ptr<disco::Disco> GetServiceDiscovery() const { return serviceDisco_; }
  const std::optional<url::URL>& GetZVXAddress() const { return zvxAddr_; }

 private:
  std::optional<url::URL> zvxAddr_;
  std::shared_ptr<disco::Disco> serviceDisco_;
};

}  // namespace zvk::registry
