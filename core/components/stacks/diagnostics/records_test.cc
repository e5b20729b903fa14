/*
 * Checks how bundle diagnostics become JSON records, mostly by comparing the whole encoded text,
 * first on hand-made diagnostics and then on ones whose sources lie in an unpacked bundle.
 * TestDiag supplies the input, NewDiagnostic makes the records and Encode writes them as one
 * array, so member order and left-out members are part of what is expected. The range and code
 * helpers behind a snippet are also called directly, with offsets small enough to check by hand.
 * The fixture has to pack, unpack and open its bundle before a test body runs, because snippets
 * are read from it.
 */
#include "core/components/stacks/diagnostics/records.h"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "lib/slug/slug_test_util.h"

namespace zvk::stacks::diagnostics {
namespace {

using sourcebundle::SourcePos;
using sourcebundle::SourceRange;

// A diagnostic whose answers are public fields, so that a case sets only what it needs. Left
// untouched it is an error with empty texts, no extra value and no source, and a null subject
// means a record without a range.
class TestDiag : public sourcebundle::Diagnostic {
 public:
  sourcebundle::DiagSeverity severity = sourcebundle::DiagError;
  std::string summary, detail;
  std::any extra;
  // Null means absent. Source hands out copies of these pointers, so a returned source keeps its
  // ranges alive after the diagnostic is gone.
  std::shared_ptr<const SourceRange> subject, context;

  sourcebundle::DiagDescription Description() const override { return {summary, detail}; }
  std::any ExtraInfo() const override { return extra; }
  sourcebundle::DiagSeverity Severity() const override { return severity; }
  sourcebundle::DiagSource Source() const override { return {subject, context}; }
};

// Writes the records as one array, so that an expected text also fixes how many records there are
// and in which order. The text in `out` is complete only after EndArray. A writer error fails the
// test without stopping it, and the text is returned either way.
std::string Encode(const std::vector<JSONDiagnostic>& recs) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& r : recs) WriteJSON(w, r);
  w.EndArray();
  EXPECT_TRUE(w.ok());
  return out;
}

// No bundle is passed here, so nothing is looked up: `source` stays empty, the file name is the
// subject's own string, and neither a snippet nor a second record appears.
TEST(NewDiagnostic, RecordsWithoutSource) {
  struct Case {
    const char* name;
    TestDiag diag;
    const char* want;
  };
  // The severity is a plain character code: 'E' and 'W' give "error" and "warning", and the 0 used
  // below gives "unknown".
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
    // The case name is added to a failure message, since all cases share the same assertion line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(NewDiagnostic(c.diag)), c.want);
  }
}

// A snippet without context still has the member, as null, unlike the optional members of the
// record itself, which vanish. `values` is written as an empty array although the struct has no
// field for it.
TEST(WriteJSON, SnippetMembersAndNullContext) {
  JSONDiagnostic d;
  d.Severity = "error";
  d.Summary = "s";
  d.Detail = "d";
  d.Snippet = DiagnosticSnippet{std::nullopt, "a = 1", 3, 0, 1};
  EXPECT_EQ(
      Encode({d}),
      R"([{"severity":"error","summary":"s","detail":"d","snippet":{"context":null,"code":"a = 1","start_line":3,"highlight_start_offset":0,"highlight_end_offset":1,"values":[]}}])");
  // The same record is used again, so only context and code differ between the two texts. The
  // quotes inside the context have to come out escaped, and an empty code stays as an empty
  // string.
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
  // A subject of 4 to 12 with a context of 0 to 10 takes the smaller start and the larger end,
  // which gives a snippet of 0 to 12. An empty context at 3 is replaced, not merged: merging would
  // give 3 to 6 where 4 to 6 is expected. The empty subject at 4 grows to 4 to 5 for the highlight
  // and leaves the context of 0 to 10 alone.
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
    // The context is passed as a pointer into the case, or as null when the case has none; with
    // null the highlight serves as the snippet range too.
    const auto got = internal::ComputeSnippetRanges(c.subject, c.context ? &*c.context : nullptr);
    EXPECT_EQ(got.Highlight, c.highlight);
    EXPECT_EQ(got.Snippet, c.snippet);
  }
}

