/*
 * Keeps the origin word in a diagnostic's Extra; marking replaces whatever was there, and reading
 * falls back when the type differs.
 */
#include "core/components/stacks/diagnostics/diagnostics.h"

#include <any>
#include <utility>

namespace zvk::stacks::diagnostics {

std::string DiagnosticCausedByOrigin(const vsk::Diagnostic& d) {
  if (const auto* o = std::any_cast<DiagnosticExtraOrigin>(&d.Extra)) return o->Word;
  return "unknown";
}

vsk::Diagnostic WithOrigin(vsk::Diagnostic d, std::string word) {
  d.Extra = DiagnosticExtraOrigin{std::move(word)};
  return d;
}

}  // namespace zvk::stacks::diagnostics
