// Test helper: expectations name correlators by placeholder instead of spelling out digests.
#pragma once

#include <string>
#include <utility>

#include "core/components/stacks/correlator/correlator.h"

namespace zvk::stacks::correlator {

// Replaces "<C:addr>" and "<I:addr>" by the component and component instance correlators of
// addr.
inline std::string ExpandCorrelators(std::string s) {
  for (const auto& [tag, kind] : {std::pair{"<C:", "component"}, {"<I:", "component_instance"}}) {
    for (size_t at; (at = s.find(tag)) != std::string::npos;) {
      const size_t end = s.find('>', at);
      s.replace(at, end - at + 1, calculateCorrelator(kind, s.substr(at + 3, end - at - 3)));
    }
  }
  return s;
}

}  // namespace zvk::stacks::correlator
