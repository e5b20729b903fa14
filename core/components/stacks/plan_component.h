// The "stack_plan" component: the shared stack job component run with the plan job's record,
// execution, signal and result artifacts.
#pragma once

#include <memory>

#include "core/components/component.h"
#include "core/components/stacks/plan_execute.h"
#include "internal/config/config.h"

namespace zvk::stacks {

// The plan component's grace period for a running plan on Cleanup.
inline constexpr std::chrono::nanoseconds kPlanGracefulShutdownTimeout = std::chrono::seconds(5);

// Makes DataDir/component/stack_plan (0700); its CLI cache is CacheDir/zorvane.
[[nodiscard]] Result<std::shared_ptr<components::Component>> newPlanComponent(
    const config::Config& config, const coreRunSettings& settings = {});

// Uploads the final plan description (then sends "plan_desc") and the raw plan blob; nothing
// for a result without a description. Failures are combined, one per line.
[[nodiscard]] Result<void> savePlanResultArtifacts(const Context& ctx,
                                                   const telemetry::Telemetry& tel,
                                                   const planJob& job, const planJobResult& result,
                                                   Sender& sender);

// The decoders of the records that other packages own, for decodePlanJob.
planJobRecordDecoders standardPlanJobRecordDecoders();

}  // namespace zvk::stacks
