// The four data-key operations.
#include "core/rpc/hyok/hyok.h"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace zvk::rpc::hyok {
namespace {

using zvk::hyok::KMS;
using zvk::hyok::KMSPtr;

// Plaintext for the round trip in TestHyokConfiguration: Encrypt is given it, and what Decrypt
// returns must equal it byte for byte.
constexpr std::string_view kProbe = "coolplaintext";
constexpr std::string_view kConfigRequired = "KMS config is required";

// Closes the client on every path once it was built.
struct Closer {
  // Held by reference, so the KMSPtr has to outlive the Closer. The operations declare the Result
  // that owns the client first, and locals are destroyed in reverse order.
  KMSPtr& kms;
  ~Closer() {
    // The result of Close is dropped: the outcome of the operation is already settled, so a client
    // that fails to close cannot turn a success into a failure.
    if (kms) (void)kms->Close();
  }
};

// An option read as text: missing or not text reads as empty.
std::string Option(const google::protobuf::Map<std::string, google::protobuf::Value>& m,
                   const std::string& key) {
  auto it = m.find(key);
  // A value of another kind counts as absent. A key_region sent as a number reads the same as no
  // key_region at all, and the provider's factory receives the empty text; no error is raised
  // here.
  if (it == m.end() || !it->second.has_string_value()) return "";
  return it->second.string_value();
}

// Sets success and message alone, so payload fields keep their protobuf defaults; a failed
// GenerateDEK reply has an empty ciphertext, for instance. Resp cannot be deduced from the
// argument, so callers must name it.
template <class Resp>
Resp Failed(std::string message) {
  Resp r;
  r.set_success(false);
  r.set_message(std::move(message));
  return r;
}

}  // namespace

// Picks the factory from the provider number and copies the configuration into that provider's
// options. Missing options are not checked here. The caller owns the client and has to close it,
// which the operations do through Closer.
Result<KMSPtr> NewKmsFromAgentConfig(const Context& ctx, const agent::v1::KmsConfig* cfg) {
  namespace h = zvk::hyok;
  if (cfg == nullptr) return Fail("hyok kms config is required");
  const auto& oidc = cfg->oidc_options();
  const auto& kms = cfg->kms_options();
  switch (cfg->kms()) {
    case agent::v1::KMS_PROVIDER_AWS:
      return h::NewAWSKMS(ctx, cfg->jwt(),
                          {.Region = Option(kms, "key_region"),
                           .RoleArn = Option(oidc, "role_arn"),
                           .KeyArn = cfg->key_name()});
    case agent::v1::KMS_PROVIDER_AZURE:
      // The one provider here that is given the configuration's key_version; key_name serves as
      // the vault URI.
      return h::NewAzureKMS(cfg->jwt(), {.ClientId = Option(oidc, "client_id"),
                                         .SubscriptionId = Option(oidc, "subscription_id"),
                                         .TenantId = Option(oidc, "tenant_id"),
                                         .KeyVaultUri = cfg->key_name(),
                                         .KeyVersion = cfg->key_version()});
    case agent::v1::KMS_PROVIDER_GCP:
      return h::NewGCPKMS(ctx, cfg->jwt(),
                          {.ProjectNumber = Option(oidc, "project_number"),
                           .WorkloadPoolId = Option(oidc, "workload_pool_id"),
                           .WorkloadProviderId = Option(oidc, "workload_provider_id"),
                           .WorkloadProviderName = Option(oidc, "workload_provider_name"),
                           .ServiceAccountEmail = Option(oidc, "service_account_email"),
                           .Location = Option(oidc, "region"),
                           .KeyLocation = Option(kms, "key_location"),
                           .KeyRingId = Option(kms, "key_ring_id"),
                           .KeyId = cfg->key_name()});
    case agent::v1::KMS_PROVIDER_CELLARIX:
      // The key version handed over is a fixed 0, whatever key_version the configuration holds.
      return h::NewCellarixKms(ctx, cfg->jwt(),
                               {.Address = Option(oidc, "address"),
                                .AuthPath = Option(oidc, "auth_path"),
                                .Namespace = Option(oidc, "namespace"),
                                .Role = Option(oidc, "role"),
                                .EncodedCACert = Option(oidc, "encoded_cacert"),
                                .KeyName = cfg->key_name(),
                                .KeyVersion = 0});
    default:
      // With no mock registered this yields an error, which the operations report as "error
      // creating kms client: ...".
      return h::NewMockKMS();
  }
}

// Makes a random 32-byte key, has the key service wrap it and returns the wrapped form alone. The
// plain key never enters the reply; a caller gets it by passing the ciphertext to DecryptDEK.
agent::v1::GenerateDekResponse GenerateDEK(const Context& ctx,
                                           const agent::v1::GenerateDekRequest* req) {
  using Resp = agent::v1::GenerateDekResponse;
  // Presence is tested explicitly because reading an unset kms_config gives a default message,
  // which would go on to select the default provider branch.
  if (req == nullptr || !req->has_kms_config()) return Failed<Resp>(std::string(kConfigRequired));
  auto kms = NewKmsFromAgentConfig(ctx, &req->kms_config());
  if (!kms) return Failed<Resp>(fmt::format("error creating kms client: {}", kms.error()));
  // Has to follow the check above, since a failed Result holds no client to refer to. Every return
  // below this point closes the client.
  Closer closer{*kms};
  std::string dek(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(dek.data()), static_cast<int>(dek.size())) != 1) {
    return Failed<Resp>("error generating dek: random source failed");
  }
  auto enc = (*kms)->Encrypt(ctx, dek);
  // Wiped before the result is looked at, so the plain key is cleared from this buffer whether or
  // not the wrap succeeded.
  OPENSSL_cleanse(dek.data(), dek.size());
  if (!enc) return Failed<Resp>(enc.error().Message());
  Resp r;
  r.set_success(true);
  // DecryptDEK and ReEncryptDEK undo this encoding on the way in, so the three must keep using the
  // same base64 form.
  r.set_ciphertext(zvk::hyok::EncodeBase64(enc->Ciphertext));
  r.set_key_version(enc->KeyVersion);
  return r;
}

