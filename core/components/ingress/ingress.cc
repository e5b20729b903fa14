#include "core/components/ingress/ingress.h"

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

namespace zvk::ingress {
namespace fs = std::filesystem;

Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                   components::Telemetry) {
  const fs::path data_dir = fs::path(config.DataDir) / "component" / "ingress";
  if (auto ok = components::MkdirAll(data_dir); !ok) {
    return Fail(Errorf("failed creating component data dir: {}", ok.error()));
  }
  const fs::path temp = data_dir / "temp";
  if (auto ok = components::RemoveAll(temp); !ok) {
    return Fail(Errorf("failed removing stale temp dir: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(temp); !ok)
    return Fail(Errorf("failed creating temp dir: {}", ok.error()));
  return components::NewPlaceholder("ingress", temp, "component is currently idle");
}

}  // namespace zvk::ingress
