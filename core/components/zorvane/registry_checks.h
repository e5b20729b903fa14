// The steps of a run that ask the service about registry artifacts: end-of-life (deprecated or
// revoked) module versions of the service's private registry, usage-control approval of
// providers and modules after init, and the module entries a workspace uses after an apply.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "core/components/zorvane/command.h"
#include "internal/feature/feature.h"
#include "internal/registry/manifest.h"
#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/mvlog/logger.h"
#include "lib/record/record.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/io.h"

namespace zvk::registry {
class Client;
class ZVXService;
}  // namespace zvk::registry

namespace zvk::zorvane {

// Returned when the service refuses at least one registry artifact.
inline const Error RegistryArtifactsDenied(
    "one or more registry artifacts failed usage control approval");

// A POST of a JSON body to the service with the run token. The token goes only over https (http
// to loopback), and the request never follows a redirect to another host. `client` empty: a new
// retrying client of `telemetry`.
[[nodiscard]] Result<retryhttp::ResponsePtr> postWithRunToken(
    std::shared_ptr<retryhttp::Client> client, const telemetry::Telemetry& telemetry,
    const Context& ctx, const std::string& url, const std::string& token, std::string body);

// Reports deprecated and revoked private-registry module versions; fails the run only for a
// revocation that the service marks blocking.
class captureEOLStep final : public step::Step {
 public:
  zorvaneCmd cmd;
  std::string workingDir;
  std::shared_ptr<retryhttp::Writer> output;
  telemetry::Telemetry telemetry;
  std::shared_ptr<registry::Client> registryClient;
  std::shared_ptr<registry::ZVXService> zvxService;
  bool jsonFlag = false;
  std::string revokedModuleUrl;
  std::string runToken;
  std::string zvvarsFile;
  // Empty: a new retrying client for the revoked-modules request.
  std::shared_ptr<retryhttp::Client> httpClient;
  // How long one registry lookup and the `modules -json` command may take.
  std::chrono::nanoseconds lookupTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds modulesCmdTimeout = std::chrono::minutes(10);

  Result<void> Execute(step::ProcessData& data) override;

  [[nodiscard]] Result<registry::ModuleManifest> parseManifest(step::ProcessData& data);
  [[nodiscard]] Result<registry::ModuleManifest> modulesJSONCmd(step::ProcessData& data);
  [[nodiscard]] Result<void> extractEOLModuleVersions(const registry::ModuleManifest& manifest);
  void summarizeAndLogEOLStatus(const registry::ModuleEOLManifest& group);
};

struct providerInfo {
  std::string source, version;
};
using moduleInfo = providerInfo;

struct artifactApprovalRequest {
  std::map<std::string, providerInfo> providers;
  std::map<std::string, moduleInfo> modules;
};

struct artifactApproval {
  std::string Source, Version, Reason;
  bool Allowed = false;
  static constexpr auto Fields() {
    using A = artifactApproval;
    return std::make_tuple(record::Field("Source", &A::Source, R"(json:"source")"),
                           record::Field("Version", &A::Version, R"(json:"version")"),
                           record::Field("Allowed", &A::Allowed, R"(json:"allowed")"),
                           record::Field("Reason", &A::Reason, R"(json:"reason,omitempty")"));
  }
};

// One answer entry; JSON null leaves it empty.
struct approvalEntry {
  std::optional<artifactApproval> approval;
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);
};

struct approvalResponse {
  std::map<std::string, approvalEntry> Providers;
  std::map<std::string, approvalEntry> Modules;
  static constexpr auto Fields() {
    using A = approvalResponse;
    return std::make_tuple(record::Field("Providers", &A::Providers, R"(json:"providers")"),
                           record::Field("Modules", &A::Modules, R"(json:"modules")"));
  }
};

// Asks the service whether the providers and modules that init selected may be used, and stops
// the run when one is refused.
class registryArtifactApprovalStep final : public step::Step {
 public:
  std::shared_ptr<retryhttp::Writer> output;
  telemetry::Telemetry telemetry;
  std::string workingDir;
  std::string dataDir;
  std::string registryApprovalURL;
  std::string runToken;
  bool jsonFlag = false;
  // Empty: a new retrying client. Its redirects are kept on the approval URL's host.
  std::shared_ptr<retryhttp::Client> httpClient;
  feature::Flags features;
  zorvaneCmd cmd;
  mvlog::Level logLevel = mvlog::Level::kError;
  // The service's host (and port): the only host the run token is sent to.
  std::string serviceHost;
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);

  Result<void> Execute(step::ProcessData& data) override;

  void extractLogLevel();
  // No response (and no error) when usage control is not enabled for the organisation.
  [[nodiscard]] Result<std::optional<approvalResponse>> getArtifactApproval(
      const artifactApprovalRequest& req);
  // Whether nothing was refused, and the refused count.
  std::pair<bool, int> processApprovalResponse(const approvalResponse& resp);
  [[nodiscard]] Result<void> outputDeniedArtifact(std::string_view kind, const artifactApproval& a);
  void outputSuccessSummary(size_t providers, size_t modules);
  void outputErrorSummary(int refused);

 private:
  bool progressAllowed() const { return !jsonFlag || logLevel == mvlog::Level::kTrace; }
  void progress(std::string_view text);
  [[nodiscard]] Result<void> check();
};

// Posts the versioned registry modules of the working directory's module manifest to the
// service after an apply.
class workspaceModulesStep final : public step::Step {
 public:
  std::string runToken;
  std::string workingDir;
  std::string modulesURL;
  telemetry::Telemetry telemetry;
  std::shared_ptr<registry::ZVXService> zvxService;
  // Empty: a new retrying client.
  std::shared_ptr<retryhttp::Client> httpClient;

  Result<void> Execute(step::ProcessData& data) override;
  [[nodiscard]] Result<void> persistModuleEntries();
};

// One line of the CLI's machine-readable output: "@level", "@message", "@module", "@timestamp",
// then a diagnostic (severity, summary, detail) when `diagSeverity` is given, then "type".
[[nodiscard]] Result<std::string> uiJSONLine(std::string_view level, std::string_view message,
                                             std::optional<std::string_view> diagSeverity,
                                             std::string_view detail, std::string_view type);

}  // namespace zvk::zorvane
