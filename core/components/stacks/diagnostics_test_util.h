// Helpers shared by the tests of this package.
#pragma once

#include <string>

#include "core/components/stacks/diagnostics/records.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stacks::testutil {

// One line per diagnostic: severity, origin, summary and detail.
inline std::string Dump(const sourcebundle::Diagnostics& diags) {
  std::string out;
  for (const auto& d : diags) {
    out += d->Severity() == sourcebundle::DiagError ? "E " : "W ";
    out += diagnostics::DiagnosticCausedByOrigin(*d) + " | " + d->Description().Summary + " | " +
           d->Description().Detail + "\n";
  }
  return out;
}

}  // namespace zvk::stacks::testutil
