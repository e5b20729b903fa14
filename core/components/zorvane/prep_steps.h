// The preparation steps that give a run its CLI, variables, CLI configuration, backend and
// provider files, SSH key and configuration tree before the first CLI command runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/components/zorvane/command.h"
#include "core/components/zorvane/run.h"
#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/io.h"
#include "lib/version/version.h"

namespace zvk::zorvane {

// Records a timer on every way out of a scope.
struct recordOnExit {
  metrics::Timer timer;
  ~recordOnExit() { timer.Record(); }
};

// The blank-separated fields of `s`.
std::vector<std::string_view> whiteFields(std::string_view s);

// ---- CLI download ----

// Whether an archive entry named `path` may be extracted into `destDir`: it must stay inside
// `destDir` after lexical cleaning, and nothing may exist there yet.
[[nodiscard]] Result<void> validateFilepath(const std::string& destDir, std::string_view path);

// Extracts the CLI release zip: entries below "plugins/" go to `pluginDir` (parents made 0700),
// every other entry to `destDir` (no directories made). Files are created exclusively and never
// through a link, with the entry's permission bits.
[[nodiscard]] Result<void> unpackZip(const std::string& zipFile, const std::string& destDir,
                                     const std::string& pluginDir,
                                     const telemetry::Telemetry& telemetry);

// Fetches the run's CLI release through the shared download cache and unpacks it.
class binaryStep final : public step::Step {
 public:
  std::string url, cksum, binDir, pluginDir, cacheDir;
  telemetry::Telemetry telemetry;

  Result<void> Execute(step::ProcessData& data) override;
  [[nodiscard]] Result<std::string> fetchRelease();
};

// ---- CLI version ----

// Asks the run's CLI for its version, stores it under "zorvane-version" and refuses CLIs older
// than the supported minimum.
class zorvaneVersionStep final : public step::Step {
 public:
  std::shared_ptr<retryhttp::Writer> output;
  zorvaneCmd cmd;
  telemetry::Telemetry telemetry;
  // How long the version command may take before it is killed.
  std::chrono::nanoseconds hardTimeout = std::chrono::seconds(5);

  Result<void> Execute(step::ProcessData& data) override;
  [[nodiscard]] Result<version::Version> version();
};

// The CLI version in the raw output of its version command: the second blank-separated field,
// without one leading "v".
[[nodiscard]] Result<version::Version> parseZorvaneVersion(std::string_view raw);
[[nodiscard]] Result<void> checkMinimum(const version::Version& v);

// Whether the core of the stored CLI version (pre-release dropped) is at least `base`, which may
// not itself be a pre-release.
[[nodiscard]] Result<bool> satisfiesBaseZorvaneVersion(step::ProcessData& data,
                                                       std::string_view base);
// Whether the stored CLI version is the given pre-release, a later pre-release of the same
// release, or anything beyond.
[[nodiscard]] Result<bool> satisfiesPrereleaseOrBeyond(step::ProcessData& data,
                                                       std::string_view prerelease);
// Fails when a stored CLI version is too old for queries; no stored version passes.
[[nodiscard]] Result<void> zorvaneVersionSupportsQuery(step::ProcessData& data);

// ---- Run variables ----

// Checks one run variable: its key must be an identifier of the configuration language, and a
// configuration-language value must parse as one expression (or, in the legacy syntax, as
// exactly one assignment of the key). A sensitive value never shows up in the error.
[[nodiscard]] Result<void> valid(const zvVar& v);

// The variables file: one "key = value" line per variable, in order.
std::string formatZvvarsFile(const std::vector<zvVar>& vars);

// Validates the run variables and writes the variables file (mode 0600: it holds secrets).
class zvvarsStep final : public step::Step {
 public:
  // The run's variables, not a copy: their values may come to tens of megabytes.
  std::span<const zvVar> zvvars;
  std::string destFile;
  telemetry::Telemetry telemetry;

  Result<void> Execute(step::ProcessData& data) override;
};

// Marks as sensitive, in an override file of the working directory, every sensitive run
// variable that the configuration declares.
class sensitiveZVVarsOverrideStep final : public step::Step {
 public:
  std::span<const zvVar> zvvars;  // the run's variables, as in zvvarsStep
  std::string destDir;
  telemetry::Telemetry telemetry;

  Result<void> Execute(step::ProcessData& data) override;
};

// ---- CLI configuration, backend and provider files ----

// A running local API proxy, as the CLI configuration step sees it under "pellam-proxy".
class proxyListener {
 public:
  virtual ~proxyListener() = default;
  // The address the proxy listens on, as host:port.
  virtual std::string ListenAddr() const = 0;
};

// Writes the CLI configuration file ".zorvanerc" (mode 0600).
class cliConfigStep final : public step::Step {
 public:
  std::string host, token, destFile;
  telemetry::Telemetry telemetry;

  Result<void> Execute(step::ProcessData& data) override;
};

// Writes the backend override file, in the form the CLI version calls for.
class remoteBackendStep final : public step::Step {
 public:
  std::string host, org, workspace, destDir;
  bool useCloudIntegration = false;
  telemetry::Telemetry telemetry;

  Result<void> Execute(step::ProcessData& data) override;
};

// Writes one provider configuration file per provider set into the working directory.
class providerSetStep final : public step::Step {
 public:
  std::vector<ProviderSet> providerSets;
  std::string destDir;
  telemetry::Telemetry telemetry;

  Result<void> Execute(step::ProcessData& data) override;
};

// ---- SSH key ----

// Writes the run's SSH key for module sources and points git's SSH command at it.
class sshKeyStep final : public step::Step {
 public:
  zorvane::run* run = nullptr;
  std::string dir;
  // The agent-wide known-hosts file that pins host keys on first contact.
  std::string knownHostsFile;
  telemetry::Telemetry telemetry;
  std::chrono::nanoseconds gitTimeout = std::chrono::seconds(5);

  Result<void> Execute(step::ProcessData& data) override;
  [[nodiscard]] Result<void> checkGitVersion();
};

// ---- Configuration download ----

// Downloads the configuration archive into the configuration directory and checks that the
// working directory holds configuration files.
class zorvaneConfigStep final : public step::Step {
 public:
  std::string url, destDir, workingDir;
  std::shared_ptr<retryhttp::Writer> output;
  std::shared_ptr<retryhttp::Client> http;
  telemetry::Telemetry telemetry;

  Result<void> Execute(step::ProcessData& data) override;
  [[nodiscard]] Result<void> download(const std::string& url, const std::string& destDir);
  [[nodiscard]] Result<void> verifyZorvaneFiles();
};

}  // namespace zvk::zorvane
