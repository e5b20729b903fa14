// OAuth2 token fetching: the token record, token sources, the client-credentials,
// authorization-code and refresh grants, and a transport that adds a bearer token to requests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/retryhttp/http.h"
#include "lib/url/url.h"

namespace zvk::oauth2 {

using Clock = std::chrono::system_clock;

// An access token. A zero Expiry (the clock's epoch) means the token does not expire.
struct Token {
  std::string AccessToken;
  std::string TokenType;  // empty means "Bearer"
  std::string RefreshToken;
  Clock::time_point Expiry{};

  // The type for the Authorization header: "Bearer" when none was given.
  std::string Type() const;
  // Has an access token that does not expire within the next 10 s.
  bool Valid() const;
};

// Anything that yields access tokens.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  [[nodiscard]] virtual Result<oauth2::Token> Token() = 0;
};

// TLS settings of a client: the trust roots (empty: the system's) and the explicit operator switch
// that turns verification off.
struct TLSConfig {
  std::string CAFile;
  bool InsecureSkipVerify = false;
};

// An HTTP client on a new pooled transport with the given TLS settings (none: the defaults).
std::shared_ptr<retryhttp::HTTPClient> NewHTTPClient(const std::optional<TLSConfig>& tls);

// Gives the request an in-memory body that redirects can replay, with its length.
void SetBody(retryhttp::HttpRequest& req, std::string body);

// Reads at most `limit` bytes of `r`; longer content is cut there.
[[nodiscard]] Result<std::string> ReadLimited(retryhttp::Reader& r, size_t limit);

// Hands out the last token of `src` until it is no longer Valid, then asks `src` again. `initial`
// is served first while it is valid.
std::shared_ptr<TokenSource> ReuseTokenSource(std::shared_ptr<TokenSource> src,
                                              std::optional<oauth2::Token> initial = {});

// Posts a token request form to `token_url` and decodes the token answer. A client secret goes in
// an HTTP Basic header; without one, the client id goes into the form.
[[nodiscard]] Result<Token> RetrieveToken(const Context& ctx,
                                          const std::shared_ptr<retryhttp::HTTPClient>& client,
                                          std::string_view token_url, std::string_view client_id,
                                          std::string_view client_secret, url::Values form);

// The client-credentials grant: every Token fetches a new token (wrap it in ReuseTokenSource).
struct ClientCredentialsConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  url::Values EndpointParams;                     // extra form parameters
  std::shared_ptr<retryhttp::HTTPClient> Client;  // absent: a default client
};
std::shared_ptr<TokenSource> ClientCredentialsTokenSource(ClientCredentialsConfig cfg);

// Settings of the three-legged flow: authorization-code and refresh grants.
struct Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;  // authorization endpoint
  std::string TokenURL;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  std::shared_ptr<retryhttp::HTTPClient> Client;  // absent: a default client

  // The authorization endpoint with response_type, client_id, redirect_uri, scope, state and the
  // extra parameters.
  std::string AuthCodeURL(std::string_view state, const url::Values& extra = {}) const;
  // The authorization-code grant.
  [[nodiscard]] Result<oauth2::Token> Exchange(const Context& ctx, std::string_view code) const;
  // A source that serves `t` while valid and then refreshes it with its refresh token; requests
  // run under `ctx`.
  std::shared_ptr<oauth2::TokenSource> TokenSource(const Context& ctx, oauth2::Token t) const;
};

// Sends each request with "Authorization: <type> <access token>" from `Source`; a token failure
// fails the request before anything is sent.
class BearerTransport final : public retryhttp::RoundTripper {
 public:
  BearerTransport(std::shared_ptr<TokenSource> source,
                  std::shared_ptr<retryhttp::RoundTripper> base)
      : Source(std::move(source)), Base(std::move(base)) {}
  std::shared_ptr<TokenSource> Source;
  std::shared_ptr<retryhttp::RoundTripper> Base;
  [[nodiscard]] Result<retryhttp::ResponsePtr> RoundTrip(retryhttp::HttpRequest& req) override;
};

}  // namespace zvk::oauth2
