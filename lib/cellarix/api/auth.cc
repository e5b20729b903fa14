/*
 * Turns each token operation into one HTTP exchange and each successful login into a token stored
 * on the client. The token methods choose a verb, path and body and hand them to Call, which sends
 * them and, when asked, parses the answer into a secret. The login methods get a secret from an
 * AuthMethod or from MFA validation and pass it to checkAndSetToken, which stores its token. A
 * two-phase login instead returns its secret with no token set, and MFAValidate finishes it. Help
 * requests repeat Call's steps because they decode a different record.
 */
#include "lib/cellarix/api/auth.h"

#include "lib/cellarix/api/internal.h"
#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {
// Has three outcomes: an error, success without a secret and success with one. There is no secret
// when `parse` is false, when no response came, or when the body is empty, as with a renew-self
// answered by an empty 200.
SecretOrNone TokenAuth::Call(const Context& ctx, std::string_view method, const std::string& path,
                             const std::optional<JSONObject>& body, bool parse,
                             const std::optional<std::string>& token) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  Request r = c_->NewRequest(method, path);
  // NewRequest has just filled ClientToken from the client; the override touches this request
  // alone.
  if (token) r.ClientToken = *token;
  if (body) {
    if (auto b = r.SetJSONBody(*body); !b) return Fail(b.error());
  }
  RawResponse raw = c_->rawRequestWithContext(c, r);
  // Declared after `raw` and `release`, so on return the body is closed before the response is
  // freed and the time-out released. It stands before the error check because an error can come
  // with a response beside it.
  internal::BodyCloser close{raw.resp.get()};
  if (raw.err) return Fail(*raw.err);
  if (!parse || !raw.resp) return std::optional<Secret>();
  // Reads the body while the context is still live; cancelling first could cut the read short.
  return ParseSecret(raw.resp->Body());
}

SecretOrNone TokenAuth::RenewTokenAsSelf(const std::string& token, std::int64_t increment) {
  return RenewTokenAsSelfWithContext(Background(), token, increment);
}

SecretOrNone TokenAuth::RenewTokenAsSelfWithContext(const Context& ctx, const std::string& token,
                                                    std::int64_t increment) {
  return Call(ctx, "PUT", "/v1/auth/token/renew-self",
              JSONObject{{"increment", JSONInt(increment)}}, true, token);
}

Result<void> TokenAuth::RevokeSelf(const std::string& token) {
  return RevokeSelfWithContext(Background(), token);
}

Result<void> TokenAuth::RevokeSelfWithContext(const Context& ctx, const std::string&) {
  auto r = Call(ctx, "PUT", "/v1/auth/token/revoke-self", std::nullopt, false);
  if (!r) return Fail(r.error());
  return {};
}

namespace {
// A record as a body object.
Result<JSONObject> AsObject(const TokenCreateRequest& req) {
  // Goes through JSON text so that the field tags decide which keys appear: a TTL of "1h" gives
  // "ttl":"1h", while an empty Period gives no key.
  auto text = zvjson::Marshal(req);
  if (!text) return Fail(text.error());
  JSONObject out;
  if (auto d = DecodeJSONText(std::move(*text), out); !d) return Fail(d.error());
  return out;
}
}  // namespace

// A request that cannot be encoded fails before anything is sent. The new token is only returned;
// the client goes on with its own.
SecretOrNone TokenAuth::CreateWithContext(const Context& ctx, const TokenCreateRequest& req) {
  auto body = AsObject(req);
  if (!body) return Fail(body.error());
  return Call(ctx, "POST", "/v1/auth/token/create", *body, true);
}

SecretOrNone TokenAuth::CreateOrphanWithContext(const Context& ctx, const TokenCreateRequest& req) {
  auto body = AsObject(req);
  if (!body) return Fail(body.error());
  return Call(ctx, "POST", "/v1/auth/token/create-orphan", *body, true);
}

SecretOrNone TokenAuth::CreateWithRoleWithContext(const Context& ctx, const TokenCreateRequest& req,
                                                  const std::string& role) {
  auto body = AsObject(req);
  if (!body) return Fail(body.error());
  // The role is appended unescaped and has to be non-empty: with "" the path would end in a slash,
  // which NewRequest drops, leaving the plain create endpoint.
  return Call(ctx, "POST", "/v1/auth/token/create/" + role, *body, true);
}

SecretOrNone TokenAuth::LookupWithContext(const Context& ctx, const std::string& token) {
  // The token asked about travels in the body; the request is authenticated with the client's
  // token.
  return Call(ctx, "POST", "/v1/auth/token/lookup", JSONObject{{"token", JSONString(token)}}, true);
}

SecretOrNone TokenAuth::LookupAccessorWithContext(const Context& ctx, const std::string& accessor) {
  return Call(ctx, "POST", "/v1/auth/token/lookup-accessor",
              JSONObject{{"accessor", JSONString(accessor)}}, true);
}

SecretOrNone TokenAuth::LookupSelfWithContext(const Context& ctx) {
  return Call(ctx, "GET", "/v1/auth/token/lookup-self", std::nullopt, true);
}

SecretOrNone TokenAuth::RenewAccessorWithContext(const Context& ctx, const std::string& accessor,
                                                 std::int64_t increment) {
  return Call(ctx, "POST", "/v1/auth/token/renew-accessor",
              JSONObject{{"accessor", JSONString(accessor)}, {"increment", JSONInt(increment)}},
              true);
}

