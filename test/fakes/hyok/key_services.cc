/*
 * Runs loopback HTTP doubles for cloud key services, together with a transit engine and an
 * in-process mock provider that really encrypt and decrypt. A request to KeyServices goes through
 * one dispatcher, which records it, picks a provider by method, path and headers, compares
 * credentials and fields with the expected values, and then wraps or unwraps data under a key
 * drawn at construction. Tokens tie the steps together: the login routes hand out fixed strings
 * that the later routes demand. The transit handlers follow the same pattern on a server passed in
 * by the caller. Ciphertext opens only under the instance or installation that sealed it, because
 * each draws its own key.
 */
#include "test/fakes/hyok/key_services.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace zvk::fakes {
namespace {

using nlohmann::json;

// Each token here is both issued by one route and checked by a later one, so both sides must use
// the same constant. The Google pair forms a chain: the federated token is accepted only for
// impersonation, and the access token gained there only for the project lookup and the KMS calls.
constexpr std::string_view kAccessKey = "AKIDFAKE";
constexpr std::string_view kSecretKey = "fake-secret";
constexpr std::string_view kSessionToken = "fake-session-token";
constexpr std::string_view kAzureToken = "azure-access-token";
constexpr std::string_view kFederatedToken = "federated-token";
constexpr std::string_view kGoogleToken = "google-access-token";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/cloud-platform";

std::string B64(std::string_view s) { return hyok::EncodeBase64(s); }
// Drops the decoder's error detail, since the routes only need to know whether to answer with a
// refusal.
std::optional<std::string> UnB64(std::string_view s) {
  auto r = hyok::DecodeBase64(s);
  if (!r) return std::nullopt;
  return *r;
}
// Unpadded URL-safe alphabet, as the Azure routes use for "value". The single byte 0xFB is "+w=="
// in plain base64 and "-w" here.
std::string B64URL(std::string_view s) {
  std::string b = B64(s);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}
// Reverses B64URL: restores the alphabet, then pads to a multiple of four before the plain decoder
// runs, so "-w" becomes "+w==". Takes its argument by value because it edits it in place.
std::optional<std::string> UnB64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  return UnB64(s);
}

// With exceptions turned off, malformed input gives a discarded value instead of a throw. That
// value is not an object, so Str reads every field of it as "" and the route answers with its
// ordinary refusal.
json ParseJSON(const std::string& body) { return json::parse(body, nullptr, false); }
// A missing field, a field of another type and a body that is not an object all read as "", so
// callers can compare the result directly without checking the shape first.
std::string Str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

