#include "core/components/policy/policy.h"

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

namespace zvk::policy {
namespace fs = std::filesystem;

Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                   components::Telemetry) {
  const fs::path data_dir = fs::path(config.DataDir) / "component" / "policy";
  if (auto ok = components::MkdirAll(data_dir); !ok) {
    return Fail(Errorf("failed creating component data dir: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(fs::path(config.CacheDir) / "policy"); !ok) {
    return Fail(Errorf("failed creating policy cache dir: {}", ok.error()));
  }
  const fs::path runs = data_dir / "policy-runs";
  if (auto ok = components::RemoveAll(runs); !ok) {
    return Fail(Errorf("failed removing stale temp dir: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(runs); !ok)
    return Fail(Errorf("failed creating temp dir: {}", ok.error()));
  return components::NewPlaceholder("policy", runs, "component is currently idle");
}

}  // namespace zvk::policy
