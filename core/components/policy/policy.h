// The policy component: policy evaluations with the Pravik and OPA engines. This build keeps the
// component's directories and name but runs no evaluation: it answers every job with an
// "errored" status saying so.
#pragma once

#include <memory>

#include "core/components/component.h"
#include "internal/config/config.h"
#include "lib/base/error.h"

namespace zvk::policy {

// Makes DataDir/component/policy and CacheDir/policy (0700) and replaces the policy-runs
// directory below the first with an empty one.
[[nodiscard]] Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                                 components::Telemetry telemetry);

}  // namespace zvk::policy
