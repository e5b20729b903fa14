// The source bundle operations that the stack jobs share: fully qualified sources decoded from
// job data and looked up in an opened bundle, building a bundle from the two top-level sources,
// writing its archive within a size limit, fetching an archive, the bundle's metadata, and the
// pre-authorised credential leases a job may carry.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/components/stacks/events.h"
#include "core/components/stacks/stacksources/credentials.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/retryhttp/io.h"
#include "lib/retryhttp/progress.h"
#include "lib/semver/semver.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/url/url.h"

namespace zvk::registry {
class ZVXService;
}  // namespace zvk::registry

namespace zvk::stacks {

// The archive limit of the source bundle jobs: 10 MiB.
inline constexpr int64_t kSourceBundleArchiveLimit = 10485760;

// A source address with its allowed versions and the constraints as written.
struct fullyQualifiedSource {
  sourceaddrs::Source sourceAddr;
  semver::Set allowedVersions = semver::Set::All();
  std::string versionConstraintsStr;
};

struct topLevelSources {
  fullyQualifiedSource stackConfig;
  fullyQualifiedSource deployConfig;
};

struct sourceBundlePackageMeta {
  sourceaddrs::RemotePackage sourceAddr;
  std::map<std::string, std::string> meta;  // "git_commit", "git_commit_message"
};

using RegistryPackageAddress = std::variant<zvaddr::ModulePackage, zvaddr::ComponentPackage>;
std::string String(const RegistryPackageAddress& a);

struct sourceBundleRegistryMeta {
  RegistryPackageAddress registryAddr;
  semver::Version version;
  sourceaddrs::RemoteSource realSourceAddr;
  std::shared_ptr<const sourcebundle::RegistryVersionDeprecation> versionDeprecation;
};

struct sourceBundleMeta {
  sourceaddrs::FinalSource stackConfigAddr;
  sourceaddrs::FinalSource deployConfigAddr;
  std::vector<sourceBundlePackageMeta> packages;
  std::vector<sourceBundleRegistryMeta> registry;
  std::vector<sourceBundleRegistryMeta> componentRegistry;
};

struct sourceCredentialsSource {
  std::string sourceType;
  url::URL url;
};

struct sourceCredentialsPreauthLease {
  std::vector<sourceCredentialsSource> packages;
  stacksources::CredentialPtr credential;
  stacksources::Time expireTime;
  std::string refreshToken;
};

// The payload of the error a build returns when its diagnostics hold an error.
struct sourceBundleDiagnosticsPayload {
  sourcebundle::Diagnostics diags;
};
Error errSourceBundleDiagnostics(sourcebundle::Diagnostics diags);
// The archive would pass its size limit; recognised with Is.
inline const Error errSourceBundleOversize("source bundle is too large");

[[nodiscard]] Result<fullyQualifiedSource> decodeFullyQualifiedSource(const nlohmann::json* value);
[[nodiscard]] Result<std::string> findSourceLocalPath(const sourcebundle::Bundle& bundle,
                                                      const fullyQualifiedSource& source);
[[nodiscard]] Result<sourceaddrs::FinalSource> findFinalSourceAddr(
    const sourcebundle::Bundle& bundle, const fullyQualifiedSource& source);

struct builtSourceBundle {
  std::optional<sourcebundle::Bundle> bundle;
  std::optional<sourceBundleMeta> meta;
  std::optional<Error> err;
};

// Builds the bundle in `targetDir` with the registry of `zvx`, the package fetcher over `creds`
// and progress events on `sender`.
builtSourceBundle buildSourceBundle(const Context& ctx, const telemetry::Telemetry& tel,
                                    Sender& sender, const registry::ZVXService& zvx,
                                    std::shared_ptr<stacksources::CredentialsManager> creds,
                                    const std::string& targetDir, const topLevelSources& sources);

// Writes the bundle's archive to `path`; errSourceBundleOversize when it would pass `limit`.
[[nodiscard]] Result<void> createSourceBundleArchive(const Context& ctx,
                                                     const telemetry::Telemetry& tel,
                                                     const sourcebundle::Bundle& bundle,
                                                     const std::string& path, int64_t limit);

// GETs the archive under the progress rule `rule` (lib/retryhttp/progress.h); the caller closes
// the body, which is bounded by the rule's floor rate while it is read.
[[nodiscard]] Result<std::unique_ptr<retryhttp::ReadCloser>> requestSourceBundleArchive(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& archiveURL,
    retryhttp::ProgressRule rule = retryhttp::kDownloadProgress);

[[nodiscard]] Result<sourceBundleMeta> buildSourceBundleMeta(const sourcebundle::Bundle& bundle,
                                                             const topLevelSources& sources);

[[nodiscard]] Result<std::vector<sourceCredentialsPreauthLease>>
decodeSourceCredentialsPreauthLeases(const std::vector<nlohmann::json>& items);

// The builder's progress hooks: trace log lines and events on `sender`, which must outlive them.
sourcebundle::BuildTracer sourceBundleBuildTracer(Sender& sender);

// The source information of a job's configuration object.
struct configSourceInfo {
  url::URL sourceBundleURL;
  topLevelSources sources;
  url::URL rawConfigBlobURL;
};
[[nodiscard]] Result<configSourceInfo> decodeConfigSourceInfo(const nlohmann::json* value);

}  // namespace zvk::stacks
