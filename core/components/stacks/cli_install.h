// Zorvane CLI selection and installation for the stack jobs that drive the Zorvane core: the
// catalogue and selected-package records of the job data, the version selection file
// ".zorvane-version", the download and safe extraction of the CLI package for this build's
// platform, the check of the executable's real version, the core's setup configuration and the
// start of the core RPC server.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/semver/semver.h"
#include "lib/slug/sourceaddrs/sourceaddrs.h"
#include "lib/svchost/auth/auth.h"
#include "lib/url/url.h"

namespace zorvane1::setup {
class Config;
}  // namespace zorvane1::setup
namespace zvk::mvlog {
class Writer;
}  // namespace zvk::mvlog
namespace zvk::zvcorerpc {
class Client;
}  // namespace zvk::zvcorerpc

namespace zvk::stacks {

// The key of this build's platform in the package catalogue ("linux_amd64" on an x86-64 build).
std::string zorvanePlatformKey();

// One installable CLI version. Without a package for this platform PackageURL is absent and
// ZipChecksums empty; otherwise ZipChecksums holds exactly one SHA-256 digest.
struct availableZVCLIVersion {
  std::string ClaimedVersion;
  std::optional<url::URL> PackageURL;
  std::vector<std::array<uint8_t, 32>> ZipChecksums;
};

// Claimed version text -> entry.
using availableZVCLIVersions = std::map<std::string, availableZVCLIVersion>;

// The CLI that the service chose for a plan or apply job.
struct selectedZorvaneCLIPackage {
  semver::Version version;
  availableZVCLIVersion install;
};

// The three kinds of version selection file failures; each keeps the file's source address so
// that the caller can point a diagnostic at it. Found along an error chain with As<T>().
struct errOpeningZorvaneVersionFile {
  std::string sourceFile;
};
struct errInvalidZorvaneVersionFile {
  std::string sourceFile;
};
struct errZorvaneVersionFileSelection {
  std::string sourceFile;
};

// {"versions": [entry, ...]}: entries that do not decode are dropped; a later entry with the
// same claimed version replaces an earlier one.
[[nodiscard]] Result<availableZVCLIVersions> decodeRawAvailableZVCLIVersions(
    const nlohmann::json& raw);
[[nodiscard]] Result<availableZVCLIVersion> decodeRawAvailableZVCLIVersion(
    const nlohmann::json& raw);
// {"version": text, "install": entry}.
[[nodiscard]] Result<selectedZorvaneCLIPackage> decodeSelectedZorvaneCLIPackage(
    const nlohmann::json& raw);

// Finds the local path, in the job's opened source bundle, of a source address (resolved against
// the deployments configuration's address) under the configuration's allowed versions.
using sourceLocalPathFinder = std::function<Result<std::string>(const sourceaddrs::Source&)>;

// Reads ".zorvane-version" beside the deployments configuration at `deployConfig` and looks the
// version it names up in `catalogue`; gives the selected version text.
[[nodiscard]] Result<std::string> findSelectedZorvaneCLIVersion(
    const Context& ctx, const telemetry::Telemetry& tel, const sourceLocalPathFinder& findLocalPath,
    const sourceaddrs::Source& deployConfig, const availableZVCLIVersions& catalogue);

// Downloads the package (through the cache directory, verified by its SHA-256), unpacks it into
// `destDir` and gives the path of the "zorvane" executable there.
[[nodiscard]] Result<std::string> installZorvaneCLI(
    const Context& ctx, const telemetry::Telemetry& tel, const std::string& claimedVersion,
    const std::optional<url::URL>& packageURL,
    const std::vector<std::array<uint8_t, 32>>& zipChecksums, const std::string& destDir,
    const std::string& cacheDir);

// installZorvaneCLI of the selected package, then the check that the executable reports exactly
// the selected version.
[[nodiscard]] Result<std::string> installZorvaneCLISelected(const Context& ctx,
                                                            const telemetry::Telemetry& tel,
                                                            const std::string& destDir,
                                                            const std::string& cacheDir,
                                                            const selectedZorvaneCLIPackage& sel);

// The executable's own version, from "version -json".
[[nodiscard]] Result<semver::Version> getRealZorvaneCLIVersion(const Context& ctx,
                                                               const telemetry::Telemetry& tel,
                                                               const std::string& exe);

// Unpacks the top-level files of the zip into `destDir` (which must exist). Each file is created
// below the directory's handle in one step, never following a link and never replacing anything
// already there; "plugins/" is skipped.
[[nodiscard]] Result<void> extractZorvaneCLIZip(const Context& ctx, const telemetry::Telemetry& tel,
                                                const std::string& zipPath,
                                                const std::string& destDir);

// The path rule of one zip entry: its cleaned path must stay in `destDir` and nothing may be
// there yet. Gives the cleaned path relative to `destDir`.
[[nodiscard]] Result<std::string> validateFilepath(const std::string& destDir,
                                                   std::string_view name);

// The core's setup configuration: the agent's service token under the agent's host and under
// the local alias host name. Fails without credentials for the agent's host.
[[nodiscard]] Result<::zorvane1::setup::Config> newZVConfig(
    const std::optional<url::URL>& agentHost, auth::CredentialsSource& creds);

// Starts the core RPC server of the executable in `wd`; the caller closes the client.
[[nodiscard]] Result<std::shared_ptr<zvcorerpc::Client>> getZorvaneRPCAPI(
    const Context& ctx, const telemetry::Telemetry& tel, const std::string& exe,
    const std::string& wd, std::shared_ptr<mvlog::Writer> debugLog,
    const ::zorvane1::setup::Config& config);

}  // namespace zvk::stacks
