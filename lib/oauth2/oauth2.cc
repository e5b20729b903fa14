/*
 * Fetches OAuth2 access tokens over HTTP and adds them to outgoing requests. Each grant builds its
 * own form and passes it to RetrieveToken, which posts it and has DecodeTokenAnswer turn the reply
 * into a Token. Token sources stack: ReuseSource keeps the last token and calls the source beneath
 * it only when that token is no longer valid. The reuse and refresh sources change state between
 * calls, each under its own mutex, while the client-credentials source fetches anew on each call.
 */
#include "lib/oauth2/oauth2.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/json/bounded.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/io.h"

namespace zvk::oauth2 {

namespace {

// Tokens are treated as expired this long before their expiry.
constexpr auto kExpiryDelta = std::chrono::seconds(10);
// Most bytes read of a token answer.
constexpr size_t kMaxTokenAnswer = 1 << 20;

// The scopes "read" and "write" become "read write". An empty list gives an empty string, and
// callers then leave the scope parameter out.
std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

Result<Token> DecodeTokenAnswer(std::string_view body) {
  nlohmann::json j;
  if (!zvk::json::ParseBounded(body, j) || !j.is_object())
    return Fail("oauth2: cannot parse json token answer");
  Token t;
  // A field that is missing or not a string reads as empty, so an access_token of the wrong type
  // ends in the missing access_token failure below.
  auto str = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  t.AccessToken = str("access_token");
  t.TokenType = str("token_type");
  t.RefreshToken = str("refresh_token");
  // The lifetime is accepted as an integer or as text: 3600 and "3600" both set the expiry one
  // hour from now. Without a positive value, Expiry stays at the epoch, which Valid reads as no
  // expiry. Text that std::stoll cannot convert fails the whole answer.
  if (auto it = j.find("expires_in"); it != j.end()) {
    int64_t secs = 0;
    if (it->is_number_integer()) {
      secs = it->get<int64_t>();
    } else if (it->is_string()) {
      try {
        secs = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
        return Fail("oauth2: cannot parse json token answer");
      }
    }
    if (secs > 0) t.Expiry = Clock::now() + std::chrono::seconds(secs);
  }
  if (t.AccessToken.empty()) return Fail("oauth2: server response missing access_token");
  return t;
}

class ReuseSource final : public TokenSource {
 public:
  ReuseSource(std::shared_ptr<TokenSource> src, std::optional<oauth2::Token> t)
      : src_(std::move(src)), last_(std::move(t)) {}
  Result<oauth2::Token> Token() override {
    // The lock is held during the fetch as well, so callers that arrive together wait for one
    // fetch and then share its token instead of each starting their own.
    std::lock_guard lock(mu_);
    if (last_ && last_->Valid()) return *last_;
    auto t = src_->Token();
    // A failure is not stored; the next call asks the source again.
    if (!t) return t;
    last_ = *t;
    return t;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<TokenSource> src_;
  std::optional<oauth2::Token> last_;
};

class ClientCredentialsSource final : public TokenSource {
 public:
  explicit ClientCredentialsSource(ClientCredentialsConfig cfg) : cfg_(std::move(cfg)) {
    // Filled in once here, because Token passes the client on without checking it.
    if (!cfg_.Client) cfg_.Client = NewHTTPClient(std::nullopt);
  }
  Result<oauth2::Token> Token() override {
    url::Values form;
    form.Set("grant_type", "client_credentials");
    if (!cfg_.Scopes.empty()) form.Set("scope", JoinScopes(cfg_.Scopes));
    // Assigned last, so an endpoint parameter replaces a grant_type or scope of the same name.
    for (const auto& [k, vs] : cfg_.EndpointParams) form[k] = vs;
    return RetrieveToken(Background(), cfg_.Client, cfg_.TokenURL, cfg_.ClientID, cfg_.ClientSecret,
                         std::move(form));
  }

 private:
  ClientCredentialsConfig cfg_;
};

// Refreshes with the refresh token it holds; keeps that refresh token when an answer has none.
class RefreshSource final : public TokenSource {
 public:
  RefreshSource(Config cfg, Context ctx, std::string refresh)
      : cfg_(std::move(cfg)), ctx_(std::move(ctx)), refresh_(std::move(refresh)) {}
  Result<oauth2::Token> Token() override {
    // Covers the whole exchange, since the server may replace the refresh token with each answer
    // and an overlapping refresh could send one already replaced.
    std::lock_guard lock(mu_);
    if (refresh_.empty()) return Fail("oauth2: token expired and refresh token is not set");
    url::Values form;
    form.Set("grant_type", "refresh_token");
    form.Set("refresh_token", refresh_);
    auto t = RetrieveToken(ctx_, cfg_.Client, cfg_.TokenURL, cfg_.ClientID, cfg_.ClientSecret,
                           std::move(form));
    if (!t) return t;
    // The returned token carries the kept refresh token too, so it matches what this source will
    // send next time.
    if (t->RefreshToken.empty()) t->RefreshToken = refresh_;
    refresh_ = t->RefreshToken;
    return t;
  }

