// Addresses of packages held in a module registry (namespace/name/target system) and in a
// component registry (namespace/name), with an optional registry host and sub-directory, parsed
// from and printed to their written forms.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/svchost/svchost.h"

namespace zvk::zvaddr {

// A package of a module registry. Namespace, name and target system are kept as written.
struct ModulePackage {
  svchost::Hostname Host;
  std::string Namespace;
  std::string Name;
  std::string TargetSystem;

  // The display form of the host, "/", then ForRegistryProtocol.
  std::string String() const;
  // As String, without the host when it is the default registry (a build setting).
  std::string ForDisplay() const;
  // "namespace/name/system", as the registry protocol's request paths carry it.
  std::string ForRegistryProtocol() const;

  auto operator<=>(const ModulePackage&) const = default;
};

// A package of a component registry.
struct ComponentPackage {
  svchost::Hostname Host;
  std::string Namespace;
  std::string Name;

  std::string String() const;
  std::string ForDisplay() const;
  // "namespace/name".
  std::string ForRegistryProtocol() const;

  auto operator<=>(const ComponentPackage&) const = default;
};

// A parsed module address: the package and the cleaned sub-directory ("" when none was given).
struct Module {
  ModulePackage Package;
  std::string Subdir;
  bool operator==(const Module&) const = default;
};

struct Component {
  ComponentPackage Package;
  std::string Subdir;
  bool operator==(const Component&) const = default;
};

// Parses [host/]namespace/name/system[//subdir].
[[nodiscard]] Result<Module> ParseModuleSource(std::string_view raw);
// Parses [host/]namespace/name[//subdir].
[[nodiscard]] Result<Component> ParseComponentSource(std::string_view raw);

// Splits an address at its sub-directory marker: the first "//" after any "://" and before any
// "?". A query written after the sub-directory moves back onto the package part, so a/b//sub?x=1
// gives a/b?x=1 and "sub". The sub-directory is returned as written.
std::pair<std::string, std::string> sourceDirSubdir(std::string_view src);

}  // namespace zvk::zvaddr

template <>
struct std::hash<zvk::zvaddr::ModulePackage> {
  size_t operator()(const zvk::zvaddr::ModulePackage& p) const noexcept;
};
template <>
struct std::hash<zvk::zvaddr::ComponentPackage> {
  size_t operator()(const zvk::zvaddr::ComponentPackage& p) const noexcept;
};
