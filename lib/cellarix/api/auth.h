// The server's token endpoints under "/v1/auth/token/" (TokenAuth), login helpers (Auth) and help
// requests. Every form without "WithContext" runs under a background context.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/cellarix/api/client.h"

namespace zvk::cellarix::api {

// Body of the create calls. Members tagged omitempty vanish at their default value and the other
// four are sent regardless, so a default request encodes as
// {"display_name":"","entity_alias":"","num_uses":0,"type":""}.
struct TokenCreateRequest {
  std::string ID;
  std::vector<std::string> Policies;
  // Sent under the key "meta", not "metadata".
  std::map<std::string, std::string> Metadata;
  std::string Lease;
  // Durations here are strings such as "1h" and are passed on without a check.
  std::string TTL;
  std::string ExplicitMaxTTL;
  std::string Period;
  // False is the same as absent on the wire, since omitempty drops it; only true is ever sent.
  bool NoParent = false;
  bool NoDefaultPolicy = false;
  std::string DisplayName;
  // Has no omitempty, so 0 is sent explicitly.
  std::int64_t NumUses = 0;
  // Nullable, so that unset is a state apart from false; unset leaves the key out.
  Nullable<bool> Renewable;
  std::string Type;
  std::string EntityAlias;
  static constexpr auto Fields() {
    using R = TokenCreateRequest;
    // A new member has to be listed here as well, or it will not reach the request body.
    return std::make_tuple(
        Field("ID", &R::ID, R"(json:"id,omitempty")"),
        Field("Policies", &R::Policies, R"(json:"policies,omitempty")"),
        Field("Metadata", &R::Metadata, R"(json:"meta,omitempty")"),
        Field("Lease", &R::Lease, R"(json:"lease,omitempty")"),
        Field("TTL", &R::TTL, R"(json:"ttl,omitempty")"),
        Field("ExplicitMaxTTL", &R::ExplicitMaxTTL, R"(json:"explicit_max_ttl,omitempty")"),
        Field("Period", &R::Period, R"(json:"period,omitempty")"),
        Field("NoParent", &R::NoParent, R"(json:"no_parent,omitempty")"),
        Field("NoDefaultPolicy", &R::NoDefaultPolicy, R"(json:"no_default_policy,omitempty")"),
        Field("DisplayName", &R::DisplayName, R"(json:"display_name")"),
        Field("NumUses", &R::NumUses, R"(json:"num_uses")"),
        Field("Renewable", &R::Renewable, R"(json:"renewable,omitempty")"),
        Field("Type", &R::Type, R"(json:"type")"),
        Field("EntityAlias", &R::EntityAlias, R"(json:"entity_alias")"));
  }
};

using SecretOrNone = Result<std::optional<Secret>>;

// Holds nothing but the shared client, so objects made from the same client see the same token and
// settings. A SecretOrNone that succeeded may still be empty, so test the inner optional before
// reading the secret.
class TokenAuth {
 public:
  // `c` must not be null: the calls dereference it without a check.
  explicit TokenAuth(std::shared_ptr<Client> c) : c_(std::move(c)) {}

  // Renews `token` authenticated as itself; the client's own token is neither sent nor changed.
  SecretOrNone RenewTokenAsSelf(const std::string& token, std::int64_t increment);
  // The increment goes into the body as given, for example {"increment":60}.
  SecretOrNone RenewTokenAsSelfWithContext(const Context& ctx, const std::string& token,
                                           std::int64_t increment);
  // Revokes the client's current token; the argument is not used.
  Result<void> RevokeSelf(const std::string& token);
  // The client still stores its token after a successful revoke; use ClearToken or SetToken to
  // drop it.
  Result<void> RevokeSelfWithContext(const Context& ctx, const std::string& token);

  // Authenticated with the client's token. The created token is found in the secret's
  // Auth->ClientToken and is not installed on the client.
  SecretOrNone CreateWithContext(const Context& ctx, const TokenCreateRequest& req);
  SecretOrNone CreateOrphanWithContext(const Context& ctx, const TokenCreateRequest& req);
  // `role` becomes the end of the request path, while `req` is sent as the body just as in the
  // other create calls.
  SecretOrNone CreateWithRoleWithContext(const Context& ctx, const TokenCreateRequest& req,
                                         const std::string& role);
  SecretOrNone LookupWithContext(const Context& ctx, const std::string& token);
  // Identifies the token by its accessor, so the caller need not have the token itself.
  SecretOrNone LookupAccessorWithContext(const Context& ctx, const std::string& accessor);
  SecretOrNone LookupSelfWithContext(const Context& ctx);
  SecretOrNone RenewAccessorWithContext(const Context& ctx, const std::string& accessor,
                                        std::int64_t increment);
  // Renews the token named in the body under the client's authority, whereas RenewSelfWithContext
  // sends just the increment and so concerns the client's own token.
  SecretOrNone RenewWithContext(const Context& ctx, const std::string& token,
                                std::int64_t increment);
  SecretOrNone RenewSelfWithContext(const Context& ctx, std::int64_t increment);
  // The revoke calls report success or an error only; a secret in the answer would not be
  // returned.
  Result<void> RevokeAccessorWithContext(const Context& ctx, const std::string& accessor);
  Result<void> RevokeOrphanWithContext(const Context& ctx, const std::string& token);
  Result<void> RevokeTreeWithContext(const Context& ctx, const std::string& token);

