// The modules a run uses, from the CLI's module manifest of a working directory or its JSON module
// listing, and the end-of-life notices (deprecated or revoked module versions) written into a
// run's output as a coloured text box and as JSON log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.h"
#include "lib/record/record.h"
#include "lib/url/url.h"

namespace zvk::registry {

// Largest module manifest file read.
inline constexpr int64_t kMaxModuleManifestBytes = int64_t{32} << 20;

struct ModuleRecord {
  std::string Key;
  std::string SourceAddr;
  std::string VersionStr;
  std::string Dir;

  // A source beginning with the local service alias host and "/" gets `zvxHost` instead.
  void ReplaceGenericHostname(std::string_view zvxHost);

  static constexpr auto Fields() {
    return std::make_tuple(
        record::Field("Key", &ModuleRecord::Key, R"(json:"Key")"),
        record::Field("SourceAddr", &ModuleRecord::SourceAddr, R"(json:"Source")"),
        record::Field("VersionStr", &ModuleRecord::VersionStr, R"(json:"Version")"),
        record::Field("Dir", &ModuleRecord::Dir, R"(json:"Dir")"));
  }
  bool operator==(const ModuleRecord&) const = default;
};

// The CLI's module manifest ".zorvane/modules/modules.json".
struct ModuleManifest {
  std::optional<std::vector<ModuleRecord>> ModuleRecords;

  // Reads the manifest of the working directory `path`, beneath it only (a link leading out of
  // the directory is refused). A missing file gives the file system's not-exist error.
  [[nodiscard]] Result<void> ReadFromWorkingDir(const std::string& path);
  // The records with a version, the alias host replaced by the service's host (when `zvxURL` is
  // given), one per source and version, in manifest order.
  std::vector<ModuleRecord> GetUniqueRemoteModules(const std::optional<url::URL>& zvxURL) const;
  // {"Modules":[{"Key":...,"Source":...,"Version":...,"Dir":...}]}, "Version" left out when
  // empty.
  std::string ToJSON() const;

  static constexpr auto Fields() {
    return std::make_tuple(
        record::Field("ModuleRecords", &ModuleManifest::ModuleRecords, R"(json:"Modules")"));
  }
};

struct ModulesJSONRecord {
  std::string Key, Source, Version;
  static constexpr auto Fields() {
    return std::make_tuple(
        record::Field("Key", &ModulesJSONRecord::Key, R"(json:"key")"),
        record::Field("Source", &ModulesJSONRecord::Source, R"(json:"source")"),
        record::Field("Version", &ModulesJSONRecord::Version, R"(json:"version")"));
  }
};

// The CLI's JSON module listing.
struct ModulesJSONManifest {
  std::string FormatVersion;
  std::vector<ModulesJSONRecord> Modules;

  ModuleManifest ToModuleManifest() const;

  static constexpr auto Fields() {
    return std::make_tuple(
        record::Field("FormatVersion", &ModulesJSONManifest::FormatVersion,
                      R"(json:"format_version")"),
        record::Field("Modules", &ModulesJSONManifest::Modules, R"(json:"modules")"));
  }
};

// The service's answer about revoked module versions.
struct RevokedModuleRecord {
  std::string Source, Version, Message, Link;
  bool Blocked = false;
  static constexpr auto Fields() {
    using R = RevokedModuleRecord;
    return std::make_tuple(record::Field("Source", &R::Source, R"(json:"source")"),
                           record::Field("Version", &R::Version, R"(json:"version")"),
                           record::Field("Message", &R::Message, R"(json:"message")"),
                           record::Field("Link", &R::Link, R"(json:"link")"),
                           record::Field("Blocked", &R::Blocked, R"(json:"blocked")"));
  }
};
struct RevokedModuleManifest {
  std::vector<RevokedModuleRecord> RevokedModuleRecords;
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("RevokedModuleRecords",
                                         &RevokedModuleManifest::RevokedModuleRecords,
                                         R"(json:"revoked_versions")"));
  }
};

// "deprecated" or "revoked".
using EolType = std::string;
inline constexpr std::string_view kEolDeprecated = "deprecated";
inline constexpr std::string_view kEolRevoked = "revoked";

struct ModuleEOLInfo {
  std::string SourceAddr, VersionStr, Reason, Link;
};

// One kind of finding: the versions, whether they block the run, and their type.
struct ModuleEOLManifest {
  std::vector<ModuleEOLInfo> ModuleEOLInfos;
  bool Blocking = false;
  registry::EolType EolType;

  // The framed, coloured text box for the run output.
  std::string EOLStatusToString() const;
  // One JSON log line (without line end) per version.
  [[nodiscard]] Result<std::vector<std::string>> EOLStatusToJSON() const;
};

// "module_version_deprecation" or "module_version_revocation".
using TypeDiagnosticExtra = std::string;

struct ModuleVersionDiagnosticInfo {
  TypeDiagnosticExtra Type;
  std::string Version, SourceAddr, Message, Link;

  // {"type","version","source_name","link"} and then "deprecation_message" or
  // "revocation_message" (by type, left out when empty).
  [[nodiscard]] Result<std::string> MarshalJSON() const;
};

// Renders colour markup: each bracketed name of the colour table ("[red]", "[_blue_]", "[bold]",
// "[reset]", ...) becomes its terminal escape sequence; other bracketed texts stay. When anything
// was replaced, a final reset sequence is appended.
std::string RenderColor(std::string_view s);

// The current local time as RFC 3339 text with whole seconds and the zone offset ("Z" for
// UTC), as the CLI's machine-readable output stamps its lines.
std::string NowRFC3339();

// `s` without control characters (C0 with ESC, DEL, C1); line breaks become single spaces.
std::string StripControl(std::string_view s);

}  // namespace zvk::registry
