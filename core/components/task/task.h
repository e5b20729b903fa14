// The run-task component: run tasks with the Duvarederedi integration. This build keeps the
// component's directory and name but runs no task: it answers every job with an "errored"
// status saying so.
#pragma once

#include <memory>

#include "core/components/component.h"
#include "internal/config/config.h"
#include "lib/base/error.h"

namespace zvk::task {

// Makes DataDir/component/task (0700) and removes its runs directory.
[[nodiscard]] Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                                 components::Telemetry telemetry);

}  // namespace zvk::task
