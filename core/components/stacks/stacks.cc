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
  const auto dir = fs::path(config.DataDir) / "component" / "stack_aggregate_outputs";
  if (auto ok = components::MkdirAll(dir); !ok) {
    return Fail(Errorf("failed creating component work dir: {}", ok.error()));
  }
  return std::make_shared<planApplyComponent>(std::make_shared<const config::Config>(config),
                                              dir.string(), std::string(),
                                              outputAggregationJobKind(), std::chrono::seconds(10));
}

}  // namespace zvk::stacks
