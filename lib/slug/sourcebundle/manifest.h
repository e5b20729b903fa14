// The records of the manifest "zorvane-sources.json" and their JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::sourcebundle {

struct manifestPackageMeta {
  std::string GitCommitID;
  std::string GitCommitMessage;
};

struct manifestRemotePackage {
  std::string SourceAddr;
  std::string LocalDir;
  manifestPackageMeta Meta;
};

struct manifestRegistryVersion {
  std::string SourceAddr;
  std::shared_ptr<const RegistryVersionDeprecation> Deprecation;
};

// One registry or component package: its address and the versions present, by version text.
struct manifestRegistryMeta {
  std::string SourceAddr;
  std::map<std::string, manifestRegistryVersion> Versions;
};
using manifestComponentMeta = manifestRegistryMeta;

struct manifestRoot {
  uint64_t FormatVersion = 0;
  std::vector<manifestRemotePackage> Packages;
  std::vector<manifestRegistryMeta> RegistryMeta;
  std::vector<manifestComponentMeta> ComponentMeta;
};

// The manifest's bytes: two-space indentation, no final line feed.
[[nodiscard]] Result<std::string> marshalManifest(const manifestRoot& m);
// Reads a manifest: member names matched without regard to case, unknown members ignored, a
// repeated member's last value counts, a missing member reads as empty.
[[nodiscard]] Result<manifestRoot> unmarshalManifest(std::string_view data);

}  // namespace zvk::sourcebundle
