// Google Cloud KMS: workload identity federation (STS token exchange, then service account
// impersonation), the project lookup of Resource Manager v3, and KMS encrypt and decrypt.
#include <fmt/format.h>

#include <mutex>

#include "internal/hyok/kms.h"
#include "internal/hyok/rest.h"
#include "lib/url/url.h"

namespace zvk::hyok {
namespace {

// Requested at both steps, the token exchange and the impersonation.
constexpr std::string_view kScope = "https://www.googleapis.com/auth/cloud-platform";

// A function-local static is built on first use, so SetGCPEndpoints works even when called during
// another file's static initialization.
std::mutex& EndpointsMu() {
  static std::mutex mu;
  return mu;
}
// Callers must hold EndpointsMu while they use the returned reference.
GCPEndpoints& Endpoints() {
  static GCPEndpoints e;
  return e;
}

// Handles two error shapes. API errors nest their fields, as in
// {"error":{"status":"PERMISSION_DENIED","message":"..."}}, while OAuth errors are flat, as in
// {"error":"invalid_grant","error_description":"..."}. Each field falls back on its own, and a
// body that is not JSON leaves both empty, so the error then rests on the HTTP status.
Error GoogleError(std::string_view what, const internal::RestAnswer& ans) {
  auto obj = internal::JSONObject::Parse(what, ans.Body);
  std::string code, message;
  if (obj) {
    code = obj->Nested("error", "status");
    message = obj->Nested("error", "message");
    if (code.empty()) code = obj->String("error");
    if (message.empty()) message = obj->String("error_description");
  }
  return internal::ServiceError(what, ans.Status, code, message);
}

// Sends and decodes one JSON call; an answer other than 200 becomes a service error.
Result<internal::JSONObject> Call(const Context& ctx, std::string_view what,
                                  std::string_view method, const std::string& raw_url,
                                  const std::string& token, std::string body) {
  std::vector<std::pair<std::string, std::string>> hdrs{{"Content-Type", "application/json"}};
  // An empty token means an unauthenticated call, as in the STS exchange, which carries its
  // credential in the body.
  if (!token.empty()) hdrs.emplace_back("Authorization", "Bearer " + token);
  auto ans = internal::Send(ctx, method, raw_url, hdrs, std::move(body));
  if (!ans) return Fail(ans.error());
  if (ans->Status != 200) return Fail(GoogleError(what, *ans));
  return internal::JSONObject::Parse(what, ans->Body);
}

// The federated token source: the JWT exchanged at STS, then a service account token.
class TokenSource {
 public:
  TokenSource(GCPEndpoints ep, std::string audience, std::string email, std::string jwt)
      : ep_(std::move(ep)),
        audience_(std::move(audience)),
        email_(std::move(email)),
        jwt_(std::move(jwt)) {}

