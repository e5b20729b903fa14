// Clients of the organisation's key management services that wrap and unwrap customer-held data
// keys: AWS KMS, an Azure managed key, Google Cloud KMS and a Cellarix transit key. Each client is
// built for one use from a short-lived identity token (a JWT) that it exchanges for the
// provider's own credentials, and is closed after it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/hyok/config.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::hyok {

// What an encryption gives: the ciphertext and the key version the provider reports (may be
// empty).
struct Encrypted {
  std::string Ciphertext;
  std::string KeyVersion;
};

// A key management service client.
class KMS {
 public:
  virtual ~KMS() = default;
  [[nodiscard]] virtual Result<void> Close() = 0;
  [[nodiscard]] virtual Result<std::string> Decrypt(const Context& ctx,
                                                    std::string_view ciphertext) = 0;
  [[nodiscard]] virtual Result<Encrypted> Encrypt(const Context& ctx,
                                                  std::string_view plaintext) = 0;
};
using KMSPtr = std::unique_ptr<KMS>;

// Builds the client used when a configuration names no provider. Programs register none: such a
// configuration then fails construction. Test binaries register their mock here.
using MockFactory = std::function<Result<KMSPtr>()>;
void RegisterMockKMS(MockFactory factory);
// The registered mock, or the error that no provider was named.
[[nodiscard]] Result<KMSPtr> NewMockKMS();

// Service endpoints; empty fields take the public defaults (and, for AWS, the platform's own
// AWS_ENDPOINT_URL, AWS_ENDPOINT_URL_STS and AWS_ENDPOINT_URL_KMS variables).
struct AWSEndpoints {
  std::string STS;
  std::string KMS;
};
struct AzureEndpoints {
  std::string Authority;  // AZURE_AUTHORITY_HOST, else "https://login.microsoftonline.com/"
};
struct GCPEndpoints {
  std::string STS = "https://sts.googleapis.com/v1/token";
  std::string IAMCredentials = "https://iamcredentials.googleapis.com";
  std::string KMS = "https://cloudkms.googleapis.com";
  std::string ResourceManager = "https://cloudresourcemanager.googleapis.com";
};
// The Google endpoints every new client uses; tests point them at a fake.
void SetGCPEndpoints(GCPEndpoints e);

[[nodiscard]] Result<KMSPtr> NewAWSKMS(const Context& ctx, const std::string& jwt,
                                       const awsKmsConfig& cfg);
[[nodiscard]] Result<KMSPtr> NewAzureKMS(const std::string& jwt, const azureKmsConfig& cfg);
[[nodiscard]] Result<KMSPtr> NewGCPKMS(const Context& ctx, const std::string& jwt,
                                       const gcpKmsConfig& cfg);
[[nodiscard]] Result<KMSPtr> NewCellarixKms(const Context& ctx, const std::string& jwt,
                                            const cellarixKmsConfig& cfg);

// The client a job's configuration names: the first present section of aws, azure, gcp and
// cellarix; the mock when none is.
[[nodiscard]] Result<KMSPtr> NewKmsFromConfig(const Context& ctx, const Config& cfg);

// Unwraps the data key the configuration carries.
[[nodiscard]] Result<std::string> DataEncryptionKeyFromConfig(const Context& ctx,
                                                              const Config& cfg);

// The key store's base URL and the key name of an Azure key URI ("<base>/keys/<name>").
[[nodiscard]] Result<std::pair<std::string, std::string>> parseKeyVaultUri(std::string_view uri);
// The crypto key version named at the end of a Google Cloud key version resource name.
[[nodiscard]] Result<std::string> parseKeyVersion(std::string_view name);

// Standard Base64 with "=" fill.
std::string EncodeBase64(std::string_view bytes);
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);

}  // namespace zvk::hyok
