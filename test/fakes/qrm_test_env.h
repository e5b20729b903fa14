// A clean environment for tests of the cloud platform SDK: every QRM_* variable unset and HOME
// at a fresh directory, so neither the developer's environment nor their files reach a test; and
// the credential file a run writes for a workload identity. Header-only: include it only from
// tests that link lib/qrm/auth.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/qrm/auth/credential_file.h"
#include "test/fakes/scoped_env.h"

namespace zvk::fakes {

class QRMTestEnv {
 public:
  QRMTestEnv() {
    for (const char* v :
         {"QRM_CLIENT_ID", "QRM_CLIENT_SECRET", "QRM_GEOGRAPHY", "QRM_AUTH_URL",
          "QRM_OAUTH_CLIENT_ID", "QRM_PORTAL_URL", "QRM_API_ADDRESS", "QRM_API_HOST", "QRM_API_TLS",
          "QRM_AUTH_TLS", "QRM_TETHRON_ADDRESS", "QRM_TETHRON_TLS", "QRM_ORGANIZATION_ID",
          "QRM_PROJECT_ID", "QRM_CRED_FILE"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path()));
  }

  const TempDir& home() const { return home_; }

  // The credential file the run writes: scheme "workload" with a file source holding `jwt`.
  std::string WriteRunCredentialFile(const std::string& resource, const std::string& jwt) const {
    std::string token_file = home_.Write("run/token", jwt);
    qrm::auth::CredentialFile f;
    f.ProjectID = "p1";
    f.Scheme = "workload";
    f.Workload.emplace();
    f.Workload->ProviderResourceName = resource;
    f.Workload->File = qrm::workload::FileCredentialSource{token_file, {}};
    return home_.Write("run/cred.json", qrm::auth::EncodeCredentialFile(f));
  }

 private:
  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace zvk::fakes
