// Workload identity: the identity provider configuration of a platform credential file with its
// subject-token sources, and the Provider that exchanges a subject token for a platform access
// token.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/oauth2/oauth2.h"
#include "lib/retryhttp/http.h"

namespace zvk::qrm::workload {

// Most bytes read of a token file, a token answer, an exchange answer or a metadata answer.
inline constexpr size_t kMaxRead = 1 << 20;

// How the subject token is found in the source's text: the text itself ("value", also when empty)
// or a string member of a JSON object named by a JSON pointer ("json").
struct CredentialFormat {
  std::string Type;                // "format_type"
  std::string SubjectCredPointer;  // "subject_cred_pointer"

  [[nodiscard]] Result<void> Validate() const;
  // The subject token of `text` under this format.
  [[nodiscard]] Result<std::string> Apply(const std::string& text) const;
};

struct FileCredentialSource {
  std::string Path;
  CredentialFormat Format;
  [[nodiscard]] Result<void> Validate() const;
  [[nodiscard]] Result<std::string> Token() const;
};

struct CredentialTokenSource {
  std::string Token;
  [[nodiscard]] Result<void> Validate() const;
};

struct EnvironmentVariableCredentialSource {
  std::string Var;
  CredentialFormat Format;
  [[nodiscard]] Result<void> Validate() const;
  [[nodiscard]] Result<std::string> Token() const;
};

struct URLCredentialSource {
  std::string URL;
  std::map<std::string, std::string> Headers;
  CredentialFormat Format;
  [[nodiscard]] Result<void> Validate() const;
  [[nodiscard]] Result<std::string> Token() const;
};

// The signed AWS caller-identity request the platform verifies in place of a subject token.
struct CallerIdentityRequest {
  std::map<std::string, std::string> Headers;
  std::string Method;
  std::string URL;
};

struct AWSCredentialSource {
  bool IMDSv2 = false;  // "imds_v2"
  // Where the instance metadata service is reached (host or host:port, plain http); settable so
  // tests can point it at a stand-in.
  std::string MetadataAddress = "169.254.169.254";
  // The clock of the signature; the system clock when absent.
  std::function<std::chrono::system_clock::time_point()> Now;

  [[nodiscard]] Result<CallerIdentityRequest> GetCallerIdentityReq(
      const std::string& resource_name) const;
};

// The "workload" block of a credential file.
struct IdentityProviderConfig {
  std::string ProviderResourceName;
  std::optional<FileCredentialSource> File;
  std::optional<CredentialTokenSource> Token;
  std::optional<EnvironmentVariableCredentialSource> Env;
  std::optional<URLCredentialSource> URL;
  std::optional<AWSCredentialSource> AWS;

  [[nodiscard]] Result<void> Validate() const;
};

// Decodes a "workload" JSON object (keys not listed are ignored); throws nlohmann's exceptions on
// values of the wrong type, which the caller turns into its decoding error.
IdentityProviderConfig IdentityProviderConfigFromJSON(const nlohmann::json& j);
// Encodes it, leaving out empty keys.
nlohmann::json IdentityProviderConfigToJSON(const IdentityProviderConfig& c);

// What the provider needs of the platform configuration.
class APIInfo {
 public:
  virtual ~APIInfo() = default;
  virtual std::string APIAddress() const = 0;
  virtual std::optional<oauth2::TLSConfig> APITLSConfig() const = 0;
};

// Exchanges the workload's subject token (or a signed AWS caller-identity request) for a platform
// access token. Holds no token; reuse is the token cache's business.
class Provider final : public oauth2::TokenSource {
 public:
  const std::string& ResourceName() const { return wip_resource_name_; }
  void SetAPI(std::shared_ptr<const APIInfo> api) { api_ = std::move(api); }
  [[nodiscard]] Result<oauth2::Token> Token() override;

 private:
  friend Result<std::shared_ptr<Provider>> New(const IdentityProviderConfig& cfg);
  std::string wip_resource_name_;
  std::function<Result<std::string>()> jwt_;  // absent: the AWS source is used
  std::optional<AWSCredentialSource> aws_;
  std::shared_ptr<const APIInfo> api_;
  std::shared_ptr<retryhttp::HTTPClient> client_;
  std::once_flag client_once_;
};

// A provider for a valid configuration; the validation error otherwise.
[[nodiscard]] Result<std::shared_ptr<Provider>> New(const IdentityProviderConfig& cfg);

}  // namespace zvk::qrm::workload
