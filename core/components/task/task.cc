#include "core/components/task/task.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/components/placeholder.h"
#include "lib/base/gofmt.h"

namespace zvk::task {
namespace fs = std::filesystem;

Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                   components::Telemetry) {
  const fs::path data_dir = fs::path(config.DataDir) / "component" / "task";
  if (auto ok = components::MkdirAll(data_dir); !ok) {
    return Fail(Errorf("failed creating component data dir: {}", ok.error()));
  }
  const fs::path runs = data_dir / "runs";
  if (auto ok = components::RemoveAll(runs); !ok) {
    return Fail(Errorf("failed removing stale temp dir: {}", ok.error()));
  }
  return components::NewPlaceholder("task", runs, "component is currently idle");
}

}  // namespace zvk::task
