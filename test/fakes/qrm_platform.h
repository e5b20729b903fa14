// A stand-in for the cloud platform on loopback over TLS (a certificate made at start; trust
// CertFile()): the workload identity exchange, the OAuth2 token endpoint (client credentials,
// authorization code, refresh), an authorization endpoint that sends the browser straight back to
// the redirect URL with a code, and, on a plain-HTTP listener of its own, an instance metadata
// service, and the hosted secrets open-secret call, which wants a bearer token the platform issued.
// A second TLS listener with the same certificate stands for another host. Every request is
// recorded.
//
//   auto platform = fakes::QRMPlatform::Start();
//   ... NewQRMConfig(WithAPI((*platform)->Address(), TLSConfig{.CAFile = (*platform)->CertFile()}))
//   EXPECT_EQ((*platform)->Requests("/2019-12-10/").size(), 1);
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace zvk::fakes {

// Orders header names without regard to letter case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) <
             std::tolower(static_cast<unsigned char>(y));
    });
  }
};

struct QRMRequest {
  std::string Method;
  std::string Path;    // decoded
  std::string Target;  // as sent: escaped path and query
  std::string Query;   // raw, without "?"
  int Port = 0;        // the listener's port
  std::multimap<std::string, std::string, HeaderNameLess> Headers;
  std::string Body;
};

class QRMPlatform {
 public:
  static Result<std::unique_ptr<QRMPlatform>> Start();
  ~QRMPlatform();
  QRMPlatform(const QRMPlatform&) = delete;
  QRMPlatform& operator=(const QRMPlatform&) = delete;

  std::string CertFile() const;
  // "127.0.0.1:<port>" of the TLS listener.
  std::string Address() const;
  // "https://127.0.0.1:<port>".
  std::string URL() const;
  // "127.0.0.1:<port>" of the plain metadata listener.
  std::string MetadataAddress() const;
  // "127.0.0.1:<port>" of the second TLS listener (another host to redirect to).
  std::string OtherAddress() const;

  // Recorded requests whose path begins with `prefix`, in arrival order.
  std::vector<QRMRequest> Requests(const std::string& prefix = "/") const;

  // The answer of the next exchanges instead of a fresh token (status and body).
  void SetExchangeAnswer(int status, std::string body);
  // Lifetime of issued tokens, in seconds (default 3600).
  void SetExpiresIn(int seconds);
  // The service principal the token endpoint accepts (HTTP Basic).
  void SetClient(std::string id, std::string secret);
  // The state the authorization endpoint sends back instead of the one it was given.
  void SetCallbackState(std::optional<std::string> state);
  // Credentials and region the metadata service hands out; the version-2 session token it
  // requires when `require_session` is set.
  void SetMetadata(std::string region, std::string role, std::string key_id, std::string secret,
                   std::string token, bool require_session);

  // The app secret GET "/2023-11-28/<resource name>:open" answers with (status 200, this JSON
  // body); unknown names get 404 with a status body, requests without an issued bearer token 401.
  void SetAppSecret(std::string resource_name, std::string body);
  // The answer of every open-secret call instead (status, body, Content-Type; an empty type is
  // sent as an empty header, which clients treat as none).
  void SetOpenAnswer(int status, std::string body, std::string content_type);
  // Open-secret calls on the first listener answer 307 to `location` instead.
  void SetOpenRedirect(std::string location);

  // A refresh token the token endpoint accepts, as if from an earlier login.
  std::string IssueRefreshToken();

  // Tokens issued so far, as the token endpoint and the exchange handed them out.
  std::vector<std::string> IssuedAccessTokens() const;
  std::vector<std::string> IssuedRefreshTokens() const;

 private:
  struct Impl;
  explicit QRMPlatform(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvk::fakes
