// Inner steps of the source addresses, shared by their parsers and open to the package's tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/slug/sourceaddrs/sourceaddrs.h"
#include "lib/url/url.h"

namespace zvk::sourceaddrs::internal {

struct Make {
  static LocalSource Local(std::string relPath) {
    LocalSource s;
    s.relPath_ = std::move(relPath);
    return s;
  }
  static RemoteSource Remote(std::string sourceType, url::URL u, std::string subPath) {
    RemoteSource s;
    s.pkg_.sourceType_ = std::move(sourceType);
    s.pkg_.url_ = std::move(u);
    s.subPath_ = std::move(subPath);
    return s;
  }
  static RemoteSource WithSubPath(RemoteSource s, std::string subPath) {
    s.subPath_ = std::move(subPath);
    return s;
  }
  static RegistrySource Registry(zvaddr::ModulePackage pkg, std::string subPath) {
    RegistrySource s;
    s.pkg_ = std::move(pkg);
    s.subPath_ = std::move(subPath);
    return s;
  }
  static ComponentSource Component(zvaddr::ComponentPackage pkg, std::string subPath) {
    ComponentSource s;
    s.pkg_ = std::move(pkg);
    s.subPath_ = std::move(subPath);
    return s;
  }
  static RegistrySource WithSubPath(RegistrySource s, std::string subPath) {
    s.subPath_ = std::move(subPath);
    return s;
  }
  static ComponentSource WithSubPath(ComponentSource s, std::string subPath) {
    s.subPath_ = std::move(subPath);
    return s;
  }
  static RegistrySourceFinal WithSrc(RegistrySourceFinal f, RegistrySource src) {
    f.src_ = std::move(src);
    return f;
  }
  static ComponentSourceFinal WithSrc(ComponentSourceFinal f, ComponentSource src) {
    f.src_ = std::move(src);
    return f;
  }
};

// Checks a git repository URL: https or ssh, and at most one "ref" query argument.
[[nodiscard]] Result<void> PrepareGitURL(const url::URL& u);
// Checks an HTTPS archive URL: a .tar.gz or .tgz path or an "archive=tgz" argument (written back
// as "tgz"), no "checksum" argument.
[[nodiscard]] Result<void> PrepareHTTPURL(url::URL& u);

// The package text and the raw sub-path of an address (the split of zvaddr::sourceDirSubdir).
std::pair<std::string, std::string> splitSubPath(std::string_view src);
// "" for the package root; otherwise a slash-separated relative path of valid UTF-8 without
// empty, "." or ".." elements.
[[nodiscard]] Result<std::string> normalizeSubpath(std::string_view given);
// Joins a local source's relative path onto a sub-path; fails when it climbs above the root.
[[nodiscard]] Result<std::string> joinSubPath(std::string_view subPath, std::string_view rel);
// The parts joined with "/", a leading empty part dropped.
std::string trimSubpath(const std::vector<std::string_view>& parts);

// The first checks of every address text: no white space around it, not empty.
[[nodiscard]] Result<void> CheckAddressText(std::string_view given);
// Whether an address text is meant as a local path (./, ../, "." or "..").
bool LooksLocal(std::string_view s);

// The canonical text of a relative path: cleaned, "./" or "../" in front.
std::string CanonicalLocalPath(std::string_view path);

}  // namespace zvk::sourceaddrs::internal
