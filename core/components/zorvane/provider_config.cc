// Provider configurations that the service manages, written next to the user's configuration.
#include <fmt/format.h>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/rundir.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {

Result<void> providerSetStep::Execute(step::ProcessData&) {
  const recordOnExit timer{telemetry.StartTimer("setup_provider_configs")};
  return telemetry.Trace("Setup provider configurations", [&]() -> Result<void> {
    for (const ProviderSet& set : providerSets) {
      // The run record's check keeps the identifier one file-name component.
      const std::string name = fmt::format("provider_{}.zv", set.external_id);
      telemetry.LogDebug("Writing provider config file", "file", pathx::Join({destDir, name}),
                         "provider-set", set.external_id);
      if (auto ok = replaceFile(destDir, name, set.configuration_vsk, 0600); !ok) {
        return Fail(Errorf("failed writing provider config {}: {}", set.external_id, ok.error()));
      }
    }
    return {};
  });
}

}  // namespace zvk::zorvane
