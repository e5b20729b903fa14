// The stack job components: stack preparation, source bundles, stack plan, stack apply and
// output aggregation, each running its jobs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/components/component.h"
#include "core/components/stacks/time_limit.h"
#include "internal/config/config.h"
#include "lib/base/error.h"

namespace zvk::stacks {

// Each makes DataDir/component/<its name> (0700). The output aggregation component is named
// "stack_aggregate_outputs".
[[nodiscard]] Result<std::shared_ptr<components::Component>> NewPrepare(
    const config::Config& config, components::Telemetry telemetry);
[[nodiscard]] Result<std::shared_ptr<components::Component>> NewSourceBundle(
    const config::Config& config, components::Telemetry telemetry);
[[nodiscard]] Result<std::shared_ptr<components::Component>> NewPlan(
    const config::Config& config, components::Telemetry telemetry);
[[nodiscard]] Result<std::shared_ptr<components::Component>> NewApply(
    const config::Config& config, components::Telemetry telemetry);
[[nodiscard]] Result<std::shared_ptr<components::Component>> NewOutputAggregation(
    const config::Config& config, components::Telemetry telemetry);

using componentConstructor = std::function<Result<std::shared_ptr<components::Component>>(
    const config::Config&, components::Telemetry)>;
// The constructors above by job type ("stack_prepare", "source_bundle", "stack_plan",
// "stack_apply", "stack_output_aggregation"), with the jobs' time limits laid over their contexts
// by `time_limit` instead of WithTimeout.
std::vector<std::pair<std::string, componentConstructor>> ComponentsWithTimeLimit(
    const jobTimeLimit& time_limit);

}  // namespace zvk::stacks
