// The Pravik engine's side of a policy set: the configuration file the agent writes for it
// (policies, data imports, features and parameters) and the JSON result it prints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/components/policy/config/config.h"
#include "lib/base/error.h"
#include "lib/dynval/value.h"
#include "lib/record/record.h"

namespace zvk::policy::config::pravik {

// The records of the configuration file describe their fields for the record encoder
// (lib/vsk/vskrecord), which writes them in field order.
struct PolicyConfig {
  std::string Name;  // label
  config::EnforcementLevel EnforcementLevel;
  std::string Source;
  static constexpr auto Fields() {
    return std::make_tuple(
        record::Field("Name", &PolicyConfig::Name, R"(vsk:"name,label")"),
        record::Field("EnforcementLevel", &PolicyConfig::EnforcementLevel,
                      R"(vsk:"enforcement_level")"),
        record::Field("Source", &PolicyConfig::Source, R"(vsk:"source,optional")"));
  }
};

struct Import {
  std::string Kind;  // "static" or "plugin"
  std::string Name;
  std::optional<std::string> Source;
  std::optional<std::string> Format;
  std::optional<std::map<std::string, std::string>> Config;
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("Kind", &Import::Kind, R"(vsk:"kind,label")"),
                           record::Field("Name", &Import::Name, R"(vsk:"name,label")"),
                           record::Field("Source", &Import::Source, R"(vsk:"source")"),
                           record::Field("Format", &Import::Format, R"(vsk:"format")"),
                           record::Field("Config", &Import::Config, R"(vsk:"config")"));
  }
};

struct Pravik {
  std::map<std::string, bool> Features;
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("Features", &Pravik::Features, R"(vsk:"features")"));
  }
};

struct ParamConfig {
  std::string Param;  // label
  dynval::Value Value;
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("Param", &ParamConfig::Param, R"(vsk:"param,label")"),
                           record::Field("Value", &ParamConfig::Value, R"(vsk:"value")"));
  }
};

// The agent's configuration file, written in this order: policy blocks, import blocks, the
// pravik block, param blocks.
struct Config {
  std::vector<PolicyConfig> Policies;
  std::vector<pravik::Import> Import;
  std::optional<pravik::Pravik> Pravik;
  std::vector<ParamConfig> Params;

  static constexpr auto Fields() {
    return std::make_tuple(record::Field("Policies", &Config::Policies, R"(vsk:"policy,block")"),
                           record::Field("Import", &Config::Import, R"(vsk:"import,block")"),
                           record::Field("Pravik", &Config::Pravik, R"(vsk:"pravik,block")"),
                           record::Field("Params", &Config::Params, R"(vsk:"param,block")"));
  }

  // The file's text: the record written by the record encoder into a new file of the
  // configuration writer, which formats it. Labels and values are written as literals, so no text
  // of them can change the file's structure.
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
