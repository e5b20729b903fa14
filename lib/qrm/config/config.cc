/*
 * Builds the finished configuration by layering: defaults and the US geography first, then the
 * caller's options in list order, each a closure that writes into the shared qrmConfig record, so
 * a later option overrides an earlier one. When the options are done, SetTokenSource picks a
 * credential from the record and wraps it in a token source backed by the cache file. Validate
 * then checks the record as a whole. The order matters, because the token source is made from the
 * addresses, TLS settings and geography as they stand at that moment. The first failure ends the
 * build and no configuration is returned.
 */
#include "lib/qrm/config/config.h"

#include <strings.h>

#include <cstdlib>

#include "buildsettings/buildsettings.h"
#include "lib/base/gofmt.h"
#include "lib/qrm/auth/credential_file.h"
#include "lib/qrm/tokencache/tokencache.h"
#include "lib/qrm/workload/workload.h"

namespace zvk::qrm::config {

// The one record behind QRMConfig.
class qrmConfig final : public QRMConfig {
 public:
  // When both are non-empty they win over a credential file in SetTokenSource; when just one is,
  // Validate rejects the configuration.
  std::string clientID, clientSecret;
  // Holds its auth and token URLs as strings of their own beside authURL, so code that changes the
  // auth endpoint has to write both.
  oauth2::Config oauth2Config;
  url::URL authURL;
  // Not optional, unlike the API and Tethron settings: the auth URL must be https, so there is no
  // "TLS off" state to hold.
  TLSConfig authTLSConfig;
  // Null until SetTokenSource succeeds. Token() dereferences it unchecked, which holds because
  // NewQRMConfig returns the object only after that step.
  std::shared_ptr<oauth2::TokenSource> tokenSource;
  url::URL portalURL;
  std::string apiAddress;
  std::optional<TLSConfig> apiTLSConfig;
  std::string geography;
  std::string tethronAddress;
  std::optional<TLSConfig> tethronTLSConfig;
  // Must not be null: Profile() and Validate() dereference it. NewQRMConfig puts an empty profile
  // here before it runs an option.
  std::shared_ptr<UserProfile> profile;
  // Set by WithCredentialFilePath. While it is empty, SetTokenSource may look for the default
  // credential file instead.
  std::optional<auth::CredentialFile> credentialFile;
  auth::LoginOptions loginOptions;

  std::string APIAddress() const override { return apiAddress; }
  std::optional<TLSConfig> APITLSConfig() const override { return apiTLSConfig; }
  // Works on the cache file alone; tokenSource is left as it is.
  Result<void> Logout() const override {
    auto path = tokencache::TokenCacheFile();
    if (!path) return Fail(Errorf("failed to get token cache file: {}", path.error()));
    if (auto r = tokencache::ClearLoginCache(*path); !r) {
      return Fail(Errorf("failed to clear cached login token: {}", r.error()));
    }
    return {};
  }
  url::URL PortalURL() const override { return portalURL; }
  const UserProfile& Profile() const override { return *profile; }
  std::string TethronAddress() const override { return tethronAddress; }
  std::optional<TLSConfig> TethronTLSConfig() const override { return tethronTLSConfig; }
  Result<oauth2::Token> Token() override { return tokenSource->Token(); }

