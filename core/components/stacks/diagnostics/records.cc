#include "core/components/stacks/diagnostics/records.h"

#include <algorithm>
#include <any>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "lib/vsk/range_scanner.h"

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
    const sourcebundle::SourceRange highlight =
        internal::ComputeSnippetRanges(*src.Subject, src.Context.get()).Highlight;
    rec.Range =
        DiagnosticRange{highlight.Filename, "", ToPos(highlight.Start), ToPos(highlight.End)};
  }
  return {std::move(rec)};
}

namespace internal {

SnippetRanges ComputeSnippetRanges(const sourcebundle::SourceRange& subject,
                                   const sourcebundle::SourceRange* context) {
  SnippetRanges r{subject, {}};
  if (IsZero(r.Highlight.End)) r.Highlight.End = r.Highlight.Start;
  r.Snippet = context ? *context : r.Highlight;
  if (IsEmpty(r.Snippet)) {
    r.Snippet = r.Highlight;
  } else if (!IsEmpty(r.Highlight)) {
    if (r.Highlight.Start.Byte <= r.Snippet.Start.Byte) r.Snippet.Start = r.Highlight.Start;
    if (r.Highlight.End.Byte >= r.Snippet.End.Byte) r.Snippet.End = r.Highlight.End;
  }
  for (auto* rng : {&r.Snippet, &r.Highlight}) {
    if (IsEmpty(*rng)) {
      rng->End.Byte++;
      rng->End.Column++;
    }
  }
  return r;
}

void FillSnippetCode(std::string_view src, const SnippetRanges& ranges, DiagnosticSnippet& out) {
  const auto to_vsk = [](const sourcebundle::SourceRange& r) {
    return vsk::Range{vsk::FileName(r.Filename),
                      {r.Start.Line, r.Start.Column, r.Start.Byte},
                      {r.End.Line, r.End.Column, r.End.Byte}};
  };
  const vsk::Range snippet = to_vsk(ranges.Snippet);
  const auto len = static_cast<int64_t>(src.size());
  std::string code;
  int64_t code_start = 0;
  bool any = false;
  vsk::RangeScanner sc = vsk::NewRangeScanner(src, ranges.Highlight.Filename, vsk::ScanLines);
  while (sc.Scan()) {
    const vsk::Range& line = sc.Range();
    if (!line.Overlaps(snippet)) continue;
    const int64_t b = std::clamp<int64_t>(line.Start.Byte, 0, len);
    const int64_t e = std::clamp<int64_t>(line.End.Byte, b, len);
    if (!any) code_start = b;
    any = true;
    code.append(src.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
    code.push_back('\n');
  }
  if (!code.empty() && code.back() == '\n') code.pop_back();

  const auto code_len = static_cast<int64_t>(code.size());
  const int64_t start = ranges.Highlight.Start.Byte - code_start;
  const int64_t end = start + (ranges.Highlight.End.Byte - ranges.Highlight.Start.Byte);
  out.Code = std::move(code);
  out.HighlightStartOffset = std::clamp<int64_t>(start, 0, code_len);
  out.HighlightEndOffset = std::clamp<int64_t>(end, 0, code_len);
}

}  // namespace internal

}  // namespace zvk::stacks::diagnostics
