/*
 * Adapts diagnostics to the sourcebundle interface and turns a finished list into JSON records.
 * Messages of a core reply are copied and wrapped, with severity and ranges translated when asked
 * for; diagnosticsForJSONResponse then hands each diagnostic to NewDiagnostic together with the
 * bundle.
 */
#include "core/components/stacks/diagnostics/kinds.h"

namespace zvk::stacks::diagnostics {
namespace {

sourcebundle::SourcePos PosFromProto(const ::zorvane1::SourcePos& p) {
  return {p.line(), p.column(), p.byte()};
}

std::shared_ptr<const sourcebundle::SourceRange> RangeFromProto(const ::zorvane1::SourceRange& r) {
  return std::make_shared<const sourcebundle::SourceRange>(
      sourcebundle::SourceRange{r.source_addr(), PosFromProto(r.start()), PosFromProto(r.end())});
}

}  // namespace

sourcebundle::DiagSource wholeFileDiagnostic::Source() const {
  // Lines and columns count from 1, bytes from 0. Start and end are equal, and NewDiagnostic later
  // widens such a range by one byte to have something to highlight.
  return {std::make_shared<const sourcebundle::SourceRange>(
              sourcebundle::SourceRange{filename, {1, 1, 0}, {1, 1, 0}}),
          nullptr};
}

sourcebundle::DiagSeverity zorvaneCoreRPCDiagnostic::Severity() const {
  switch (protoDiag->severity()) {
    case ::zorvane1::Diagnostic::ERROR:
      return sourcebundle::DiagError;
    case ::zorvane1::Diagnostic::WARNING:
      return sourcebundle::DiagWarning;
    default:
      return 0;
  }
}

sourcebundle::DiagSource zorvaneCoreRPCDiagnostic::Source() const {
  sourcebundle::DiagSource src;
  // An absent range must stay null, since NewDiagnostic takes a subject as the sign that there is
  // a place to show.
  if (protoDiag->has_subject()) src.Subject = RangeFromProto(protoDiag->subject());
  if (protoDiag->has_context()) src.Context = RangeFromProto(protoDiag->context());
  return src;
}

sourcebundle::Diagnostics zorvaneCoreRPCDiagnostics(
    const google::protobuf::RepeatedPtrField<::zorvane1::Diagnostic>& diags) {
  sourcebundle::Diagnostics out;
  for (const auto& d : diags) {
    // The copy keeps the diagnostic valid after the reply is gone.
    out.push_back(std::make_shared<zorvaneCoreRPCDiagnostic>(
        std::make_shared<const ::zorvane1::Diagnostic>(d)));
  }
  return out;
}

std::optional<std::vector<JSONDiagnostic>> diagnosticsForJSONResponse(
    const sourcebundle::Diagnostics& diags, const sourcebundle::Bundle* bundle) {
  if (diags.empty()) return std::nullopt;
  std::vector<JSONDiagnostic> out;
  for (const auto& d : diags) {
    // May give two records, the second about a source file that failed to load.
    auto recs = NewDiagnostic(*d, bundle);
    out.insert(out.end(), std::make_move_iterator(recs.begin()),
               std::make_move_iterator(recs.end()));
  }
  return out;
}

}  // namespace zvk::stacks::diagnostics
