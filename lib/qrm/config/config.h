// The configuration of the cloud platform SDK for one geography: endpoints, TLS settings, the
// interactive login's OAuth2 settings, optional client credentials, profile and credential file,
// and the caching token source that hands out access tokens. Built once by NewQRMConfig from
// options, then read-only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/oauth2/oauth2.h"
#include "lib/qrm/auth/browser_login.h"
#include "lib/url/url.h"

namespace zvk::qrm::config {

using TLSConfig = oauth2::TLSConfig;

struct UserProfile {
  std::string OrganizationID;
  std::string ProjectID;
};

// "openid", "offline_access": the scopes of every configuration's login.
const std::vector<std::string>& OAuth2Scopes();

// A finished configuration. It is also the token source of platform API calls.
class QRMConfig : public oauth2::TokenSource {
 public:
  virtual std::string APIAddress() const = 0;
  // None means plain HTTP to the API.
  virtual std::optional<TLSConfig> APITLSConfig() const = 0;
  // Removes the login entry from the token cache file.
  [[nodiscard]] virtual Result<void> Logout() const = 0;
  virtual url::URL PortalURL() const = 0;
  virtual const UserProfile& Profile() const = 0;
  virtual std::string TethronAddress() const = 0;
  virtual std::optional<TLSConfig> TethronTLSConfig() const = 0;
};

class qrmConfig;
// Changes the configuration while it is built.
using Option = std::function<Result<void>(qrmConfig&)>;

Option WithGeography(std::string geography);
Option WithClientCredentials(std::string client_id, std::string client_secret);
Option WithPortalURL(std::string portal_url);
Option WithAuth(std::string auth_url, std::optional<TLSConfig> tls);
Option WithOAuth2ClientID(std::string client_id);
Option WithProfile(UserProfile profile);
Option WithCredentialFilePath(std::string path);
Option WithAPI(std::string address, std::optional<TLSConfig> tls);
Option FromEnv();
// How the browser login waits and opens the browser (tests use a short wait and a stub opener).
Option WithLoginOptions(auth::LoginOptions opts);

[[nodiscard]] Result<std::shared_ptr<QRMConfig>> NewQRMConfig(const std::vector<Option>& options);

}  // namespace zvk::qrm::config
