// The credential lease cache of one source bundle job: the service's lease endpoint hands out a
// credential (a bearer token, a user name and password, or an SSH key) for a set of packages,
// with an expiry time and a refresh token. The cache asks once per package, keeps a lease until
// two minutes before it expires and remembers for 30 minutes that a package has none.
//
// The lease endpoint's token is sent only over https to the agent's own service host (plain http
// only when that host is a loopback address) and never across a redirect to another host.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/record/record.h"
#include "lib/url/url.h"

namespace zvk::stacksources {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// A credential of one of the kinds below; the base has no operation of its own.
class Credential {
 public:
  virtual ~Credential() = default;
};
using CredentialPtr = std::shared_ptr<const Credential>;

class OAuthTokenCredential final : public Credential {
 public:
  explicit OAuthTokenCredential(std::string token) : token_(std::move(token)) {}
  const std::string& BearerToken() const { return token_; }

 private:
  std::string token_;
};

class UsernamePasswordCredential final : public Credential {
 public:
  UsernamePasswordCredential(std::string user, std::string password)
      : Username(std::move(user)), Password(std::move(password)) {}
  // Both parts, the password marked as set.
  url::Userinfo URLUserinfo() const { return url::UserPassword(Username, Password); }
  std::string Username;
  std::string Password;
};

class SshCredential final : public Credential {
 public:
  SshCredential(std::string user, std::string key)
      : Username(std::move(user)), PrivateKey(std::move(key)) {}
  std::string Username;
  std::string PrivateKey;
};

// "user:password" split at the first colon; without a colon the whole text is the user name.
std::shared_ptr<const UsernamePasswordCredential> BasicAuthCredential(std::string_view basic);

// The wire records of the lease endpoint.
struct APIPackageKey {
  std::string SourceType;
  std::string URL;
  static constexpr auto Fields() {
    return std::make_tuple(
        record::Field("SourceType", &APIPackageKey::SourceType, R"(json:"source_type")"),
        record::Field("URL", &APIPackageKey::URL, R"(json:"URL")"));
  }
};
struct APIRespLease {
  std::vector<APIPackageKey> PackageKeys;
  std::string OAuthToken, BasicAuth, SshUser, SshPrivateKey, Expiration, RefreshToken;
  static constexpr auto Fields() {
    using L = APIRespLease;
    return std::make_tuple(
        record::Field("PackageKeys", &L::PackageKeys, R"(json:"packages")"),
        record::Field("OAuthToken", &L::OAuthToken, R"(json:"oauth_token")"),
        record::Field("BasicAuth", &L::BasicAuth, R"(json:"basic_auth")"),
        record::Field("SshUser", &L::SshUser, R"(json:"ssh_user")"),
        record::Field("SshPrivateKey", &L::SshPrivateKey, R"(json:"ssh_private_key")"),
        record::Field("Expiration", &L::Expiration, R"(json:"expires")"),
        record::Field("RefreshToken", &L::RefreshToken, R"(json:"refresh_token")"));
  }
};
struct APIRespRoot {
  std::vector<APIRespLease> Leases;
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("Leases", &APIRespRoot::Leases, R"(json:"leases")"));
  }
};

// Parses an RFC 3339 date and time.
[[nodiscard]] Result<Time> ParseTime(std::string_view text);

class CredentialsManager {
 public:
  // `serviceAddr` is the agent's service address: the only host the lease token may go to.
  // `now` is the clock (tests set their own).
  CredentialsManager(std::optional<url::URL> leaseAPIURL, std::string apiToken,
                     telemetry::Telemetry telemetry, std::optional<url::URL> serviceAddr,
                     std::function<Time()> now = {});

  // The credential for the package, or none (no error): fetch anonymously. Holds the cache's
  // lock for the whole lookup, the lease request included.
  [[nodiscard]] Result<CredentialPtr> GetCredentialForPackage(const Context& ctx,
                                                              std::string_view sourceType,
                                                              const url::URL& pkgURL);
  // Stores a lease that the job handed in.
  void RegisterExternalLease(std::string_view sourceType, const url::URL& pkgURL,
                             CredentialPtr credential, Time expires, std::string refreshToken);
  // The URL a package's lease is stored under: for git without "ref" parameters and without the
  // last path element's extension.
  url::URL normalizePackageURL(std::string_view sourceType, const url::URL& pkgURL) const;

 private:
  struct credentialsLease {
    Time renewTime;
    CredentialPtr credential;
    std::string refreshToken;
  };
  using credentialsLeaseKey = std::pair<std::string, std::string>;

  [[nodiscard]] Result<APIRespRoot> requestLease(const Context& ctx, const std::string& sourceType,
                                                 const std::string& effURL,
                                                 const std::string& refreshToken);
  [[nodiscard]] Result<void> checkLeaseURL() const;

  std::optional<url::URL> leaseAPIURL_;
  std::string apiToken_;
  std::map<credentialsLeaseKey, credentialsLease> leases_;
  std::mutex mu_;
  telemetry::Telemetry telemetry_;
  std::optional<url::URL> serviceAddr_;
  std::function<Time()> now_;
};

}  // namespace zvk::stacksources
