// Helpers shared by the tests of this package.
#pragma once

#include <sstream>
#include <string>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "lib/vsk/diagnostic.h"

namespace zvk::zvdeploycfg::testutil {

// One line per diagnostic: severity, origin, subject, summary and detail.
inline std::string Dump(const vsk::Diagnostics& diags) {
  std::ostringstream out;
  for (const auto& d : diags) {
    out << (d->Severity == vsk::DiagError ? "E " : "W ")
        << stacks::diagnostics::DiagnosticCausedByOrigin(*d) << " "
        << (d->Subject ? d->Subject->String() : "-") << " | " << d->Summary << " | " << d->Detail
        << "\n";
  }
  return out.str();
}

}  // namespace zvk::zvdeploycfg::testutil
