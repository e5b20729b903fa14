// AWS KMS: web-identity role credentials from STS, then KMS Encrypt and Decrypt in the JSON
// protocol, signed with Signature Version 4 under those temporary credentials.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "internal/hyok/kms.h"
#include "internal/hyok/rest.h"
#include "lib/awssig/sign.h"
#include "lib/url/url.h"

namespace zvk::hyok {
namespace {

// Unset and empty variables look the same to callers. The null check is needed because a string
// must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The first of the service's own variable, the general one and the public default.
std::string Endpoint(const char* service_var, std::string_view service, std::string_view region) {
  if (auto v = Env(service_var); !v.empty()) return v;
  if (auto v = Env("AWS_ENDPOINT_URL"); !v.empty()) return v;
  return fmt::format("https://{}.{}.amazonaws.com", service, region);
}

// The text of the first <tag> element of an XML answer.
std::string XMLText(std::string_view xml, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  const size_t a = xml.find(open);
  if (a == std::string_view::npos) return "";
  // The search starts behind the opening tag. In "<Code>X</Code>" the text begins at 6 and the
  // closing tag at 7, so one character is returned.
  const size_t b = xml.find(close, a + open.size());
  if (b == std::string_view::npos) return "";
  return std::string(xml.substr(a + open.size(), b - a - open.size()));
}

// Trades the identity token for temporary credentials. The request is not signed, since the token
// itself is the proof of identity.
Result<awssig::Credentials> AssumeRole(const Context& ctx, const std::string& endpoint,
                                       const std::string& jwt, const awsKmsConfig& cfg) {
  url::Values form;
  form.Set("Action", "AssumeRoleWithWebIdentity");
  form.Set("Version", "2011-06-15");
  form.Set("RoleArn", cfg.RoleArn);
  // The clock reading tells the sessions of separate calls apart.
  form.Set(
      "RoleSessionName",
      fmt::format("zvk-agent-{}", std::chrono::system_clock::now().time_since_epoch().count()));
  form.Set("WebIdentityToken", jwt);
  auto ans = internal::Send(ctx, "POST", endpoint,
                            {{"Content-Type", "application/x-www-form-urlencoded"}}, form.Encode());
  if (!ans) return Fail(ans.error());
  if (ans->Status != 200) {
    return Fail(internal::ServiceError("sts AssumeRoleWithWebIdentity", ans->Status,
                                       XMLText(ans->Body, "Code"), XMLText(ans->Body, "Message")));
  }
  awssig::Credentials c{XMLText(ans->Body, "AccessKeyId"), XMLText(ans->Body, "SecretAccessKey"),
                        XMLText(ans->Body, "SessionToken")};
  // A 200 answer lacking either part is refused here, so signing never starts with half a key
  // pair.
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return Fail("sts AssumeRoleWithWebIdentity: answer has no credentials");
  }
  return c;
}

// Both operations go through Call, which signs with the credentials given at construction. Binary
// data is base64 text inside the JSON, in requests and answers alike.
class AWSKMS final : public KMS {
 public:
  AWSKMS(std::string endpoint, std::string region, awssig::Credentials creds, std::string key_arn)
      : endpoint_(std::move(endpoint)),
        region_(std::move(region)),
        creds_(std::move(creds)),
        KeyArn(std::move(key_arn)) {}

  Result<void> Close() override { return {}; }

  Result<Encrypted> Encrypt(const Context& ctx, std::string_view plaintext) override {
    auto ans =
        Call(ctx, "Encrypt",
             internal::JSONStrings({{"KeyId", KeyArn}, {"Plaintext", EncodeBase64(plaintext)}}));
    if (!ans) return Fail(ans.error());
    auto blob = DecodeBase64(ans->String("CiphertextBlob"));
    // An undecodable blob and an empty one fail alike, so a caller never stores an empty
    // ciphertext as a success.
    if (!blob || blob->empty()) return Fail("kms Encrypt: answer has no ciphertext");
    return Encrypted{std::move(*blob), ""};
  }

  Result<std::string> Decrypt(const Context& ctx, std::string_view ciphertext) override {
    // KeyArn is not sent: for a symmetric key, KMS finds the key from data within the ciphertext.
    auto ans =
        Call(ctx, "Decrypt", internal::JSONStrings({{"CiphertextBlob", EncodeBase64(ciphertext)}}));
    if (!ans) return Fail(ans.error());
    auto pt = DecodeBase64(ans->String("Plaintext"));
    // Unlike in Encrypt, an empty result is accepted, as the plaintext may itself have been empty.
    if (!pt) return Fail("kms Decrypt: answer has no plaintext");
    return pt;
  }

 private:
  Result<internal::JSONObject> Call(const Context& ctx, std::string_view op, std::string body) {
    const std::string what = fmt::format("kms {}", op);
    auto req = retryhttp::NewHttpRequest(ctx, "POST", endpoint_);
    if (!req) return Fail(req.error());
    (*req)->Header.Set("Content-Type", "application/x-amz-json-1.1");
    (*req)->Header.Set("X-Amz-Target", fmt::format("TrentService.{}", op));
    // Signing comes after the headers are set and before the body is moved away. The signature
    // covers the body's hash, so exactly these bytes must be sent.
    if (auto ok = awssig::SignRequest(**req, body, creds_, region_, "kms",
                                      std::chrono::system_clock::now());
        !ok) {
      return Fail(ok.error());
    }
    auto ans = internal::SendRequest(*req, std::move(body));
    if (!ans) return Fail(ans.error());
    // Parsed before the status is checked because failures carry their code and message in JSON
    // too. If an error body does not parse, the status is still reported, with both texts empty.
    auto obj = internal::JSONObject::Parse(what, ans->Body);
    if (ans->Status != 200) {
      std::string code, message;
      if (obj) {
        code = obj->String("__type");
        message = obj->String("message");
        if (message.empty()) message = obj->String("Message");
      }
      return Fail(internal::ServiceError(what, ans->Status, code, message));
    }
    // For a 200 answer, a parse failure travels to the caller in this result.
    return obj;
  }

  std::string endpoint_;
  std::string region_;
  awssig::Credentials creds_;

 public:
  std::string KeyArn;
};

}  // namespace

Result<KMSPtr> NewAWSKMS(const Context& ctx, const std::string& jwt, const awsKmsConfig& cfg) {
  // The configured region wins, then AWS_REGION, then AWS_DEFAULT_REGION.
  std::string region = cfg.Region;
  if (region.empty()) region = Env("AWS_REGION");
  if (region.empty()) region = Env("AWS_DEFAULT_REGION");
  const std::string sts = Endpoint("AWS_ENDPOINT_URL_STS", "sts", region);
  const std::string kms = Endpoint("AWS_ENDPOINT_URL_KMS", "kms", region);
  // Both endpoints are checked before AssumeRole runs, so the token is not sent when either fails
  // the check.
  auto checked = internal::CheckEndpoint(sts);
  if (checked) checked = internal::CheckEndpoint(kms);
  // Set last, so a missing region replaces any endpoint error. It is required even when both
  // endpoints come from variables, because request signing uses it.
  if (region.empty()) checked = Fail("no aws region is configured");
  if (!checked) return Fail(Errorf("failed initializing aws kms for hyok: {}", checked.error()));
  auto creds = AssumeRole(ctx, sts, jwt, cfg);
  if (!creds) {
    return Fail(Errorf("failed to authenticate via oidc with aws for hyok: {}", creds.error()));
  }
  return std::make_unique<AWSKMS>(kms, region, std::move(*creds), cfg.KeyArn);
}

}  // namespace zvk::hyok
