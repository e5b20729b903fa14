// The platform credential file: how the SDK authenticates without a person, as a service
// principal ("service_principal_creds") or by workload identity exchange ("workload").
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/qrm/workload/workload.h"

namespace zvk::qrm::auth {

inline constexpr std::string_view kSchemeServicePrincipal = "service_principal_creds";
inline constexpr std::string_view kSchemeWorkload = "workload";

struct OauthConfig {
  std::string ClientID;      // "client_id"
  std::string ClientSecret;  // "client_secret"
  [[nodiscard]] Result<void> Validate() const;
};

struct CredentialFile {
  std::string ProjectID;                                     // "project_id"
  std::string Scheme;                                        // "scheme"
  std::optional<workload::IdentityProviderConfig> Workload;  // "workload"
  std::optional<OauthConfig> Oauth;                          // "oauth"
  [[nodiscard]] Result<void> Validate() const;
};

// The record read from the file, and whether it validated.
struct ReadResult {
  std::optional<CredentialFile> File;  // absent when the file could not be read or decoded
  std::optional<Error> Err;
};

// Reads, decodes and validates a credential file; a record that fails validation comes back with
// its validation error.
ReadResult ReadCredentialFile(const std::string& path);

// QRM_CRED_FILE when defined (even empty); else "<home>/.config/qrm/cred_file.json".
[[nodiscard]] Result<std::string> GetCredentialFilePath();

// The default credential file; no record and no error when it does not exist.
ReadResult GetDefaultCredentialFile();

// Encodes a credential file, leaving out empty keys.
std::string EncodeCredentialFile(const CredentialFile& f);

}  // namespace zvk::qrm::auth
