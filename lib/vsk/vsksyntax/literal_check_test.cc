#include "lib/vsk/vsksyntax/literal_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::vsksyntax {
namespace {

bool ParsesCleanly(std::string_view src) {
  auto [expr, diags] = ParseExpression(src, "<value>", vsk::InitialPos);
  return !diags.HasErrors();
}

TEST(PlainLiteralExpression, AcceptsLiteralShapesThatParse) {
  const char* const kCases[] = {
      "1",
      "  -12.5  ",
      "\n\ntrue\n",
      "null",
      "\"\"",
      "\"a \\\"quoted\\\" \\\\ line\\n\\t\\r \t $ % {}\"",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "[]",
      "[1, 2, 3,]",
      "[\n  1,\n  \"a\"\n  ,\n  [false]\n]",
      "{}",
      "{\n}",
      "{ a = 1, b = \"x\" }",
      "{ a = 1\n  b = [1,\n 2]\n\n  \"quoted key\": {c = null},\n}",
      ("{\n  name = \"var_1\"\n  items = [\n    { id = 0, label = \"item-0\", on = true, tags = "
       "[\"a\", \"bc\"] },\n  ]\n}"),
      "{ in = 1, if = 2, _x-y = 3 }",
      "\r\n[1,\r\n2]\r\n",
      "{ a = 1\r\n b = 2 }",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  for (const char* src : kCases) {
    EXPECT_TRUE(IsPlainLiteralExpression(src)) << src;
    EXPECT_TRUE(ParsesCleanly(src)) << src;
  }
}

// What the check refuses: text the parser rejects, and text it accepts that is not plain literal
// values (left to the full parse).
TEST(PlainLiteralExpression, RefusesEverythingElse) {
  const char* const kRejected[] = {
      "",
      "[1 2]",
      "[1,,2]",
      "[,]",
      "{ a = 1 b = 2 }",
      "{ a\n= 1 }",
      "{ a =\n1 }",
      "{ , }",
      "{ a = 1,, }",
      "\"unterminated",
      "\"bad \\q escape\"",
      "\"bad \\u12 escape\"",
      "\"line\nbreak\"",
      "\"\xff\"",
      "1 2",
      "[1] ]",
      "1e999999",
      "[1;2]",
      "{ for = 1 }",
      "[for]",
  };
  for (const char* src : kRejected) {
    EXPECT_FALSE(IsPlainLiteralExpression(src)) << src;
    EXPECT_FALSE(ParsesCleanly(src)) << src;
  }
  const char* const kNotPlain[] = {
      "var.x",
      "upper(\"a\")",
      "1 + 2",
      "-x",
      "[1, 2][0]",
      "true ? 1 : 2",
      "\"${var.x}\"",
      "\"%{if true}a%{endif}\"",
      "\"\\u00e9\"",
      "\"$${x} %%{y}\"",
      "<<EOT\nx\nEOT\n",
      "# comment\n1",
      "[for x in [] : x]",
      "{ for k, v in {} : k => v }",
      "{ (k) = 1 }",
      "{ a.b = 1 }",
      "1e5",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  for (const char* src : kNotPlain) {
    EXPECT_FALSE(IsPlainLiteralExpression(src)) << src;
    EXPECT_TRUE(ParsesCleanly(src)) << src;
  }
}

// The check may say no to text that parses, never yes to text that does not: random pieces of the
// shapes it knows, and of some it does not, put together and compared with the parser.
TEST(PlainLiteralExpression, NeverAcceptsWhatTheParserRejects) {
  static constexpr std::string_view kPieces[] = {
      "[",       "]",     "{",       "}",        ",",          "\n",           " = ",
      ":",       "a",     "for",     "1",        "-",          "2.5",          "1.",
      "1e3",     "\"x\"", "\"\\q\"", "\"${a}\"", "true",       "null",         " ",
      "#c\n",    "(",     ")",       ".",        "\"",         "\r\n",         "\t",
      "\r",      "a-b",   "_x",      "$${",      "\"\t\x01\"", "\"\xc3\xa9\"", "\xc3\xa9",
      "\"\\n\"",
  };
  std::mt19937 rng(20261217);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string src;
    const int n = 1 + static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) src += kPieces[rng() % std::size(kPieces)];
    if (!IsPlainLiteralExpression(src)) continue;
    ++accepted;
    ASSERT_TRUE(ParsesCleanly(src)) << src;
  }
  // The pieces make accepted text often enough for the comparison to mean something.
  EXPECT_GT(accepted, 200);
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax
