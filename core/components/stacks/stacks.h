// The stack job components: stack preparation, source bundles, stack plan, stack apply and
// output aggregation, each running its jobs.
#pragma once

#include <memory>

#include "core/components/component.h"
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

}  // namespace zvk::stacks
