// The ingress component: version-control ingress (clone, extract, pack and upload the slug).
// This build keeps the component's directories and name but runs no ingress: it answers every
// job with an "errored" status saying so.
#pragma once

#include <memory>

#include "core/components/component.h"
#include "internal/config/config.h"
#include "lib/base/error.h"

namespace zvk::ingress {

// Makes DataDir/component/ingress (0700) and replaces its temp directory with an empty one.
[[nodiscard]] Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                                 components::Telemetry telemetry);

}  // namespace zvk::ingress
