// The "stack_apply" component: the shared stack job component run with the apply job's record,
// execution, signal and result artifacts.
#pragma once

#include <chrono>
#include <memory>

#include "core/components/component.h"
#include "core/components/stacks/apply_execute.h"
#include "internal/config/config.h"

namespace zvk::stacks {

// The apply component's grace period for a running apply on Cleanup.
inline constexpr std::chrono::nanoseconds kApplyGracefulShutdownTimeout = std::chrono::seconds(20);

// Makes DataDir/component/stack_apply (0700); its CLI cache is CacheDir/zorvane.
[[nodiscard]] Result<std::shared_ptr<components::Component>> newApplyComponent(
    const config::Config& config, const coreRunSettings& settings = {});

// The final uploads of an apply with an apply description: the state snapshot and state
// description (then "apply_state_desc"), the apply description (then "apply_desc"), the
// deployment output values and the resource summary. Every upload is tried; the failures are
// combined, one per line, in that order.
[[nodiscard]] Result<void> saveApplyResultArtifacts(const Context& ctx,
                                                    const telemetry::Telemetry& tel,
                                                    const applyJob& job,
                                                    const applyJobResult& result, Sender& sender);

}  // namespace zvk::stacks
