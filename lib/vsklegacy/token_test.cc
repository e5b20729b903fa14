/*
 * Checks the step from token text to value for numbers, booleans, strings and heredocs, along with
 * the strconv functions for unquoting, integers and case folding. Rows of the value tables pass
 * through Tok into Token::Value, and the outcome is compared with the wanted value or the full
 * error text. Some strconv functions are called directly, for input the token tables leave out.
 * Each loop traces its row's text, so a failure names its row.
 */
#include "lib/vsklegacy/token/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "lib/vsklegacy/strconv/strconv.h"

namespace zvk::vsklegacy::token {
namespace {

TEST(Pos, PrintsLineColumnAndFileName) {
  EXPECT_EQ(Pos{}.String(), "-");
  EXPECT_EQ((Pos{"", 0, 3, 14}).String(), "3:14");
  EXPECT_EQ((Pos{"a", 0, 3, 14}).String(), "a:3:14");
  // The range markers identifier_beg (3) and operator_end (23) have no name of their own, so they
  // print by number.
  EXPECT_EQ(TypeString(3), "token(3)");
  EXPECT_EQ(TypeString(23), "token(23)");
  EXPECT_EQ(TypeString(EOF_), "EOF");
  EXPECT_EQ((Token{RBRACE, Pos{"", 0, 3, 5}, "}"}).String(), "3:5 RBRACE }");
}

Token Tok(Type t, std::string text, bool json = false) {
  Token k;
  k.Type = t;
  k.Text = std::move(text);
  k.JSON = json;
  return k;
}

TEST(TokenValue, Numbers) {
  struct Case {
    Type type;
    std::string text;
    token::Value want;
  };
  // Variant equality compares the held type before the value, so an int64 8 would not match a
  // double 8.0. A leading 0 means octal: "010" is 1*8 + 0 = 8. The lowest integer has a magnitude
  // one above the highest, so the sign must count in the range check. 1e-400 is too small for a
  // double and becomes 0 without an error.
  for (const Case& c : std::initializer_list<Case>{
           {NUMBER, "-0x1F", std::int64_t{-31}},
           {NUMBER, "010", std::int64_t{8}},
           {NUMBER, "0", std::int64_t{0}},
           {NUMBER, "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
           {NUMBER, "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
           {FLOAT, "1.", 1.0},
           {FLOAT, ".5e3", 500.0},
           {FLOAT, "1e-400", 0.0},
           {BOOL, "true", true},
           {IDENT, "a.b-c", std::string("a.b-c")},
       }) {
    SCOPED_TRACE(c.text);
    auto v = Tok(c.type, c.text).Value();
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(TokenValue, Failures) {
  struct Case {
    Type type;
    std::string text;
    std::string error;
  };
  // "08" fails because the leading 0 selects octal, which has no digit 8. "\400" is octal for 256,
  // one more than a byte holds. Unlike a float that is too small, one that is too large is an
  // error.
  for (const Case& c : std::initializer_list<Case>{
           {NUMBER, "08", R"(parsing "08": invalid syntax)"},
           {NUMBER, "9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
           {FLOAT, "1e999", R"(parsing "1e999": value out of range)"},
           {FLOAT, "1e", R"(parsing "1e": invalid syntax)"},
           {BOOL, "yes", "unknown bool value: yes"},
           {STRING, R"("\400")", R"(unquote "\400" err: invalid syntax)"},
           {COMMENT, "# x", "unimplemented Value for type: COMMENT"},
       }) {
    SCOPED_TRACE(c.text);
    auto v = Tok(c.type, c.text).Value();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), c.error);
  }
}

TEST(TokenValue, Strings) {
  struct Case {
    std::string text;
    bool json;
    std::string want;
  };
  // Quotes inside "${...}" do not end the string, and escapes there stay as written: in the sixth
  // row the inner \n remains two characters while the last one becomes a line feed. "\xff" gives
  // one raw byte, not a code point.
  for (const Case& c : std::initializer_list<Case>{
           {R"("${foo("bar")}")", false, R"(${foo("bar")})"},
           {R"("a\tb")", false, "a\tb"},
           {R"("\x41\u00e9")", false, "A\xC3\xA9"},
           {R"("\xff")", false, "\xFF"},
           {R"("\101")", false, "A"},
           {R"("x${a["\n"]}y\n")", false, "x${a[\"\\n\"]}y\n"},
           {"\"${a\nb}\"", false, "${a\nb}"},
           {"", false, ""},  // a JSON null
           {"", true, ""},
           {R"("a\u00e9\"")", true, "a\xC3\xA9\""},  // standard unquoting
           {R"("${x}\n")", true, "${x}\n"},
           {"\"caf\xC3\xA9\"", false, "caf\xC3\xA9"},
       }) {
    SCOPED_TRACE(c.text);
    auto v = Tok(STRING, c.text, c.json).Value();
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(std::get<std::string>(*v), c.want);
  }
}

TEST(Unquote, RefusesWhatTheLanguageDoesNot) {
  // The refusals include an unclosed "${", a line feed outside an interpolation, text after the
  // closing quote, and invalid UTF-8 inside an interpolation.
  for (std::string_view bad : {R"('a')", R"("${a")", R"("a\'")", "\"a\nb\"", R"("a"b")", R"("\")",
                               R"("\q")", R"("\U00110000")", "\"\"x", "\"", "\"${\xFF}\""}) {
    SCOPED_TRACE(bad);
    auto v = strconv::Unquote(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Is(strconv::ErrSyntax));
  }
  // The standard form has no interpolation: a line feed inside "${...}" is still refused, and
  // surrogate halves are not characters.
  EXPECT_FALSE(strconv::UnquoteStandard("\"${a\nb}\"").has_value());
  EXPECT_FALSE(strconv::UnquoteStandard(R"("\ud800")").has_value());
  EXPECT_TRUE(strconv::Unquote(R"("\ud800")").has_value());
}

TEST(ParseInt, PrefixesAndUnderscores) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // An underscore may also follow the base prefix, as in "-0x_1F".
  for (const Case& c : std::initializer_list<Case>{
           {"0x10", 16}, {"0o17", 15}, {"0b101", 5}, {"1_000", 1000}, {"-0x_1F", -31}, {"+7", 7}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strconv::ParseInt(c.text).value(), c.want);
  }
  for (std::string_view bad : {"", "-", "1_", "_1", "1__0", "0x", "12a", "0b2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(strconv::ParseInt(bad).has_value());
  }
}

TEST(Heredoc, BodiesOfBothForms) {
  struct Case {
    std::string_view text, want;
  };
  // The plain form cuts only the closing marker, so the two spaces before it stay in the body. The
  // "<<-" form takes the marker's indent off the lines: with 4 spaces, "      b" keeps 2. A body
  // line without that indent, like "x", is kept whole.
  for (const Case& c : std::initializer_list<Case>{
           {"<<EOF\nhello\nEOF\n", "hello\n"},
           {"<<EOF\nhello\n  EOF\n", "hello\n  "},
           {"<<-EOF\n    a\n      b\n    EOF\n", "a\n  b\n"},
           {"<<-EOF\nx\n  EOF\n", "x\n"},
           {"<<EOF\nEOF\n", ""},
       }) {
    SCOPED_TRACE(c.text);
    auto v = Tok(HEREDOC, std::string(c.text)).Value();
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(std::get<std::string>(*v), c.want);
  }
  EXPECT_EQ(UnindentHeredoc("<<EOF").error().Message(), "heredoc doesn't contain newline");
}

TEST(EqualFold, MatchesUnderSimpleCaseFolding) {
  EXPECT_TRUE(strconv::EqualFold("Description", "DESCRIPTION"));
  // The literals are split because a hex escape takes every hex digit that follows, so an "e"
  // right after \x9F would become part of it.
  EXPECT_TRUE(
      strconv::EqualFold("stra\xC3\x9F"
                         "e",
                         "STRA\xC3\x9F"
                         "E"));
  EXPECT_TRUE(strconv::EqualFold("\xCE\xA3", "\xCF\x82"));  // capital and final sigma
  EXPECT_FALSE(strconv::EqualFold("ab", "abc"));
  EXPECT_FALSE(strconv::EqualFold("a", "b"));
}

}  // namespace
}  // namespace zvk::vsklegacy::token
