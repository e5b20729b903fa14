// The run task component ("task"): runs the native Duvarederedi integration against a run's
// redacted plan, uploads each outcome body to its pre-signed URL and reports the task result.
#pragma once

#include <memory>

#include "core/components/component.h"
#include "internal/config/config.h"
#include "lib/base/error.h"

namespace zvk::task {

// Makes DataDir/component/task (0700) and removes its stale runs directory.
[[nodiscard]] Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                                 components::Telemetry telemetry);

}  // namespace zvk::task