agent::v1::DecryptDekResponse DecryptDEK(const Context& ctx,
                                         const agent::v1::DecryptDekRequest* req) {
  using Resp = agent::v1::DecryptDekResponse;
  if (req == nullptr || !req->has_kms_config()) return Failed<Resp>(std::string(kConfigRequired));
  // Checked before a client is built, so an empty request costs no contact with the key service.
  if (req->data_encryption_key().empty()) {
    return Failed<Resp>("no data encryption key provided so there is nothing to decrypt");
  }
  auto kms = NewKmsFromAgentConfig(ctx, &req->kms_config());
  if (!kms) return Failed<Resp>(fmt::format("error creating kms client: {}", kms.error()));
  Closer closer{*kms};
  // Decoding comes after the client is built, so when both the configuration and the base64 are
  // bad, the reply names the configuration.
  auto wrapped = zvk::hyok::DecodeBase64(req->data_encryption_key());
  if (!wrapped) {
    return Failed<Resp>(
        fmt::format("error converting encrypted DEK from base64: {}", wrapped.error()));
  }
  auto dek = (*kms)->Decrypt(ctx, *wrapped);
  if (!dek) return Failed<Resp>(fmt::format("error decrypting DEK: {}", dek.error()));
  Resp r;
  r.set_success(true);
  r.set_plaintext(zvk::hyok::EncodeBase64(*dek));
  // The raw key is cleared only after EncodeBase64 has read it; in the other order the reply would
  // carry wiped bytes.
  OPENSSL_cleanse(dek->data(), dek->size());
  return r;
}

// Unwraps the key with the current service and wraps the same bytes with the replacement, so data
// encrypted under the key stays readable. The plain key exists only between the two calls and is
// not part of the reply.
agent::v1::ReEncryptDekResponse ReEncryptDEK(const Context& ctx,
                                             const agent::v1::ReEncryptDekRequest* req) {
  using Resp = agent::v1::ReEncryptDekResponse;
  if (req == nullptr || !req->has_kms_config()) return Failed<Resp>(std::string(kConfigRequired));
  if (!req->has_replacement_kms_config()) {
    return Failed<Resp>("Replacement KMS config is required");
  }
  auto from = NewKmsFromAgentConfig(ctx, &req->kms_config());
  if (!from) return Failed<Resp>(fmt::format("error creating kms client: {}", from.error()));
  // Declared first, destroyed last: the replacement closes first.
  Closer close_from{*from};
  // Both clients exist before anything is decrypted, so a bad replacement configuration fails
  // while the key is still wrapped.
  auto to = NewKmsFromAgentConfig(ctx, &req->replacement_kms_config());
  if (!to) {
    return Failed<Resp>(fmt::format("error creating replacement kms client: {}", to.error()));
  }
  Closer close_to{*to};
  auto wrapped = zvk::hyok::DecodeBase64(req->data_encryption_key());
  if (!wrapped) {
    return Failed<Resp>(
        fmt::format("error converting encrypted DEK from base64: {}", wrapped.error()));
  }
  auto dek = (*from)->Decrypt(ctx, *wrapped);
  if (!dek) return Failed<Resp>(fmt::format("error decrypting DEK: {}", dek.error()));
  auto enc = (*to)->Encrypt(ctx, *dek);
  // As in GenerateDEK, the wipe precedes the error check so that a failed wrap clears the key too.
  OPENSSL_cleanse(dek->data(), dek->size());
  if (!enc) return Failed<Resp>(fmt::format("error re-encrypting DEK: {}", enc.error()));
  Resp r;
  r.set_success(true);
  r.set_ciphertext(zvk::hyok::EncodeBase64(enc->Ciphertext));
  r.set_key_version(enc->KeyVersion);
  return r;
}

// Proves a configuration by a real encrypt and decrypt of a fixed text, as building a client does
// not show that the key can be used for both.
agent::v1::TestHyokConfigurationResponse TestHyokConfiguration(
    const Context& ctx, const agent::v1::TestHyokConfigurationRequest* req) {
  using Resp = agent::v1::TestHyokConfigurationResponse;
  if (req == nullptr || !req->has_kms_config()) return Failed<Resp>(std::string(kConfigRequired));
  auto kms = NewKmsFromAgentConfig(ctx, &req->kms_config());
  if (!kms) return Failed<Resp>(fmt::format("error creating kms client: {}", kms.error()));
  Closer closer{*kms};
  auto enc = (*kms)->Encrypt(ctx, kProbe);
  if (!enc) return Failed<Resp>(fmt::format("error encrypting data: {}", enc.error()));
  // Takes the ciphertext as the service gave it; nothing leaves the process here, so there is no
  // base64 step.
  auto dec = (*kms)->Decrypt(ctx, enc->Ciphertext);
  if (!dec) return Failed<Resp>(fmt::format("error decrypting data: {}", dec.error()));
  // Catches a service that answers both calls without error yet does not give back what it was
  // sent.
  if (*dec != kProbe) return Failed<Resp>("decrypted text does not match plaintext");
  Resp r;
  r.set_success(true);
  return r;
}

}  // namespace zvk::rpc::hyok
