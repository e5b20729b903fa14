/*
 * Checks how run variables are validated, written as native syntax text and marked sensitive, both
 * through the plain functions and through the two steps that work on disk. Format cases compare
 * exact bytes; a second group parses the text again and compares the evaluated values, so the
 * escaping is tested from both sides. The step cases run Execute in temporary directories and look
 * at the returned error, the file's bytes and its mode. Step objects are reused within a case, so
 * later assertions depend on the files and fields that earlier runs left behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/prep_test_util.h"
#include "internal/errors/errors.h"
#include "lib/json/writer.h"
#include "lib/vsk/body.h"
#include "lib/vsk/vsksyntax/public.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using namespace preptest;  // NOLINT

TEST(RunVariables, Valid) {
  struct Case {
    // Initialised as key, value, vsk, sensitive; an empty error means the variable must pass.
    zvVar v;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"a", "any \"text\"\n", false, false}, ""},
           {{"obj", R"({ x = [1, 2], y = "z" })", true, false}, ""},
           {{"list", "  [1, 2]  ", true, false}, ""},
           {{"", "x", false, false}, "Key missing in ZV variable"},
           {{"a b", "x", false, false},
            R"(invalid name for variable "a b": not a valid identifier)"},
           {{"x\ny", "1", true, false},
            R"(invalid name for variable "x\ny": not a valid identifier)"},
           {{"br", "[1, 2", true, false},
            R"(invalid VSK for variable "br" at 1,1: Unterminated tuple constructor expression)"},
           {{"br", "[1, 2", true, true}, R"(invalid VSK for variable "br" (sensitive))"},
           // A value that would add another assignment in the legacy syntax is refused.
           {{"a", "1\nb = 2", true, false}, R"(invalid VSK for variable "a" at 2,1: )"}}) {
    SCOPED_TRACE(c.v.key + " " + c.v.value);
    auto ok = valid(c.v);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok);
      // A prefix is enough here, since the parser's own summary may follow the position, as in the
      // "at 2,1: " case.
      EXPECT_THAT(ok.error().Message(), ::testing::StartsWith(c.error));
      // For a sensitive variable the whole message is compared, so any diagnostic detail added
      // after "(sensitive)" fails the test.
      if (c.v.sensitive) {
        EXPECT_EQ(ok.error().Message(), c.error);
      }
    }
  }
}

TEST(RunVariables, FileFormat) {
  EXPECT_EQ(formatZvvarsFile({}), "");
  EXPECT_EQ(formatZvvarsFile({{"q", "say \"hi\"\nnow\\", false, false},
                              {"html", "<a> & \xe2\x80\xa8", false, false},
                              {"ctl", std::string("\x01\t\b", 3), false, false},
                              {"bad", "\xff", false, false},
                              {"empty", "", false, false},
                              {"l", " \t[1, 2]\n ", true, false}}),
            "q = \"say \\\"hi\\\"\\nnow\\\\\"\n"
            "html = \"\\u003ca\\u003e \\u0026 \\u2028\"\n"
            "ctl = \"\\u0001\\t\\u0008\"\n"
            "bad = \"\\ufffd\"\n"
            "empty = \"\"\n"
            "l = [1, 2]\n");
}

// The CLI reads the variables file as native syntax, where "${" and "%{" open an interpolation
// and a directive: a literal value holding them must read back as written, and a VSK value keeps
// its own templates.
TEST(RunVariables, FileReadsBackAsTheLiteralValues) {
  // Only a "{" directly after "$" or "%" causes doubling. "$${already}" is written as
  // "$$${already}": the piece "$$" ends before the brace, then its last "$" is written once more.
  // "$ { and % {" and a trailing "$" stay as they are.
  const std::vector<std::string> literals = {"second ${var.x}",
                                             "%{ if true }yes%{ endif }",
                                             "$${already}",
                                             "%%{x}",
                                             "$$${x}",
                                             "${",
                                             "%{",
                                             "ends with $",
                                             "ends with %",
                                             "$ { and % {",
                                             "${${}}",
                                             "\\${x} \"q\""};
  std::vector<zvVar> vars;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    vars.push_back({"v" + std::to_string(i), literals[i], false, false});
  }
  vars.push_back({"expr", R"("a-${upper("b")}")", true, false});
  const std::string text = formatZvvarsFile(vars);
  auto [file, diags] = vsk::vsksyntax::ParseConfig(text, "zorvane.zvvars", vsk::InitialPos);
  ASSERT_FALSE(diags.HasErrors()) << text;
  auto [attrs, adiags] = file->Body->JustAttributes();
  ASSERT_FALSE(adiags.HasErrors());
  for (std::size_t i = 0; i < literals.size(); ++i) {
    SCOPED_TRACE(literals[i]);
    auto it = attrs.find("v" + std::to_string(i));
    ASSERT_NE(it, attrs.end());
    // Evaluated without a context, so a "${var.x}" left unescaped would have no var to resolve.
    auto [value, vdiags] = it->second->Expr->Value(nullptr);
    ASSERT_FALSE(vdiags.HasErrors());
    EXPECT_EQ(value.AsString(), literals[i]);
  }
  // The vsk value is compared as text rather than evaluated, because its call to upper needs a
  // function that a null context does not supply.
  EXPECT_THAT(text, ::testing::HasSubstr("expr = \"a-${upper(\"b\")}\"\n"));
}

// Large values are escaped a piece at a time and written through a buffer: the file holds the
// bytes of escaping each value in one go, whatever falls on a piece's or the buffer's edge.
TEST(RunVariables, LargeValuesAreWrittenAsWhole) {
  // The reference result: the value is escaped in one call, then each "$" or "%" standing before
  // "{" is doubled. Doing this after escaping is sound because JSON escapes neither create nor
  // split such a pair.
  auto whole = [](const std::string& value) {
    std::string quoted;
    json::AppendString(quoted, value, true);
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if ((quoted[i] == '$' || quoted[i] == '%') && i + 1 < quoted.size() && quoted[i + 1] == '{')
        out += quoted[i];
      out += quoted[i];
    }
    return out;
  };
  // Equal to kPiece in AppendLiteral. The two must change together, or the values below no longer
  // fall on a piece's edge.
  constexpr std::size_t kEdge = 64 * 1024;
  // With 65535 letters before "${x}", the brace is at 65536 and the first piece just fits, ending
  // in "$". One letter more puts the brace past the limit, so a full piece goes first and "%"
  // forms its own. In the third value the cut at 65536 would split a three-byte character, so the
  // piece grows to 65538.
  std::vector<std::string> values = {
      std::string(kEdge - 1, 'a') + "${x}",
      std::string(kEdge, 'a') + "%{x}" + std::string(kEdge, '"'),
      std::string(kEdge - 1, 'a') + "\xe2\x80\xa8<>",
      std::string(kEdge - 2, 'a') + "\xc3\xa9\xff\xe2\x80",
      std::string(kEdge + 3, '\n'),
      std::string(300 * 1024, 'z'),
  };
  std::string many_bytes;
  while (many_bytes.size() < 3 * kEdge) many_bytes += "\xc3\xa9";  // no ASCII for long
  // Without ASCII to stop at, the first piece runs all 196608 bytes up to "$".
  values.push_back(many_bytes + "${" + many_bytes);
  std::vector<zvVar> vars;
  std::string expected;
  // The sensitive flag alternates to show that it has no effect on the file's text.
  for (std::size_t i = 0; i < values.size(); ++i) {
    vars.push_back({"v" + std::to_string(i), values[i], false, i % 2 == 0});
    expected += "v" + std::to_string(i) + " = " + whole(values[i]) + "\n";
  }
  EXPECT_TRUE(formatZvvarsFile(vars) == expected);

  // The same variables now go through the step, whose 256 KiB buffer has to be flushed several
  // times along the way.
  fakes::TempDir tmp;
  zvvarsStep s;
  s.destFile = tmp.path() + "/zorvane.zvvars";
  s.zvvars = vars;
  step::ProcessData d;
  ASSERT_TRUE(s.Execute(d));
  const std::string got = Slurp(s.destFile);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST(RunVariables, StepReportsEveryInvalidVariableAndWritesAPrivateFile) {
  fakes::TempDir tmp;
  zvvarsStep s;
  s.destFile = tmp.path() + "/zorvane.zvvars";
  // The valid variable sits between two invalid ones: checking must go on after the first error
  // and report both.
  const std::vector<zvVar> bad_vars = {
      {"", "x", false, false}, {"ok", "v", false, false}, {"b", "[", true, true}};
  s.zvvars = bad_vars;
  step::ProcessData d;
  auto bad = s.Execute(d);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::IsUserError(bad.error()));
  EXPECT_EQ(bad.error().Message(),
            "failed validating Zorvane variables: 2 errors occurred:\n\t* Key missing in ZV "
            "variable\n\t* invalid VSK for variable \"b\" (sensitive)\n\n");
  // Validation finishes before the file is opened, so even the valid variable leaves nothing on
  // disk.
  EXPECT_FALSE(fs::exists(s.destFile));

  const std::vector<zvVar> good_vars = {{"secret", "s3cr3t", false, true}};
  s.zvvars = good_vars;
  ASSERT_TRUE(s.Execute(d));
  EXPECT_EQ(Slurp(s.destFile), "secret = \"s3cr3t\"\n");
  EXPECT_EQ(ModeOf(s.destFile), "600");
}

TEST(RunVariables, SensitiveOverride) {
  fakes::TempDir tmp;
  const std::string wd = tmp.path();
  tmp.Write("main.zv", "variable \"a\" {}\nvariable \"b\" {}\nvariable \"c\" {}\n");
  sensitiveZVVarsOverrideStep s;
  s.destDir = wd;
  // The override follows this order, b before a, not the order of declaration. "c" is declared but
  // not sensitive, and "undeclared" is sensitive but missing from the configuration, so neither
  // gets a line.
  const std::vector<zvVar> vars = {{"b", "1", false, true},
                                   {"a", "1", false, true},
                                   {"c", "1", false, false},
                                   {"undeclared", "1", false, true}};
  s.zvvars = vars;
  const std::string file = wd + "/zzz_vars_override.zv";

  step::ProcessData none;
  EXPECT_EQ(s.Execute(none).error().Message(),
            "failed to check Zorvane version constraint: zorvane version could not be determined");
  step::ProcessData old;
  old.WithData("zorvane-version", *version::NewVersion("0.13.7"));
  ASSERT_TRUE(s.Execute(old));
  EXPECT_FALSE(fs::exists(file));

  // A prerelease of 0.14.0 meets the 0.14.0 minimum, although semantic versioning orders it before
  // the release.
  step::ProcessData d;
  d.WithData("zorvane-version", *version::NewVersion("0.14.0-beta1"));
  ASSERT_TRUE(s.Execute(d));
  EXPECT_EQ(Slurp(file),
            "variable \"b\" { sensitive = true }\nvariable \"a\" { sensitive = true }\n");
  EXPECT_EQ(ModeOf(file), "600");

  // Files are read only inside the working directory: a link to a declaration elsewhere counts
  // for nothing.
  fakes::TempDir linked;
  tmp.Write("elsewhere.zv", "variable \"a\" {}\n");
  fs::create_symlink(tmp.path() + "/elsewhere.zv", linked.path() + "/main.zv");
  s.destDir = linked.path();
  // Not finding a usable declaration is no error: the text stays empty, so no file is written.
  ASSERT_TRUE(s.Execute(d));
  EXPECT_FALSE(fs::exists(linked.path() + "/zzz_vars_override.zv"));
  s.destDir = wd;

  // A configuration that does not parse gets no override file, and the step succeeds.
  fs::remove(file);
  tmp.Write("broken.zv", "variable \"x\" {\n");
  ASSERT_TRUE(s.Execute(d));
  // The step never deletes an existing override, so this holds only because the file of the
  // earlier run was removed first.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace zvk::zorvane
