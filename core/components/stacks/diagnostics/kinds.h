// The diagnostics that the stack jobs create themselves, and the conversion of a job's whole
// diagnostics list into the records of its result.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "core/components/stacks/diagnostics/records.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "proto/zvcorerpc/zorvane1.pb.h"

namespace zvk::stacks::diagnostics {

// A diagnostic about no particular place.
struct sourcelessDiagnostic final : sourcebundle::Diagnostic {
  sourcebundle::DiagSeverity severity = 0;
  std::string summary;
  std::string detail;
  std::any extra;  // an origin mark, or empty

  sourcelessDiagnostic(sourcebundle::DiagSeverity sev, std::string s, std::string d,
                       std::any e = {})
      : severity(sev), summary(std::move(s)), detail(std::move(d)), extra(std::move(e)) {}
  sourcebundle::DiagDescription Description() const override { return {summary, detail}; }
  std::any ExtraInfo() const override { return extra; }
  sourcebundle::DiagSeverity Severity() const override { return severity; }
  sourcebundle::DiagSource Source() const override { return {}; }
};

// A diagnostic about a whole file: its subject is the empty range at the top of the file.
struct wholeFileDiagnostic final : sourcebundle::Diagnostic {
  sourcebundle::DiagSeverity severity = 0;
  std::string summary;
  std::string detail;
  std::string filename;  // a final source address
  std::any extra;

  wholeFileDiagnostic(sourcebundle::DiagSeverity sev, std::string s, std::string d,
                      std::string file, std::any e = {})
      : severity(sev),
        summary(std::move(s)),
        detail(std::move(d)),
        filename(std::move(file)),
        extra(std::move(e)) {}
  sourcebundle::DiagDescription Description() const override { return {summary, detail}; }
  std::any ExtraInfo() const override { return extra; }
  sourcebundle::DiagSeverity Severity() const override { return severity; }
  sourcebundle::DiagSource Source() const override;
};

// One diagnostic of a core RPC reply. It carries no origin.
struct zorvaneCoreRPCDiagnostic final : sourcebundle::Diagnostic {
  std::shared_ptr<const ::zorvane1::Diagnostic> protoDiag;

  explicit zorvaneCoreRPCDiagnostic(std::shared_ptr<const ::zorvane1::Diagnostic> d)
      : protoDiag(std::move(d)) {}
  sourcebundle::DiagDescription Description() const override {
    return {protoDiag->summary(), protoDiag->detail()};
  }
  std::any ExtraInfo() const override { return {}; }
  sourcebundle::DiagSeverity Severity() const override;
  sourcebundle::DiagSource Source() const override;
};

// Each message of a core reply, in order; none for an empty list.
sourcebundle::Diagnostics zorvaneCoreRPCDiagnostics(
    const google::protobuf::RepeatedPtrField<::zorvane1::Diagnostic>& diags);

// The records of every diagnostic in order, their source files read from `bundle` (may be
// null). An empty list gives none, so that the result leaves "diags" out.
std::optional<std::vector<JSONDiagnostic>> diagnosticsForJSONResponse(
    const sourcebundle::Diagnostics& diags, const sourcebundle::Bundle* bundle);

}  // namespace zvk::stacks::diagnostics
