// The "stack_plan" job: its record decoded from the job data, the record of its outcome that
// becomes the final status data and the raw plan blob, and its signal.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/components/stacks/deployment_inputs.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/stores.h"
#include "core/components/stacks/upstreams.h"
#include "core/structs/structs.h"
#include "internal/config/config.h"
#include "internal/feature/feature.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"

namespace zvk::registry {
class ZVXService;
}

namespace zvk::stacks {

using PlanMode = ::zorvane1::stacks::PlanMode;
using PlannedChange = ::zorvane1::stacks::PlannedChange;

struct planJobState {
  std::optional<url::URL> priorSnapshotURL;  // none: the plan starts from an empty state
};

// Each URL may be absent; an absent URL means that artifact is not produced.
struct planJobOutputs {
  std::optional<url::URL> uiEventStreamURL;
  std::optional<url::URL> rawPlanURL;
  std::optional<url::URL> planDescriptionURL;
  std::optional<url::URL> planDebugLogURL;
};

// Checks the "config" and "zorvane_cli" values of the job data (null pointer: the key is absent)
// with the decoders of the packages that own those records. Absent members check that the value
// is a JSON object.
struct planJobRecordDecoders {
  std::function<Result<void>(const nlohmann::json* value)> config;
  std::function<Result<void>(const nlohmann::json* value)> zorvaneCLI;
};

// What the plan and apply jobs share: the operation they run for, the records the service issued
// for it, its orchestration and the job's own settings.
class stackOperationJob : public stackJob {
 public:
  std::string operationID;
  issuedIdentityTokens identityTokens;
  issuedStores stores;
  stackDependencies upstreams;
  structs::JSONMap config;  // the "config" object as given
  deploymentMeta deployment;
  structs::JSONMap zorvaneCLI;  // the "zorvane_cli" object as given
  int64_t replans = 0;
  std::optional<orchestrationConfig> orchestrationSettings;
  std::shared_ptr<orchestrate::Orchestrator> orchestrator;  // present exactly with the settings
  std::string internalAPITokenValue;                        // a secret; may be empty
  workingDir workDir;
  std::shared_ptr<registry::ZVXService> zvxService;
  std::chrono::nanoseconds timeout;
  feature::Flags features;

  std::pair<std::shared_ptr<orchestrate::Orchestrator>, std::optional<orchestrationConfig>>
  orchestration() const override {
    return {orchestrator, orchestrationSettings};
  }
  std::string stackOperationID() const override { return operationID; }
  // {"stack_plan_operation_id": id}; never fails.
  Result<structs::JSONMap> forAgentIntermediateStatus() const override;

  // The decoding steps both job kinds take, each stopping at its first failure. The kinds decode
  // their own keys between them, so every key keeps its place in the order of the messages.
  // "stack_plan_operation_id", "job_api_token" and the registry settings made with the token.
  [[nodiscard]] Result<void> decodeOperation(const nlohmann::json& data,
                                             const config::Config& agent_config);
  // "config" (checked by `decoders`), "identity_tokens", "stores" and "upstreams".
  [[nodiscard]] Result<void> decodeIssuedRecords(const nlohmann::json& data,
                                                 const planJobRecordDecoders& decoders);
  // "deployment" and "zorvane_cli" (checked by `decoders`).
  [[nodiscard]] Result<void> decodeDeploymentAndCLI(const nlohmann::json& data,
                                                    const planJobRecordDecoders& decoders);
  // "replans", "orchestration" (whose orchestrator runs the operation named `operation`) and
  // "timeout" (`default_timeout` when absent).
  [[nodiscard]] Result<void> decodeRunSettings(const nlohmann::json& data,
                                               std::string_view operation,
                                               std::string_view default_timeout);

 protected:
  explicit stackOperationJob(std::chrono::nanoseconds default_timeout) : timeout(default_timeout) {}
};

inline constexpr std::chrono::nanoseconds kDefaultPlanTimeout = std::chrono::hours(2);

class planJob final : public stackOperationJob {
 public:
  planJob() : stackOperationJob(kDefaultPlanTimeout) {}

  PlanMode planMode = ::zorvane1::stacks::NORMAL;
  planJobState state;
  planJobOutputs outputs;
  bool useStacksLifecycleActions = false;

  std::optional<url::URL> uiEventStreamURL() const override { return outputs.uiEventStreamURL; }
  std::string jobTypeName() const override { return "stack_plan"; }
};

// Decodes the job data key by key and stops at the first failure; `decoders` checks the records
// of other packages.
[[nodiscard]] Result<std::shared_ptr<planJob>> decodePlanJob(
    const structs::Job& job, const workingDir& dir, const config::Config& agent_config,
    const planJobRecordDecoders& decoders = {});

// What the plan and apply results share: the operation, the job's working directory, the
// diagnostics and the orchestration's rule set results.
class stackOperationResult : public stackJobResult, public PanicReporter {
 public:
  stackOperationResult(std::string operation_id, workingDir dir)
      : operationID(std::move(operation_id)), workDir(std::move(dir)) {}

  std::string operationID;
  workingDir workDir;
  sourcebundle::Diagnostics diags;  // in arrival order
  std::vector<orchestrate::RuleSetResult> orchestrationResults;

  std::vector<orchestrate::JobDiagnostic> diagnostics() const override;
  // Keeps the results and appends the evaluation's diagnostics to `diags`.
  void reportOrchestrationResult(std::vector<orchestrate::RuleSetResult> results,
                                 const vsk::Diagnostics& diags) override;
};

// The outcome of a plan run. Written by the run's main task and its event reader, one after the
// other; read by the component after the run.
class planJobResult final : public stackOperationResult {
 public:
  using stackOperationResult::stackOperationResult;

  std::vector<PlannedChange> plan;              // in arrival order
  std::shared_ptr<changeDescription> planDesc;  // none when the run failed before creating it

  const changeDescription* changeDescriptionOf() const override { return planDesc.get(); }
  // "stack_plan_operation_id" always; "diags", "orchestration_events" and "change_summary" when
  // there is something to say.
  Result<structs::JSONMap> forAgentResponse() const override;
  std::string jobTypeName() const override { return "stack_plan"; }
  // The StackPlan record of the planned changes with the description's plan mode; only with a
  // description.
  [[nodiscard]] Result<std::string> forRawPlanBlob() const;
  void ReportPanic(const zvcorerpc::Panic& panic) override;
};

// The signal's type is a one-character code; 'X' cancels.
enum class planJobSignalType : char { cancel = 'X' };
// "cancel", or "unknown(c)".
std::string String(planJobSignalType t);

struct planJobSignal {
  planJobSignalType signalType = planJobSignalType::cancel;
  std::string operationID;
  const std::string& stackOperationID() const { return operationID; }
  std::string signalTypeTracingName() const { return String(signalType); }
};

[[nodiscard]] Result<planJobSignal> decodePlanJobSignal(const structs::JobSignal& signal);

}  // namespace zvk::stacks
