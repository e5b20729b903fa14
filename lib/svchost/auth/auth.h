// Credentials for service hosts: a bearer token put on requests to one host, and the sources
// that say which credentials belong to which host.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/base/error.h"
#include "lib/dynval/value.h"
#include "lib/retryhttp/http.h"
#include "lib/svchost/svchost.h"
#include "lib/url/url.h"

namespace zvk::auth {

using svchost::Hostname;

// Credentials for one host.
class HostCredentials {
 public:
  virtual ~HostCredentials() = default;
  // Puts the credentials on an outgoing request.
  virtual void PrepareRequest(retryhttp::HttpRequest& req) const = 0;
  // The bearer token.
  virtual std::string Token() const = 0;
};
using HostCredentialsPtr = std::shared_ptr<const HostCredentials>;

// Credentials that a source can keep.
class HostCredentialsWritable : public HostCredentials {
 public:
  // The form in which a credentials source stores them.
  virtual dynval::Value ToStore() const = 0;
};

// A bearer token.
class HostCredentialsToken final : public HostCredentialsWritable {
 public:
  explicit HostCredentialsToken(std::string token) : token_(std::move(token)) {}
  // Sets "Authorization: Bearer <token>", replacing any earlier value.
  void PrepareRequest(retryhttp::HttpRequest& req) const override;
  std::string Token() const override { return token_; }
  // An object with the one string attribute "token".
  dynval::Value ToStore() const override;

 private:
  std::string token_;
};

// Answers, for a host, which credentials to use. An answer without credentials (null) and
// without error means the host has none.
class CredentialsSource {
 public:
  virtual ~CredentialsSource() = default;
  [[nodiscard]] virtual Result<HostCredentialsPtr> ForHost(const Hostname& host) = 0;
  [[nodiscard]] virtual Result<void> ForgetForHost(const Hostname& host) = 0;
  [[nodiscard]] virtual Result<void> StoreForHost(const Hostname& host,
                                                  const HostCredentialsWritable& creds) = 0;
};
using CredentialsSourcePtr = std::shared_ptr<CredentialsSource>;

// The token credentials an object value holds in a known, non-null string attribute "token";
// null otherwise.
HostCredentialsPtr HostCredentialsFromObject(const dynval::Value& obj);

// Per host, a map whose "token" entry (a std::string) is the token; an absent map gives none.
using StaticCredentials =
    std::unordered_map<Hostname, std::optional<std::map<std::string, std::any>>>;

// A read-only source over `creds`; with no map at all it gives no credentials for any host.
// Storing and forgetting fail.
CredentialsSourcePtr StaticCredentialsSource(std::optional<StaticCredentials> creds);

// Whether a request to `u` may carry a host's token: https, or http to a loopback host
// ("localhost", 127.0.0.0/8, ::1). The caller also checks that the host is the token's own.
bool MayCarryToken(const url::URL& u);

}  // namespace zvk::auth
