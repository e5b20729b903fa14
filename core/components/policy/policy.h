// The policy component: runs "policy" jobs, which evaluate policy sets against subjects (plans,
// state and other JSON documents) with the OPA engine, an OPA wrapper or the Pravik engine, and
// report one outcome per set. One evaluation runs at a time; cancel and force-cancel signals reach
// its engine processes.
#pragma once

#include <memory>

#include "core/components/component.h"
#include "internal/config/config.h"
#include "lib/base/error.h"

namespace zvk::policy {

// Makes DataDir/component/policy and CacheDir/policy (0700, the engines' download cache) and
// replaces the policy-runs directory below the first, the parent of every evaluation's working
// directory, with an empty one.
[[nodiscard]] Result<std::shared_ptr<components::Component>> New(
    const ::zvk::config::Config& config, components::Telemetry telemetry);

}  // namespace zvk::policy
