#include "core/components/stacks/diagnostics/records.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>

#include "core/components/stacks/diagnostics/diagnostics.h"

namespace zvk::stacks::diagnostics {
namespace {

using sourcebundle::SourcePos;
using sourcebundle::SourceRange;

class TestDiag : public sourcebundle::Diagnostic {
 public:
  sourcebundle::DiagSeverity severity = sourcebundle::DiagError;
  std::string summary, detail;
  std::any extra;
  std::shared_ptr<const SourceRange> subject, context;

  sourcebundle::DiagDescription Description() const override { return {summary, detail}; }
  std::any ExtraInfo() const override { return extra; }
  sourcebundle::DiagSeverity Severity() const override { return severity; }
  sourcebundle::DiagSource Source() const override { return {subject, context}; }
};

std::string Encode(const std::vector<JSONDiagnostic>& recs) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& r : recs) WriteJSON(w, r);
  w.EndArray();
  EXPECT_TRUE(w.ok());
  return out;
}

TEST(NewDiagnostic, RecordsWithoutSource) {
  struct Case {
    const char* name;
    TestDiag diag;
    const char* want;
  };
  auto make = [](sourcebundle::DiagSeverity sev, std::string summary, std::string detail,
                 std::any extra, std::shared_ptr<const SourceRange> subject) {
    TestDiag d;
    d.severity = sev;
    d.summary = std::move(summary);
    d.detail = std::move(detail);
    d.extra = std::move(extra);
    d.subject = std::move(subject);
    return d;
  };
  const auto range = [](SourcePos start, SourcePos end) {
    return std::make_shared<const SourceRange>(
        SourceRange{"git::https://h/r.git//a.zvstack.vsk", start, end});
  };
  const Case cases[] = {
      {"error, external, escapes",
       make('E', "Bad <x> & y", "", DiagnosticExtraOrigin{"external"}, nullptr),
       R"([{"severity":"error","summary":"Bad \u003cx\u003e \u0026 y","detail":"","origin":"external"}])"},
      {"warning, internal", make('W', "s", "d", DiagnosticExtraOrigin{"internal"}, nullptr),
       R"([{"severity":"warning","summary":"s","detail":"d","origin":"internal"}])"},
      {"unrecognised severity, no origin", make(0, "s", "d", {}, nullptr),
       R"([{"severity":"unknown","summary":"s","detail":"d"}])"},
      {"an origin word other than the two is left out",
       make('E', "s", "", DiagnosticExtraOrigin{"other"}, nullptr),
       R"([{"severity":"error","summary":"s","detail":""}])"},
      {"an extra value that is not an origin mark",
       make('E', "s", "", std::string("external"), nullptr),
       R"([{"severity":"error","summary":"s","detail":""}])"},
      {"subject with a range", make('E', "s", "", {}, range({2, 3, 10}, {2, 7, 14})),
       R"([{"severity":"error","summary":"s","detail":"","range":{"filename":"git::https://h/r.git//a.zvstack.vsk","source":"","start":{"line":2,"column":3,"byte":10},"end":{"line":2,"column":7,"byte":14}}}])"},
      {"zero end is the start, widened by one character",
       make('E', "s", "", {}, range({2, 3, 10}, {0, 0, 0})),
       R"([{"severity":"error","summary":"s","detail":"","range":{"filename":"git::https://h/r.git//a.zvstack.vsk","source":"","start":{"line":2,"column":3,"byte":10},"end":{"line":2,"column":4,"byte":11}}}])"},
      {"empty range is widened by one character",
       make('E', "s", "", {}, range({1, 1, 0}, {1, 1, 0})),
       R"([{"severity":"error","summary":"s","detail":"","range":{"filename":"git::https://h/r.git//a.zvstack.vsk","source":"","start":{"line":1,"column":1,"byte":0},"end":{"line":1,"column":2,"byte":1}}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(NewDiagnostic(c.diag)), c.want);
  }
}

TEST(WriteJSON, SnippetMembersAndNullContext) {
  JSONDiagnostic d;
  d.Severity = "error";
  d.Summary = "s";
  d.Detail = "d";
  d.Snippet = DiagnosticSnippet{std::nullopt, "a = 1", 3, 0, 1};
  EXPECT_EQ(
      Encode({d}),
      R"([{"severity":"error","summary":"s","detail":"d","snippet":{"context":null,"code":"a = 1","start_line":3,"highlight_start_offset":0,"highlight_end_offset":1,"values":[]}}])");
  d.Snippet->Context = "component \"web\"";
  d.Snippet->Code = "";
  EXPECT_EQ(
      Encode({d}),
      R"([{"severity":"error","summary":"s","detail":"d","snippet":{"context":"component \"web\"","code":"","start_line":3,"highlight_start_offset":0,"highlight_end_offset":1,"values":[]}}])");
}

