// Running one "stack_apply" job: the plan's preparation, then the saved plan replayed into the
// selected Zorvane CLI's core, whose applied changes become the new state snapshot, the state
// description and the apply description.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/components/stacks/apply_job.h"
#include "core/components/stacks/descriptions/changedesc/changedesc.h"
#include "core/components/stacks/plan_execute.h"

namespace zvk::stacks {

using AppliedChange = ::zorvane1::stacks::AppliedChange;

// Returns the result in every case, with the error if any. A job cancelled or past its timeout
// never returns without an error (past its timeout: an error saying so).
executeOutcome executeApplyJob(const Context& ctx, const telemetry::Telemetry& tel, applyJob& job,
                               Sender& sender, const std::string& zvCacheDir,
                               const coreRunSettings& settings = {});

// The saved plan at the URL.
[[nodiscard]] Result<std::unique_ptr<zvstacksagent1::StackPlan>> fetchPlan(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& source);

// Starts the task that, once per `period`, uploads the state snapshot and the state description
// (then sends "apply_state_desc") when the state was marked changed since the last tick.
// Failures are logged and ignored; the task makes no final upload.
interimSnapshots startInterimStateSnapshots(const Context& ctx, const telemetry::Telemetry& tel,
                                            std::shared_ptr<safeStackState> state,
                                            std::shared_ptr<const stateDescription> desc,
                                            std::optional<url::URL> snapshot_url,
                                            std::optional<url::URL> desc_url, Sender& sender,
                                            std::chrono::nanoseconds period);

// What one applied change did besides changing the state.
struct appliedChangeOutcome {
  bool descriptionAdded = false;               // some description reached the apply description
  std::optional<Error> stateDescriptionError;  // the first the state description refused
  std::vector<Error> undescribed;              // what the apply description could not carry
};

// Folds one applied change into the new state, the state description (may be null) and the
// apply description. Every raw change and description is taken even after the state
// description refused one, so the state stays whole.
appliedChangeOutcome foldAppliedChange(const AppliedChange& change, safeStackState& state,
                                       statedesc::StateDescription* state_desc,
                                       changedesc::Description& apply_desc,
                                       const telemetry::Telemetry& tel);

}  // namespace zvk::stacks
