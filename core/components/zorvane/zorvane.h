// The run component: infrastructure-code runs (plan, apply, query, test, test cleanup, assessment
// and runtime report). This build keeps the component's directories and name but runs no job: it
// answers every job with an "errored" status saying so.
#pragma once

#include <memory>

#include "core/components/component.h"
#include "internal/config/config.h"
#include "lib/base/error.h"

namespace zvk::zorvane {

// Makes DataDir/component/zorvane and CacheDir/zorvane (0700), replaces the runs directory below
// the first with an empty one and checksums the hooks directory DataDir/hooks.
[[nodiscard]] Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                                 components::Telemetry telemetry);

}  // namespace zvk::zorvane