void AwsError(httplib::Response& res, int status, const std::string& type, const std::string& msg) {
  res.status = status;
  res.set_content(json{{"__type", type}, {"message", msg}}.dump(), "application/x-amz-json-1.1");
}
// The code and message go into the XML unescaped, so pass only text without markup characters.
void StsError(httplib::Response& res, const std::string& code, const std::string& msg) {
  res.status = 403;
  res.set_content(fmt::format("<ErrorResponse><Error><Code>{}</Code><Message>{}</Message></Error>"
                              "</ErrorResponse>",
                              code, msg),
                  "text/xml");
}
// Shared by the Azure and Google routes; the same word is placed under both "code" and "status".
void NestedError(httplib::Response& res, int status, const std::string& code,
                 const std::string& msg) {
  res.status = status;
  res.set_content(json{{"error", {{"code", code}, {"status", code}, {"message", msg}}}}.dump(),
                  "application/json");
}
void OAuthError(httplib::Response& res, const std::string& msg) {
  res.status = 400;
  res.set_content(json{{"error", "invalid_request"}, {"error_description", msg}}.dump(),
                  "application/json");
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// The result is 12 bytes of nonce, the ciphertext, then 16 bytes of tag, so 5 bytes of plaintext
// give 33. The key must hold 32 bytes, because OpenSSL reads it through a bare pointer. A fresh
// nonce each time makes two seals of the same text differ.
std::string Seal(const std::string& key, std::string_view plaintext) {
  std::string nonce = RandomBytes(12);
  std::string out = nonce;
  out.resize(12 + plaintext.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(c, o + 12, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  // GCM has no final block to write, but this call completes the tag, so it must come before the
  // tag is read.
  EVP_EncryptFinal_ex(c, o + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plaintext.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::optional<std::string> Open(const std::string& key, std::string_view sealed) {
  // 28 is the nonce plus the tag, the size of a sealed empty plaintext. Anything shorter would
  // make the subtraction below wrap around.
  if (sealed.size() < 28) return std::nullopt;
  const size_t n = sealed.size() - 28;
  std::string out(n, '\0');
  // Copied out because the control call that sets the tag takes a non-const pointer.
  std::string tag(sealed.substr(12 + n));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(sealed.data()));
  EVP_DecryptUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(sealed.data() + 12),
                    static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  // The tag comparison happens here, so the tag must be set beforehand. Until this succeeds, the
  // bytes in `out` are unauthenticated and must not be returned.
  const bool ok = EVP_DecryptFinal_ex(c, o + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

// Routes are installed before the port is bound, and the port is bound before the thread starts,
// so URL() is valid and requests are served once the constructor returns. The lambdas and the
// thread hold `this`, so the object must stay at one address.
KeyServices::KeyServices(KeyServiceExpect expect)
    : expect_(std::move(expect)), key_(RandomBytes(32)) {
  auto route = [this](const httplib::Request& req, httplib::Response& res) { Route(req, res); };
  server_.Get(".*", route);
  server_.Post(".*", route);
  // One request per connection: the agent's pooled connections never hold up stopping.
  server_.set_keep_alive_max_count(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

// Stopping makes the listen call return, which lets the join finish. The join has to happen in
// this body: the mutex and the call list are declared after the thread and so are destroyed before
// it, while a handler could still be using them.
KeyServices::~KeyServices() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string KeyServices::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

// STS is given with its full path, which must equal the token exchange path in Route; the other
// three are base addresses.
hyok::GCPEndpoints KeyServices::GCP() const {
  return {
      .STS = URL() + "/v1/token", .IAMCredentials = URL(), .KMS = URL(), .ResourceManager = URL()};
}

// Returns a copy taken under the lock, so the caller can walk it while further requests are being
// recorded.
std::vector<std::string> KeyServices::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The first matching branch answers and returns, so order matters. Both AWS services post to "/"
// and are told apart by an "Action" parameter or an "X-Amz-Target" header.
void KeyServices::Route(const httplib::Request& req, httplib::Response& res) {
  {
    // Handlers may run on several server threads. Recording comes before any check, so refused and
    // unrouted requests appear in Calls() too; the lock is released before the slower work.
    std::lock_guard lock(mu_);
    calls_.push_back(req.method + " " + req.path);
  }
  // Read without the lock, as the expectations do not change after construction.
  const KeyServiceExpect& x = expect_;
  const std::string bearer = req.get_header_value("Authorization");
  std::smatch m;

  // AWS STS: the web identity form.
  if (req.method == "POST" && req.path == "/" && req.has_param("Action")) {
    if (req.get_param_value("Action") != "AssumeRoleWithWebIdentity") {
      return StsError(res, "InvalidAction", "unknown action");
    }
    if (req.get_param_value("WebIdentityToken") != x.JWT) {
      return StsError(res, "InvalidIdentityToken", "web identity token not accepted");
    }
    if (req.get_param_value("RoleArn") != x.RoleArn) {
      return StsError(res, "AccessDenied", "role not assumable");
    }
    res.set_content(
        fmt::format("<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>"
                    "<Credentials><AccessKeyId>{}</AccessKeyId><SecretAccessKey>{}"
                    "</SecretAccessKey><SessionToken>{}</SessionToken></Credentials>"
                    "</AssumeRoleWithWebIdentityResult>"
                    "</AssumeRoleWithWebIdentityResponse>",
                    kAccessKey, kSecretKey, kSessionToken),
        "text/xml");
    return;
  }
  // AWS KMS: the JSON protocol, signed under the temporary credentials.
  if (req.method == "POST" && req.path == "/" && req.has_header("X-Amz-Target")) {
    const std::string cred = fmt::format("AWS4-HMAC-SHA256 Credential={}/", kAccessKey);
    // Three things are compared: the header must start with the issued access key, contain the
    // region and service scope, such as "/eu-west-1/kms/aws4_request", and come with the issued
    // session token.
    if (bearer.rfind(cred, 0) != 0 ||
        bearer.find(fmt::format("/{}/kms/aws4_request", x.Region)) == std::string::npos ||
        req.get_header_value("X-Amz-Security-Token") != kSessionToken) {
      return AwsError(res, 400, "UnrecognizedClientException", "The security token is invalid.");
    }
    const json body = ParseJSON(req.body);
    const std::string target = req.get_header_value("X-Amz-Target");
    // Counted once the credentials pass, before the operation is examined, so a call refused below
    // still counts.
    ++key_ops_;
    if (target == "TrentService.Encrypt") {
      if (Str(body, "KeyId") != x.KeyArn) return AwsError(res, 400, "NotFoundException", "no key");
      auto pt = UnB64(Str(body, "Plaintext"));
      if (!pt) return AwsError(res, 400, "ValidationException", "bad plaintext");
      res.set_content(json{{"CiphertextBlob", B64(Seal(key_, *pt))}, {"KeyId", x.KeyArn}}.dump(),
                      "application/x-amz-json-1.1");
      return;
    }
    if (target == "TrentService.Decrypt") {
      // The ciphertext alone must be enough for decryption, so a request that also names a key is
      // refused.
      if (body.contains("KeyId")) return AwsError(res, 400, "ValidationException", "key id given");
      auto ct = UnB64(Str(body, "CiphertextBlob"));
      // Bad base64 and a failed tag check both end as an empty optional and get the same answer.
      auto pt = ct ? Open(key_, *ct) : std::nullopt;
      if (!pt) return AwsError(res, 400, "InvalidCiphertextException", "cannot decrypt");
      res.set_content(json{{"Plaintext", B64(*pt)}, {"KeyId", x.KeyArn}}.dump(),
                      "application/x-amz-json-1.1");
      return;
    }
    return AwsError(res, 400, "UnknownOperationException", "unknown operation");
  }
  // Azure: the client-assertion token request.
  if (req.method == "POST" && req.path == "/" + x.TenantId + "/oauth2/v2.0/token") {
    if (req.get_param_value("client_assertion") != x.JWT ||
        req.get_param_value("client_assertion_type") !=
            "urn:ietf:params:oauth:client-assertion-type:jwt-bearer" ||
        req.get_param_value("client_id") != x.ClientId ||
        req.get_param_value("grant_type") != "client_credentials" ||
        req.get_param_value("scope") != "https://vault.azure.net/.default") {
      return OAuthError(res, "assertion not accepted");
    }
    res.set_content(json{{"access_token", kAzureToken}, {"expires_in", 3600}}.dump(),
                    "application/json");
    return;
  }
  // Azure: key operations.
  static const std::regex azure_key("/keys/([^/]+)(?:/([^/]+))?/(encrypt|decrypt)");
  // The version segment is optional: "/keys/state-key/v7/encrypt" captures "state-key", "v7" and
  // "encrypt", while "/keys/state-key/encrypt" leaves the second group unmatched.
  if (req.method == "POST" && std::regex_match(req.path, m, azure_key)) {
    if (bearer != fmt::format("Bearer {}", kAzureToken)) {
      return NestedError(res, 401, "Unauthorized", "no valid token");
    }
    if (m[1] != x.AzureKeyName) return NestedError(res, 404, "KeyNotFound", "no such key");
    if (req.get_param_value("api-version").empty()) {
      return NestedError(res, 400, "MissingApiVersionParameter", "api-version missing");
    }
    const json body = ParseJSON(req.body);
    if (Str(body, "alg") != "RSA-OAEP-256") {
      return NestedError(res, 400, "BadParameter", "unsupported algorithm");
    }
    auto value = UnB64URL(Str(body, "value"));
    if (!value) return NestedError(res, 400, "BadParameter", "bad value");
    // Unlike the AWS branch, this counts only after the algorithm and value have been accepted.
    ++key_ops_;
    // A version in the path is echoed back in the key id; without one, the expected version stands
    // in for the current one.
    const std::string version = m[2].matched ? m[2].str() : x.AzureKeyVersion;
    const std::string kid = fmt::format("{}/keys/{}/{}", URL(), x.AzureKeyName, version);
    if (m[3] == "encrypt") {
      res.set_content(json{{"kid", kid}, {"value", B64URL(Seal(key_, *value))}}.dump(),
                      "application/json");
      return;
    }
    auto pt = Open(key_, *value);
    if (!pt) return NestedError(res, 400, "BadParameter", "cannot decrypt");
    res.set_content(json{{"kid", kid}, {"value", B64URL(*pt)}}.dump(), "application/json");
    return;
  }
  // Google: STS token exchange.
  if (req.method == "POST" && req.path == "/v1/token") {
    const json body = ParseJSON(req.body);
    if (Str(body, "subject_token") != x.JWT ||
        Str(body, "subject_token_type") != "urn:ietf:params:oauth:token-type:jwt" ||
        Str(body, "audience") != x.Audience ||
        Str(body, "grant_type") != "urn:ietf:params:oauth:grant-type:token-exchange") {
      return OAuthError(res, "token exchange refused");
    }
    res.set_content(json{{"access_token", kFederatedToken}, {"token_type", "Bearer"}}.dump(),
                    "application/json");
    return;
  }
  // Google: service account impersonation.
  if (req.method == "POST" &&
      req.path == "/v1/projects/-/serviceAccounts/" + x.ServiceAccount + ":generateAccessToken") {
    const json body = ParseJSON(req.body);
    // The object test must precede value(), which throws on other JSON types. The scope must be an
    // array holding exactly the one expected entry.
    if (bearer != fmt::format("Bearer {}", kFederatedToken) || !body.is_object() ||
        body.value("scope", json::array()) != json::array({kScope})) {
      return NestedError(res, 403, "PERMISSION_DENIED", "impersonation refused");
    }
    res.set_content(
        json{{"accessToken", kGoogleToken}, {"expireTime", "2099-01-01T00:00:00Z"}}.dump(),
        "application/json");
    return;
  }
  // Google: the project lookup.
  if (req.method == "GET" && req.path == "/v3/projects/" + x.ProjectNumber) {
    if (bearer != fmt::format("Bearer {}", kGoogleToken)) {
      return NestedError(res, 401, "UNAUTHENTICATED", "no valid token");
    }
    res.set_content(
        json{{"name", "projects/" + x.ProjectNumber}, {"projectId", x.ProjectId}}.dump(),
        "application/json");
    return;
  }
  // Google: Cloud KMS.
  static const std::regex gcp_kms("/v1/(projects/.+):(encrypt|decrypt)");
  if (req.method == "POST" && std::regex_match(req.path, m, gcp_kms)) {
    if (bearer != fmt::format("Bearer {}", kGoogleToken)) {
      return NestedError(res, 401, "UNAUTHENTICATED", "no valid token");
    }
    // The capture is everything between "/v1/" and the final ":encrypt" or ":decrypt", so it is
    // compared with the full resource name, not just the last segment.
    if (m[1] != x.GcpKeyName) return NestedError(res, 404, "NOT_FOUND", "no such key");
    const json body = ParseJSON(req.body);
    ++key_ops_;
    if (m[2] == "encrypt") {
      auto pt = UnB64(Str(body, "plaintext"));
      if (!pt) return NestedError(res, 400, "INVALID_ARGUMENT", "bad plaintext");
      res.set_content(json{{"name", x.GcpKeyName + "/cryptoKeyVersions/" + x.GcpKeyVersion},
                           {"ciphertext", B64(Seal(key_, *pt))}}
                          .dump(),
                      "application/json");
      return;
    }
    auto ct = UnB64(Str(body, "ciphertext"));
    auto pt = ct ? Open(key_, *ct) : std::nullopt;
    if (!pt) return NestedError(res, 400, "INVALID_ARGUMENT", "cannot decrypt");
    res.set_content(json{{"plaintext", B64(*pt)}}.dump(), "application/json");
    return;
  }
  NestedError(res, 404, "NotFound", "no route");
}

// The handlers outlive this call, so they capture the options by value and share the key through a
// pointer. Encrypt and decrypt must hold the same key; a second installation draws a new one and
// cannot open the first one's ciphertext.
void InstallTransit(CellarixServer& srv, TransitOptions o) {
  auto key = std::make_shared<const std::string>(RandomBytes(32));
  srv.Handle(
      "PUT", "/v1/auth/" + o.Mount + "/login",
      [o](const httplib::Request& req, httplib::Response& res) {
        const json body = ParseJSON(req.body);
        if (Str(body, "jwt") != o.JWT || Str(body, "role") != o.Role) {
          res.status = 400;
          res.set_content(R"({"errors":["login refused"]})", "application/json");
          return;
        }
        res.set_content(json{{"auth", {{"client_token", o.Token}}}}.dump(), "application/json");
      });
  // Writes the 403 answer itself, so a handler that gets false must return without touching the
  // response.
  auto authorised = [o](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Cellarix-Token") == o.Token) return true;
    res.status = 403;
    res.set_content(R"({"errors":["permission denied"]})", "application/json");
    return false;
  };
  const std::string prefix = fmt::format("cellarix:v{}:", o.KeyVersion);
  srv.Handle(
      "PUT", "/v1/transit/encrypt/" + o.KeyName,
      [=](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        auto pt = UnB64(Str(ParseJSON(req.body), "plaintext"));
        if (!pt) {
          res.status = 400;
          res.set_content(R"({"errors":["bad plaintext"]})", "application/json");
          return;
        }
        res.set_content(
            json{{"data",
                  {{"ciphertext", prefix + B64(Seal(*key, *pt))}, {"key_version", o.KeyVersion}}}}
                .dump(),
            "application/json");
      });
  srv.Handle(
      "PUT", "/v1/transit/decrypt/" + o.KeyName,
      [=](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        const std::string ct = Str(ParseJSON(req.body), "ciphertext");
        std::optional<std::string> pt;
        // With the default version the prefix is "cellarix:v2:". Its closing colon keeps
        // "cellarix:v20:" from matching, and any other version leaves `pt` empty and is answered
        // as invalid ciphertext.
        if (ct.rfind(prefix, 0) == 0) {
          auto raw = UnB64(ct.substr(prefix.size()));
          if (raw) pt = Open(*key, *raw);
        }
        if (!pt) {
          res.status = 400;
          res.set_content(R"({"errors":["invalid ciphertext"]})", "application/json");
          return;
        }
        res.set_content(json{{"data", {{"plaintext", B64(*pt)}}}}.dump(), "application/json");
      });
}

namespace {
// Handles whole blocks only: padding is switched off, so the output is as long as the input and
// the update call writes all of it without a final step. Callers must pass a multiple of 16 bytes,
// a 32-byte key and a 16-byte vector.
Result<std::string> CBC(const std::string& key, const std::string& iv, std::string_view in,
                        bool encrypt) {
  std::string out(in.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  const bool ok =
      EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
      EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Fail("mock cipher failed");
  return out;
}
}  // namespace

Result<hyok::Encrypted> MockKMS::Encrypt(const Context&, std::string_view plaintext) {
  std::string padded(plaintext);
  // Between 1 and 16 bytes are added, each holding the count: 5 bytes gain eleven bytes of 11, and
  // 16 bytes gain a whole block of 16. Padding even full blocks lets Decrypt always read a count
  // from the last byte.
  const size_t n = 16 - plaintext.size() % 16;
  padded.append(n, static_cast<char>(n));
  auto ct = CBC(key_, iv_, padded, true);
  if (!ct) return Fail(ct.error());
  return hyok::Encrypted{std::move(*ct), "1"};
}

Result<std::string> MockKMS::Decrypt(const Context&, std::string_view ciphertext) {
  if (ciphertext.size() % 16 != 0) return Fail("block size cant be zero");
  // Zero is a multiple of 16 and passes the check above, but back() below needs at least one byte.
  if (ciphertext.empty()) return Fail("mock ciphertext is empty");
  auto pt = CBC(key_, iv_, ciphertext, false);
  if (!pt) return Fail(pt.error());
  // The cast keeps a high byte positive, so 0xF0 reads as 240 and fails the range check. A block
  // ending in 11 is cut back to 5 bytes.
  const size_t n = static_cast<unsigned char>(pt->back());
  if (n == 0 || n > 16 || n > pt->size()) return Fail("mock ciphertext has invalid padding");
  pt->resize(pt->size() - n);
  return pt;
}

// Hands the provider registry a factory that owns copies of the key and vector. Lengths are
// checked when the factory runs, not here, so a bad value shows up as a failed construction of the
// provider.
void RegisterMockKMS(std::string key, std::string iv) {
  hyok::RegisterMockKMS([key, iv]() -> Result<hyok::KMSPtr> {
    // Only AES-256 is used, so 16- and 24-byte keys are refused as well, although AES itself
    // allows them.
    if (key.size() != 32) {
      return Fail(fmt::format(
          "error generating block from mock kek: crypto/aes: invalid key size {}", key.size()));
    }
    if (iv.size() != 16) return Fail("mock initialisation vector must be 16 bytes");
    return std::make_unique<MockKMS>(key, iv);
  });
}

}  // namespace zvk::fakes