TEST(SnippetCode, LinesAndOffsets) {
  // Lines: "a = 1" 0..5, "b = 22" 6..12, "c = 3" 13..18.
  const std::string src = "a = 1\nb = 22\nc = 3\n";
  // The arguments are start line, start byte, end line and end byte. The column is 1 throughout,
  // even for a highlight in the middle of a line, so the expected offsets can only come from the
  // bytes.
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
    // A fresh snippet for each case, so that no value filled in by an earlier one can pass as a
    // result.
    DiagnosticSnippet sn;
    internal::FillSnippetCode(src, {c.highlight, c.snippet}, sn);
    EXPECT_EQ(sn.Code, c.code);
    EXPECT_EQ(sn.HighlightStartOffset, c.start);
    EXPECT_EQ(sn.HighlightEndOffset, c.end);
  }
  // A carriage return before the line feed is not part of the line.
  DiagnosticSnippet sn;
  // Here the text of the first line is bytes 0 to 4, the "\r" is byte 5 and the second line starts
  // at 7, so a range of 0 to 1 takes the first line alone.
  internal::FillSnippetCode("x = 1\r\ny = 2", {r(1, 0, 1, 1), r(1, 0, 1, 1)}, sn);
  EXPECT_EQ(sn.Code, "x = 1");
}

}  // namespace
}  // namespace zvk::stacks::diagnostics

namespace zvk::stacks::diagnostics {
namespace {

using slug::slugtest::RunCmd;
using slug::slugtest::ShellQuote;
using slug::slugtest::TempDir;
using slug::slugtest::WriteFile;

// The package's directory within the bundle. The manifest and the paths of the package's files
// must agree on it, or its address would lead to a directory without those files.
constexpr std::string_view kPkgDir = "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP";
// The content of a file that lies beside the bundle directory. Finding it in a record would mean
// that a read had left the bundle.
constexpr std::string_view kCanary = "canary-secret-of-the-machine";

// A bundle packed with tar and unpacked by the bundle reader, with one remote package holding a
// native and a JSON file, a local file at the root, and a canary file outside the bundle.
class BundleSnippetTest : public ::testing::Test {
 protected:
  // The order counts. The source files must exist before tar packs them. The canary lies next to
  // the `bundle` directory, where "../canary" would reach it. The link is made after unpacking, so
  // it is never part of the archive and the bundle reader does not meet it during extraction.
  void SetUp() override {
    // Doubled braces stand for single ones in a format string; the one plain pair takes the
    // package directory.
    WriteFile(src_ / "zorvane-sources.json",
              fmt::format(R"({{"zorvane_source_bundle": 1, "packages": [
                {{"source": "git::https://host.test/r.git", "local": "{}", "meta": {{}}}}]}})",
                          kPkgDir));
    WriteFile(src_ / std::string(kPkgDir) + "/main.zvstack.vsk",
              "component \"web\" {\n  source = \"./web\"\n\n  inputs = {}\n}\n");
    WriteFile(src_ / std::string(kPkgDir) + "/vars.json", "{\n  \"region\": \"eu\"\n}\n");
    // This file belongs to no package and is reached by the local address "./root.vsk". Its first
    // line ends in "\r\n", so the case that reads it also covers the dropped carriage return.
    WriteFile(src_ / "root.vsk", "a = 1\r\nb = 2\n");
    // With -C and "." the archive holds paths relative to the source directory, which puts the
    // manifest at the top of the unpacked bundle. The quoting keeps each path one word for the
    // shell.
    auto tar =
        RunCmd("tar -C " + ShellQuote(src_.path()) + " -czf " + ShellQuote(work_ / "b.tgz") + " .");
    ASSERT_EQ(tar.status, 0) << tar.out;
    WriteFile(work_ / "canary", std::string(kCanary));
    std::filesystem::create_directory(work_ / "bundle");
    std::string archive = slug::slugtest::ReadFile(work_ / "b.tgz");
    slug::StringReader r(archive);
    auto b = sourcebundle::ExtractArchive(r, work_ / "bundle");
    // A fatal failure in SetUp keeps the test body from running, which is why the tests may
    // dereference bundle_ without a check.
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    bundle_.emplace(std::move(*b));
    // A link inside the package that leads out of the bundle, to the canary.
    std::filesystem::create_symlink(work_ / "canary",
                                    work_ / "bundle/" + std::string(kPkgDir) + "/leak.vsk");
  }

  std::string Convert(const TestDiag& d) { return Encode(NewDiagnostic(d, &*bundle_)); }

  // The severity is left at its default, error, and the summary is fixed, so the cases differ only
  // in file, positions, origin and context.
  static TestDiag At(std::string file, SourcePos start, SourcePos end, std::any origin = {},
                     std::shared_ptr<const SourceRange> context = nullptr) {
    TestDiag d;
    d.summary = "s";
    d.extra = std::move(origin);
    d.subject = std::make_shared<const SourceRange>(SourceRange{std::move(file), start, end});
    d.context = std::move(context);
    return d;
  }

  TempDir src_, work_;
  std::optional<sourcebundle::Bundle> bundle_;
};

