// Summarises a module directory of the IaC tool from the syntax of its files
// alone (variables, outputs, core and provider requirements, provider configurations, resources
// and module calls), falling back to the legacy language when the current syntax reports an
// error; and reads the dependency lock file and module manifest that the tool's init writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/traversal.h"
#include "lib/vsk/zvconfig/fs.h"

namespace zvk::zvconfig {

struct SourcePos {
  std::string Filename;
  int64_t Line = 0;  // from 1; 0 when there is no position
  bool operator==(const SourcePos&) const = default;
};

enum class DiagSeverity : int32_t { kInvalid = 0, kError = 'E', kWarning = 'W' };

struct Diagnostic {
  DiagSeverity Severity = DiagSeverity::kInvalid;
  std::string Summary;
  std::string Detail;
  std::optional<SourcePos> Pos;
};

// The problems met while inspecting, in order.
class Diagnostics : public std::vector<Diagnostic> {
 public:
  using std::vector<Diagnostic>::vector;
  bool HasErrors() const;
  // "no problems"; "<summary>: <detail>"; or the first entry's followed by
  // " (and N other messages)".
  std::string Error() const;
  // The list as an error value when it holds an error.
  std::optional<zvk::Error> Err() const;
};

struct ProviderRef {
  std::string Name;
  std::string Alias;
  bool operator==(const ProviderRef&) const = default;
};

struct ProviderRequirement {
  std::string Source;
  std::vector<std::string> VersionConstraints;
  std::vector<ProviderRef> ConfigurationAliases;
  bool operator==(const ProviderRequirement&) const = default;
};

using ProviderConfig = ProviderRef;

struct Variable {
  std::string Name;
  std::string Type;
  std::string Description;
  // The default as a generic JSON value, every number a double; null when absent.
  std::shared_ptr<const nlohmann::json> Default;
  bool Required = false;
  bool Sensitive = false;
  std::string Deprecated;
  SourcePos Pos;
};

struct Output {
  std::string Name;
  std::string Description;
  bool Sensitive = false;
  std::string Deprecated;
  SourcePos Pos;
  std::string Type;
};

enum class ResourceMode : int32_t { kInvalid = 0, kManaged = 'M', kData = 'D' };

struct Resource {
  ResourceMode Mode = ResourceMode::kInvalid;
  std::string Type;
  std::string Name;
  ProviderRef Provider;
  SourcePos Pos;
  // "data.<type>.<name>", "<type>.<name>", or "[invalid_mode!].<type>.<name>".
  std::string MapKey() const;
};

struct ModuleCall {
  std::string Name;
  std::string Source;
  std::string Version;
  SourcePos Pos;
};

struct Module {
  std::string Path;
  std::map<std::string, Variable> Variables;
  std::map<std::string, Output> Outputs;
  std::vector<std::string> RequiredCore;
  std::map<std::string, ProviderRequirement> RequiredProviders;
  std::map<std::string, ProviderConfig> ProviderConfigs;
  std::map<std::string, Resource> ManagedResources;
  std::map<std::string, Resource> DataResources;
  std::map<std::string, ModuleCall> ModuleCalls;
  zvconfig::Diagnostics Diagnostics;
};

// The JSON form of a module summary (members in field order, empty values left out where the
// form says so).
[[nodiscard]] Result<std::string> ToJSON(const Module& m);

// Summarises the module directory `dir` read through `fs`. The module's Diagnostics hold the
// same list as the one returned.
std::pair<Module, Diagnostics> LoadModuleFromFilesystem(FS& fs, const std::string& dir);

// Adds what one parsed file declares to `module`.
vsk::Diagnostics LoadModuleFromFile(const vsk::File& file, Module& module);

struct LiveProviderInstance {
  std::string Source;
  std::string Version;
  bool operator==(const LiveProviderInstance&) const = default;
};

struct LiveModuleInstance {
  std::string Source;
  std::string Version;
  bool operator==(const LiveModuleInstance&) const = default;
};

// What the IaC tool's init selected: providers from the lock file, modules from the manifest.
struct Configuration {
  std::string Path;
  std::map<std::string, LiveProviderInstance> Providers;
  std::map<std::string, LiveModuleInstance> Modules;
  zvconfig::Diagnostics Diagnostics;
};

// Reads ".zorvane.lock.vsk" in the working directory and "modules/modules.json" in the data
// directory. A missing file is a warning; an unreadable or broken one an error.
Configuration LoadPostInitFromFilesystem(FS& working_fs, const std::string& working_dir,
                                         FS& data_fs, const std::string& data_dir);

// The pieces the loaders share, open to the package's tests.
namespace internal {
// The module files of a directory in load order: primary files, then override files.
std::pair<std::vector<std::string>, vsk::Diagnostics> dirFiles(FS& fs, const std::string& dir);
std::string fileExt(std::string_view name);
bool isIgnoredFile(std::string_view name);
std::string resourceTypeDefaultProviderName(std::string_view type);
Diagnostics diagnosticsVSK(const vsk::Diagnostics& diags);
Diagnostics diagnosticsError(const std::optional<zvk::Error>& err);
Module newModule(const std::string& dir);
std::pair<Module, Diagnostics> loadModule(FS& fs, const std::string& dir);
std::pair<Module, Diagnostics> loadModuleLegacyVSK(FS& fs, const std::string& dir);
std::pair<std::map<std::string, ProviderRequirement>, vsk::Diagnostics>
decodeRequiredProvidersBlock(const vsk::Block& block);
std::pair<std::vector<ProviderRef>, vsk::Diagnostics> decodeConfigurationAliases(
    const std::string& name, const vsk::ExpressionPtr& expr);
std::pair<ProviderRef, vsk::Diagnostics> parseProviderRef(const vsk::Traversal& traversal);
void inspectZVLockFile(std::string_view content, const std::string& filename, Configuration& c);
}  // namespace internal

}  // namespace zvk::zvconfig
