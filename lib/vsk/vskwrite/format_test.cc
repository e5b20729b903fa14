/*
 * Checks how token spacing is computed, measured and written. Source text is lexed into writer
 * tokens that hold no spaces, format fills in the spaces, and the resulting bytes are compared
 * with the expected text. The remaining tests set the spaces by hand, to pin the sizes of the
 * writes, the byte count after a failure and the column width.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vsk/vsksyntax/lex.h"
#include "lib/vsk/vskwrite/token.h"

namespace zvk::vsk::vskwrite {
namespace {

using namespace vsksyntax;  // NOLINT(build/namespaces): token kinds

// The writer tokens of native text, whitespace dropped.
Tokens lexed(std::string_view src) {
  auto [toks, diags] = LexConfig(src, "t.vsk", vsk::InitialPos);
  EXPECT_FALSE(diags.HasErrors()) << diags.Error();
  Tokens out;
  // Only the kind and the bytes are carried over, so the spacing of the source can't leak into the
  // result. Newline tokens are kept, and with them the line structure.
  for (const auto& t : toks) out.push_back(NewToken(t.Type, std::string(t.Bytes)));
  return out;
}

std::string formatted(std::string_view src) {
  Tokens toks = lexed(src);
  format(toks);
  return toks.Bytes();
}

TEST(Format, GivesCanonicalText) {
  struct Case {
    std::string_view name, in, want;
  };
  // Spacing has to follow from the neighbouring tokens alone. In "a=-1" the minus comes after an
  // equals sign and stays tight, while in "b=x -1" it comes after an operand and gets a space on
  // both sides, although the input had one only before it.
  for (const Case& c : std::initializer_list<Case>{
           {"empty", "", ""},
           {"aligned chain", "a=1\nbbb=2\n", "a   = 1\nbbb = 2\n"},
           {"blank line splits chains", "a=1\n\nbbb=2\n", "a = 1\n\nbbb = 2\n"},
           {"opening value ends a chain", "a=1\nbb={\nc=1\n}\nddd=2\n",
            "a = 1\nbb = {\n  c = 1\n}\nddd = 2\n"},
           {"nested lines indent and align with indentation", "b {\nx=1\nlong=2\n}\n",
            "b {\n  x    = 1\n  long = 2\n}\n"},
           {"empty block", "p \"x\" {\n}\n", "p \"x\" {\n}\n"},
           {"one-line objects", "a={}\nb={x=1}\n", "a = {}\nb = { x = 1 }\n"},
           {"two openers push one level", "a=[{\nx=1\n}]\nb=2\n", "a = [{\n  x = 1\n}]\nb = 2\n"},
           {"closing one of two keeps the level", "a=[{\nx=1\n},\n{\ny=2\n}]\n",
            "a = [{\n  x = 1\n  },\n  {\n    y = 2\n}]\n"},
           {"too many closers", "}\n}\na=1\n", "}\n}\na = 1\n"},
           {"list over lines", "a=[\n1,\n]\n", "a = [\n  1,\n]\n"},
           {"list, index, call, attribute", "a=[1,2]\nb=x[0]\nc=f(1)\nd=x.y\n",
            "a = [1, 2]\nb = x[0]\nc = f(1)\nd = x.y\n"},
           {"negation and subtraction", "a=-1\nb=x -1\n", "a = -1\nb = x - 1\n"},
           {"quoted strings stay tight", "a=\"x\"\nb=\"\"\n", "a = \"x\"\nb = \"\"\n"},
           {"trailing comments align", "a=1 # one\nbbb=2 # two\n",
            "a   = 1 # one\nbbb = 2 # two\n"},
           {"lone comment is not aligned", "b {\n# note\nx=1\n}\n", "b {\n  # note\n  x = 1\n}\n"},
           {"grapheme clusters count one column", "e\xCC\x81=1\nab=2\n",
            "e\xCC\x81  = 1\nab = 2\n"},
           {"heredoc", "a=<<EOT\nhello ${x}\nEOT\nbb=1\n", "a  = <<EOT\nhello ${x}\nEOT\nbb = 1\n"},
           {"templates", "a=\"${x}-%{if y}z%{endif}\"\n", "a = \"${x}-%{if y}z%{endif}\"\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatted(c.in), c.want);
  }
}

TEST(Format, IsIdempotentAndOnlyTouchesSpaces) {
  Tokens toks = lexed("a=1\nb {\nc=[1,2]\n}\n");
  // Copies the pointers, not the tokens. The loop at the end then proves that format adjusts the
  // same token objects in place and neither replaces nor reorders them.
  const std::vector<TokenPtr> before(toks.begin(), toks.end());
  format(toks);
  const std::string once = toks.Bytes();
  format(toks);
  EXPECT_EQ(toks.Bytes(), once);
  ASSERT_EQ(toks.size(), before.size());
  for (size_t i = 0; i < toks.size(); ++i) EXPECT_EQ(toks[i], before[i]);
}

TEST(WriteTo, WritesSpacesInChunksOfFortyAndStopsAtFailure) {
  Tokens toks{NewToken(TokenIdent, "a"), NewToken(TokenIdent, "b")};
  toks[0]->SpacesBefore = 45;
  std::vector<std::string> writes;
  WriteResult r = toks.WriteTo([&](std::string_view b) -> Result<size_t> {
    writes.emplace_back(b);
    return b.size();
  });
  EXPECT_FALSE(r.Err);
  // 45 spaces and two one-byte tokens make 47.
  EXPECT_EQ(r.N, 47);
  EXPECT_EQ(writes,
            (std::vector<std::string>{std::string(40, ' '), std::string(5, ' '), "a", "b"}));

  int calls = 0;
  r = toks.WriteTo([&](std::string_view b) -> Result<size_t> {
    // The third write is the one for "a". The two before it delivered 40 and 5 spaces, so N must
    // be 45, and "b" must not be tried.
    if (++calls == 3) return std::unexpected(Error("disk full"));
    return b.size();
  });
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "disk full");
  EXPECT_EQ(r.N, 45);
  EXPECT_EQ(calls, 3);
}

TEST(Columns, CountsSpacesAndGraphemeClusters) {
  Tokens toks{NewToken(TokenIdent, "e\xCC\x81x"), NewToken(TokenNewline, "\n")};
  toks[0]->SpacesBefore = 2;
  // Two leading spaces, one column for the accented "e" although it has three bytes, one for "x"
  // and one for the newline make 5.
  EXPECT_EQ(toks.Columns(), 5);
}

}  // namespace
}  // namespace zvk::vsk::vskwrite