  Result<void> SetTokenSource();
  Result<void> Validate() const;
};

namespace {

// The API information the workload provider reads; a copy, so the provider holds no reference
// back to the configuration that owns it.
struct APIValues final : workload::APIInfo {
  std::string address;
  std::optional<TLSConfig> tls;
  std::string APIAddress() const override { return address; }
  std::optional<TLSConfig> APITLSConfig() const override { return tls; }
};

// Overwrites the endpoints, the login's client ID and its URLs together, so WithGeography placed
// after WithPortalURL or WithAPI replaces their addresses. TLS settings, profile and credentials
// stay as they were.
Result<void> ConfigFromGeography(qrmConfig& c, const std::string& geography) {
  std::string_view auth, portal, api, tethron, client;
  if (geography == "us") {
    auth = buildsettings::kQRMUSAuthURL;
    portal = buildsettings::kQRMUSPortalURL;
    api = buildsettings::kQRMUSAPIHost;
    tethron = buildsettings::kQRMUSTethronHost;
    client = buildsettings::kQRMUSLoginClientID;
  } else if (geography == "eu") {
    auth = buildsettings::kQRMEUAuthURL;
    portal = buildsettings::kQRMEUPortalURL;
    api = buildsettings::kQRMEUAPIHost;
    tethron = buildsettings::kQRMEUTethronHost;
    client = buildsettings::kQRMEULoginClientID;
  } else {
    return Fail(fmt::format("qrm geography {} invalid. Supported: {}", geography,
                            FormatList(tokencache::Geographies())));
  }
  // Both URLs are parsed before the first field is written, so a failure leaves the configuration
  // unchanged.
  auto a = url::Parse(auth);
  auto p = url::Parse(portal);
  if (!a || !p) return Fail("qrm geography " + geography + ": built-in URLs do not parse");
  c.authURL = *a;
  c.portalURL = *p;
  // The US host gets a port here, while the EU constant is used as it stands.
  c.apiAddress = geography == "us" ? std::string(api) + ":443" : std::string(api);
  c.tethronAddress = std::string(tethron) + ":7224";
  c.oauth2Config.ClientID = std::string(client);
  c.oauth2Config.AuthURL = std::string(auth) + "/oauth2/auth";
  c.oauth2Config.TokenURL = std::string(auth) + "/oauth2/token";
  c.oauth2Config.RedirectURL = "http://localhost:8443/oidc/callback";
  c.geography = geography;
  return {};
}

// Two layers of result: an error means the text was not understood, while success with an empty
// optional means TLS is off. An empty string counts as not understood, so a variable that is
// defined but empty fails.
Result<std::optional<TLSConfig>> TLSConfigForSetting(const std::string& value) {
  if (value == "disabled") return std::optional<TLSConfig>();
  if (value == "insecure") return std::optional<TLSConfig>(TLSConfig{"", true});
  return Fail("invalid TLS setting value: " + Quote(value));
}

const char* Env(const char* name) { return std::getenv(name); }

// Runs in a fixed order in which later variables override earlier ones. With QRM_GEOGRAPHY=eu and
// QRM_API_ADDRESS=x, the API address is x and the portal remains the EU one. A variable that is
// defined but empty counts as set, since the tests are for null.
Result<void> ApplyFromEnv(qrmConfig& c) {
  // The pair is applied when both variables are defined; one alone is passed over without an
  // error.
  if (const char* id = Env("QRM_CLIENT_ID"), *secret = Env("QRM_CLIENT_SECRET"); id && secret) {
    if (auto r = WithClientCredentials(id, secret)(c); !r) {
      return Fail(Errorf("failed to set client credentials from environment variables ({}, {}): {}",
                         "QRM_CLIENT_ID", "QRM_CLIENT_SECRET", r.error()));
    }
  }
  if (const char* g = Env("QRM_GEOGRAPHY")) {
    if (auto r = WithGeography(g)(c); !r) {
      return Fail(Errorf("failed to set geography from environment variable ({}): {}",
                         "QRM_GEOGRAPHY", r.error()));
    }
  }
  // A plain function pointer is enough for the factory because the lambdas in the table capture
  // nothing.
  struct Row {
    const char* name;
    Option (*make)(const std::string&);
  };
  for (const Row& row : {
           // Passing no TLS setting resets authTLSConfig to its default, so QRM_AUTH_TLS has to be
           // read after this table.
           Row{"QRM_AUTH_URL", [](const std::string& v) { return WithAuth(v, std::nullopt); }},
           Row{"QRM_OAUTH_CLIENT_ID", [](const std::string& v) { return WithOAuth2ClientID(v); }},
           Row{"QRM_PORTAL_URL", [](const std::string& v) { return WithPortalURL(v); }},
       }) {
    if (const char* v = Env(row.name)) {
      if (auto r = row.make(v)(c); !r) {
        return Fail(Errorf("failed to parse environment variable {}: {}", row.name, r.error()));
      }
    }
  }
  if (const char* v = Env("QRM_API_ADDRESS")) c.apiAddress = v;
  if (const char* v = Env("QRM_API_HOST")) {
    std::string s = v;
    if (s.size() >= 8 && ::strncasecmp(s.c_str(), "https://", 8) == 0) s.erase(0, 8);
    c.apiAddress = s;
  }
  // An undefined variable leaves the current setting alone; the setter runs once the value has
  // been understood.
  auto tls = [](const char* name, auto set) -> Result<void> {
    const char* v = Env(name);
    if (!v) return {};
    auto t = TLSConfigForSetting(v);
    if (!t) {
      return Fail(
          Errorf("failed to configure TLS based on environment variable {}: {}", name, t.error()));
    }
    set(*t);
    return {};
  };
  if (auto r = tls("QRM_API_TLS", [&](auto t) { c.apiTLSConfig = t; }); !r) return r;
  // "disabled" arrives as an empty optional and becomes a default TLSConfig here, because the auth
  // setting cannot be absent.
  if (auto r = tls("QRM_AUTH_TLS", [&](auto t) { c.authTLSConfig = t.value_or(TLSConfig{}); });
      !r) {
    return r;
  }
  if (const char* v = Env("QRM_TETHRON_ADDRESS")) c.tethronAddress = v;
  if (auto r = tls("QRM_TETHRON_TLS", [&](auto t) { c.tethronTLSConfig = t; }); !r) return r;
  if (const char* org = Env("QRM_ORGANIZATION_ID"), *proj = Env("QRM_PROJECT_ID"); org && proj) {
    if (auto r = WithProfile(UserProfile{org, proj})(c); !r) {
      return Fail(
          Errorf("failed to configure profile fields based on environment variables ({}, {}): {}",
                 "QRM_ORGANIZATION_ID", "QRM_PROJECT_ID", r.error()));
    }
  }
  return {};
}

}  // namespace

// Picks the credential in this order: the explicit client ID and secret, the file given by option,
// the default file, and last the browser login. Whatever is chosen is then wrapped by the matching
// token cache constructor. It copies settings out of the record, so changing them afterwards does
// not reach the token source.
Result<void> qrmConfig::SetTokenSource() {
  auto cache_file = tokencache::TokenCacheFile();
  if (!cache_file) return std::unexpected(cache_file.error());

  auto auth_client = oauth2::NewHTTPClient(authTLSConfig);
  oauth2::ClientCredentialsConfig cc;
  url::URL token_url = authURL;
  token_url.Path = "/oauth2/token";
  token_url.RawPath.clear();
  cc.TokenURL = token_url.String();
  cc.EndpointParams.Set("audience", std::string(buildsettings::kQRMAPIAudience));
  cc.Client = auth_client;
  auto client_credentials = [&](std::string id, std::string secret) {
    cc.ClientID = std::move(id);
    cc.ClientSecret = std::move(secret);
    return oauth2::ReuseTokenSource(oauth2::ClientCredentialsTokenSource(cc));
  };

  std::shared_ptr<oauth2::TokenSource> source;
  // The type selects the cache constructor below, and id names the credential to it: the client ID
  // or the provider's resource name. For a login both source and id stay empty.
  std::string type, id;
  std::optional<auth::CredentialFile> file = credentialFile;
  if (!clientID.empty() && !clientSecret.empty()) {
    source = client_credentials(clientID, clientSecret);
    type = "service-principal";
    id = clientID;
  } else {
    // The default file is read just when neither explicit credentials nor a file were given. A
    // missing one yields neither record nor error and leads to the login; a broken one ends the
    // build.
    if (!file) {
      auto def = auth::GetDefaultCredentialFile();
      if (def.Err) return std::unexpected(*def.Err);
      file = def.File;
    }
    if (file && file->Scheme == auth::kSchemeServicePrincipal && file->Oauth) {
      source = client_credentials(file->Oauth->ClientID, file->Oauth->ClientSecret);
      type = "service-principal";
      id = file->Oauth->ClientID;
    } else if (file && file->Scheme == auth::kSchemeWorkload && file->Workload) {
      auto p = workload::New(*file->Workload);
      if (!p) return std::unexpected(p.error());
      auto api = std::make_shared<APIValues>();
      api->address = apiAddress;
      api->tls = apiTLSConfig;
      (*p)->SetAPI(std::move(api));
      source = *p;
      type = "workload";
      id = file->Workload->ProviderResourceName;
    } else {
      type = "login";
    }
  }

  // A copy, so that the HTTP client is set for the login without changing the member; the browser
  // login and the cached source share it.
  auto login_cfg = std::make_shared<oauth2::Config>(oauth2Config);
  login_cfg->Client = auth_client;
  Result<std::shared_ptr<oauth2::TokenSource>> cached;
  if (type == "login") {
    cached = tokencache::NewLoginTokenSource(
        *cache_file, auth::NewBrowserLogin(login_cfg, loginOptions), login_cfg, geography);
  } else if (type == "service-principal") {
    cached = tokencache::NewServicePrincipalTokenSource(*cache_file, id, source, geography);
  } else {
    cached = tokencache::NewWorkloadTokenSource(*cache_file, id, source, geography);
  }
  if (!cached) return std::unexpected(cached.error());
  tokenSource = *cached;
  return {};
}

// The inequality of two empty() results is true when exactly one value is set: "id" with ""
// compares false to true and fails, while both or neither pass.
Result<void> qrmConfig::Validate() const {
  if (clientID.empty() != clientSecret.empty()) {
    return Fail("both client ID and secret must be provided");
  }
  // The check above has settled that ID and secret are both present or both absent, so the ID
  // alone stands for the pair here.
  if (clientID.empty() && oauth2Config.ClientID.empty()) {
    return Fail("either client credentials or oauth2 client ID must be provided");
  }
  if (profile->OrganizationID.empty() != profile->ProjectID.empty()) {
    return Fail(
        "when setting a user profile, both organization ID and project ID must be provided");
  }
  if (authURL.Host.empty()) return Fail("the auth URL has to be non-empty");
  if (authURL.Scheme != "https") return Fail("the auth URL has to use https at its scheme");
  if (portalURL.Host.empty()) return Fail("the portal URL has to be non-empty");
  if (apiAddress.empty()) return Fail("the API address has to be non-empty");
  if (tethronAddress.empty()) return Fail("the Tethron address has to be non-empty");
  return {};
}

const std::vector<std::string>& OAuth2Scopes() {
  static const std::vector<std::string> scopes{"openid", "offline_access"};
  return scopes;
}

Option WithGeography(std::string geography) {
  return [g = std::move(geography)](qrmConfig& c) { return ConfigFromGeography(c, g); };
}

// Accepts half a pair without complaint; Validate reports it after all options have run, so a
// later option can still complete it.
Option WithClientCredentials(std::string client_id, std::string client_secret) {
  return [id = std::move(client_id), secret = std::move(client_secret)](qrmConfig& c) {
    c.clientID = id;
    c.clientSecret = secret;
    return Result<void>();
  };
}

Option WithPortalURL(std::string portal_url) {
  return [raw = std::move(portal_url)](qrmConfig& c) -> Result<void> {
    auto u = url::Parse(raw);
    if (!u) return Fail(Errorf("failed to parse portal URL: {}", u.error()));
    c.portalURL = *u;
    return {};
  };
}

Option WithAuth(std::string auth_url, std::optional<TLSConfig> tls) {
  return [raw = std::move(auth_url), tls](qrmConfig& c) -> Result<void> {
    auto u = url::Parse(raw);
    if (!u) return Fail(Errorf("failed to parse auth URL: {}", u.error()));
    c.authURL = *u;
    c.authTLSConfig = tls.value_or(TLSConfig{});
    c.oauth2Config.AuthURL = raw + "/oauth2/auth";
    c.oauth2Config.TokenURL = raw + "/oauth2/token";
    return {};
  };
}

Option WithOAuth2ClientID(std::string client_id) {
  return [id = std::move(client_id)](qrmConfig& c) {
    c.oauth2Config.ClientID = id;
    return Result<void>();
  };
}

Option WithProfile(UserProfile profile) {
  return [p = std::move(profile)](qrmConfig& c) {
    c.profile = std::make_shared<UserProfile>(p);
    return Result<void>();
  };
}

// The file is read when the option is applied, not when it is created. A record may come back
// together with a validation error; the error still fails the build.
Option WithCredentialFilePath(std::string path) {
  return [p = std::move(path)](qrmConfig& c) -> Result<void> {
    auto r = auth::ReadCredentialFile(p);
    if (r.File) c.credentialFile = std::move(r.File);
    if (r.Err) return std::unexpected(*r.Err);
    return {};
  };
}

// Passing no TLS setting switches the API to plain HTTP, unlike WithAuth, where it means the
// default.
Option WithAPI(std::string address, std::optional<TLSConfig> tls) {
  return [a = std::move(address), tls](qrmConfig& c) {
    c.apiAddress = a;
    c.apiTLSConfig = tls;
    return Result<void>();
  };
}

// The environment is read when the option runs, so its place in the list decides what it overrides
// and what overrides it.
Option FromEnv() {
  return [](qrmConfig& c) { return ApplyFromEnv(c); };
}

Option WithLoginOptions(auth::LoginOptions opts) {
  return [o = std::move(opts)](qrmConfig& c) {
    c.loginOptions = o;
    return Result<void>();
  };
}

Result<std::shared_ptr<QRMConfig>> NewQRMConfig(const std::vector<Option>& options) {
  auto c = std::make_shared<qrmConfig>();
  // An engaged optional with default contents means TLS is on; it takes an option to turn it off.
  c->apiTLSConfig = TLSConfig{};
  c->tethronTLSConfig = TLSConfig{};
  c->profile = std::make_shared<UserProfile>();
  c->oauth2Config.Scopes = OAuth2Scopes();
  if (auto r = ConfigFromGeography(*c, "us"); !r) {
    return Fail(Errorf("failed to apply geography configuration: {}", r.error()));
  }
  for (const auto& opt : options) {
    if (auto r = opt(*c); !r) {
      return Fail(Errorf("failed to apply configuration option: {}", r.error()));
    }
  }
  // Returned without a prefix, unlike the errors of options and validation. Since this runs before
  // Validate, a broken default credential file is reported ahead of, say, an empty API address.
  if (auto r = c->SetTokenSource(); !r) return std::unexpected(r.error());
  if (auto r = c->Validate(); !r) {
    return Fail(Errorf("the configuration is not valid: {}", r.error()));
  }
  return std::shared_ptr<QRMConfig>(std::move(c));
}

}  // namespace zvk::qrm::config
