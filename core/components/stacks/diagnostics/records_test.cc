#include "core/components/stacks/diagnostics/records.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>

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

}  // namespace
}  // namespace zvk::stacks::diagnostics
