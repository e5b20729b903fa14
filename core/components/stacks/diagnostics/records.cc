#include "core/components/stacks/diagnostics/records.h"

#include <any>

#include "core/components/stacks/diagnostics/diagnostics.h"

namespace zvk::stacks::diagnostics {
namespace {

void WritePos(json::Writer& w, const Pos& p) {
  w.BeginObject();
  w.Key("line").Int(p.Line);
  w.Key("column").Int(p.Column);
  w.Key("byte").Int(p.Byte);
  w.EndObject();
}

Pos ToPos(const sourcebundle::SourcePos& p) { return Pos{p.Line, p.Column, p.Byte}; }

bool IsZero(const sourcebundle::SourcePos& p) {
  return p.Line == 0 && p.Column == 0 && p.Byte == 0;
}

bool IsEmpty(const sourcebundle::SourceRange& r) { return r.Start.Byte == r.End.Byte; }

std::string SeverityWord(sourcebundle::DiagSeverity s) {
  if (s == sourcebundle::DiagError) return "error";
  if (s == sourcebundle::DiagWarning) return "warning";
  return "unknown";
}

}  // namespace

void WriteJSON(json::Writer& w, const JSONDiagnostic& d) {
  w.BeginObject();
  w.Key("severity").String(d.Severity);
  w.Key("summary").String(d.Summary);
  w.Key("detail").String(d.Detail);
  if (!d.Address.empty()) w.Key("address").String(d.Address);
  if (d.Range) {
    w.Key("range").BeginObject();
    w.Key("filename").String(d.Range->Filename);
    w.Key("source").String(d.Range->Source);
    w.Key("start");
    WritePos(w, d.Range->Start);
    w.Key("end");
    WritePos(w, d.Range->End);
    w.EndObject();
  }
  if (d.Snippet) {
    w.Key("snippet").BeginObject();
    w.Key("context");
    if (d.Snippet->Context) {
      w.String(*d.Snippet->Context);
    } else {
      w.Null();
    }
    w.Key("code").String(d.Snippet->Code);
    w.Key("start_line").Int(d.Snippet->StartLine);
    w.Key("highlight_start_offset").Int(d.Snippet->HighlightStartOffset);
    w.Key("highlight_end_offset").Int(d.Snippet->HighlightEndOffset);
    w.Key("values").BeginArray().EndArray();
    w.EndObject();
  }
  if (!d.Origin.empty()) w.Key("origin").String(d.Origin);
  w.EndObject();
}

std::string DiagnosticCausedByOrigin(const sourcebundle::Diagnostic& d) {
  const std::any extra = d.ExtraInfo();
  if (const auto* o = std::any_cast<DiagnosticExtraOrigin>(&extra)) return o->Word;
  return "unknown";
}

std::vector<JSONDiagnostic> NewDiagnostic(const sourcebundle::Diagnostic& d) {
  JSONDiagnostic rec;
  rec.Severity = SeverityWord(d.Severity());
  auto desc = d.Description();
  rec.Summary = std::move(desc.Summary);
  rec.Detail = std::move(desc.Detail);
  if (std::string origin = DiagnosticCausedByOrigin(d);
      origin == "external" || origin == "internal") {
    rec.Origin = std::move(origin);
  }

  const sourcebundle::DiagSource src = d.Source();
  if (src.Subject) {
    sourcebundle::SourceRange highlight = *src.Subject;
    if (IsZero(highlight.End)) highlight.End = highlight.Start;
    if (IsEmpty(highlight)) {
      highlight.End.Byte++;
      highlight.End.Column++;
    }
    rec.Range =
        DiagnosticRange{highlight.Filename, "", ToPos(highlight.Start), ToPos(highlight.End)};
  }
  return {std::move(rec)};
}

}  // namespace zvk::stacks::diagnostics
