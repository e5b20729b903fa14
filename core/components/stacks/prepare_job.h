// The "stack_prepare" job: its record decoded from the job data, its result with the final status
// data, the raw configuration blob and the provider schema document made from it, its signal,
// its execution and the component that runs it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/components/component.h"
#include "core/components/stacks/cli_install.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/jsonprovider/jsonprovider.h"
#include "core/components/stacks/source_bundle.h"
#include "core/components/stacks/stack_config_analysis.h"
#include "core/components/stacks/working_dir.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "internal/config/config.h"
#include "internal/feature/feature.h"
#include "internal/registry/client.h"
#include "lib/semver/semver.h"
#include "proto/zvcorerpc/zorvane1.pb.h"

namespace zvk::stacks {

struct prepareJobConfig {
  topLevelSources sources;
  std::vector<sourceCredentialsPreauthLease> sourceCredentialsPreauthLeases;  // not used here
  std::optional<url::URL> sourceCredentialsLeaseAPIURL;                       // not used here
  std::optional<url::URL> sourceBundleDownloadURL;
};

struct prepareJobOutputs {
  std::optional<url::URL> uiEventStreamURL;
  std::optional<url::URL> configDescriptionURL;  // not used here
  std::optional<url::URL> rawConfigURL;
  std::optional<url::URL> sourceBundleURL;
  std::optional<url::URL> jsonSchemasURL;
  std::optional<url::URL> deployConfigAnalysisRawURL;
};

inline constexpr std::chrono::nanoseconds kDefaultPrepareTimeout = std::chrono::minutes(30);

class prepareJob final : public stackJob {
 public:
  std::string configID;
  prepareJobConfig config;
  std::string internalAPIToken;  // a per-job secret; never logged
  availableZVCLIVersions availableZVCLIVersionsCatalogue;
  prepareJobOutputs outputs;
  workingDir workDir;
  bool useFixAgentCloneRefspec = false;
  registry::ZVXService zvxService;
  std::chrono::nanoseconds timeout = kDefaultPrepareTimeout;
  feature::Flags features;

  std::optional<url::URL> uiEventStreamURL() const override { return outputs.uiEventStreamURL; }
  std::pair<std::shared_ptr<orchestrate::Orchestrator>, std::optional<orchestrationConfig>>
  orchestration() const override {
    return {};
  }
  std::string stackOperationID() const override { return configID; }
  // {"stack_configuration_id": id}.
  [[nodiscard]] Result<structs::JSONMap> forAgentIntermediateStatus() const override;
  std::string jobTypeName() const override { return "stack_prepare"; }
};

// What a prepare job gathered; filled step by step, so a failed job holds what was reached.
class prepareJobResult final : public stackJobResult, public PanicReporter {
 public:
  std::string configID;
  workingDir workDir;
  bool plannable = false;
  sourcebundle::Diagnostics diags;
  std::string zvCLIVersion;
  std::optional<semver::Version> realZVCLIVersion;
  std::optional<sourceBundleMeta> sources;
  std::optional<zvdeploycfg::DeployConfigAnalysis> deployConfig;
  std::optional<stackConfigAnalysis> stackConfig;
  std::vector<::zorvane1::ProviderPackage> selectedProviders;
  jsonprovider::ProviderSchemas providerSchemas;

  std::vector<orchestrate::JobDiagnostic> diagnostics() const override;
  const changeDescription* changeDescriptionOf() const override { return nullptr; }
  void reportOrchestrationResult(std::vector<orchestrate::RuleSetResult>,
                                 const vsk::Diagnostics&) override {}
  // The final status data; when the extracted bundle cannot be opened, its records end with the
  // "Error preparing response" diagnostic.
  [[nodiscard]] Result<structs::JSONMap> forAgentResponse() const override;
  std::string jobTypeName() const override { return "stack_prepare"; }
  // The StackConfig record: format version 1, the selected providers in order, the schemas.
  [[nodiscard]] Result<std::string> forRawConfigBlob() const;
  // The provider schema document.
  [[nodiscard]] Result<std::string> forProviderSchemas() const;
  void ReportPanic(const zvcorerpc::Panic& panic) override;
};

// The signal's type is a character code; 'X' cancels.
enum class prepareJobSignalType : int32_t { cancel = 'X' };
// "cancel", or "unknown(c)".
std::string String(prepareJobSignalType t);

struct prepareJobSignal {
  prepareJobSignalType signalType = prepareJobSignalType::cancel;
  std::string configId;
};

[[nodiscard]] Result<prepareJobConfig> decodePrepareJobConfig(const nlohmann::json* value);
[[nodiscard]] Result<prepareJobOutputs> decodePrepareJobOutputs(const nlohmann::json* value);
[[nodiscard]] Result<std::shared_ptr<prepareJob>> decodePrepareJob(
    const structs::Job& raw, const workingDir& dir, const config::Config& agentConfig);
[[nodiscard]] Result<prepareJobSignal> decodePrepareJobSignal(const structs::JobSignal& raw);

// The job data as the trace log shows it: the job token and the preauth leases left out, URLs
// without query and user info.
std::string redactPrepareJobData(const nlohmann::json& data);

// The minimum CLI version of stack jobs (1.13); a lower one gives the "Unsupported Zorvane
// version" diagnostic on the version file.
std::shared_ptr<const sourcebundle::Diagnostic> validateStacksZorvaneVersion(
    const semver::Version& version, const std::string& versionFile);

// Uploads the analysis to `target`, or, without one, keeps it in the result for the status data.
[[nodiscard]] Result<void> setDeployConfigAnalysisOutput(
    const Context& ctx, const telemetry::Telemetry& tel, prepareJobResult& result,
    const zvdeploycfg::DeployConfigAnalysis& analysis, const std::optional<url::URL>& target);

// Runs the job's steps under its time limit, laid over `ctx` by `time_limit`; the result is
// always present, also with an error.
std::pair<std::shared_ptr<prepareJobResult>, std::optional<Error>> executePrepareJob(
    const Context& ctx, const telemetry::Telemetry& tel, const prepareJob& job, Sender& sender,
    const jobTimeLimit& time_limit = WithTimeout);

class prepareComponent final : public slottedComponent {
 public:
  using slottedComponent::slottedComponent;

  Result<void> Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                       components::Telemetry telemetry) override;
  Result<void> ForceCancel() override;
  std::string Name() const override { return "stack_prepare"; }
  Result<void> Signal(const structs::JobSignal& signal) override;

 private:
  Result<void> workload(const Context& job_ctx, const components::JobStatusChan& statuses,
                        const telemetry::Telemetry& tel, const prepareJob& job, Sender& sender);
};

// The component under DataDir/component/stack_prepare (made 0700); its jobs' time limits are
// laid over their contexts by `time_limit`.
[[nodiscard]] Result<std::shared_ptr<components::Component>> newPrepareComponent(
    const config::Config& config, const jobTimeLimit& time_limit = WithTimeout);

}  // namespace zvk::stacks
