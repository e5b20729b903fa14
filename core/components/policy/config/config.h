// The configuration file of a policy set delivered as an archive: finding it ("policies.vsk",
// else "policies.json"), parsing it, the enforcement level of a policy and the tracking of
// duplicate blocks.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"

namespace zvk::policy::config {

// A policy's enforcement level as text.
using EnforcementLevel = std::string;
inline constexpr std::string_view kAdvisory = "advisory";
inline constexpr std::string_view kMandatory = "mandatory";

// Finds the set's configuration file in `dir` and parses it by its syntax. Parse errors are
// returned as the diagnostics list (vsk::AsDiagnostics); warnings are dropped.
[[nodiscard]] Result<std::shared_ptr<const vsk::File>> ParseFile(const std::string& dir);

// An error diagnostic about `subject`.
vsk::Diagnostic errorDiagnostic(std::string summary, std::string detail, const vsk::Range& subject);

// Block labels already seen, per block type.
class DuplicateBlockTracker {
 public:
  // One error when the block's label at `labelIndex` was seen before for `typeName`; else
  // records it. The block must have that many labels.
  vsk::Diagnostics TrackIndex(const std::string& typeName, const vsk::Block& block,
                              size_t labelIndex);

 private:
  std::map<std::string, std::set<std::string>, std::less<>> seen_;
};

}  // namespace zvk::policy::config
