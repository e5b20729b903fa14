// The Cellarix transit key: JWT login, then the transit engine's encrypt and decrypt.
#include <fmt/format.h>

#include "internal/hyok/kms.h"
#include "internal/hyok/rest.h"
#include "lib/cellarix/api/logical.h"

namespace zvk::hyok {
namespace {

using cellarix::api::FreeMap;
using zvjson::FreeValue;

// Expects a client that is already logged in, with address, namespace and token set, as
// NewCellarixKms leaves it.
class CellarixKMS final : public KMS {
 public:
  CellarixKMS(std::shared_ptr<cellarix::api::Client> client, std::string key_name)
      : Client(std::move(client)), KeyName(std::move(key_name)) {}

  Result<void> Close() override { return {}; }

  // The transit calls run under the client's own time-out, not the caller's context.
  Result<Encrypted> Encrypt(const Context&, std::string_view plaintext) override {
    // The transit engine takes plaintext as Base64 text, so arbitrary bytes survive the JSON body;
    // Decrypt undoes this encoding on the way back.
    FreeMap data{{"plaintext", FreeValue::String(EncodeBase64(plaintext))}};
    auto s = Client->Logical().WriteWithContext(Background(), "transit/encrypt/" + KeyName, data);
    if (s.err) return Fail(*s.err);
    auto ct = Field(s, "ciphertext");
    if (!ct || !ct->IsString()) return Fail("transit encrypt answer has no ciphertext");
    auto ver = Field(s, "key_version");
    if (!ver || !ver->IsNumber()) return Fail("transit encrypt answer has no key version");
    // The ciphertext stays the engine's own text, without decoding, because Decrypt must hand it
    // back unchanged. The version is a JSON number and is returned as its digits.
    return Encrypted{std::string(ct->AsString()), std::string(ver->NumberText())};
  }

  Result<std::string> Decrypt(const Context&, std::string_view ciphertext) override {
    FreeMap data{{"ciphertext", FreeValue::String(std::string(ciphertext))}};
    auto s = Client->Logical().WriteWithContext(Background(), "transit/decrypt/" + KeyName, data);
    if (s.err) return Fail(*s.err);
    auto pt = Field(s, "plaintext");
    if (!pt || !pt->IsString()) return Fail("transit decrypt answer has no plaintext");
    return DecodeBase64(pt->AsString());
  }

  std::shared_ptr<cellarix::api::Client> Client;
  std::string KeyName;

 private:
  // An answer without a secret and one without data both give nullopt, so callers need one check
  // for a missing value. They look at s.err first.
  static std::optional<FreeValue> Field(const cellarix::api::SecretResult& s,
                                        std::string_view key) {
    if (!s.secret || !s.secret->Data) return std::nullopt;
    return s.secret->DataValue(key);
  }
};

}  // namespace

Result<KMSPtr> NewCellarixKms(const Context&, const std::string& jwt,
                              const cellarixKmsConfig& cfg) {
  auto config = cellarix::api::DefaultConfig();
  if (!cfg.EncodedCACert.empty()) {
    // The configured text is PEM as it is.
    cellarix::api::TLSConfig tls;
    // TLS has to be set on the config before NewClient builds the client from it.
    tls.CACertBytes = cfg.EncodedCACert;
    if (auto ok = config->ConfigureTLS(tls); !ok) {
      return Fail(
          Errorf("unable to configure TLS with cellarix using custom CA cert: {}", ok.error()));
    }
  }
  auto client = cellarix::api::NewClient(config);
  if (!client) return Fail(client.error());
  // The login token reaches only https or a loopback address.
  if (auto ok = internal::CheckEndpoint(cfg.Address); !ok) return Fail(ok.error());
  if (auto ok = (*client)->SetAddress(cfg.Address); !ok) return Fail(ok.error());
  // Nothing of the agent's own Cellarix environment travels to the customer's server.
  (*client)->ClearToken();
  (*client)->SetHeaders({});
  (*client)->SetNamespace(cfg.Namespace);

  // An empty AuthPath logs in at "auth/jwt/login"; a path of "ci" would give "auth/ci/login".
  const std::string mount = cfg.AuthPath.empty() ? "jwt" : cfg.AuthPath;
  FreeMap login{{"jwt", FreeValue::String(jwt)}, {"role", FreeValue::String(cfg.Role)}};
  auto s = (*client)->Logical().WriteWithContext(Background(), fmt::format("auth/{}/login", mount),
                                                 login);
  if (s.err) return Fail(*s.err);
  // A login can return without an error and still carry no token. Stopping here keeps a client
  // without a login out of the KMS object.
  if (!s.secret || !s.secret->Auth || s.secret->Auth->ClientToken.empty()) {
    return Fail("cellarix login answer has no authentication data");
  }
  (*client)->SetToken(s.secret->Auth->ClientToken);
  // The object shares this client, so the token set above goes with its later transit calls.
  return std::make_unique<CellarixKMS>(*client, cfg.KeyName);
}

}  // namespace zvk::hyok
