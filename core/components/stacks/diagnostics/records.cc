/*
 * Turns a diagnostic into one or two records and writes records as JSON. NewDiagnostic copies the
 * texts and the origin, then works out the highlight and snippet ranges, loads the file from the
 * bundle and cuts out the lines concerned. Where a subject, a bundle or a bundle address is
 * missing, it stops early and returns what it has so far. The ranges come first because the
 * address, the excerpt and its offsets are all taken from them.
 */
#include "core/components/stacks/diagnostics/records.h"

#include <algorithm>
#include <any>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "internal/directory_restricted_fs/directory_restricted_fs.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/vsk/range_scanner.h"
#include "lib/vsk/vskparse/parser.h"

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

// Byte offsets alone decide; lines and columns are not compared.
bool IsEmpty(const sourcebundle::SourceRange& r) { return r.Start.Byte == r.End.Byte; }

std::string SeverityWord(sourcebundle::DiagSeverity s) {
  if (s == sourcebundle::DiagError) return "error";
  if (s == sourcebundle::DiagWarning) return "warning";
  return "unknown";
}

}  // namespace

// Address, range, snippet and origin are left out when unset, while severity, summary and detail
// are written even when empty.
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
    // Within a snippet the key stays, and null tells that no context was found.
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
  // Held in a local because the pointer from any_cast refers into it; the word is copied out
  // before it is destroyed.
  const std::any extra = d.ExtraInfo();
  if (const auto* o = std::any_cast<DiagnosticExtraOrigin>(&extra)) return o->Word;
  return "unknown";
}

namespace {

// The name under which the record shows the file: the path inside its package for local, remote
// and registry addresses, the whole address for anything else.
std::string RecordFilename(const sourcebundle::FinalSource& addr) {
  if (const auto* l = std::get_if<sourcebundle::LocalSource>(&addr)) return l->RelativePath();
  if (const auto* r = std::get_if<sourcebundle::RemoteSource>(&addr)) return r->SubPath();
  if (const auto* g = std::get_if<sourcebundle::RegistrySourceFinal>(&addr)) return g->SubPath();
  return sourceaddrs::String(addr);
}

// The second record, telling that the source file of a diagnostic could not be loaded.
JSONDiagnostic LoadFailureRecord(bool external, std::string_view filename, const Error& cause) {
  JSONDiagnostic rec;
  rec.Severity = "error";
  // Only the "external" origin gets the text that names the file and asks for it to be checked; an
  // internal or unmarked diagnostic gets the request for a report.
  if (external) {
    rec.Summary = "Error while loading source file";
    rec.Detail = fmt::format(
        "The source file {} for this diagnostic could not be loaded. Please check that the file "
        "exists, is readable, and valid.\n\nError: \"{}\"",
        Quote(filename), cause.Message());
  } else {
    rec.Summary = "Error while serializing diagnostic";
    rec.Detail = fmt::format(
        "QRM Zorvane was unable to fully serialize a diagnostic message. This is a bug: please "
        "report it.\n\nError: \"{}\"",
        cause.Message());
  }
  return rec;
}

}  // namespace

std::vector<JSONDiagnostic> NewDiagnostic(const sourcebundle::Diagnostic& d,
                                          const sourcebundle::Bundle* bundle) {
  JSONDiagnostic rec;
  rec.Severity = SeverityWord(d.Severity());
  auto desc = d.Description();
  rec.Summary = std::move(desc.Summary);
  rec.Detail = std::move(desc.Detail);
  // Other words, among them the "unknown" of an unmarked diagnostic, leave Origin empty, and
  // WriteJSON then drops the key.
  if (std::string origin = DiagnosticCausedByOrigin(d);
      origin == "external" || origin == "internal") {
    rec.Origin = std::move(origin);
  }

  const sourcebundle::DiagSource src = d.Source();
  if (!src.Subject) return {std::move(rec)};
  const internal::SnippetRanges ranges =
      internal::ComputeSnippetRanges(*src.Subject, src.Context.get());
  const sourcebundle::SourceRange& highlight = ranges.Highlight;
  rec.Range = DiagnosticRange{highlight.Filename, "", ToPos(highlight.Start), ToPos(highlight.End)};
  if (bundle == nullptr || highlight.Filename.empty()) return {std::move(rec)};
  // A file of the agent's machine rather than of the bundle has no source address and no
  // snippet; the record keeps its name for the writer to make relative.
  if (highlight.Filename.front() == '/') return {std::move(rec)};

  // Joins three steps that can fail into one result. The range is updated on the way, so when only
  // the read fails the first record already has its source address and short name.
  Result<std::string> source = [&]() -> Result<std::string> {
    auto addr = sourceaddrs::ParseFinalSource(highlight.Filename);
    if (!addr) return Fail(addr.error());
    rec.Range->Source = sourceaddrs::String(*addr);
    rec.Range->Filename = RecordFilename(*addr);
    return internal::ReadBundleSource(*bundle, *addr);
  }();
  if (!source) {
    // The short name is empty when the address has no path inside its package; the full address is
    // shown then.
    const std::string& shown =
        rec.Range->Filename.empty() ? highlight.Filename : rec.Range->Filename;
    // Must be built before rec is moved into the result, as it reads the origin and perhaps the
    // file name from it.
    JSONDiagnostic failure = LoadFailureRecord(rec.Origin == "external", shown, source.error());
    return {std::move(rec), std::move(failure)};
  }

  DiagnosticSnippet snippet;
  snippet.StartLine = ranges.Snippet.Start.Line;
  // Looks up the byte just before the highlight: a highlight starting at byte 40 is looked up at
  // 39.
  snippet.Context = internal::SourceContext(*source, highlight.Filename, highlight.Start.Byte - 1);
  internal::FillSnippetCode(*source, ranges, snippet);
  rec.Snippet = std::move(snippet);
  return {std::move(rec)};
}

