// The "stack_apply" job: its record decoded from the job data, the record of its outcome that
// becomes the final status data and the final uploads, and its signal.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/components/stacks/deployment_inputs.h"
#include "core/components/stacks/descriptions/statedesc/statedesc.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/plan_job.h"
#include "core/components/stacks/stores.h"
#include "core/components/stacks/upstreams.h"
#include "core/structs/structs.h"
#include "internal/config/config.h"
#include "internal/feature/feature.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::registry {
class ZVXService;
}

namespace zvk::stacks {

struct applyJobPlan {
  url::URL rawPlanURL;  // where the saved raw plan blob is downloaded
};

struct applyJobState {
  std::optional<url::URL> priorSnapshotURL;  // none: the apply starts from an empty state
  url::URL newSnapshotURL;
};

// Each URL may be absent; an absent URL means that artifact is not produced.
struct applyJobOutputs {
  std::optional<url::URL> uiEventStreamURL;
  std::optional<url::URL> applyDescriptionURL;
  std::optional<url::URL> stateDescriptionURL;
  std::optional<url::URL> resourceSummaryURL;
  std::optional<url::URL> deploymentOutputsUrl;
  std::optional<url::URL> applyDebugLogURL;
};

inline constexpr std::chrono::nanoseconds kDefaultApplyTimeout = std::chrono::hours(24);

class applyJob final : public stackOperationJob {
 public:
  applyJob() : stackOperationJob(kDefaultApplyTimeout) {}

  applyJobPlan plan;
  applyJobState state;
  applyJobOutputs outputs;

  std::optional<url::URL> uiEventStreamURL() const override { return outputs.uiEventStreamURL; }
  std::string jobTypeName() const override { return "stack_apply"; }
};

// Decodes the job data key by key and stops at the first failure; `decoders` checks the
// "config" and "zorvane_cli" records, which other packages own.
[[nodiscard]] Result<std::shared_ptr<applyJob>> decodeApplyJob(
    const structs::Job& job, const workingDir& dir, const config::Config& agent_config,
    const planJobRecordDecoders& decoders = {});

// The state description as the artifact writers see it.
class applyStateDescription final : public stateDescription {
 public:
  explicit applyStateDescription(std::unique_ptr<statedesc::StateDescription> desc)
      : desc_(std::move(desc)) {}
  statedesc::StateDescription& description() const { return *desc_; }
  Result<std::string> MarshalAsJSON() const override { return desc_->MarshalAsJSON(); }

 private:
  std::unique_ptr<statedesc::StateDescription> desc_;
};

// The outcome of an apply run. `newState`, `stateDesc` and `applyDesc` carry their own locks
// while the run's tasks share them; `diags` is written by one task at a time.
class applyJobResult final : public stackOperationResult {
 public:
  using stackOperationResult::stackOperationResult;

  std::shared_ptr<safeStackState> newState;          // once the apply operation has started
  std::shared_ptr<changeDescription> applyDesc;      // seeded from the saved plan
  std::shared_ptr<applyStateDescription> stateDesc;  // seeded from the prior state

  const changeDescription* changeDescriptionOf() const override { return applyDesc.get(); }
  // "stack_plan_operation_id" always; "diags", "orchestration_events", "change_summary" and
  // "components" when there is something to say.
  Result<structs::JSONMap> forAgentResponse() const override;
  std::string jobTypeName() const override { return "stack_apply"; }
  void ReportPanic(const zvcorerpc::Panic& panic) override;
};

// Cancel ("cancel" and "force-cancel") is the only signal.
[[nodiscard]] Result<stackSignal> decodeApplyJobSignal(const structs::JobSignal& signal);

}  // namespace zvk::stacks
