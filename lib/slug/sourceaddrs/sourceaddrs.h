// Addresses of source code that stack configurations, components and modules refer to: local
// paths (./x, ../x), remote packages fetched from git or as HTTPS archives
// (git::https://host/repo.git//sub?ref=main), module registry and component registry packages,
// and the version-selected ("final") forms of the registry kinds. Each kind parses from and prints
// to its written form; an address printed with String parses back to an equal value.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/error.h"
#include "lib/semver/semver.h"
#include "lib/url/url.h"
#include "lib/zvaddr/zvaddr.h"

namespace zvk::sourceaddrs {

namespace internal {
struct Make;  // builds address values inside this package
}  // namespace internal

class RemoteSource;
class RegistrySourceFinal;
class ComponentSourceFinal;

// A path relative to the directory of whatever refers to it, inside the same package.
class LocalSource {
 public:
  const std::string& RelativePath() const { return relPath_; }
  const std::string& String() const { return relPath_; }
  bool SupportsVersionConstraints() const { return false; }
  bool operator==(const LocalSource&) const = default;

 private:
  friend struct internal::Make;
  std::string relPath_;
};

// A package fetched directly: a source type ("git", "https" or "http") and its URL.
class RemotePackage {
 public:
  const std::string& SourceType() const { return sourceType_; }
  // A copy of the URL, free to change.
  url::URL URL() const { return url_; }
  // The URL's text, with the source type and "::" in front when it differs from the scheme.
  std::string String() const;
  // String with "//" and the sub-path inserted after the URL's path (before any query).
  std::string subPathString(std::string_view subPath) const;
  // This package with a sub-path; `subPath` must be valid (a programming fault otherwise).
  RemoteSource SourceAddr(std::string_view subPath) const;
  bool operator==(const RemotePackage&) const = default;

 private:
  friend struct internal::Make;
  std::string sourceType_;
  url::URL url_;
};

class RemoteSource {
 public:
  const RemotePackage& Package() const { return pkg_; }
  const std::string& SubPath() const { return subPath_; }
  std::string String() const { return pkg_.subPathString(subPath_); }
  bool SupportsVersionConstraints() const { return false; }
  bool operator==(const RemoteSource&) const = default;

 private:
  friend struct internal::Make;
  RemotePackage pkg_;
  std::string subPath_;
};

// A module registry package and a place inside it; the registry says where each version lives.
class RegistrySource {
 public:
  const zvaddr::ModulePackage& Package() const { return pkg_; }
  const std::string& SubPath() const { return subPath_; }
  // The package's String, then "//" and the sub-path when there is one.
  std::string String() const;
  bool SupportsVersionConstraints() const { return true; }
  RegistrySourceFinal Versioned(semver::Version v) const;
  // Where this source lives inside the remote package the registry gave for a version.
  RemoteSource FinalSourceAddr(const RemoteSource& realSource) const;
  bool operator==(const RegistrySource&) const = default;

 private:
  friend struct internal::Make;
  zvaddr::ModulePackage pkg_;
  std::string subPath_;
};

class ComponentSource {
 public:
  const zvaddr::ComponentPackage& Package() const { return pkg_; }
  const std::string& SubPath() const { return subPath_; }
  std::string String() const;
  bool SupportsVersionConstraints() const { return true; }
  ComponentSourceFinal Versioned(semver::Version v) const;
  RemoteSource FinalSourceAddr(const RemoteSource& realSource) const;
  bool operator==(const ComponentSource&) const = default;

 private:
  friend struct internal::Make;
  zvaddr::ComponentPackage pkg_;
  std::string subPath_;
};

// A registry source with its selected version.
class RegistrySourceFinal {
 public:
  const RegistrySource& Unversioned() const { return src_; }
  const zvaddr::ModulePackage& Package() const { return src_.Package(); }
  const std::string& SubPath() const { return src_.SubPath(); }
  const semver::Version& SelectedVersion() const { return version_; }
  // The package's String, "@", the version, then "//" and the sub-path when there is one.
  std::string String() const;
  RemoteSource FinalSourceAddr(const RemoteSource& realSource) const {
    return src_.FinalSourceAddr(realSource);
  }
  bool operator==(const RegistrySourceFinal&) const = default;