TEST(SnippetRanges, WideningAndMerging) {
  const auto r = [](int64_t sb, int64_t eb) {
    return SourceRange{"f.vsk", {1, sb + 1, sb}, {1, eb + 1, eb}};
  };
  struct Case {
    const char* name;
    SourceRange subject;
    std::optional<SourceRange> context;
    SourceRange highlight, snippet;
  };
  const Case cases[] = {
      {"no context", r(4, 6), std::nullopt, r(4, 6), r(4, 6)},
      {"context covers subject", r(4, 6), r(0, 10), r(4, 6), r(0, 10)},
      {"subject sticks out of context", r(4, 12), r(0, 10), r(4, 12), r(0, 12)},
      {"empty context takes the subject", r(4, 6), r(3, 3), r(4, 6), r(4, 6)},
      {"empty subject keeps the context, then widens itself", r(4, 4), r(0, 10), r(4, 5), r(0, 10)},
      {"zero end taken as start, both widened", SourceRange{"f.vsk", {1, 5, 4}, {}}, std::nullopt,
       r(4, 5), r(4, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = internal::ComputeSnippetRanges(c.subject, c.context ? &*c.context : nullptr);
    EXPECT_EQ(got.Highlight, c.highlight);
    EXPECT_EQ(got.Snippet, c.snippet);
  }
}

TEST(SnippetCode, LinesAndOffsets) {
  // Lines: "a = 1" 0..5, "b = 22" 6..12, "c = 3" 13..18.
  const std::string src = "a = 1\nb = 22\nc = 3\n";
  const auto r = [](int64_t sl, int64_t sb, int64_t el, int64_t eb) {
    return SourceRange{"f.vsk", {sl, 1, sb}, {el, 1, eb}};
  };
  struct Case {
    const char* name;
    SourceRange highlight, snippet;
    const char* code;
    int64_t start, end;
  };
  const Case cases[] = {
      {"one line", r(2, 10, 2, 12), r(2, 10, 2, 12), "b = 22", 4, 6},
      {"context over all lines", r(2, 10, 2, 12), r(1, 0, 3, 18), "a = 1\nb = 22\nc = 3", 10, 12},
      {"range touching the next line's start takes it too", r(1, 2, 2, 6), r(1, 2, 2, 6),
       "a = 1\nb = 22", 2, 6},
      {"past the end: no code, offsets bound to it", r(4, 19, 4, 20), r(4, 19, 4, 20), "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticSnippet sn;
    internal::FillSnippetCode(src, {c.highlight, c.snippet}, sn);
    EXPECT_EQ(sn.Code, c.code);
    EXPECT_EQ(sn.HighlightStartOffset, c.start);
    EXPECT_EQ(sn.HighlightEndOffset, c.end);
  }
  // A carriage return before the line feed is not part of the line.
  DiagnosticSnippet sn;
  internal::FillSnippetCode("x = 1\r\ny = 2", {r(1, 0, 1, 1), r(1, 0, 1, 1)}, sn);
  EXPECT_EQ(sn.Code, "x = 1");
}

}  // namespace
}  // namespace zvk::stacks::diagnostics
