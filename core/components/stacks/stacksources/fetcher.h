// The source bundle builder's package fetcher: git packages through the hardened git cloner
// (credentials carried in git's configuration environment, never in the URL git sees), archive
// packages through the HTTP cloner, each with the package's leased credential.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/components/ingress/cloner/download.h"
#include "core/components/stacks/stacksources/credentials.h"
#include "lib/retryhttp/progress.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stacksources {

class PackageFetcher final : public sourcebundle::PackageFetcher {
 public:
  explicit PackageFetcher(std::shared_ptr<CredentialsManager> creds) : creds_(std::move(creds)) {}

  // The one deadline of each package's download: its attempts, waits and fallbacks share it.
  std::chrono::nanoseconds DownloadDeadline = cloner::kDownloadDeadline;
  // The window and floor rate by which a git package's transfer is judged (the agent's one
  // progress rule); tests scale them down.
  std::chrono::milliseconds ProgressWindow = retryhttp::kDownloadProgress.Window;
  int64_t FloorBytesPerSecond = retryhttp::kDownloadProgress.FloorBytesPerSecond;

  // Needs the job's Telemetry in `ctx` (telemetry::WithContext). When a git package's ".git"
  // directory cannot be removed after its commit was read, the error carries the response with
  // the package's metadata (`As<sourcebundle::FetchSourcePackageResponse>()`).
  Result<sourcebundle::FetchSourcePackageResponse> FetchSourcePackage(
      const Context& ctx, std::string_view sourceType, url::URL u,
      const std::string& targetDir) override;

 private:
  std::shared_ptr<CredentialsManager> creds_;
};

}  // namespace zvk::stacksources
