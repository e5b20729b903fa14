// The checks of a stack's configuration that the prepare job makes without the core (components
// files present, the deployments configuration loaded and analysed), the summary of the stack
// configuration as the core describes it, and the cross-check of the deployments' inputs and the
// published outputs against that summary.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/components/stacks/source_bundle.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "internal/feature/feature.h"
#include "lib/base/error.h"
#include "lib/json/writer.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/vsk/diagnostic.h"

namespace zvk::stacks {

struct stackConfigComponent {
  std::string SourceAddr;
  std::string Instances;
  std::string Correlator;
};

struct stackConfigRemovedBlock {
  std::string SourceAddr;
  std::string Instances;
  std::string Correlator;
  bool Destroy = false;
};

struct stackConfigRemoved {
  std::string SourceAddr;
  std::string Instances;
  std::string Correlator;
  bool Destroy = false;
  std::vector<stackConfigRemovedBlock> Blocks;
};

struct stackConfigInputVariable {
  bool Required = false;
  bool Ephemeral = false;
  bool Sensitive = false;
};

struct stackConfigOutputValue {
  bool Ephemeral = false;
  bool Sensitive = false;
};

struct stackConfig;

struct stackConfigEmbeddedStack {
  std::string SourceAddr;
  std::string Instances;
  std::shared_ptr<const stackConfig> Config;  // may be absent
};

// The summary of one stack configuration: its components, embedded stacks, input variables,
// output values and removed blocks, each map keyed by name.
struct stackConfig {
  std::map<std::string, stackConfigComponent> Components;
  std::map<std::string, stackConfigEmbeddedStack> EmbeddedStacks;
  std::map<std::string, stackConfigInputVariable> InputVariables;
  std::map<std::string, stackConfigOutputValue> OutputValues;
  std::map<std::string, stackConfigRemoved> Removed;

  // The compact JSON object; empty maps, lists and texts and an absent configuration are left
  // out, booleans always written.
  void WriteJSON(json::Writer& w) const;
};

struct stackConfigAnalysis {
  stackConfig contents;
};

// What an analysis step gives: the value (when it got one), the diagnostics gathered so far and
// the step's failure.
template <class T>
struct analysisOutcome {
  std::optional<T> value;
  sourcebundle::Diagnostics diags;
  std::optional<Error> err;
};

// Whether `dir` holds, directly, a file (not a directory) whose name ends in ".zvcomponent.vsk",
// ".zvcomponent.json", ".zvstack.vsk" or ".zvstack.json".
[[nodiscard]] Result<bool> containsComponentCfgFiles(const std::string& dir);

// The components files check of the stack configuration's directory in the bundle: a missing
// file set is a diagnostic; an unreadable directory is a diagnostic and an error.
std::pair<vsk::Diagnostics, std::optional<Error>> checkComponentConfigFilesExist(
    const fullyQualifiedSource& source, const sourcebundle::Bundle& bundle);

// Loads the deployments configuration; errDiagnostics (with the diagnostics) when none could be
// loaded at all.
analysisOutcome<zvdeploycfg::DeploymentsConfig> loadDeployConfig(const fullyQualifiedSource& source,
                                                                 const sourcebundle::Bundle& bundle,
                                                                 const feature::Flags& features);

analysisOutcome<zvdeploycfg::DeployConfigAnalysis> analyzeDeployConfig(
    const zvdeploycfg::DeploymentsConfig& cfg);

// Checks every deployment's inputs against the stack's input variables and every published
// output's references against the deployments and the stack's output values.
sourcebundle::Diagnostics validateDeploymentConfigs(const stackConfigAnalysis& analysis,
                                                    const zvdeploycfg::DeploymentsConfig& cfg);

}  // namespace zvk::stacks
