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

// The decoders of the records that other packages own, for decodePlanJob and decodeApplyJob.
planJobRecordDecoders standardPlanJobRecordDecoders();

// Makes DataDir/component/<job type> (0700) and gives its path; a failure is "failed creating
// component work dir: %w".
[[nodiscard]] Result<std::string> makeStackComponentWorkDir(const config::Config& config,
                                                            std::string_view job_type);

// The plan and apply signal handler: a cancel cancels the job.
[[nodiscard]] Result<void> handleStackJobSignal(const Context& ctx, const telemetry::Telemetry& tel,
                                                const stackSignal& sig, activeJob& job);

}  // namespace zvk::stacks