  // The same under a background context.
  SecretOrNone Create(const TokenCreateRequest& r) { return CreateWithContext(Background(), r); }
  SecretOrNone CreateOrphan(const TokenCreateRequest& r) {
    return CreateOrphanWithContext(Background(), r);
  }
  SecretOrNone CreateWithRole(const TokenCreateRequest& r, const std::string& role) {
    return CreateWithRoleWithContext(Background(), r, role);
  }
  SecretOrNone Lookup(const std::string& token) { return LookupWithContext(Background(), token); }
  SecretOrNone LookupAccessor(const std::string& accessor) {
    return LookupAccessorWithContext(Background(), accessor);
  }
  SecretOrNone RenewAccessor(const std::string& accessor, std::int64_t inc) {
    return RenewAccessorWithContext(Background(), accessor, inc);
  }
  SecretOrNone Renew(const std::string& token, std::int64_t inc) {
    return RenewWithContext(Background(), token, inc);
  }
  Result<void> RevokeAccessor(const std::string& accessor) {
    return RevokeAccessorWithContext(Background(), accessor);
  }
  Result<void> RevokeOrphan(const std::string& token) {
    return RevokeOrphanWithContext(Background(), token);
  }
  Result<void> RevokeTree(const std::string& token) {
    return RevokeTreeWithContext(Background(), token);
  }
  SecretOrNone LookupSelf() { return LookupSelfWithContext(Background()); }
  SecretOrNone RenewSelf(std::int64_t inc) { return RenewSelfWithContext(Background(), inc); }

 private:
  // Steps shared by every endpoint: client time-out, request, optional body, send, close.
  SecretOrNone Call(const Context& ctx, std::string_view method, const std::string& path,
                    const std::optional<JSONObject>& body, bool parse,
                    const std::optional<std::string>& token = std::nullopt);

  // Shared ownership keeps the client alive as long as this object, even a temporary one from
  // Auth::Token().
  std::shared_ptr<Client> c_;
};

// A way of logging in; this agent supplies none of its own.
class AuthMethod {
 public:
  // Virtual so that an implementation can be deleted through this base.
  virtual ~AuthMethod() = default;
  // Should return a secret with Auth->ClientToken filled in; Auth::Login stores that token itself.
  // An empty optional without an error still counts as a failed login.
  virtual SecretOrNone Login(const Context& ctx, Client& c) = 0;
};

// Logs in and stores the resulting token on the shared client. A SecretResult can carry a secret
// and an error together, so check `err` even when a secret is present.
class Auth {
 public:
  explicit Auth(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  // Makes a new object on each call; the state is in the client.
  api::TokenAuth Token() { return api::TokenAuth(c_); }

  // `method` is borrowed for the call; null gives an error, not a crash.
  SecretResult Login(const Context& ctx, AuthMethod* method);
  // Empty `creds` select the two-phase form, which returns the MFA requirement without setting a
  // token.
  SecretResult MFALogin(const Context& ctx, AuthMethod* method, std::vector<std::string> creds);
  // Second phase: takes the secret MFALogin returned and sets the token from the validated answer.
  SecretResult MFAValidate(const Context& ctx, const std::optional<Secret>& secret,
                           const FreeMap& payload);

 private:
  // Takes a reference because the public methods have already ruled out null.
  SecretResult login(const Context& ctx, AuthMethod& method);
  SecretResult twoPhaseMFALogin(const Context& ctx, AuthMethod& method);
  // Takes the secret by value so that it can add a warning and move it into the result.
  SecretResult checkAndSetToken(std::optional<Secret> s);

  std::shared_ptr<Client> c_;
};

struct Help {
  std::string HelpText;
  std::vector<std::string> SeeAlso;
  FreeValue OpenAPI;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Help", &Help::HelpText, R"(json:"help")"),
                           Field("SeeAlso", &Help::SeeAlso, R"(json:"see_also")"),
                           Field("OpenAPI", &Help::OpenAPI, R"(json:"openapi")"));
  }
};

// GET "/v1/<path>?help=1"; the record comes back with the decoding error, if any.
std::pair<std::optional<Help>, std::optional<zvk::Error>> HelpWithContext(const Context& ctx,
                                                                          Client& c,
                                                                          const std::string& path);

}  // namespace zvk::cellarix::api