 private:
  friend struct internal::Make;
  friend class RegistrySource;
  RegistrySource src_;
  semver::Version version_;
};

class ComponentSourceFinal {
 public:
  const ComponentSource& Unversioned() const { return src_; }
  const zvaddr::ComponentPackage& Package() const { return src_.Package(); }
  const std::string& SubPath() const { return src_.SubPath(); }
  const semver::Version& SelectedVersion() const { return version_; }
  std::string String() const;
  RemoteSource FinalSourceAddr(const RemoteSource& realSource) const {
    return src_.FinalSourceAddr(realSource);
  }
  bool operator==(const ComponentSourceFinal&) const = default;

 private:
  friend struct internal::Make;
  friend class ComponentSource;
  ComponentSource src_;
  semver::Version version_;
};

// Every address whose version may still be chosen, and every address whose version is settled.
using Source = std::variant<LocalSource, RemoteSource, RegistrySource, ComponentSource>;
using FinalSource =
    std::variant<LocalSource, RemoteSource, RegistrySourceFinal, ComponentSourceFinal>;

std::string String(const Source& s);
std::string String(const FinalSource& s);
bool SupportsVersionConstraints(const Source& s);

// Decides the kind from the text: local (./ or ../), module registry, remote, or component
// registry, in that order.
[[nodiscard]] Result<Source> ParseSource(std::string_view given);
[[nodiscard]] Result<LocalSource> ParseLocalSource(std::string_view given);
[[nodiscard]] Result<RemoteSource> ParseRemoteSource(std::string_view given);
// A remote package without a sub-path.
[[nodiscard]] Result<RemotePackage> ParseRemotePackage(std::string_view given);
[[nodiscard]] Result<RegistrySource> ParseRegistrySource(std::string_view given);
[[nodiscard]] Result<zvaddr::ModulePackage> ParseRegistryPackage(std::string_view given);
[[nodiscard]] Result<ComponentSource> ParseComponentSource(std::string_view given);
[[nodiscard]] Result<zvaddr::ComponentPackage> ParseComponentPackage(std::string_view given);

// Parses a final address: local, "<registry address>@<version>[//sub]",
// "<component address>@<version>[//sub]" or remote.
[[nodiscard]] Result<FinalSource> ParseFinalSource(std::string_view given);
[[nodiscard]] Result<RegistrySourceFinal> ParseFinalRegistrySource(std::string_view given);
[[nodiscard]] Result<ComponentSourceFinal> ParseFinalComponentSource(std::string_view given);

// `b` read relative to `a`: a local `b` is joined onto `a`'s path (or sub-path, which must stay
// inside the package); any other `b` is itself.
[[nodiscard]] Result<Source> ResolveRelativeSource(const Source& a, const Source& b);
[[nodiscard]] Result<FinalSource> ResolveRelativeFinalSource(const FinalSource& a,
                                                             const FinalSource& b);

// The last element of the address's path or sub-path ("." when it is empty).
std::string FinalSourceFilename(const FinalSource& addr);

}  // namespace zvk::sourceaddrs

#define ZVK_SOURCEADDRS_HASH(T)                                     \
  template <>                                                       \
  struct std::hash<zvk::sourceaddrs::T> {                           \
    size_t operator()(const zvk::sourceaddrs::T& v) const noexcept; \
  };
ZVK_SOURCEADDRS_HASH(LocalSource)
ZVK_SOURCEADDRS_HASH(RemotePackage)
ZVK_SOURCEADDRS_HASH(RemoteSource)
ZVK_SOURCEADDRS_HASH(RegistrySource)
ZVK_SOURCEADDRS_HASH(ComponentSource)
ZVK_SOURCEADDRS_HASH(RegistrySourceFinal)
ZVK_SOURCEADDRS_HASH(ComponentSourceFinal)
#undef ZVK_SOURCEADDRS_HASH
