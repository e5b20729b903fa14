/*
 * Builds the five stack job components behind two entrances. The New functions use the default
 * time limits, or WithTimeout for output aggregation, while ComponentsWithTimeLimit pairs each job
 * type with a constructor that carries the caller's limit. Both end in the same internal
 * constructors, so the two sets differ only in the limit that is passed down. Output aggregation
 * is assembled here; the other four come from their own headers.
 */
#include "core/components/stacks/stacks.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/components/files.h"
#include "core/components/stacks/aggregate_outputs.h"
#include "core/components/stacks/apply_component.h"
#include "core/components/stacks/plan_component.h"
#include "core/components/stacks/prepare_job.h"
#include "core/components/stacks/source_bundle_job.h"
#include "lib/base/gofmt.h"

namespace zvk::stacks {
namespace fs = std::filesystem;

namespace {

// Reuses planApplyComponent with the output aggregation job kind instead of having a component
// class of its own. The work directory must exist first, so a failed MkdirAll ends the
// construction with an error.
Result<std::shared_ptr<components::Component>> newOutputAggregationComponent(
    const config::Config& config, const jobTimeLimit& time_limit) {
  const auto dir = fs::path(config.DataDir) / "component" / "stack_aggregate_outputs";
  if (auto ok = components::MkdirAll(dir); !ok) {
    return Fail(Errorf("failed creating component work dir: {}", ok.error()));
  }
  // The component gets its own shared copy of the configuration, so the caller's reference need
  // not outlive it.
  return std::make_shared<planApplyComponent>(
      std::make_shared<const config::Config>(config), dir.string(), std::string(),
      outputAggregationJobKind(time_limit), std::chrono::seconds(10));
}

}  // namespace

Result<std::shared_ptr<components::Component>> NewPrepare(const config::Config& config,
                                                          components::Telemetry) {
  return newPrepareComponent(config);
}

Result<std::shared_ptr<components::Component>> NewSourceBundle(const config::Config& config,
                                                               components::Telemetry) {
  return newSourceBundleComponent(config);
}

Result<std::shared_ptr<components::Component>> NewPlan(const config::Config& config,
                                                       components::Telemetry) {
  return newPlanComponent(config);
}

Result<std::shared_ptr<components::Component>> NewApply(const config::Config& config,
                                                        components::Telemetry) {
  return newApplyComponent(config);
}

Result<std::shared_ptr<components::Component>> NewOutputAggregation(const config::Config& config,
                                                                    components::Telemetry) {
  return newOutputAggregationComponent(config, WithTimeout);
}

std::vector<std::pair<std::string, componentConstructor>> ComponentsWithTimeLimit(
    const jobTimeLimit& time_limit) {
  // Plan and apply take their limit inside coreRunSettings, the others take it directly. The
  // lambdas capture either one by value, so the returned constructors stay usable after time_limit
  // is gone.
  coreRunSettings run;
  run.timeLimit = time_limit;
  return {
      {"stack_prepare",
       [time_limit](const config::Config& c, components::Telemetry) {
         return newPrepareComponent(c, time_limit);
       }},
      {"source_bundle",
       [time_limit](const config::Config& c, components::Telemetry) {
         return newSourceBundleComponent(c, time_limit);
       }},
      {"stack_plan",
       [run](const config::Config& c, components::Telemetry) { return newPlanComponent(c, run); }},
      {"stack_apply",
       [run](const config::Config& c, components::Telemetry) { return newApplyComponent(c, run); }},
      {"stack_output_aggregation",
       [time_limit](const config::Config& c, components::Telemetry) {
         return newOutputAggregationComponent(c, time_limit);
       }},
  };
}

}  // namespace zvk::stacks
