// Stand-ins of the key management services for tests, on loopback, and the mock provider.
//
// KeyServices serves, on one port, AWS STS (web identity) and KMS, Azure's token endpoint and
// key operations, and Google's STS, IAM credentials, Resource Manager and Cloud KMS. Every call
// checks what the agent must send (JWT, role ARN, audience, token types, impersonation path,
// scope, key name, algorithm, signatures) and answers in the provider's error shape otherwise.
// Keys are wrapped with AES-256-GCM under a random key of the fake.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/hyok/kms.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::fakes {

struct KeyServiceExpect {
  std::string JWT = "header.payload.signature";
  // AWS
  std::string RoleArn = "arn:aws:iam::123456789012:role/agent";
  std::string KeyArn = "arn:aws:kms:eu-west-1:123456789012:key/k1";
  std::string Region = "eu-west-1";
  // Azure
  std::string TenantId = "tenant-1";
  std::string ClientId = "client-1";
  std::string AzureKeyName = "state-key";
  std::string AzureKeyVersion = "v7";
  // Google Cloud
  std::string Audience =
      "//iam.googleapis.com/projects/42/locations/global/workloadIdentityPools/pool/providers/prov";
  std::string ServiceAccount = "agent@proj.iam.gserviceaccount.com";
  std::string ProjectNumber = "42";
  std::string ProjectId = "proj-id";
  std::string GcpKeyName = "projects/proj-id/locations/eu/keyRings/ring/cryptoKeys/key";
  std::string GcpKeyVersion = "3";
};

class KeyServices {
 public:
  explicit KeyServices(KeyServiceExpect expect = {});
  ~KeyServices();
  KeyServices(const KeyServices&) = delete;
  KeyServices& operator=(const KeyServices&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  const KeyServiceExpect& Expect() const { return expect_; }
  // The Google endpoints of this fake.
  hyok::GCPEndpoints GCP() const;
  // Requests received, as "METHOD path".
  std::vector<std::string> Calls() const;
  // Encrypt and decrypt calls answered.
  int KeyOperations() const { return key_ops_; }

 private:
  void Route(const httplib::Request& req, httplib::Response& res);

  KeyServiceExpect expect_;
  std::string key_;  // AES-256
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> key_ops_{0};
};

// Installs a transit engine on a Cellarix stand-in: "auth/<mount>/login" checks the JWT and role
// and hands out `token`; "transit/encrypt/<key>" and "transit/decrypt/<key>" need that token and
// wrap with AES-256-GCM, answering "cellarix:v<version>:<base64>".
struct TransitOptions {
  std::string Mount = "jwt";
  std::string JWT = "header.payload.signature";
  std::string Role = "agent-role";
  std::string KeyName = "state";
  int KeyVersion = 2;
  std::string Token = "c.transit-token";
};
void InstallTransit(CellarixServer& srv, TransitOptions opts);

// AES-256-GCM: nonce, ciphertext and tag.
std::string Seal(const std::string& key, std::string_view plaintext);
// Empty optional when the ciphertext does not open.
std::optional<std::string> Open(const std::string& key, std::string_view sealed);
std::string RandomBytes(size_t n);

// The test-only mock provider: AES-256-CBC with a fixed vector and PKCS #5 padding, key version
// "1". RegisterMockKMS makes it the provider for configurations that name none.
class MockKMS final : public hyok::KMS {
 public:
  MockKMS(std::string key, std::string iv) : key_(std::move(key)), iv_(std::move(iv)) {}
  Result<void> Close() override { return {}; }
  Result<hyok::Encrypted> Encrypt(const Context& ctx, std::string_view plaintext) override;
  Result<std::string> Decrypt(const Context& ctx, std::string_view ciphertext) override;

 private:
  std::string key_, iv_;
};
// `key` of 32 bytes and `iv` of 16 bytes, else the construction fails.
void RegisterMockKMS(std::string key, std::string iv);

}  // namespace zvk::fakes