 private:
  std::mutex mu_;
  Config cfg_;
  Context ctx_;
  std::string refresh_;
};

}  // namespace

std::string Token::Type() const { return TokenType.empty() ? "Bearer" : TokenType; }

bool Token::Valid() const {
  if (AccessToken.empty()) return false;
  // Must come before the subtraction below: the epoch minus the margin lies in the past, so a
  // token without an expiry would count as expired.
  if (Expiry == Clock::time_point{}) return true;
  return Expiry - kExpiryDelta > Clock::now();
}

std::shared_ptr<retryhttp::HTTPClient> NewHTTPClient(const std::optional<TLSConfig>& tls) {
  auto transport = retryhttp::DefaultPooledTransport();
  if (tls) {
    transport->CAFile = tls->CAFile;
    transport->InsecureSkipVerify = tls->InsecureSkipVerify;
  }
  return std::make_shared<retryhttp::HTTPClient>(std::move(transport));
}

void SetBody(retryhttp::HttpRequest& req, std::string body) {
  // The first body and each replay read this one immutable string from its start, and the shared
  // pointers keep it alive for as long as a reader or GetBody needs it.
  auto bytes = std::make_shared<const std::string>(std::move(body));
  req.Body = std::make_shared<retryhttp::BytesReader>(bytes, 0);
  req.GetBody = [bytes]() -> Result<std::shared_ptr<retryhttp::Reader>> {
    return std::make_shared<retryhttp::BytesReader>(bytes, 0);
  };
  req.ContentLength = static_cast<int64_t>(bytes->size());
}

Result<std::string> ReadLimited(retryhttp::Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  // Reads may be short, so this goes on until the limit or a zero-length read. With a limit of
  // 20000, the first read asks for 16384 bytes and, if that is filled, the next for 3616.
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = r.Read(std::span<char>(buf, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::shared_ptr<TokenSource> ReuseTokenSource(std::shared_ptr<TokenSource> src,
                                              std::optional<oauth2::Token> initial) {
  return std::make_shared<ReuseSource>(std::move(src), std::move(initial));
}

Result<Token> RetrieveToken(const Context& ctx,
                            const std::shared_ptr<retryhttp::HTTPClient>& client,
                            std::string_view token_url, std::string_view client_id,
                            std::string_view client_secret, url::Values form) {
  if (client_secret.empty()) form.Set("client_id", std::string(client_id));
  auto req = retryhttp::NewHttpRequest(ctx, "POST", token_url);
  if (!req) return std::unexpected(req.error());
  SetBody(**req, form.Encode());
  (*req)->Header.Set("Content-Type", "application/x-www-form-urlencoded");
  // Both parts are escaped before they are joined for the Basic header, so a colon inside the
  // client id cannot be taken for the separator.
  if (!client_secret.empty()) {
    (*req)->SetBasicAuth(url::QueryEscape(client_id), url::QueryEscape(client_secret));
  }
  auto resp = client->Do(*req);
  if (!resp) return Fail(Errorf("oauth2: cannot fetch token: {}", resp.error()));
  // The body is read before the status is checked, because the error for a status outside 200 to
  // 299 quotes it.
  auto text = ReadLimited(*(*resp)->Body, kMaxTokenAnswer);
  (void)(*resp)->Body->Close();
  if (!text) return Fail(Errorf("oauth2: cannot fetch token: {}", text.error()));
  if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) {
    return Fail(
        fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", (*resp)->Status, *text));
  }
  return DecodeTokenAnswer(*text);
}

std::shared_ptr<TokenSource> ClientCredentialsTokenSource(ClientCredentialsConfig cfg) {
  return std::make_shared<ClientCredentialsSource>(std::move(cfg));
}

std::string Config::AuthCodeURL(std::string_view state, const url::Values& extra) const {
  url::Values v;
  v.Set("response_type", "code");
  v.Set("client_id", ClientID);
  if (!RedirectURL.empty()) v.Set("redirect_uri", RedirectURL);
  if (!Scopes.empty()) v.Set("scope", JoinScopes(Scopes));
  if (!state.empty()) v.Set("state", std::string(state));
  // Extra parameters come last and replace standard ones of the same name.
  for (const auto& [k, vs] : extra) v[k] = vs;
  std::string out = AuthURL;
  // An endpoint that already has a query is continued with '&'; otherwise '?' starts one.
  out += AuthURL.find('?') == std::string::npos ? '?' : '&';
  return out + v.Encode();
}

Result<Token> Config::Exchange(const Context& ctx, std::string_view code) const {
  url::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::string(code));
  // The same redirect URL that AuthCodeURL sent, as the server compares the two.
  if (!RedirectURL.empty()) form.Set("redirect_uri", RedirectURL);
  return RetrieveToken(ctx, Client ? Client : NewHTTPClient(std::nullopt), TokenURL, ClientID,
                       ClientSecret, std::move(form));
}

std::shared_ptr<TokenSource> Config::TokenSource(const Context& ctx, oauth2::Token t) const {
  // The source works on its own copy, so it can outlive this Config and does not see later changes
  // to it.
  Config copy = *this;
  if (!copy.Client) copy.Client = NewHTTPClient(std::nullopt);
  // Copies the refresh token out of t before the next line moves t away.
  auto refresh = std::make_shared<RefreshSource>(std::move(copy), ctx, t.RefreshToken);
  return ReuseTokenSource(std::move(refresh), std::move(t));
}

Result<retryhttp::ResponsePtr> BearerTransport::RoundTrip(retryhttp::HttpRequest& req) {
  auto t = Source->Token();
  if (!t) return std::unexpected(t.error());
  // The header goes on a copy, so the token does not stay on the caller's request.
  retryhttp::HttpRequest copy = req;
  copy.Header.Set("Authorization", t->Type() + " " + t->AccessToken);
  return Base->RoundTrip(copy);
}

}  // namespace zvk::oauth2