namespace internal {

// The highlight is the subject, and the snippet is the context stretched to cover it. A subject of
// bytes 10 to 15 with a context of 12 to 30 gives a snippet of 10 to 30.
SnippetRanges ComputeSnippetRanges(const sourcebundle::SourceRange& subject,
                                   const sourcebundle::SourceRange* context) {
  SnippetRanges r{subject, {}};
  // An all-zero end counts as missing and becomes the start; the loop below then widens the empty
  // range.
  if (IsZero(r.Highlight.End)) r.Highlight.End = r.Highlight.Start;
  r.Snippet = context ? *context : r.Highlight;
  if (IsEmpty(r.Snippet)) {
    r.Snippet = r.Highlight;
  } else if (!IsEmpty(r.Highlight)) {
    if (r.Highlight.Start.Byte <= r.Snippet.Start.Byte) r.Snippet.Start = r.Highlight.Start;
    if (r.Highlight.End.Byte >= r.Snippet.End.Byte) r.Snippet.End = r.Highlight.End;
  }
  // Gives an empty range one byte to show, so 20 to 20 becomes 20 to 21. This has to come last,
  // because the checks above need to see which ranges were empty.
  for (auto* rng : {&r.Snippet, &r.Highlight}) {
    if (IsEmpty(*rng)) {
      rng->End.Byte++;
      rng->End.Column++;
    }
  }
  return r;
}

// Collects the whole lines that overlap the snippet and converts the highlight to offsets in that
// text. For the source "ab\ncdef" with both ranges at bytes 4 to 6, the code is "cdef", code_start
// is 3 and the offsets are 1 and 3.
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
    // Clamping keeps substr within the source, and e never falls below b.
    const int64_t b = std::clamp<int64_t>(line.Start.Byte, 0, len);
    const int64_t e = std::clamp<int64_t>(line.End.Byte, b, len);
    // The flag marks the first overlapping line, since 0 is also a valid start.
    if (!any) code_start = b;
    any = true;
    code.append(src.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
    // The scanner yields lines without their ending, so one newline is put back after each, and
    // the last is dropped after the loop.
    code.push_back('\n');
  }
  if (!code.empty() && code.back() == '\n') code.pop_back();

  const auto code_len = static_cast<int64_t>(code.size());
  const int64_t start = ranges.Highlight.Start.Byte - code_start;
  const int64_t end = start + (ranges.Highlight.End.Byte - ranges.Highlight.Start.Byte);
  out.Code = std::move(code);
  // The highlight may reach beyond the collected lines; with no lines at all both offsets become
  // 0.
  out.HighlightStartOffset = std::clamp<int64_t>(start, 0, code_len);
  out.HighlightEndOffset = std::clamp<int64_t>(end, 0, code_len);
}

Result<std::string> ReadBundleSource(const sourcebundle::Bundle& bundle,
                                     const sourcebundle::FinalSource& addr) {
  auto local = bundle.LocalPathForSource(addr);
  if (!local) return Fail(local.error());
  // A local address comes back relative to the bundle's root, a package address already joined
  // to it. Either way the read goes through a view confined to the root, so that a climb out
  // with "..", an absolute name or a link leading out of the bundle reads nothing.
  const std::string path = pathx::IsAbs(*local) ? *local : pathx::Join({bundle.RootDir(), *local});
  auto fs = directory_restricted_fs::NewDirectoryRestrictedFS(bundle.RootDir());
  if (!fs) return Fail(fs.error());
  return zvconfig::ReadRegularFile(**fs, path);
}

std::optional<std::string> SourceContext(std::string_view src, std::string_view filename,
                                         int64_t offset) {
  vsk::vskparse::Parser parser = vsk::vskparse::NewParser();
  // The parser's diagnostics are not used: a file with errors still yields a context if the parser
  // returns a file with Nav.
  auto [file, diags] = filename.ends_with(".json") ? parser.ParseJSON(src, filename)
                                                   : parser.ParseVSK(src, filename);
  if (!file || !file->Nav) return std::nullopt;
  std::string ctx = file->Nav->ContextString(offset);
  // Empty text counts as no context, so the record shows null instead of an empty string.
  if (ctx.empty()) return std::nullopt;
  return ctx;
}

}  // namespace internal

}  // namespace zvk::stacks::diagnostics