  Result<std::string> Token(const Context& ctx) {
    // Held across both requests, so callers arriving together wait for one exchange and share its
    // token. A failure leaves token_ empty, and the next caller starts again from the JWT.
    std::lock_guard lock(mu_);
    if (!token_.empty()) return token_;
    auto sts = Call(ctx, "sts token exchange", "POST", ep_.STS, "",
                    internal::JSONStrings({
                        {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                        {"audience", audience_},
                        {"scope", std::string(kScope)},
                        {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                        {"subject_token", jwt_},
                        {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                    }));
    if (!sts) return Fail(sts.error());
    const std::string federated = sts->String("access_token");
    // Checked here because Call would treat an empty token as "send no Authorization header" and
    // the impersonation would go out unauthenticated.
    if (federated.empty()) return Fail("sts token exchange: answer has no access token");
    // The "-" stands for the project, which Google works out from the service account. Doubled
    // braces are literal in a format string, so the body becomes {"scope":["..."]}.
    auto imp = Call(ctx, "service account impersonation", "POST",
                    fmt::format("{}/v1/projects/-/serviceAccounts/{}:generateAccessToken",
                                ep_.IAMCredentials, url::PathEscape(email_)),
                    federated, fmt::format(R"({{"scope":["{}"]}})", kScope));
    if (!imp) return Fail(imp.error());
    token_ = imp->String("accessToken");
    // An empty value in token_ counts as no token, so this failure is not cached.
    if (token_.empty()) return Fail("service account impersonation: answer has no access token");
    return token_;
  }

  // Needs no lock, as ep_ does not change after construction. The reference is valid as long as
  // the source lives.
  const GCPEndpoints& endpoints() const { return ep_; }

 private:
  // Guards token_; the other members are only set by the constructor.
  std::mutex mu_;
  GCPEndpoints ep_;
  std::string audience_, email_, jwt_;
  std::string token_;
};

// Encrypts and decrypts with one key. KeyName goes into request URLs as it stands, so its parts
// must already be escaped.
class GCPKMS final : public KMS {
 public:
  GCPKMS(std::string key_name, std::shared_ptr<TokenSource> client)
      : KeyName(std::move(key_name)), Client(std::move(client)) {}

  Result<void> Close() override { return {}; }

  Result<Encrypted> Encrypt(const Context& ctx, std::string_view plaintext) override {
    auto ans = KMSCall(ctx, "encrypt", "plaintext", plaintext);
    if (!ans) return Fail(ans.error());
    auto ct = DecodeBase64(ans->String("ciphertext"));
    if (!ct) return Fail("gcp kms encrypt: answer has no ciphertext");
    // The request names the key without a version, so the service picks one and reports it in
    // "name": a name ending in "cryptoKeyVersions/3" gives "3". If that cannot be parsed, the
    // ciphertext is dropped and the call fails.
    auto version = parseKeyVersion(ans->String("name"));
    if (!version) return Fail(version.error());
    return Encrypted{std::move(*ct), std::move(*version)};
  }

  // No version is passed, because Cloud KMS recognizes it from the ciphertext.
  Result<std::string> Decrypt(const Context& ctx, std::string_view ciphertext) override {
    auto ans = KMSCall(ctx, "decrypt", "ciphertext", ciphertext);
    if (!ans) return Fail(ans.error());
    auto pt = DecodeBase64(ans->String("plaintext"));
    if (!pt) return Fail("gcp kms decrypt: answer has no plaintext");
    return pt;
  }

  std::string KeyName;
  std::shared_ptr<TokenSource> Client;

 private:
  // `op` is both the URL's verb and part of the error label, and `field` names the one input.
  // Encrypting posts {"plaintext":"<base64>"} to the key's ":encrypt"; base64 is needed because a
  // JSON string cannot carry arbitrary bytes.
  Result<internal::JSONObject> KMSCall(const Context& ctx, std::string_view op,
                                       const std::string& field, std::string_view data) {
    auto token = Client->Token(ctx);
    if (!token) return Fail(token.error());
    return Call(ctx, fmt::format("gcp kms {}", op), "POST",
                fmt::format("{}/v1/{}:{}", Client->endpoints().KMS, KeyName, op), *token,
                internal::JSONStrings({{field, EncodeBase64(data)}}));
  }
};

}  // namespace

// Affects only clients created afterwards, since NewGCPKMS works on its own copy.
void SetGCPEndpoints(GCPEndpoints e) {
  std::lock_guard lock(EndpointsMu());
  Endpoints() = std::move(e);
}

Result<KMSPtr> NewGCPKMS(const Context& ctx, const std::string& jwt, const gcpKmsConfig& cfg) {
  GCPEndpoints ep;
  {
    std::lock_guard lock(EndpointsMu());
    ep = Endpoints();
  }
  // Runs before the first request, so neither the JWT nor a token is sent to an endpoint that
  // fails the check.
  for (const std::string* e : {&ep.STS, &ep.IAMCredentials, &ep.KMS, &ep.ResourceManager}) {
    if (auto ok = internal::CheckEndpoint(*e); !ok) return Fail(ok.error());
  }
  // A full provider name wins over the separate parts. Otherwise number 12, pool "p" and provider
  // "q" give "projects/12/locations/global/workloadIdentityPools/p/providers/q".
  const std::string provider =
      !cfg.WorkloadProviderName.empty()
          ? cfg.WorkloadProviderName
          : fmt::format("projects/{}/locations/global/workloadIdentityPools/{}/providers/{}",
                        cfg.ProjectNumber, cfg.WorkloadPoolId, cfg.WorkloadProviderId);
  // `ep` is copied, not moved, because the project lookup below still reads it.
  auto source = std::make_shared<TokenSource>(ep, "//iam.googleapis.com/" + provider,
                                              cfg.ServiceAccountEmail, jwt);

  // The project id behind the project number, with the same token source.
  auto token = source->Token(ctx);
  Result<internal::JSONObject> project =
      token ? Call(ctx, "get project", "GET",
                   fmt::format("{}/v3/projects/{}", ep.ResourceManager,
                               url::PathEscape(cfg.ProjectNumber)),
                   *token, "")
            : Fail(token.error());
  std::string project_id;
  if (project) {
    project_id = project->String("projectId");
    if (project_id.empty()) project = Fail("get project: answer has no project id");
  }
  // Reports all three failures with one prefix: no token, a failed lookup, and an answer without a
  // project id.
  if (!project) return Fail(Errorf("failed to get project: {}", project.error()));

  // Keeps each value inside its own path segment: a "/" in a key id becomes "%2F".
  auto esc = [](const std::string& s) { return url::PathEscape(s); };
  return std::make_unique<GCPKMS>(
      fmt::format("projects/{}/locations/{}/keyRings/{}/cryptoKeys/{}", esc(project_id),
                  esc(cfg.KeyLocation), esc(cfg.KeyRingId), esc(cfg.KeyId)),
      std::move(source));
}

}  // namespace zvk::hyok
