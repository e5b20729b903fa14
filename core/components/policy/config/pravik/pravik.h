// The Pravik engine's side of a policy set: the configuration file the agent writes for it
// (policies, data imports, features and parameters) and the JSON result it prints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/components/policy/config/config.h"
#include "lib/base/error.h"
#include "lib/dynval/value.h"

namespace zvk::policy::config::pravik {

struct PolicyConfig {
  std::string Name;  // label
  config::EnforcementLevel EnforcementLevel;
  std::string Source;
};

struct Import {
  std::string Kind;  // "static" or "plugin"
  std::string Name;
  std::optional<std::string> Source;
  std::optional<std::string> Format;
  std::optional<std::map<std::string, std::string>> Config;
};

struct Pravik {
  std::map<std::string, bool> Features;
};

struct ParamConfig {
  std::string Param;  // label
  dynval::Value Value;
};

// The agent's configuration file, written in this order: policy blocks, import blocks, the
// pravik block, param blocks.
struct Config {
  std::vector<PolicyConfig> Policies;
  std::vector<pravik::Import> Import;
  std::optional<pravik::Pravik> Pravik;
  std::vector<ParamConfig> Params;

  // The file's text, formatted by the configuration writer; labels and values are literals.
  std::string Render() const;
};

struct Policy {
  std::string Name;
  std::string EnforcementLevel;  // whatever the engine reports
  std::string Path;
};

struct PolicyResult {
  std::string Error;
  pravik::Policy Policy;
  bool Result = false;
  std::optional<std::string> Trace;  // raw JSON text
};

// The engine's JSON result.
struct Outcome {
  std::string Error;
  std::vector<PolicyResult> Policies;
  std::optional<bool> Result;
  std::optional<std::vector<std::string>> Warnings;  // absent when the engine gave none
};

// Decodes the whole output as a result; members of the wrong type fail.
[[nodiscard]] Result<Outcome> ParseOutcome(std::string_view text);

}  // namespace zvk::policy::config::pravik
