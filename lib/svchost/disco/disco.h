// Service discovery: a service host publishes at "/.well-known/zorvane.json" a JSON object that
// maps service identifiers ("modules.v1") to base URLs. Disco fetches that document once per host
// and caches it, turns (host, service identifier) into a URL, lets callers pin the services of a
// host without a request, and carries the credentials source used for the hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/retryhttp/http.h"
#include "lib/svchost/auth/auth.h"
#include "lib/svchost/svchost.h"
#include "lib/url/url.h"

namespace zvk::disco {

using svchost::Hostname;

// The top-level object of a discovery document; null when the host has none.
using Services = std::shared_ptr<const nlohmann::json>;

// Largest discovery document read.
inline constexpr int64_t kMaxDiscoDocBytes = 1048576;
// Path of the discovery document on every host.
inline constexpr std::string_view kDiscoPath = "/.well-known/zorvane.json";

// Error payloads (found with Error::As).
struct ErrServiceNotProvided {
  std::string hostname;  // display form; empty when the host has no document
  std::string service;
};
struct ErrVersionNotSupported {
  std::string hostname;
  std::string service;
  std::string version;
};
struct ErrNoVersionConstraints {
  bool disabled = false;
};
// The discovery request failed after the client's retries; the cause is the client's error.
struct ErrServiceDiscoveryNetworkRequest {};

Error MakeErrServiceNotProvided(std::string hostname, std::string service);
Error MakeErrVersionNotSupported(std::string hostname, std::string service, std::string version);
Error MakeErrNoVersionConstraints(bool disabled);

using OAuthGrantType = std::string;

// "authz_code" uses both endpoints, "password" the token endpoint only, anything else neither.
bool UsesAuthorizationEndpoint(const OAuthGrantType& t);
bool UsesTokenEndpoint(const OAuthGrantType& t);

class OAuthGrantTypeSet {
 public:
  OAuthGrantTypeSet() = default;
  explicit OAuthGrantTypeSet(std::set<OAuthGrantType> types) : types_(std::move(types)) {}
  bool Has(const OAuthGrantType& t) const { return types_.contains(t); }
  bool RequiresAuthorizationEndpoint() const;
  bool RequiresTokenEndpoint() const;
  // disco.NewOAuthGrantTypeSet("a", "b")
  std::string GoString() const;
  bool operator==(const OAuthGrantTypeSet&) const = default;

 private:
  std::set<OAuthGrantType> types_;
};

// How a client authenticates at the token endpoint.
enum class AuthStyle { kAutoDetect, kInParams, kInHeader };

// The OAuth 2.0 endpoints of a client.
struct OAuthEndpoint {
  std::string AuthURL;
  std::string DeviceAuthURL;
  std::string TokenURL;
  zvk::disco::AuthStyle AuthStyle = AuthStyle::kAutoDetect;
};

struct OAuthClient {
  std::string ID;
  std::optional<url::URL> AuthorizationURL;
  std::optional<url::URL> TokenURL;
  uint16_t MinPort = 1024;
  uint16_t MaxPort = 65535;
  OAuthGrantTypeSet SupportedGrantTypes;
  std::vector<std::string> Scopes;

  // The URLs as texts (empty when absent), client authentication in the request parameters.
  OAuthEndpoint Endpoint() const;
};

// Version constraints a versions service gives for a product.
struct Constraints {
  std::string Service;
  std::string Product;
  std::string Minimum;
  std::string Maximum;
  std::vector<std::string> Excluding;
};

// One discovered host; never changed after it is made.
class Host {
 public:
  Host(url::URL discoURL, std::string hostname, Services services,
       std::shared_ptr<retryhttp::RoundTripper> transport);

  // The URL of the service, resolved against the document's URL when relative.
  [[nodiscard]] Result<url::URL> ServiceURL(std::string_view id) const;
  [[nodiscard]] Result<OAuthClient> ServiceOAuthClient(std::string_view id) const;
  // Asks the host's "versions.v1" service for the constraints of `product`.
  [[nodiscard]] Result<Constraints> VersionConstraints(std::string_view id,
                                                       std::string_view product) const;

  const url::URL& DiscoURL() const { return discoURL_; }
  const std::string& Hostname() const { return hostname_; }
  const Services& services() const { return services_; }

 private:
  Result<url::URL> parseURL(std::string_view text) const;
  // ErrVersionNotSupported or ErrServiceNotProvided for an id the document has no text for.
  Error notProvided(std::string_view name, std::string_view version) const;

  url::URL discoURL_;
  std::string hostname_;
  Services services_;
  std::shared_ptr<retryhttp::RoundTripper> transport_;
};
using HostPtr = std::shared_ptr<const Host>;

// Sets the User-Agent header on requests that have none, then passes them on.
class userAgentRoundTripper final : public retryhttp::RoundTripper {
 public:
  userAgentRoundTripper(std::shared_ptr<retryhttp::RoundTripper> inner, std::string userAgent)
      : innerRt(std::move(inner)), userAgent(std::move(userAgent)) {}
  Result<retryhttp::ResponsePtr> RoundTrip(retryhttp::HttpRequest& req) override;

  std::shared_ptr<retryhttp::RoundTripper> innerRt;
  std::string userAgent;
};

// The shared default transport: a pooled transport with the user agent "zorvane-svchost/1.0".
std::shared_ptr<retryhttp::RoundTripper> DefaultTransport();

// All methods are safe for concurrent use. Lock order: mu_, then whatever the credentials source
// takes inside ForHost.
class Disco {
 public:
  // A Disco with the given credentials source (none: no credentials) and the default transport.
  explicit Disco(auth::CredentialsSourcePtr credsSrc = nullptr);

  [[nodiscard]] Result<HostPtr> Discover(const Hostname& host);
  [[nodiscard]] Result<url::URL> DiscoverServiceURL(const Hostname& host, std::string_view id);

  [[nodiscard]] Result<auth::HostCredentialsPtr> CredentialsForHost(const Hostname& host);
  // The source set, or the empty static source when none was.
  auth::CredentialsSourcePtr CredentialsSource();
  void SetCredentialsSource(auth::CredentialsSourcePtr src);

  // Pins the services of a host (null counts as none); no request is made.
  void ForceHostServices(const Hostname& host, Services services);

  void Alias(const Hostname& alias, const Hostname& target);
  void ForgetAlias(const Hostname& alias);
  void Forget(const Hostname& host);
  void ForgetAll();

  // A new pooled transport with this user agent; hosts made earlier keep theirs.
  void SetUserAgent(std::string userAgent);
  // The round tripper of discovery requests and of hosts made from now on (for instance one
  // that trusts a particular certificate authority).
  void SetTransport(std::shared_ptr<retryhttp::RoundTripper> transport);
  std::shared_ptr<retryhttp::RoundTripper> Transport();

 private:
  Result<HostPtr> discover(const Hostname& host);
  Result<HostPtr> discoverRemote(const Hostname& host);

  std::mutex mu_;
  std::unordered_map<Hostname, Hostname> aliases_;
  std::unordered_map<Hostname, HostPtr> hostCache_;
  auth::CredentialsSourcePtr credsSrc_;
  std::shared_ptr<retryhttp::RoundTripper> transport_;
};

// A round tripper that gives every attempt `limit` from the moment it is sent until its body is
// read, like a client-wide time limit.
std::shared_ptr<retryhttp::RoundTripper> WithAttemptTimeout(
    std::shared_ptr<retryhttp::RoundTripper> inner, std::chrono::milliseconds limit);

}  // namespace zvk::disco
