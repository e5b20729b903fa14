/*
 * Lets configuration-language diagnostics join a bundle diagnostics list by wrapping each one;
 * severity and ranges are translated when asked for, not when wrapped.
 */
#include "core/components/stacks/diagnostics/vsk.h"

namespace zvk::stacks::diagnostics {
namespace {

// An absent range becomes a null pointer, which callers must test for. Each call builds a new
// range, so two calls give different pointers even for equal positions.
std::shared_ptr<const sourcebundle::SourceRange> rangeOf(const std::optional<vsk::Range>& r) {
  if (!r) return nullptr;
  auto pos = [](const vsk::Pos& p) {
    return sourcebundle::SourcePos{.Line = p.Line, .Column = p.Column, .Byte = p.Byte};
  };
  return std::make_shared<const sourcebundle::SourceRange>(sourcebundle::SourceRange{
      .Filename = r->Filename.str(), .Start = pos(r->Start), .End = pos(r->End)});
}

}  // namespace

sourcebundle::DiagSeverity vskSeverity(vsk::DiagnosticSeverity severity) {
  switch (severity) {
    case vsk::DiagnosticSeverity::kError:
      return sourcebundle::DiagError;
    case vsk::DiagnosticSeverity::kWarning:
      return sourcebundle::DiagWarning;
    // Zero is neither bundle severity; a record made from it says "unknown".
    default:
      return 0;
  }
}

sourcebundle::DiagSeverity vskDiagnostic::Severity() const { return vskSeverity(diag->Severity); }

sourcebundle::DiagSource vskDiagnostic::Source() const {
  return {.Subject = rangeOf(diag->Subject), .Context = rangeOf(diag->Context)};
}

sourcebundle::Diagnostics vskDiagnostics(const vsk::Diagnostics& diags) {
  sourcebundle::Diagnostics out;
  out.reserve(diags.size());
  for (const auto& d : diags) out.push_back(std::make_shared<const vskDiagnostic>(d));
  return out;
}

}  // namespace zvk::stacks::diagnostics