TEST_F(BundleSnippetTest, SnippetsOfBundleFiles) {
  struct Case {
    const char* name;
    TestDiag diag;
    const char* want;
  };
  const std::string main = "git::https://host.test/r.git//main.zvstack.vsk";
  const Case cases[] =
      {
          {"native file: context of the enclosing block, the highlighted line",
           At(main, {2, 3, 20}, {2, 9, 26}, DiagnosticExtraOrigin{"external"}),
           R"([{"severity":"error","summary":"s","detail":"","range":{"filename":"main.zvstack.vsk","source":"git::https://host.test/r.git//main.zvstack.vsk","start":{"line":2,"column":3,"byte":20},"end":{"line":2,"column":9,"byte":26}},"snippet":{"context":"component \"web\"","code":"  source = \"./web\"","start_line":2,"highlight_start_offset":2,"highlight_end_offset":8,"values":[]},"origin":"external"}])"},
          {"context range: the empty line between is left out",
           At(main, {4, 3, 40}, {4, 9, 46}, {},
              std::make_shared<const SourceRange>(SourceRange{main, {2, 1, 18}, {4, 14, 51}})),
           R"([{"severity":"error","summary":"s","detail":"","range":{"filename":"main.zvstack.vsk","source":"git::https://host.test/r.git//main.zvstack.vsk","start":{"line":4,"column":3,"byte":40},"end":{"line":4,"column":9,"byte":46}},"snippet":{"context":"component \"web\"","code":"  source = \"./web\"\n  inputs = {}","start_line":2,"highlight_start_offset":22,"highlight_end_offset":28,"values":[]}}])"},
          {"whole file: top of the file, no context", At(main, {1, 1, 0}, {1, 1, 0}),
           R"([{"severity":"error","summary":"s","detail":"","range":{"filename":"main.zvstack.vsk","source":"git::https://host.test/r.git//main.zvstack.vsk","start":{"line":1,"column":1,"byte":0},"end":{"line":1,"column":2,"byte":1}},"snippet":{"context":null,"code":"component \"web\" {","start_line":1,"highlight_start_offset":0,"highlight_end_offset":1,"values":[]}}])"},
          {"JSON syntax file",
           At("git::https://host.test/r.git//vars.json", {2, 13, 14}, {2, 17, 18}),
           R"([{"severity":"error","summary":"s","detail":"","range":{"filename":"vars.json","source":"git::https://host.test/r.git//vars.json","start":{"line":2,"column":13,"byte":14},"end":{"line":2,"column":17,"byte":18}},"snippet":{"context":null,"code":"  \"region\": \"eu\"","start_line":2,"highlight_start_offset":12,"highlight_end_offset":16,"values":[]}}])"},
          {"local address read beneath the bundle root, carriage return dropped", At("./root.vsk", {1, 1, 0}, {1, 2, 1}), R"([{"severity":"error","summary":"s","detail":"","range":{"filename":"./root.vsk","source":"./root.vsk","start":{"line":1,"column":1,"byte":0},"end":{"line":1,"column":2,"byte":1}},"snippet":{"context":null,"code":"a = 1","start_line":1,"highlight_start_offset":0,"highlight_end_offset":1,"values":[]}}])"},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(c.diag), c.want);
  }
}

// A path of the agent's machine is no source address: one record, no snippet, and no second
// record calling the user's own error an agent bug.
TEST_F(BundleSnippetTest, AbsolutePathsAreNotReadAsSourceAddresses) {
  const auto recs = NewDiagnostic(At("/var/lib/zvk/component/x/job-1/src/vars.zvvars.vsk",
                                     {1, 1, 0}, {1, 2, 1}, DiagnosticExtraOrigin{"external"}),
                                  &*bundle_);
  // Fatal, because the checks below index the first record.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].Snippet.has_value());
  ASSERT_TRUE(recs[0].Range.has_value());
  EXPECT_EQ(recs[0].Range->Filename, "/var/lib/zvk/component/x/job-1/src/vars.zvvars.vsk");
}

// A failed lookup does not cost the user the diagnostic itself: it stays as the first record,
// without a snippet, and the failure follows as a second record with neither origin nor range. The
// origin picks the wording of that second record: "external" speaks of the source file, while
// "internal" or no mark gives the serialization message.
TEST_F(BundleSnippetTest, UnloadableSourcesAddSecondRecord) {
  // Both texts stop at the opening quote of the cause, so they can only be compared as prefixes.
  // The "%s" is filled in for each case below.
  const std::string external =
      R"("severity":"error","summary":"Error while loading source file","detail":"The source file \"%s\" for this diagnostic could not be loaded. Please check that the file exists, is readable, and valid.\n\nError: \")";
  const std::string internal =
      R"("severity":"error","summary":"Error while serializing diagnostic","detail":"QRM Zorvane was unable to fully serialize a diagnostic message. This is a bug: please report it.\n\nError: \")";
  struct Case {
    const char* name;
    std::string file;
    std::any origin;
    std::string filename;  // of the record; empty for the internal wording
    std::string cause = "";
  };
  // The expected file name is the path within the package, as in "nope.vsk", or the given text
  // itself when it is no address, as with "::". The last two cases aim at the canary, one through
  // ".." in the address and one through the symbolic link, whose address looks like that of an
  // ordinary package file. Both have to end with the cause "outside of the folder".
  const Case cases[] = {
      {"missing file, external", "git::https://host.test/r.git//nope.vsk",
       DiagnosticExtraOrigin{"external"}, "nope.vsk"},
      {"missing file, no origin", "git::https://host.test/r.git//nope.vsk", {}, ""},
      {"package not in the bundle", "git::https://other.test/x.git//a.vsk",
       DiagnosticExtraOrigin{"external"}, "a.vsk"},
      {"not a source address", "::", DiagnosticExtraOrigin{"external"}, "::"},
      {"climb out of the bundle", "../canary", DiagnosticExtraOrigin{"external"}, "../canary",
       "outside of the folder"},
      {"link leading out of the bundle", "git::https://host.test/r.git//leak.vsk",
       DiagnosticExtraOrigin{"internal"}, "", "outside of the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recs = NewDiagnostic(At(c.file, {1, 1, 0}, {1, 2, 1}, c.origin), &*bundle_);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_FALSE(recs[0].Snippet.has_value());
    EXPECT_TRUE(recs[1].Origin.empty());
    EXPECT_FALSE(recs[1].Range.has_value());
    const std::string got = Encode({recs[1]});
    // Encode wraps the record in an array, hence the leading bracket. The internal wording has no
    // "%s", so the replacement below leaves it as it is.
    std::string want_prefix = "[{" + (c.filename.empty() ? internal : external);
    if (auto at = want_prefix.find("%s"); at != std::string::npos) {
      want_prefix.replace(at, 2, c.filename);
    }
    EXPECT_TRUE(got.starts_with(want_prefix)) << got;
    EXPECT_NE(got.find(c.cause), std::string::npos) << got;
    // The first record is known to have no snippet by now; this makes sure that the message of the
    // second does not carry the outside file's text either.
    EXPECT_EQ(got.find(kCanary), std::string::npos);
  }
}

TEST_F(BundleSnippetTest, OwnKindsAndTheResultList) {
  // An empty list gives an absent result, not an empty one, so the filled list further down is
  // checked for a value before it is dereferenced.
  EXPECT_FALSE(diagnosticsForJSONResponse({}, &*bundle_).has_value());

  // Written into the directory after the bundle was opened, and still found, since sources are
  // read from disk at conversion. Its first line is empty, so the highlight has no character to
  // cover and both offsets come out as 0.
  WriteFile(work_ / "bundle/" + std::string(kPkgDir) + "/blank.vsk", "\n\nx = 1\n");
  ::zorvane1::Diagnostic core;
  core.set_severity(static_cast<::zorvane1::Diagnostic::Severity>(7));
  core.set_summary("core says");
  // Only the address and the end are set. The end at byte 9, column 10 closes the nine letters of
  // `component`, which gives highlight offsets 0 and 9; the range is not empty, so it is not
  // widened.
  core.mutable_subject()->set_source_addr("git::https://host.test/r.git//main.zvstack.vsk");
  core.mutable_subject()->mutable_end()->set_byte(9);
  core.mutable_subject()->mutable_end()->set_line(1);
  core.mutable_subject()->mutable_end()->set_column(10);
  google::protobuf::RepeatedPtrField<::zorvane1::Diagnostic> core_list;
  *core_list.Add() = core;
  // An entry with a severity and nothing else, which must become a record with empty texts and no
  // range.
  core_list.Add()->set_severity(::zorvane1::Diagnostic::WARNING);
  const sourcebundle::Diagnostics from_core = zorvaneCoreRPCDiagnostics(core_list);
  ASSERT_EQ(from_core.size(), 2u);

  sourcebundle::Diagnostics diags = {
      std::make_shared<sourcelessDiagnostic>('E', "no source", "d",
                                             DiagnosticExtraOrigin{"internal"}),
      std::make_shared<wholeFileDiagnostic>('W', "whole", "",
                                            "git::https://host.test/r.git//main.zvstack.vsk",
                                            DiagnosticExtraOrigin{"external"}),
      std::make_shared<wholeFileDiagnostic>('E', "blank first line", "",
                                            "git::https://host.test/r.git//blank.vsk"),
      std::make_shared<wholeFileDiagnostic>('E', "gone", "",
                                            "git::https://host.test/r.git//gone.vsk",
                                            DiagnosticExtraOrigin{"external"}),
      from_core[0],
      from_core[1],
  };
  auto recs = diagnosticsForJSONResponse(diags, &*bundle_);
  ASSERT_TRUE(recs.has_value());
  const std::string got = Encode(*recs);
  // Ends inside the fifth record, before the cause of the failed read, so only that much of the
  // start is compared. The two records of the core are then searched for separately, up to the
  // closing bracket of the array.
  const std::string want =
      R"([{"severity":"error","summary":"no source","detail":"d","origin":"internal"},)"
      R"({"severity":"warning","summary":"whole","detail":"","range":{"filename":"main.zvstack.vsk","source":"git::https://host.test/r.git//main.zvstack.vsk","start":{"line":1,"column":1,"byte":0},"end":{"line":1,"column":2,"byte":1}},"snippet":{"context":null,"code":"component \"web\" {","start_line":1,"highlight_start_offset":0,"highlight_end_offset":1,"values":[]},"origin":"external"},)"
      R"({"severity":"error","summary":"blank first line","detail":"","range":{"filename":"blank.vsk","source":"git::https://host.test/r.git//blank.vsk","start":{"line":1,"column":1,"byte":0},"end":{"line":1,"column":2,"byte":1}},"snippet":{"context":null,"code":"","start_line":1,"highlight_start_offset":0,"highlight_end_offset":0,"values":[]}},)"
      R"({"severity":"error","summary":"gone","detail":"","range":{"filename":"gone.vsk","source":"git::https://host.test/r.git//gone.vsk","start":{"line":1,"column":1,"byte":0},"end":{"line":1,"column":2,"byte":1}},"origin":"external"},)"
      R"({"severity":"error","summary":"Error while loading source file","detail":"The source file \"gone.vsk\" for this diagnostic could not be loaded.)";
  ASSERT_EQ(got.substr(0, want.size()), want);
  // The core's diagnostic: an unrecognised severity, no origin, absent start position as zeros.
  EXPECT_NE(
      got.find(
          R"({"severity":"unknown","summary":"core says","detail":"","range":{"filename":"main.zvstack.vsk","source":"git::https://host.test/r.git//main.zvstack.vsk","start":{"line":0,"column":0,"byte":0},"end":{"line":1,"column":10,"byte":9}},"snippet":{"context":null,"code":"component \"web\" {","start_line":0,"highlight_start_offset":0,"highlight_end_offset":9,"values":[]}},)"
          R"({"severity":"warning","summary":"","detail":""}])"),
      std::string::npos)
      << got;
}

// The same "::" that brings a second record when a bundle is given passes through here unchanged,
// since without a bundle the file name is not parsed as an address.
TEST(NewDiagnostic, WithoutBundleNoLookup) {
  TestDiag d;
  d.summary = "s";
  d.subject = std::make_shared<const SourceRange>(SourceRange{"::", {1, 1, 0}, {1, 2, 1}});
  EXPECT_EQ(
      Encode(NewDiagnostic(d, nullptr)),
      R"([{"severity":"error","summary":"s","detail":"","range":{"filename":"::","source":"","start":{"line":1,"column":1,"byte":0},"end":{"line":1,"column":2,"byte":1}}}])");
}

}  // namespace
}  // namespace zvk::stacks::diagnostics
