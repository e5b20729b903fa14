/*
 * Turns diagnostics into text and into error values, and finds them again in an error. Errs wraps
 * each error diagnostic in a private payload type, while AsError wraps a copy of the whole list;
 * AsDiagnostic and AsDiagnostics search by those payload types, so each finds only what its own
 * counterpart made.
 */
#include "lib/vsk/diagnostic.h"

#include <fmt/format.h>

namespace zvk::vsk {
namespace {

// The payload of the error values made by Errs.
struct DiagnosticError {
  DiagnosticPtr diag;
};

}  // namespace

std::string Diagnostic::Error() const {
  return fmt::format("{}: {}; {}", Subject ? Subject->String() : std::string("<nil>"), Summary,
                     Detail);
}

Diagnostics::List* Diagnostics::copyOf(const List* l) {
  return l == nullptr || l->empty() ? nullptr : new List(*l);
}

void Diagnostics::deleteList(List* l) { delete l; }

bool Diagnostics::HasErrors() const {
  for (const DiagnosticPtr& d : items()) {
    if (d->Severity == DiagnosticSeverity::kError) return true;
  }
  return false;
}

std::vector<zvk::Error> Diagnostics::Errs() const {
  std::vector<zvk::Error> errs;
  for (const DiagnosticPtr& d : items()) {
    if (d->Severity == DiagnosticSeverity::kError) {
      // The payload shares the diagnostic but the message is formatted now, so a later change to
      // Detail shows through AsDiagnostic and not in the message.
      errs.push_back(zvk::Error::Typed(DiagnosticError{d}, d->Error()));
    }
  }
  return errs;
}

std::string Diagnostics::Error() const {
  switch (size()) {
    case 0:
      return "no diagnostics";
    case 1:
      return (*this)[0]->Error();
    default:
      return fmt::format("{}, and {} other diagnostic(s)", (*this)[0]->Error(), size() - 1);
  }
}

zvk::Error Diagnostics::AsError() const { return zvk::Error::Typed(*this, Error()); }

DiagnosticPtr AsDiagnostic(const zvk::Error& err) {
  if (const auto* d = err.As<DiagnosticError>()) return d->diag;
  return nullptr;
}

const Diagnostics* AsDiagnostics(const zvk::Error& err) { return err.As<Diagnostics>(); }

}  // namespace zvk::vsk
