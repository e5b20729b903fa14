// An Azure managed key: a client-assertion token for the key store, then the key's encrypt and
// decrypt operations with RSA-OAEP-256.
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "internal/hyok/kms.h"
#include "internal/hyok/rest.h"
#include "lib/url/url.h"

namespace zvk::hyok {
namespace {

constexpr std::string_view kAlgorithm = "RSA-OAEP-256";
constexpr std::string_view kAPIVersion = "7.4";

// The result ends in a slash because Token appends the tenant straight after it. A variable that
// is set but empty counts as unset, so back() is not called on an empty string.
std::string AuthorityHost() {
  const char* v = std::getenv("AZURE_AUTHORITY_HOST");
  std::string host = v != nullptr && *v != '\0' ? v : "https://login.microsoftonline.com/";
  if (host.back() != '/') host += '/';
  return host;
}

// The client-assertion credential: the assertion is always the job's JWT. The token is fetched
// on first use.
class AssertionCredential {
 public:
  AssertionCredential(std::string authority, std::string tenant, std::string client,
                      std::string jwt)
      : authority_(std::move(authority)),
        tenant_(std::move(tenant)),
        client_(std::move(client)),
        jwt_(std::move(jwt)) {}

  // The lock is held across the request, so callers that arrive together wait for one login and
  // then share its token. A failed login leaves token_ empty, and the next call tries again.
  Result<std::string> Token(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (!token_.empty()) return token_;
    url::Values form;
    form.Set("client_id", client_);
    form.Set("client_assertion", jwt_);
    form.Set("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    form.Set("grant_type", "client_credentials");
    form.Set("scope", "https://vault.azure.net/.default");
    // The tenant is escaped so that it stays a single path segment.
    auto ans = internal::Send(
        ctx, "POST", fmt::format("{}{}/oauth2/v2.0/token", authority_, url::PathEscape(tenant_)),
        {{"Content-Type", "application/x-www-form-urlencoded"}}, form.Encode());
    if (!ans) return Fail(ans.error());
    // The body is parsed before the status is looked at, because a refusal carries its reason as
    // JSON too. If it does not parse, the status is still reported, with empty details; the parse
    // error itself counts only for a 200.
    auto obj = internal::JSONObject::Parse("azure token request", ans->Body);
    if (ans->Status != 200) {
      return Fail(internal::ServiceError("azure token request", ans->Status,
                                         obj ? obj->String("error") : "",
                                         obj ? obj->String("error_description") : ""));
    }
    if (!obj) return Fail(obj.error());
    token_ = obj->String("access_token");
    if (token_.empty()) return Fail("azure token request: answer has no access token");
    return token_;
  }

 private:
  std::mutex mu_;
  std::string authority_, tenant_, client_, jwt_;
  std::string token_;
};

// Encrypt and Decrypt differ only in the operation name and in how they unpack the answer; Call
// does the login, the request and the error handling for both.
class AzureKMS final : public KMS {
 public:
  AzureKMS(std::string base, std::shared_ptr<AssertionCredential> cred, std::string key_name,
           std::string key_version)
      : base_(std::move(base)),
        cred_(std::move(cred)),
        keyName(std::move(key_name)),
        keyVersion(std::move(key_version)) {}

  Result<void> Close() override { return {}; }

  // Returns raw ciphertext bytes together with the key version named in the answer's "kid". With
  // no version configured, that is how the caller learns which one was used.
  Result<Encrypted> Encrypt(const Context& ctx, std::string_view plaintext) override {
    auto ans = Call(ctx, "encrypt", plaintext);
    if (!ans) return Fail(ans.error());
    auto ct = internal::DecodeBase64URL(ans->String("value"));
    if (!ct) return Fail("azure key encrypt: answer has no value");
    return Encrypted{std::move(*ct), VersionOf(ans->String("kid"))};
  }

  // Addresses the configured key version, or the key without a version segment if none is set; the
  // version that Encrypt returned is not consulted here.
  Result<std::string> Decrypt(const Context& ctx, std::string_view ciphertext) override {
    auto ans = Call(ctx, "decrypt", ciphertext);
    if (!ans) return Fail(ans.error());
    auto pt = internal::DecodeBase64URL(ans->String("value"));
    if (!pt) return Fail("azure key decrypt: answer has no value");
    return pt;
  }

 private:
  // The version segment of "<base>/keys/<name>/<version>"; empty without one.
  static std::string VersionOf(std::string_view kid) {
    // For "<base>/keys/k1/abc", skipping the 6 characters of "/keys/" leaves "k1/abc"; the text
    // after the next slash is "abc". Anything behind a further slash is cut off.
    const size_t at = kid.find("/keys/");
    if (at == std::string_view::npos) return "";
    std::string_view rest = kid.substr(at + 6);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    rest = rest.substr(slash + 1);
    return std::string(rest.substr(0, rest.find('/')));
  }

  // Returns the parsed answer of a 200; any other status becomes a service error with the code and
  // message nested under "error". `value` is raw bytes, which travel as Base64url inside the JSON
  // body.
  Result<internal::JSONObject> Call(const Context& ctx, std::string_view op,
                                    std::string_view value) {
    const std::string what = fmt::format("azure key {}", op);
    auto token = cred_->Token(ctx);
    if (!token) return Fail(token.error());
    std::string path = fmt::format("{}/keys/{}", base_, url::PathEscape(keyName));
    // Without a version the path stops at the key name, which leaves the choice of version to the
    // service.
    if (!keyVersion.empty()) path += "/" + url::PathEscape(keyVersion);
    auto ans = internal::Send(
        ctx, "POST", fmt::format("{}/{}?api-version={}", path, op, kAPIVersion),
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}},
        internal::JSONStrings(
            {{"alg", std::string(kAlgorithm)}, {"value", internal::EncodeBase64URL(value)}}));
    if (!ans) return Fail(ans.error());
    auto obj = internal::JSONObject::Parse(what, ans->Body);
    if (ans->Status != 200) {
      return Fail(internal::ServiceError(what, ans->Status, obj ? obj->Nested("error", "code") : "",
                                         obj ? obj->Nested("error", "message") : ""));
    }
    return obj;
  }

  std::string base_;
  std::shared_ptr<AssertionCredential> cred_;

 public:
  std::string keyName;
  std::string keyVersion;
};

}  // namespace

// Both endpoints are checked before a credential can reach them: the authority receives the JWT,
// the vault the bearer token. The login itself waits for the first Encrypt or Decrypt, so a
// rejected JWT shows up there and not here.
Result<KMSPtr> NewAzureKMS(const std::string& jwt, const azureKmsConfig& cfg) {
  auto parts = parseKeyVaultUri(cfg.KeyVaultUri);
  if (!parts) return Fail(parts.error());
  const std::string authority = AuthorityHost();
  if (auto ok = internal::CheckEndpoint(authority); !ok) return Fail(ok.error());
  auto cred = std::make_shared<AssertionCredential>(authority, cfg.TenantId, cfg.ClientId, jwt);
  if (auto ok = internal::CheckEndpoint(parts->first); !ok) {
    return Fail(Errorf("failed to build azure keys client for hyok: {}", ok.error()));
  }
  return std::make_unique<AzureKMS>(parts->first, std::move(cred), parts->second, cfg.KeyVersion);
}

}  // namespace zvk::hyok
