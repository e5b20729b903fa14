// The "source_bundle" job: gathers every package that a stack configuration and its deployment
// configuration need into one source bundle, with credentials leased from the service, and
// uploads the bundle as one archive of at most 10 MiB.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/components/component.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/source_bundle.h"
#include "core/components/stacks/working_dir.h"
#include "internal/config/config.h"
#include "internal/registry/client.h"

namespace zvk::stacks {

struct sourceBundleJobConfig {
  std::map<std::string, fullyQualifiedSource> sources;
  std::vector<sourceCredentialsPreauthLease> sourceCredentialsPreauthLeases;
  std::optional<url::URL> sourceCredentialsLeaseAPIURL;
  std::string sourceCredentialsAPIToken;
  std::string privateRegistryAPIToken;

  [[nodiscard]] Result<topLevelSources> StackSources() const;
};

struct sourceBundleJobOutputs {
  std::optional<url::URL> uiEventStreamURL;
  std::optional<url::URL> sourceBundleURL;
};

class sourceBundleJob final : public stackJob {
 public:
  std::string configID;
  sourceBundleJobConfig config;
  sourceBundleJobOutputs outputs;
  workingDir workDir;
  registry::ZVXService zvxService;
  std::chrono::nanoseconds timeout = std::chrono::minutes(30);
  // The agent's service address: the only host the lease token goes to.
  std::optional<url::URL> serviceAddr;

  std::optional<url::URL> uiEventStreamURL() const override { return outputs.uiEventStreamURL; }
  std::pair<std::shared_ptr<orchestrate::Orchestrator>, std::optional<orchestrationConfig>>
  orchestration() const override {
    return {};
  }
  std::string stackOperationID() const override { return configID; }
  [[nodiscard]] Result<structs::JSONMap> forAgentIntermediateStatus() const override;
  std::string jobTypeName() const override { return "source_bundle"; }
};

class sourceBundleJobResult final : public stackJobResult {
 public:
  std::string configID;
  workingDir workDir;
  sourcebundle::Diagnostics diags;
  std::optional<sourceBundleMeta> sources;

  std::vector<orchestrate::JobDiagnostic> diagnostics() const override;
  const changeDescription* changeDescriptionOf() const override { return nullptr; }
  void reportOrchestrationResult(std::vector<orchestrate::RuleSetResult>,
                                 const vsk::Diagnostics&) override {}
  // Never fails.
  [[nodiscard]] Result<structs::JSONMap> forAgentResponse() const override;
  std::string jobTypeName() const override { return "source_bundle"; }
};

[[nodiscard]] Result<sourceBundleJobConfig> decodeSourceBundleJobConfig(
    const nlohmann::json* value);
[[nodiscard]] Result<sourceBundleJobOutputs> decodeSourceBundleJobOutputs(
    const nlohmann::json* value);
[[nodiscard]] Result<std::shared_ptr<sourceBundleJob>> decodeSourceBundleJob(
    const structs::Job& raw, const workingDir& dir, const config::Config& agentConfig);

// Runs the job's work under its time limit, laid over `ctx` by `time_limit`; the result is
// always present.
std::pair<std::shared_ptr<sourceBundleJobResult>, std::optional<Error>> executeSourceBundleJob(
    const Context& ctx, const telemetry::Telemetry& tel, const sourceBundleJob& job, Sender& sender,
    const jobTimeLimit& time_limit = WithTimeout);

// The job data as the trace log shows it: secrets masked, URLs without query and user info.
std::string redactSourceBundleJobData(const nlohmann::json& data);

class sourceBundleComponent final : public slottedComponent {
 public:
  using slottedComponent::slottedComponent;

  Result<void> Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                       components::Telemetry telemetry) override;
  Result<void> ForceCancel() override;
  std::string Name() const override { return "source_bundle"; }
  Result<void> Signal(const structs::JobSignal& signal) override;
};

// The component under DataDir/component/source_bundle (made 0700); its jobs' time limits are
// laid over their contexts by `time_limit`.
[[nodiscard]] Result<std::shared_ptr<components::Component>> newSourceBundleComponent(
    const config::Config& config, const jobTimeLimit& time_limit = WithTimeout);

}  // namespace zvk::stacks
