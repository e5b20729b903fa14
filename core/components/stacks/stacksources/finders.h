// The dependency finders of the source bundle builder: they read a package's configuration
// files (native or JSON syntax) through the builder's read-only view of the package and report
// the sources named in their stack, component, removed and module blocks. Finders never fail:
// every problem is a diagnostic whose origin is "external".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/vsk/diagnostic.h"

namespace zvk::stacksources {

// A configuration-language diagnostic seen as a bundle diagnostic. Its ranges carry the file
// name and the start position; the end stays zero.
struct vskDiagnostic final : sourcebundle::Diagnostic {
  std::shared_ptr<const vsk::Diagnostic> diag;
  explicit vskDiagnostic(std::shared_ptr<const vsk::Diagnostic> d) : diag(std::move(d)) {}
  sourcebundle::DiagDescription Description() const override;
  std::any ExtraInfo() const override { return diag->Extra; }
  sourcebundle::DiagSeverity Severity() const override;
  sourcebundle::DiagSource Source() const override;
};

class StackConfigDependencyFinder final
    : public sourcebundle::ComparableFinder<StackConfigDependencyFinder> {
 public:
  sourcebundle::Diagnostics FindDependencies(const sourcebundle::FS& fsys, std::string_view subPath,
                                             sourcebundle::Dependencies& deps) const override;
  bool operator==(const StackConfigDependencyFinder&) const { return true; }
};

// A deployment configuration has no dependencies.
class DeployConfigDependencyFinder final
    : public sourcebundle::ComparableFinder<DeployConfigDependencyFinder> {
 public:
  sourcebundle::Diagnostics FindDependencies(const sourcebundle::FS&, std::string_view,
                                             sourcebundle::Dependencies&) const override {
    return {};
  }
  bool operator==(const DeployConfigDependencyFinder&) const { return true; }
};

// Decides whether a component is written as a module or as a kit project.
class ComponentDependencyFinder final
    : public sourcebundle::ComparableFinder<ComponentDependencyFinder> {
 public:
  sourcebundle::Diagnostics FindDependencies(const sourcebundle::FS& fsys, std::string_view subPath,
                                             sourcebundle::Dependencies& deps) const override;
  bool operator==(const ComponentDependencyFinder&) const { return true; }
};

class ZVModuleDependencyFinder final
    : public sourcebundle::ComparableFinder<ZVModuleDependencyFinder> {
 public:
  sourcebundle::Diagnostics FindDependencies(const sourcebundle::FS& fsys, std::string_view subPath,
                                             sourcebundle::Dependencies& deps) const override;
  bool operator==(const ZVModuleDependencyFinder&) const { return true; }
};

// Components implemented as kit projects are refused.
class PlaxorAppDependencyFinder final
    : public sourcebundle::ComparableFinder<PlaxorAppDependencyFinder> {
 public:
  sourcebundle::Diagnostics FindDependencies(const sourcebundle::FS& fsys, std::string_view subPath,
                                             sourcebundle::Dependencies& deps) const override;
  bool operator==(const PlaxorAppDependencyFinder&) const { return true; }
};

struct vskDependencyBlock {
  std::vector<std::string> labelNames;
  sourcebundle::DependencyFinderPtr depFinder;
};
using vskDependencyBlocks = std::map<std::string, vskDependencyBlock>;

// The files of `subDir` ending in the language's native or JSON suffix, sorted by name.
std::vector<std::string> findSourceFiles(const sourcebundle::FS& fsys, std::string_view subDir,
                                         std::string_view ext);
sourcebundle::Diagnostics findDependenciesInFiles(const sourcebundle::FS& fsys,
                                                  const std::vector<std::string>& files,
                                                  const vskDependencyBlocks& blockTypes,
                                                  sourcebundle::Dependencies& deps);
sourcebundle::Diagnostics findConfigFilesAndDependencies(const sourcebundle::FS& fsys,
                                                         std::string_view subDir,
                                                         std::string_view ext,
                                                         const vskDependencyBlocks& blockTypes,
                                                         sourcebundle::Dependencies& deps);

}  // namespace zvk::stacksources
