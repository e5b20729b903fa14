// JSON diagnostic records: the form in which a stack job hands its diagnostics to the service
// under the job result's "diags".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/writer.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stacks::diagnostics {

struct Pos {
  int64_t Line = 0;
  int64_t Column = 0;
  int64_t Byte = 0;
  bool operator==(const Pos&) const = default;
};

struct DiagnosticRange {
  std::string Filename;
  std::string Source;  // the canonical source address, when the file was looked up
  Pos Start;
  Pos End;
  bool operator==(const DiagnosticRange&) const = default;
};

struct DiagnosticSnippet {
  std::optional<std::string> Context;  // null when there is none
  std::string Code;
  int64_t StartLine = 0;
  int64_t HighlightStartOffset = 0;
  int64_t HighlightEndOffset = 0;
  bool operator==(const DiagnosticSnippet&) const = default;
};

// One record; written with its members in declaration order, optional ones left out when empty.
struct JSONDiagnostic {
  std::string Severity;  // "error", "warning" or "unknown"
  std::string Summary;
  std::string Detail;
  std::string Address;  // never filled by this system
  std::optional<DiagnosticRange> Range;
  std::optional<DiagnosticSnippet> Snippet;
  std::string Origin;  // "external", "internal" or empty
  bool operator==(const JSONDiagnostic&) const = default;
};

// Writes one record as a JSON object.
void WriteJSON(json::Writer& w, const JSONDiagnostic& d);

// The origin word of a bundle diagnostic: the word of its extra value when that is an origin
// mark, else "unknown".
std::string DiagnosticCausedByOrigin(const sourcebundle::Diagnostic& d);

// The records of `d`: the first holds severity, texts, origin and, when `d` has a subject, the
// highlighted range (a zero end taken as the start, an empty range widened by one character).
// With a bundle, the subject's file is read from it for the snippet; when it cannot be named,
// found or read, a second "error" record says so. Never fails.
std::vector<JSONDiagnostic> NewDiagnostic(const sourcebundle::Diagnostic& d,
                                          const sourcebundle::Bundle* bundle = nullptr);

namespace internal {

// The ranges that a snippet shows: the highlight (the subject, a zero end taken as its start)
// and the snippet range (the context, else the highlight, widened to cover the highlight), each
// widened by one character when empty.
struct SnippetRanges {
  sourcebundle::SourceRange Highlight;
  sourcebundle::SourceRange Snippet;
};
SnippetRanges ComputeSnippetRanges(const sourcebundle::SourceRange& subject,
                                   const sourcebundle::SourceRange* context);

// Fills the code and the highlight offsets of a snippet from the whole source file `src`: every
// line that overlaps the snippet range, line endings "\n" (a "\r" before it dropped).
void FillSnippetCode(std::string_view src, const SnippetRanges& ranges, DiagnosticSnippet& out);

// The whole file of `addr` in the bundle, read only beneath the bundle's root directory.
Result<std::string> ReadBundleSource(const sourcebundle::Bundle& bundle,
                                     const sourcebundle::FinalSource& addr);

// What the syntax's navigation names at `offset` of the freshly parsed `src` (JSON syntax for a
// name ending in ".json", native otherwise); none when it names nothing.
std::optional<std::string> SourceContext(std::string_view src, std::string_view filename,
                                         int64_t offset);

}  // namespace internal

}  // namespace zvk::stacks::diagnostics
