// Configuration-language diagnostics seen as bundle diagnostics, so that they join a stack job's
// diagnostics list beside the job's own kinds.
#pragma once

#include <memory>

#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/vsk/diagnostic.h"

namespace zvk::stacks::diagnostics {

// The bundle severity of a configuration-language severity: errors and warnings; 0 otherwise.
sourcebundle::DiagSeverity vskSeverity(vsk::DiagnosticSeverity severity);

// Refers to one configuration-language diagnostic and copies nothing until asked. Its extra value
// is the diagnostic's Extra (an origin mark when the producer set one).
struct vskDiagnostic final : sourcebundle::Diagnostic {
  vsk::DiagnosticPtr diag;

  explicit vskDiagnostic(vsk::DiagnosticPtr d) : diag(std::move(d)) {}
  sourcebundle::DiagDescription Description() const override {
    return {diag->Summary, diag->Detail};
  }
  std::any ExtraInfo() const override { return diag->Extra; }
  sourcebundle::DiagSeverity Severity() const override;
  sourcebundle::DiagSource Source() const override;
};

// Each diagnostic of the list wrapped, in order.
sourcebundle::Diagnostics vskDiagnostics(const vsk::Diagnostics& diags);

}  // namespace zvk::stacks::diagnostics
