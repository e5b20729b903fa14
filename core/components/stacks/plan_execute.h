// Running one "stack_plan" job: everything the plan needs is fetched and evaluated, the selected
// Zorvane CLI's core plans the deployment, and its events become diagnostics, user-interface
// events and the plan description.
#pragma once

#include <chrono>
#include <string>

#include "core/components/stacks/core_run.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/plan_job.h"

namespace zvk::stacks {

struct coreRunSettings {
  // How long a stopped core may take to end its stream.
  std::chrono::nanoseconds stopWaitBound = kCoreStopWaitBound;
};

// Whether any description of the change is an action invocation, planned or deferred.
bool isActionInvocationPlannedChange(const PlannedChange& change);

// Returns the result in every case, with the error if any. A cancelled job returns without an
// error; a job past its timeout returns an error saying so.
executeOutcome executePlanJob(const Context& ctx, const telemetry::Telemetry& tel, planJob& job,
                              Sender& sender, const std::string& zvCacheDir,
                              const coreRunSettings& settings = {});

}  // namespace zvk::stacks
