// Diagnostics of the stack jobs: the origin mark tells the service whether the configuration's
// author ("external") or the agent ("internal") must act on a diagnostic.
#pragma once

#include <string>

#include "lib/vsk/diagnostic.h"

namespace zvk::stacks::diagnostics {

// The origin mark, stored in a diagnostic's Extra.
struct DiagnosticExtraOrigin {
  std::string Word;
};

// The origin word of d, or "unknown" when its Extra is not an origin mark.
std::string DiagnosticCausedByOrigin(const vsk::Diagnostic& d);

// d with the origin mark set to word.
vsk::Diagnostic WithOrigin(vsk::Diagnostic d, std::string word);

}  // namespace zvk::stacks::diagnostics
