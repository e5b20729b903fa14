// The "stack_aggregate_outputs" job (also accepted as "stack_output_aggregation"): the stack's
// published outputs evaluated over the output values that the apply jobs stored for their
// deployments, compared with the summary published before, and uploaded as the new summary. It
// runs without the core, without a UI event stream and without orchestration.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/components/stacks/deployment_inputs.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/source_bundle.h"
#include "core/components/stacks/working_dir.h"
#include "core/structs/structs.h"
#include "internal/config/config.h"
#include "internal/feature/feature.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/url/url.h"

namespace zvk::stacks {

inline constexpr std::chrono::nanoseconds kDefaultOutputAggregationTimeout = std::chrono::hours(24);

struct outputAggregationJobOutputs {
  url::URL AggregatedStackOutputURL;
};

struct outputAggregationJobInputs {
  std::optional<url::URL> PreviousStackOutputURL;
  std::vector<url::URL> DeploymentOutputDownloadUrls;  // in the given order
};

class outputAggregationJob final : public stackJob {
 public:
  std::string operationID;
  configSourceInfo config;
  outputAggregationJobOutputs outputs;
  outputAggregationJobInputs inputs;
  std::string internalAPITokenValue;  // a secret; may be empty
  workingDir workDir;
  std::chrono::nanoseconds timeout = kDefaultOutputAggregationTimeout;
  feature::Flags features;
  std::string stackID;
  std::string planMode;  // only "destroy" changes the behaviour
  // The agent's service address: the only host that is sent the job token.
  std::optional<url::URL> serviceURL;

  std::optional<url::URL> uiEventStreamURL() const override { return std::nullopt; }
  std::pair<std::shared_ptr<orchestrate::Orchestrator>, std::optional<orchestrationConfig>>
  orchestration() const override {
    return {};
  }
  std::string stackOperationID() const override { return operationID; }
  // {"stack_aggregate_outputs_id": id}.
  Result<structs::JSONMap> forAgentIntermediateStatus() const override;
  std::string jobTypeName() const override { return "stack_aggregate_outputs"; }
};

// Decodes the job data and stops at the first failure. Of the agent configuration only the
// service address is taken, to know where the job token may go.
[[nodiscard]] Result<std::shared_ptr<outputAggregationJob>> decodeOutputAggregationJob(
    const structs::Job& job, const workingDir& dir, const config::Config& agent_config);

[[nodiscard]] Result<outputAggregationJobOutputs> decodeOutputAggregationJobOutputs(
    const nlohmann::json* value);
[[nodiscard]] Result<outputAggregationJobInputs> decodeOutputAggregationJobInputs(
    const nlohmann::json* value);
[[nodiscard]] Result<std::vector<url::URL>> decodeDeploymentsOutputDownloadUrls(
    const nlohmann::json& inputs);

// One change of a published output; "Before" and "After" are JSON null when absent.
struct publishedOutputChange {
  std::string Action;  // "create", "update" or "delete"
  nlohmann::json Before;
  nlohmann::json After;
};
using publishedOutputChanges = std::map<std::string, publishedOutputChange>;

// Output name -> JSON value.
using outputValueMap = std::map<std::string, nlohmann::json>;

// Entries for new, changed and gone outputs; equal values (same JSON kind, numbers compared as
// doubles, containers member by member) have none.
publishedOutputChanges publishedOutputChangeSummary(const outputValueMap& current,
                                                    const outputValueMap& previous);
// Deep equality of two JSON values with every number compared as a double.
bool jsonValuesEqual(const nlohmann::json& a, const nlohmann::json& b);

class outputAggregationJobResult final : public stackJobResult, public PanicReporter {
 public:
  outputAggregationJobResult(std::string operation_id, workingDir dir, feature::Flags flags)
      : operationID(std::move(operation_id)), workDir(std::move(dir)), features(std::move(flags)) {}

  std::string operationID;
  workingDir workDir;
  sourcebundle::Diagnostics diags;
  feature::Flags features;
  std::map<std::string, publishedOutput> publishedOutputs;
  int64_t publishedOutputCount = 0;
  std::optional<publishedOutputChanges> publishedOutputDiff;  // absent until computed

  std::vector<orchestrate::JobDiagnostic> diagnostics() const override;
  const changeDescription* changeDescriptionOf() const override { return nullptr; }
  void reportOrchestrationResult(std::vector<orchestrate::RuleSetResult>,
                                 const vsk::Diagnostics&) override {}
  // "stack_aggregate_outputs_id", "diags" when there are any, "published_output_count" and
  // "published_output_diff" once computed.
  Result<structs::JSONMap> forAgentResponse() const override;
  std::string jobTypeName() const override { return "stack_aggregate_outputs"; }
  void ReportPanic(const zvcorerpc::Panic& panic) override;
};

// The stack output summary document of the stack with these outputs, names in ascending order.
[[nodiscard]] Result<std::string> marshalStackOutputs(
    const std::string& stack_id, const std::map<std::string, publishedOutput>& outputs);

// Runs the job under its timeout, laid over `ctx` by `time_limit`; the result is returned with
// the error too.
executeOutcome executeOutputAggregationJob(const Context& ctx, const telemetry::Telemetry& tel,
                                           const outputAggregationJob& job,
                                           const jobTimeLimit& time_limit = WithTimeout);

[[nodiscard]] Result<stackSignal> decodeOutputAggregationJobSignal(
    const structs::JobSignal& signal);

// The component kind of the job, whose time limit `time_limit` lays over the job's context.
jobKind outputAggregationJobKind(const jobTimeLimit& time_limit = WithTimeout);

}  // namespace zvk::stacks
