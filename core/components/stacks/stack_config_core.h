// The stack configuration as the Zorvane core sees it: opened, validated against the dependency
// locks and provider cache, described as a summary, and cross-checked against the deployments
// configuration. This header pulls in grpc++: include it only where the core is called.
#pragma once

#include "core/components/stacks/provider_cache.h"
#include "core/components/stacks/source_bundle_core.h"
#include "core/components/stacks/stack_config_analysis.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"

namespace zvk::stacks {

// The summary of a FindStackConfigurationComponents reply's configuration record, embedded
// stacks summarised the same way at any depth.
stackConfig rpcToStackConfig(
    const ::zorvane1::stacks::FindStackConfigurationComponents::StackConfig& config);

// The summary of the opened stack configuration.
[[nodiscard]] Result<stackConfigAnalysis> analyzeStackConfig(const Context& ctx,
                                                             const telemetry::Telemetry& tel,
                                                             const stackConfigInZVCore& config,
                                                             zvcorerpc::StacksClient& svc);

// Opens the stack configuration in the core, validates it with the locks and the cache, takes
// its summary and cross-checks the deployments configuration against it; the configuration is
// closed again before returning. The core's diagnostics come first in the list.
analysisOutcome<stackConfigAnalysis> analyzeStackConfigSource(
    const Context& ctx, const telemetry::Telemetry& tel, const fullyQualifiedSource& source,
    const sourceBundleInZVCore& bundle, const zvdeploycfg::DeploymentsConfig& deployConfig,
    const dependencyLocksInZVCore& locks, const providerCacheInZVCore& cache,
    zvcorerpc::StacksClient& svc);

}  // namespace zvk::stacks
