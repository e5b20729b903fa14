// The OPA configuration of a versioned policy set: one "policy" block per policy, labelled with
// its name, holding its query and optional description and enforcement level.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/components/policy/config/config.h"
#include "lib/base/error.h"
#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"

namespace zvk::policy::config::opa {

struct Policy {
  std::string Name;
  std::string Query;
  std::string Description;
  config::EnforcementLevel EnforcementLevel;
};

struct Config {
  std::vector<std::shared_ptr<Policy>> Policies;  // in block order
};

// Parses the set's configuration file in `dir` and decodes it. Any error diagnostic fails the
// whole load with the diagnostics list as the error; warnings are dropped.
[[nodiscard]] Result<Config> LoadConfig(const std::string& dir);

// Decodes a parsed file; the configuration is absent when the diagnostics hold an error.
std::pair<std::optional<Config>, vsk::Diagnostics> decodeConfig(const vsk::File& file);

}  // namespace zvk::policy::config::opa