SecretOrNone TokenAuth::RenewWithContext(const Context& ctx, const std::string& token,
                                         std::int64_t increment) {
  return Call(ctx, "PUT", "/v1/auth/token/renew",
              JSONObject{{"token", JSONString(token)}, {"increment", JSONInt(increment)}}, true);
}

SecretOrNone TokenAuth::RenewSelfWithContext(const Context& ctx, std::int64_t increment) {
  return Call(ctx, "PUT", "/v1/auth/token/renew-self",
              JSONObject{{"increment", JSONInt(increment)}}, true);
}

Result<void> TokenAuth::RevokeAccessorWithContext(const Context& ctx, const std::string& accessor) {
  // `parse` is false, so success is judged by the error alone and the answer's body is not parsed.
  auto r = Call(ctx, "POST", "/v1/auth/token/revoke-accessor",
                JSONObject{{"accessor", JSONString(accessor)}}, false);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> TokenAuth::RevokeOrphanWithContext(const Context& ctx, const std::string& token) {
  auto r = Call(ctx, "PUT", "/v1/auth/token/revoke-orphan",
                JSONObject{{"token", JSONString(token)}}, false);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> TokenAuth::RevokeTreeWithContext(const Context& ctx, const std::string& token) {
  auto r =
      Call(ctx, "PUT", "/v1/auth/token/revoke", JSONObject{{"token", JSONString(token)}}, false);
  if (!r) return Fail(r.error());
  return {};
}

SecretResult Auth::Login(const Context& ctx, AuthMethod* method) {
  if (method == nullptr) return {std::nullopt, Error("no auth method provided for login")};
  return login(ctx, *method);
}

SecretResult Auth::MFALogin(const Context& ctx, AuthMethod* method,
                            std::vector<std::string> creds) {
  // Tested before the credentials are stored, so a call without a method leaves the client
  // unchanged.
  if (method == nullptr) return {std::nullopt, Error("no auth method provided for login")};
  if (creds.empty()) return twoPhaseMFALogin(ctx, *method);
  // Has to precede login, because NewRequest copies the credentials when a request is created.
  // They stay on the client for later requests until SetMFACreds replaces them.
  c_->SetMFACreds(std::move(creds));
  return login(ctx, *method);
}

SecretResult Auth::MFAValidate(const Context& ctx, const std::optional<Secret>& secret,
                               const FreeMap& payload) {
  // Each level is optional and tested before the next is read; the MFARequestID access below
  // depends on it.
  if (!secret || !secret->Auth || !secret->Auth->MFARequirement) {
    return {std::nullopt, Error("secret does not contain MFARequirements")};
  }
  auto s =
      c_->Sys().MFAValidateWithContext(ctx, secret->Auth->MFARequirement->MFARequestID, payload);
  if (!s) return {std::nullopt, s.error()};
  return checkAndSetToken(std::move(*s));
}

SecretResult Auth::login(const Context& ctx, AuthMethod& method) {
  auto s = method.Login(ctx, *c_);
  if (!s) return {std::nullopt, Errorf("unable to log in to auth method: {}", s.error())};
  return checkAndSetToken(std::move(*s));
}

SecretResult Auth::twoPhaseMFALogin(const Context& ctx, AuthMethod& method) {
  auto s = method.Login(ctx, *c_);
  if (!s) return {std::nullopt, Errorf("unable to log in: {}", s.error())};
  // Success here leaves the client's token alone; the caller passes this secret on to MFAValidate.
  if (*s && (*s)->Auth && (*s)->Auth->MFARequirement) return {std::move(*s), std::nullopt};
  if (*s) {
    // Warnings is optional and has to exist before push_back. The secret goes back beside the
    // error, so the caller can still inspect it.
    if (!(*s)->Warnings) (*s)->Warnings.emplace();
    (*s)->Warnings->push_back("expected secret to contain MFARequirements");
  }
  return {std::move(*s),
          Error("assumed two-phase MFA login, returned secret is missing MFARequirements")};
}

SecretResult Auth::checkAndSetToken(std::optional<Secret> s) {
  // No secret, a secret without Auth and an empty ClientToken all fail alike, and the client keeps
  // the token it had.
  if (s && s->Auth && !s->Auth->ClientToken.empty()) {
    // Copied rather than moved, so the returned secret still contains its token.
    c_->SetToken(s->Auth->ClientToken);
    return {std::move(s), std::nullopt};
  }
  if (s) {
    if (!s->Warnings) s->Warnings.emplace();
    s->Warnings->push_back("expected secret to contain ClientToken");
  }
  return {std::move(s), Error("response did not return ClientToken, client token not set")};
}

std::pair<std::optional<Help>, std::optional<zvk::Error>> HelpWithContext(const Context& ctx,
                                                                          Client& c,
                                                                          const std::string& path) {
  auto [cctx, cancel] = c.withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  Request r = c.NewRequest("GET", "/v1/" + path);
  r.Params["help"] = {"1"};
  RawResponse raw = c.rawRequestWithContext(cctx, r);
  // A failed request may still bring a response, and its body has to be closed on this path too.
  if (raw.err) {
    if (raw.resp) raw.resp->CloseBody();
    return {std::nullopt, raw.err};
  }
  Help h;
  // The response is not null here: rawRequestWithContext returns a null one only together with an
  // error.
  auto d = raw.resp->DecodeJSON(h);
  raw.resp->CloseBody();
  if (!d) return {h, d.error()};
  return {h, std::nullopt};
}

}  // namespace zvk::cellarix::api
