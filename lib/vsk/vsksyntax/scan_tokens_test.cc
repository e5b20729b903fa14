/*
 * Checks the scanner from several sides. Tables of literal inputs are scanned, rendered to text
 * and compared with the wanted tokens, while separate tables compare source positions and the
 * diagnostics of the Lex functions. Inputs too varied to list are held to general properties
 * instead: no byte lost, no token out of order, columns equal to an independent count. The batched
 * stream and the scan's record of rejected tokens are compared with a whole scan and a full check
 * of the same source. Tokens are views into the source, so each test keeps its source string alive
 * and unchanged while it reads them.
 */
#include "lib/vsk/vsksyntax/scan_tokens.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/vsk/grapheme.h"
#include "lib/vsk/vsksyntax/lex.h"

namespace zvk::vsk::vsksyntax {
namespace {

// A wanted token carries type and text but no position; positions have their own table in the
// Ranges test. The bytes view string literals, which live as long as the program.
struct Tok {
  TokenType type;
  std::string_view bytes;
};

// "TokenIdent:a TokenMinus:- ..." without the final TokenEOF, which is checked separately.
std::string Render(const Tokens& toks) {
  std::string out;
  // Writing the bound as i + 1 < size() rather than i < size() - 1 keeps an empty list from
  // wrapping around: 0 + 1 < 0 is false, so the result is an empty string. The last token is
  // dropped whatever its type, which is why callers test it themselves.
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += String(toks[i].Type) + ":" + std::string(toks[i].Bytes);
  }
  return out;
}

// Must produce exactly the format of the overload above, since the two strings are compared with
// each other. It renders all elements, because the wanted lists leave out TokenEOF.
std::string Render(const std::vector<Tok>& toks) {
  std::string out;
  for (const Tok& t : toks) {
    if (!out.empty()) out += ' ';
    out += String(t.type) + ":" + std::string(t.bytes);
  }
  return out;
}

// An empty want means that nothing but TokenEOF is expected. A view built from a literal stops at
// the first NUL, so an input containing a NUL byte would need an explicit length.
struct Case {
  std::string_view src;
  std::vector<Tok> want;
};

// Compares rendered text rather than token objects, so a failure prints both token lists in
// readable form. A failed ASSERT leaves this function and skips the remaining cases of the table,
// while a failed EXPECT lets them run.
void Check(scanMode mode, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode << " input: " << c.src);
    const Tokens toks = scanTokens(c.src, "t.vsk", InitialPos, mode);
    // Guards the back() calls below, which are undefined on an empty list.
    ASSERT_FALSE(toks.empty());
    EXPECT_EQ(toks.back().Type, TokenEOF);
    EXPECT_TRUE(toks.back().Bytes.empty());
    // The scan starts at byte 0, so the empty TokenEOF must sit exactly at the source length: for
    // "a - b" that is byte 5. This catches a scan that stops early even when the tokens before it
    // match.
    EXPECT_EQ(toks.back().Range().Start.Byte, static_cast<int64_t>(c.src.size()));
    EXPECT_EQ(Render(toks), Render(c.want));
  }
}

TEST(ScanTokens, NormalContext) {
  // The byte cases separate two kinds of bad input. Bytes that do not form a complete sequence
  // give one TokenBadUTF8 each, so "\xe2\x82" gives two. Bytes with the shape of a sequence but no
  // allowed character, such as an encoded surrogate or an overlong form, stay together as one
  // TokenInvalid.
  Check(scanNormal,
        {
            {"", {}},
            {" \t  ", {}},
            {"a-b", {{TokenIdent, "a-b"}}},
            {"a - b", {{TokenIdent, "a"}, {TokenMinus, "-"}, {TokenIdent, "b"}}},
            {"-1", {{TokenMinus, "-"}, {TokenNumberLit, "1"}}},
            {"1.5.6", {{TokenNumberLit, "1.5.6"}}},
            {"1..5", {{TokenNumberLit, "1..5"}}},
            {"1.", {{TokenNumberLit, "1"}, {TokenDot, "."}}},
            {"1e", {{TokenNumberLit, "1"}, {TokenIdent, "e"}}},
            {"1e+5 2E-3 4e+",
             {{TokenNumberLit, "1e+5"},
              {TokenNumberLit, "2E-3"},
              {TokenNumberLit, "4"},
              {TokenIdent, "e"},
              {TokenPlus, "+"}}},
            {"0x10", {{TokenNumberLit, "0"}, {TokenIdent, "x10"}}},
            {"1_000", {{TokenNumberLit, "1"}, {TokenIdent, "_000"}}},
            {".5", {{TokenDot, "."}, {TokenNumberLit, "5"}}},
            {"=>=", {{TokenFatArrow, "=>"}, {TokenEqual, "="}}},
            {"<<=", {{TokenLessThan, "<"}, {TokenLessThanEq, "<="}}},
            {"**", {{TokenStar, "*"}, {TokenStar, "*"}}},
            {"... ..", {{TokenEllipsis, "..."}, {TokenDot, "."}, {TokenDot, "."}}},
            {"== != >= <= && || :: ? :",
             {{TokenEqualOp, "=="},
              {TokenNotEqual, "!="},
              {TokenGreaterThanEq, ">="},
              {TokenLessThanEq, "<="},
              {TokenAnd, "&&"},
              {TokenOr, "||"},
              {TokenDoubleColon, "::"},
              {TokenQuestion, "?"},
              {TokenColon, ":"}}},
            {"& | ^ ~ ' ; `",
             {{TokenBitwiseAnd, "&"},
              {TokenBitwiseOr, "|"},
              {TokenBitwiseXor, "^"},
              {TokenBitwiseNot, "~"},
              {TokenApostrophe, "'"},
              {TokenSemicolon, ";"},
              {TokenBacktick, "`"}}},
            {"# c\r\nx", {{TokenComment, "# c\r\n"}, {TokenIdent, "x"}}},
            {"// c\rx\n", {{TokenComment, "// c\rx\n"}}},
            {"# end", {{TokenComment, "# end"}}},
            {"/* a\n */x", {{TokenComment, "/* a\n */"}, {TokenIdent, "x"}}},
            {"/*/", {{TokenSlash, "/"}, {TokenStar, "*"}, {TokenSlash, "/"}}},
            {"/* c", {{TokenSlash, "/"}, {TokenStar, "*"}, {TokenIdent, "c"}}},
            {"a\rb\r\n\n",
             {{TokenIdent, "a"},
              {TokenInvalid, "\r"},
              {TokenIdent, "b"},
              {TokenNewline, "\r\n"},
              {TokenNewline, "\n"}}},
            {"$", {{TokenInvalid, "$"}}},
            {"${", {{TokenInvalid, "$"}, {TokenOBrace, "{"}}},
            {"@\\\x7f", {{TokenInvalid, "@"}, {TokenInvalid, "\\"}, {TokenInvalid, "\x7f"}}},
            {"{}}", {{TokenOBrace, "{"}, {TokenCBrace, "}"}, {TokenCBrace, "}"}}},
            {"~} ~", {{TokenTemplateSeqEnd, "~}"}, {TokenBitwiseNot, "~"}}},
            {"\xff", {{TokenBadUTF8, "\xff"}}},
            {"\xc3(", {{TokenBadUTF8, "\xc3"}, {TokenOParen, "("}}},
            {"a\xc3\xc3", {{TokenIdent, "a"}, {TokenBadUTF8, "\xc3"}, {TokenBadUTF8, "\xc3"}}},
            {"\xe2\x82", {{TokenBadUTF8, "\xe2"}, {TokenBadUTF8, "\x82"}}},
            {"\xed\xa0\x80", {{TokenInvalid, "\xed\xa0\x80"}}},  // an encoded surrogate
            {"\xc1\x81", {{TokenInvalid, "\xc1\x81"}}},          // overlong "A"
            {"\xf7\xbf\xbf\xbf", {{TokenInvalid, "\xf7\xbf\xbf\xbf"}}},
            {"\xc3\xa9t\xc3\xa9", {{TokenIdent, "\xc3\xa9t\xc3\xa9"}}},
            {"\xc2\xb7 a\xc2\xb7", {{TokenInvalid, "\xc2\xb7"}, {TokenIdent, "a\xc2\xb7"}}},
            {"\xf0\x9f\x98\x80", {{TokenInvalid, "\xf0\x9f\x98\x80"}}},
            {"a\xef\xbb\xbf", {{TokenIdent, "a"}, {TokenInvalid, "\xef\xbb\xbf"}}},
            {"\xe2\x80\x9cx\xe2\x80\x9d",
             {{TokenInvalid, "\xe2\x80\x9c"}, {TokenIdent, "x"}, {TokenInvalid, "\xe2\x80\x9d"}}},
            // Assigned after Unicode 9.0: U+1C80 (9.0) is a letter, U+0860 (10.0) is not.
            {"\xe1\xb2\x80 \xe0\xa1\xa0",
             {{TokenIdent, "\xe1\xb2\x80"}, {TokenInvalid, "\xe0\xa1\xa0"}}},
        });
}

// A "$" or "%" that opens no sequence is a literal token of its own, so "a$b" gives three
// TokenQuotedLit. At the end of the input the same "$" is TokenInvalid instead. "$${" is a single
// escape token that opens nothing, which leaves the later "}" as plain text. A newline does not
// end the string: it becomes TokenQuotedNewline and the literal goes on after it, with a run of
// newlines kept in one token.
TEST(ScanTokens, QuotedStrings) {
  Check(scanNormal,
        {
            {R"("a$b")",
             {{TokenOQuote, "\""},
              {TokenQuotedLit, "a"},
              {TokenQuotedLit, "$"},
              {TokenQuotedLit, "b"},
              {TokenCQuote, "\""}}},
            {R"("$${x}")",
             {{TokenOQuote, "\""},
              {TokenQuotedLit, "$${"},
              {TokenQuotedLit, "x}"},
              {TokenCQuote, "\""}}},
            {R"("%%{~ %")",
             {{TokenOQuote, "\""},
              {TokenQuotedLit, "%%{~"},
              {TokenQuotedLit, " "},
              {TokenQuotedLit, "%"},
              {TokenCQuote, "\""}}},
            {R"("a\"b\\")",
             {{TokenOQuote, "\""}, {TokenQuotedLit, R"(a\"b\\)"}, {TokenCQuote, "\""}}},
            {"\"a\nb\"",
             {{TokenOQuote, "\""},
              {TokenQuotedLit, "a"},
              {TokenQuotedNewline, "\n"},
              {TokenQuotedLit, "b"},
              {TokenCQuote, "\""}}},
            {"\"\n\n\r\n\"",
             {{TokenOQuote, "\""}, {TokenQuotedNewline, "\n\n\r\n"}, {TokenCQuote, "\""}}},
            {"\"\r\"", {{TokenOQuote, "\""}, {TokenQuotedNewline, "\r"}, {TokenCQuote, "\""}}},
            {"\"a\\\nb",
             {{TokenOQuote, "\""},
              {TokenQuotedLit, "a"},
              {TokenInvalid, "\\"},
              {TokenQuotedNewline, "\n"},
              {TokenQuotedLit, "b"}}},
            {"\"\\\xff\"",
             {{TokenOQuote, "\""},
              {TokenInvalid, "\\"},
              {TokenBadUTF8, "\xff"},
              {TokenCQuote, "\""}}},
            {"\"abc", {{TokenOQuote, "\""}, {TokenQuotedLit, "abc"}}},
            {"\"", {{TokenOQuote, "\""}}},
            {"\"a\xc3\xa9"
             "b\\\"$x\"",
             {{TokenOQuote, "\""},
              {TokenQuotedLit,
               "a\xc3\xa9"
               "b\\\""},
              {TokenQuotedLit, "$"},
              {TokenQuotedLit, "x"},
              {TokenCQuote, "\""}}},
            {"\"abc$", {{TokenOQuote, "\""}, {TokenQuotedLit, "abc"}, {TokenInvalid, "$"}}},
            {"\"abc\\", {{TokenOQuote, "\""}, {TokenQuotedLit, "abc"}, {TokenInvalid, "\\"}}},
            {"\"x\xc3\xc3y",
             {{TokenOQuote, "\""},
              {TokenQuotedLit, "x"},
              {TokenBadUTF8, "\xc3"},
              {TokenBadUTF8, "\xc3"},
              {TokenQuotedLit, "y"}}},
            // Brace counting: only the brace that balances the introducer ends the sequence.
            {R"("${ {a=1} }")",
             {{TokenOQuote, "\""},
              {TokenTemplateInterp, "${"},
              {TokenOBrace, "{"},
              {TokenIdent, "a"},
              {TokenEqual, "="},
              {TokenNumberLit, "1"},
              {TokenCBrace, "}"},
              {TokenTemplateSeqEnd, "}"},
              {TokenCQuote, "\""}}},
            {R"("${~x~}%{~ if y ~}}")",
             {{TokenOQuote, "\""},
              {TokenTemplateInterp, "${~"},
              {TokenIdent, "x"},
              {TokenTemplateSeqEnd, "~}"},
              {TokenTemplateControl, "%{~"},
              {TokenIdent, "if"},
              {TokenIdent, "y"},
              {TokenTemplateSeqEnd, "~}"},
              {TokenQuotedLit, "}"},
              {TokenCQuote, "\""}}},
            {R"("${"${a}"}")",
             {{TokenOQuote, "\""},
              {TokenTemplateInterp, "${"},
              {TokenOQuote, "\""},
              {TokenTemplateInterp, "${"},
              {TokenIdent, "a"},
              {TokenTemplateSeqEnd, "}"},
              {TokenCQuote, "\""},
              {TokenTemplateSeqEnd, "}"},
              {TokenCQuote, "\""}}},
            {R"("${ } } x")",
             {{TokenOQuote, "\""},
              {TokenTemplateInterp, "${"},
              {TokenTemplateSeqEnd, "}"},
              {TokenQuotedLit, " } x"},
              {TokenCQuote, "\""}}},
        });
}

// The opener needs its newline: "<<EOT" at the end of the input, or with more text on the line,
// falls back to two "<" tokens and an identifier. The closing marker also needs a newline after
// it, so a final "EOT" without one is still a TokenStringLit. The closing token includes the
// blanks around the marker but leaves the newline, or "\r\n", to a TokenNewline. After "${x}" on
// the same line, "EOT" is text and does not close the heredoc.
TEST(ScanTokens, Heredocs) {
  Check(scanNormal,
        {
            {"<<EOT\nhello\nEOT\n",
             {{TokenOHeredoc, "<<EOT\n"},
              {TokenStringLit, "hello\n"},
              {TokenCHeredoc, "EOT"},
              {TokenNewline, "\n"}}},
            {"<<EOT\n  EOT  \n",
             {{TokenOHeredoc, "<<EOT\n"}, {TokenCHeredoc, "  EOT  "}, {TokenNewline, "\n"}}},
            {"<<EOT\nEOTX\nx EOT\nEOT",
             {{TokenOHeredoc, "<<EOT\n"},
              {TokenStringLit, "EOTX\n"},
              {TokenStringLit, "x EOT\n"},
              {TokenStringLit, "EOT"}}},
            {"<<-EOT\n  a\n  EOT\n",
             {{TokenOHeredoc, "<<-EOT\n"},
              {TokenStringLit, "  a\n"},
              {TokenCHeredoc, "  EOT"},
              {TokenNewline, "\n"}}},
            {"<<E-T\nE-T\n",
             {{TokenOHeredoc, "<<E-T\n"}, {TokenCHeredoc, "E-T"}, {TokenNewline, "\n"}}},
            {"<<-\n",
             {{TokenLessThan, "<"}, {TokenLessThan, "<"}, {TokenMinus, "-"}, {TokenNewline, "\n"}}},
            {"<<EOT x\n",
             {{TokenLessThan, "<"},
              {TokenLessThan, "<"},
              {TokenIdent, "EOT"},
              {TokenIdent, "x"},
              {TokenNewline, "\n"}}},
            {"<<EOT", {{TokenLessThan, "<"}, {TokenLessThan, "<"}, {TokenIdent, "EOT"}}},
            {"<<EOT\r\nx\r\nEOT\n",
             {{TokenOHeredoc, "<<EOT\r\n"},
              {TokenStringLit, "x\r\n"},
              {TokenCHeredoc, "EOT"},
              {TokenNewline, "\n"}}},
            {"<<EOT\nEOT\r\n",
             {{TokenOHeredoc, "<<EOT\n"}, {TokenCHeredoc, "EOT"}, {TokenNewline, "\r\n"}}},
            {"<<EOT\na$bc\na$b\nEOT\n",
             {{TokenOHeredoc, "<<EOT\n"},
              {TokenStringLit, "a"},
              {TokenStringLit, "$"},
              {TokenStringLit, "bc\n"},
              {TokenStringLit, "a"},
              {TokenStringLit, "$b"},
              {TokenStringLit, "\n"},
              {TokenCHeredoc, "EOT"},
              {TokenNewline, "\n"}}},
            {"<<EOT\n$${x}\nEOT\n",
             {{TokenOHeredoc, "<<EOT\n"},
              {TokenStringLit, "$${"},
              {TokenStringLit, "x}\n"},
              {TokenCHeredoc, "EOT"},
              {TokenNewline, "\n"}}},
            {"<<EOT\n${x}EOT\nEOT\n",
             {{TokenOHeredoc, "<<EOT\n"},
              {TokenTemplateInterp, "${"},
              {TokenIdent, "x"},
              {TokenTemplateSeqEnd, "}"},
              {TokenStringLit, "EOT\n"},
              {TokenCHeredoc, "EOT"},
              {TokenNewline, "\n"}}},
            {"<<EOT\n\xff EOT\n",
             {{TokenOHeredoc, "<<EOT\n"},
              {TokenBadUTF8, "\xff"},
              {TokenCHeredoc, " EOT"},
              {TokenNewline, "\n"}}},
            {"<<EOT\nab\rcd\nEOT\n",
             {{TokenOHeredoc, "<<EOT\n"}, {TokenStringLit, "ab"}, {TokenInvalid, "\rcd\nEOT\n"}}},
            {"<<EOT\nx$", {{TokenOHeredoc, "<<EOT\n"}, {TokenStringLit, "x"}, {TokenInvalid, "$"}}},
            // Nested: the inner heredoc closes first, by its own marker.
            {"<<A\n${<<B\nA\nB\n}\nA\n",
             {{TokenOHeredoc, "<<A\n"},
              {TokenTemplateInterp, "${"},
              {TokenOHeredoc, "<<B\n"},
              {TokenStringLit, "A\n"},
              {TokenCHeredoc, "B"},
              {TokenNewline, "\n"},
              {TokenTemplateSeqEnd, "}"},
              {TokenStringLit, "\n"},
              {TokenCHeredoc, "A"},
              {TokenNewline, "\n"}}},
        });
}

TEST(ScanTokens, OtherModes) {
  // In a bare template, quotes and a stray "}" are plain text, since there is no enclosing string
  // or sequence to close. A final "$" is literal here, but inside a quoted string within "${" it
  // is TokenInvalid, as in the normal mode: the innermost context decides.
  Check(scanTemplate, {
                          {"a\nb", {{TokenStringLit, "a\n"}, {TokenStringLit, "b"}}},
                          {"x$", {{TokenStringLit, "x"}, {TokenStringLit, "$"}}},
                          {"} \"q\"", {{TokenStringLit, "} \"q\""}}},
                          {"Hello, ${name}!",
                           {{TokenStringLit, "Hello, "},
                            {TokenTemplateInterp, "${"},
                            {TokenIdent, "name"},
                            {TokenTemplateSeqEnd, "}"},
                            {TokenStringLit, "!"}}},
                          {"a\rb\nc", {{TokenStringLit, "a"}, {TokenStringLit, "\rb\nc"}}},
                          {"${\"a$",
                           {{TokenTemplateInterp, "${"},
                            {TokenOQuote, "\""},
                            {TokenQuotedLit, "a"},
                            {TokenInvalid, "$"}}},
                          {"\xc3\xc3", {{TokenBadUTF8, "\xc3"}, {TokenBadUTF8, "\xc3"}}},
                      });
  // This mode does not skip blanks: the space in "a b" becomes a TokenInvalid between two
  // identifiers. A leading digit is rejected in the same way, and the identifier starts after it.
  Check(scanIdentOnly,
        {
            {"a b", {{TokenIdent, "a"}, {TokenInvalid, " "}, {TokenIdent, "b"}}},
            {"a\xc3\xc3", {{TokenIdent, "a"}, {TokenBadUTF8, "\xc3"}, {TokenBadUTF8, "\xc3"}}},
            {"1a", {{TokenInvalid, "1"}, {TokenIdent, "a"}}},
        });
}

// Positions are written as line, column, byte. Lines and columns count from 1 and bytes from 0, so
// {1, 3, 2} is the third column of the first line, two bytes in. The end position is the one just
// past the token.
struct RangeCase {
  std::string_view src;
  size_t index;  // which token
  Range want;
};

TEST(ScanTokens, Ranges) {
  const std::vector<RangeCase> cases = {
      {"  a", 0, {"t.vsk", {1, 3, 2}, {1, 4, 3}}},
      {"# x\n  b", 0, {"t.vsk", {1, 1, 0}, {2, 1, 4}}},
      {"# x\n  b", 1, {"t.vsk", {2, 3, 6}, {2, 4, 7}}},
      {"\tb", 0, {"t.vsk", {1, 2, 1}, {1, 3, 2}}},
      {"e\xcc\x81 x", 0, {"t.vsk", {1, 1, 0}, {1, 2, 3}}},  // e + combining acute: one column
      {"e\xcc\x81 x", 1, {"t.vsk", {1, 3, 4}, {1, 4, 5}}},
      {"\"a\nb\"", 2, {"t.vsk", {1, 3, 2}, {2, 1, 3}}},
      {"a\rb", 1, {"t.vsk", {1, 2, 1}, {1, 3, 2}}},  // a lone CR is one column, no new line
      {"\xef\xbb\xbf"
       "ab",
       0,
       {"t.vsk", {1, 1, 3}, {1, 3, 5}}},
      {"ab", 1, {"t.vsk", {1, 3, 2}, {1, 3, 2}}},  // TokenEOF is empty
      {"<<EOT\nx\nEOT\n", 2, {"t.vsk", {3, 1, 8}, {3, 4, 11}}},
      // Clusters never join across a token boundary: a prepended mark ending one token and a
      // combining mark starting the next count alone.
      {"\xd8\x80 x", 1, {"t.vsk", {1, 3, 3}, {1, 4, 4}}},
      {"+\xcc\x81x", 2, {"t.vsk", {1, 3, 3}, {1, 4, 4}}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.src);
    const Tokens toks = scanTokens(c.src, "t.vsk", InitialPos, scanNormal);
    // Stops before the index would run past the list. TokenEOF counts as an element, so index 1 is
    // valid for "ab".
    ASSERT_GT(toks.size(), c.index);
    EXPECT_EQ(toks[c.index].Range(), c.want) << toks[c.index].Range().String();
  }
  // A fragment starting at a given position, with a byte-order mark.
  const Tokens toks = scanTokens("\xef\xbb\xbf x", "f", Pos{4, 7, 100}, scanNormal);
  // The byte-order mark adds 3 bytes but no column, and the space adds one of each. From {4, 7,
  // 100} the "x" therefore starts at column 8 and byte 104.
  EXPECT_EQ(toks[0].Range(), (Range{"f", {4, 8, 104}, {4, 9, 105}}));
}

// Clusters break at token boundaries wherever the non-ASCII bytes that need it stand: a combining
// mark after "+" is a column of its own near the start or the end of a long source.
TEST(ScanTokens, ClusterBreaksAnywhereInTheSource) {
  // The outer sizes move the mark along the source, and the inner ones change how much text
  // follows it; all nine pairs must agree on the column rule.
  for (size_t before : {0, 4093, 4100, 9000}) {
    for (size_t after : {0, 3, 5000}) {
      const std::string src = std::string(before, ' ') + "+\xcc\x81x" + std::string(after, ' ');
      SCOPED_TRACE(::testing::Message() << before << " " << after);
      const Tokens toks = scanTokens(src, "t.vsk", InitialPos, scanNormal);
      ASSERT_GE(toks.size(), 3u);
      // The tokens are "+", the lone mark and "x". With "+" in column before + 1 and the mark in a
      // column of its own, "x" stands at before + 3. Had the mark joined the "+", the result would
      // be before + 2.
      EXPECT_EQ(toks[2].Range().Start.Column, static_cast<int64_t>(before + 3));
    }
  }
}

// Columns on a long line come out the same whichever order ranges are asked for in.
TEST(ScanTokens, LongLineRangesInAnyOrder) {
  std::string src;
  // Each round adds 8 columns in 10 bytes, so columns and byte offsets drift apart along the line.
  // The literal is split before "e" because that is a hex digit and would otherwise be read as
  // part of the escape.
  for (int i = 0; i < 800; ++i)
    src +=
        "gr\xc3\xb6\xc3\x9f"
        "e + ";
  const Tokens toks = scanTokens(src, "t.vsk", InitialPos, scanNormal);
  // Computes the column independently, as 1 plus the grapheme clusters before the token. This
  // works because the source is a single line and none of its clusters spans two tokens. For the
  // first "+", six clusters come before it, giving column 7. The offset comes from subtracting
  // pointers, so it holds only for tokens that view this src.
  auto want = [&](const Token& t) {
    const size_t off = static_cast<size_t>(t.Bytes.data() - src.data());
    return static_cast<int64_t>(1 + GraphemeCount(std::string_view(src).substr(0, off)));
  };
  for (size_t i = 0; i < toks.size(); ++i) {
    ASSERT_EQ(toks[i].Range().Start.Column, want(toks[i])) << i;
  }
  // A fresh scan gives a list whose ranges have not been asked for yet, so the backward pass
  // starts from the end of the line without the forward pass before it.
  const Tokens again = scanTokens(src, "t.vsk", InitialPos, scanNormal);
  // The test compares first and then decrements, so i runs from size() - 1 down to 0 and the loop
  // ends without using a wrapped index.
  for (size_t i = again.size(); i-- > 0;) {
    ASSERT_EQ(again[i].Range().Start.Column, want(again[i])) << i;
  }
}

// Every input gives tokens in order, inside the input, ending with one TokenEOF; nothing but
// spaces and tabs falls between tokens.
void CheckInvariants(std::string_view src, scanMode mode) {
  // The ASSERTs below return from this helper alone. A caller that loops over inputs has to look
  // for a fatal failure itself if it wants to stop.
  const Tokens toks = scanTokens(src, "f", InitialPos, mode);
  ASSERT_FALSE(toks.empty());
  ASSERT_EQ(toks.back().Type, TokenEOF);
  // A leading byte-order mark belongs to no token, so the check starts after it; otherwise its 3
  // bytes would be taken for a gap that is neither space nor tab.
  const char* prev_end = src.data() + (src.starts_with("\xef\xbb\xbf") ? 3 : 0);
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    // Each token must start at or after the end of the one before it, which rules out overlaps and
    // tokens out of order.
    ASSERT_GE(t.Bytes.data(), prev_end);
    for (const char* q = prev_end; q < t.Bytes.data(); ++q) {
      ASSERT_TRUE(*q == ' ' || *q == '\t');
    }
    ASSERT_LE(t.Bytes.data() + t.Bytes.size(), src.data() + src.size());
    // Ties the reported positions to the views: the byte length of the range must equal the length
    // of the text.
    ASSERT_EQ(t.Range().End.Byte - t.Range().Start.Byte, static_cast<int64_t>(t.Bytes.size()));
    // An empty token before the end would mean the scan emitted something without moving forward,
    // so that is allowed for the last token alone.
    if (i + 1 < toks.size()) {
      ASSERT_FALSE(t.Bytes.empty());
    }
    prev_end = t.Bytes.data() + t.Bytes.size();
  }
  // By now prev_end is the end of TokenEOF. Together with the gap check above, this shows that the
  // tokens, blanks and byte-order mark account for the entire input.
  ASSERT_EQ(prev_end, src.data() + src.size());
}

TEST(ScanTokens, ArbitraryInputIsAlwaysTokenized) {
  // The pieces are mostly fragments that open, close or half form a construct, so random joins
  // produce what tables tend to miss, such as "<<", "EOT" and "\n" meeting to open a heredoc, or a
  // "\xc3" cut off from its second byte.
  static const std::vector<std::string_view> kPieces = {"a",
                                                        "1",
                                                        ".",
                                                        "e",
                                                        "-",
                                                        "$",
                                                        "%",
                                                        "{",
                                                        "}",
                                                        "~",
                                                        "\"",
                                                        "\\",
                                                        "\n",
                                                        "\r",
                                                        " ",
                                                        "\t",
                                                        "<<",
                                                        "EOT",
                                                        "<<EOT\n",
                                                        "${",
                                                        "%{",
                                                        "$${",
                                                        "#",
                                                        "/*",
                                                        "*/",
                                                        "\xff",
                                                        "\xc3",
                                                        "\xc3\xa9",
                                                        "\xef\xbb\xbf",
                                                        "=",
                                                        "&",
                                                        "|",
                                                        "'",
                                                        "`"};
  // The seed is fixed and the numbers are reduced with % instead of a library distribution, whose
  // results may differ between standard libraries. The same inputs therefore come up on each
  // platform, and a failure can be repeated.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string src;
    // Gives 0 to 23 pieces, so the empty input is among the possible ones.
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) src += kPieces[rng() % kPieces.size()];
    for (scanMode mode : {scanNormal, scanTemplate, scanIdentOnly}) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << mode << ": " << ::testing::PrintToString(src));
      CheckInvariants(src, mode);
      // Ends at the first input that breaks a rule, instead of repeating similar failures for
      // thousands more.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A stream stops each batch as soon as it holds n tokens, wherever that falls: in a run of plain
// tokens, within the tokens of a plain quoted string (cut at once), right before or after a change
// of context, or at the end of the input.
TEST(ScanTokens, StreamBatchesOfAnySize) {
  const std::string src =
      "a = b.c[1] ... => == # x\n\n{ \"s ${d} e\" \"p\" \"\" } <<EOT\nt\nEOT\n  f ; ' `\n# end";
  // The whole scan is the reference that the joined batches must equal for each batch size.
  const Tokens whole = scanTokens(src, "f", InitialPos, scanNormal);
  for (size_t n : {1, 2, 3, 5, 8}) {
    SCOPED_TRACE(n);
    tokenStream stream(src, "f", InitialPos, scanNormal);
    Tokens got;
    size_t batches = 0;
    // Fill appends to the same list each time, so before is updated after the body to mark where
    // the next batch begins. The loop ends when Fill returns false, which it does after the batch
    // holding TokenEOF.
    for (size_t before = 0; stream.Fill(&got, n); before = got.size(), ++batches) {
      // The last batch may be shorter than n because the input ran out.
      if (got.back().Type != TokenEOF) {
        ASSERT_GE(got.size() - before, n);
      }
    }
    // Keeps the stream from passing by handing over everything at once. The source has 38 tokens,
    // so n = 8 requires more than 38 / 9 = 4 batches.
    EXPECT_GT(batches, whole.size() / (n + 1));
    EXPECT_EQ(Render(got), Render(whole));
    EXPECT_EQ(got.size(), whole.size());
    // Nothing is left to scan at this point, so the answer has to come from what was noticed in
    // the batches already handed out.
    EXPECT_FALSE(stream.ReportsNothing());  // ";", "'" and "`"
  }
}

TEST(ScanTokens, DeepNestingEndsTheScan) {
  std::string src;
  // Each round opens a quoted string and, inside it, a template sequence, in 3 bytes. That makes
  // 256 nested strings, twice the limit.
  for (size_t i = 0; i < 2 * kMaxNestingDepth; ++i) src += "\"${";
  bool too_deep = false;
  Tokens toks = scanTokens(src, "f", InitialPos, scanNormal, &too_deep);
  EXPECT_TRUE(too_deep);
  ASSERT_GE(toks.size(), 2u);
  // The last token is TokenEOF, so the one before it must hold the unscanned rest.
  const Token& rest = toks[toks.size() - 2];
  EXPECT_EQ(rest.Type, TokenInvalid);
  // The first 128 strings fit and take 3 bytes each, so the rest begins with the quote at byte
  // 384. That is column 385, the one named in the message below.
  EXPECT_EQ(rest.Range().Start.Byte, static_cast<int64_t>(kMaxNestingDepth * 3));

  auto [lexed, diags] = LexConfig(src, "f", InitialPos);
  // The rest of the input is one token, so it leads to one diagnostic however many openers it
  // holds.
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Summary, "Too deeply nested");
  EXPECT_EQ(diags.Error(),
            "f:1,385-385: Too deeply nested; Blocks, expressions and templates may be nested at "
            "most 128 levels deep.");

  // Many unclosed block comments cost one search, and heredoc nesting stays bounded too.
  std::string comments(300000, ' ');
  for (size_t i = 0; i < comments.size(); i += 3) comments.replace(i, 2, "/*");
  CheckInvariants(comments, scanNormal);
  std::string heredocs;
  // Each round puts a heredoc inside a template sequence of the one before, reaching far beyond
  // the limit of 128.
  for (int i = 0; i < 5000; ++i) heredocs += "<<A\n${";
  bool deep = false;
  scanTokens(heredocs, "f", InitialPos, scanNormal, &deep);
  EXPECT_TRUE(deep);
}

TEST(Lex, InvalidTokenDiagnostics) {
  struct DiagCase {
    std::string_view src;
    std::vector<std::string> want;  // Error() of each diagnostic
  };
  const std::string bitwise = "Unsupported operator; Bitwise operators are not supported.";
  const std::string apos =
      "Invalid character; Single quotes are not valid. Use double quotes (\") to enclose strings.";
  // The wanted lists also fix how repeats are thinned out. The second "&" adds nothing to the
  // first, six single quotes give two diagnostics, and "a;b;" gives one. Of the two curly quotes,
  // the double one gets the hint about straight quotes and the single one gets the general
  // message.
  const std::vector<DiagCase> cases = {
      {"& | ^ ~ &",
       {"f:1,1-2: " + bitwise + " Did you mean boolean AND (\"&&\")?",
        "f:1,3-4: " + bitwise + " Did you mean boolean OR (\"||\")?", "f:1,5-6: " + bitwise,
        "f:1,7-8: " + bitwise + " Did you mean boolean NOT (\"!\")?"}},
      {"'' '' ''", {"f:1,1-2: " + apos, "f:1,4-5: " + apos}},
      {"a;b;",
       {"f:1,2-3: Invalid character; The \";\" character is not valid. Use newlines to "
        "separate arguments and blocks, and commas to separate items in collection "
        "values."}},
      {"` ` `",
       {"f:1,1-2: Invalid character; The \"`\" character is not valid. To create a "
        "multi-line string, use the \"heredoc\" syntax, like \"<<EOT\".",
        "f:1,5-6: Invalid character; The \"`\" character is not valid. To create a "
        "multi-line string, use the \"heredoc\" syntax, like \"<<EOT\"."}},
      {"\"a\nb\"",
       {"f:1,3-2,1: Invalid multi-line string; Quoted strings may not be split over "
        "multiple lines. To produce a multi-line string, either use the \\n escape "
        "to represent a newline character or use the \"heredoc\" multi-line "
        "template syntax."}},
      {"\xe2\x80\x9c \xe2\x80\x98",
       {"f:1,1-2: Invalid character; \"Curly quotes\" are not valid here. These can sometimes "
        "be inadvertently introduced when sharing code via documents or discussion forums. It "
        "might help to replace the character with a \"straight quote\".",
        "f:1,3-4: Invalid character; This character is not used within the language."}},
      {"\xff\xfe a \xff",
       {"f:1,1-2: Invalid character encoding; All input files must be UTF-8 "
        "encoded. Ensure that UTF-8 encoding is selected in your editor."}},
      {"a = \"b\" # fine", {}},
  };
  for (const DiagCase& c : cases) {
    SCOPED_TRACE(c.src);
    auto [toks, diags] = LexConfig(c.src, "f", InitialPos);
    std::vector<std::string> got;
    for (const auto& d : diags) {
      // Severity is compared separately because the wanted Error() texts do not show it.
      EXPECT_EQ(d->Severity, DiagError);
      got.push_back(d->Error());
    }
    EXPECT_EQ(got, c.want);
  }
  auto [toks, diags] = LexTemplate("a & ${b & c}", "f", InitialPos);
  ASSERT_EQ(diags.size(), 1u);  // the "&" in literal text is no operator
  // The operator inside the sequence is the ninth column of the template, which tells it apart
  // from the "&" in column 3.
  EXPECT_EQ(diags[0]->Subject->String(), "f:1,9-10");
}

// The scan's own note of rejected tokens, which spares the full check when it is clear, agrees
// with the check for every ASCII character, in expressions, quoted strings and heredocs alike.
TEST(Lex, RejectedTokensAreNotedForEveryCharacter) {
  // Covers all 128 ASCII values, NUL among them: ch is built with an explicit length and the
  // sources are std::string, so a NUL stays in the input instead of ending it.
  for (int b = 0; b < 128; ++b) {
    const std::string ch(1, static_cast<char>(b));
    for (const std::string& src :
         {"a " + ch + " b\n", "x = \"" + ch + "\"\n", "x = <<EOT\n" + ch + "\nEOT\n"}) {
      SCOPED_TRACE(::testing::PrintToString(src));
      const Tokens toks = scanTokens(src, "f", InitialPos, scanNormal);
      const std::vector<Token> all(toks.begin(), toks.end());
      // The full check over a finished token list serves as the reference. Whether it reports
      // anything is what gets compared below, not the text or number of its diagnostics.
      const bool want = !checkInvalidTokens(all).empty();
      EXPECT_EQ(!LexConfig(src, "f", InitialPos).second.empty(), want);
      tokenStream stream(src, "f", InitialPos, scanNormal);
      // Fill is never called on this stream, so ReportsNothing has to scan the entire input
      // itself, unlike in the batch test, where it comes after the last batch.
      EXPECT_EQ(!stream.ReportsNothing(), want);
    }
  }
}

// A dash, a digit and U+00B7 may continue an identifier but not start one: "a-b", "a1" and
// "a\xc2\xb7" pass, while "-a", "1a" and a lone U+00B7 do not.
TEST(Lex, ValidIdentifier) {
  for (std::string_view s : {"a", "a-b", "_x", "\xc3\xa9", "a1", "a\xc2\xb7"}) {
    EXPECT_TRUE(ValidIdentifier(s)) << s;
  }
  // The whole string has to be the identifier, so a trailing newline or bad byte is refused. So is
  // a leading byte-order mark, although a scan would skip it. That literal is split because "a" is
  // a hex digit and would extend the escape.
  for (std::string_view s : {"", "1a", "a b", "a.b", "-a", "a\n", "a\xff", "\xc2\xb7",
                             "\xef\xbb\xbf"
                             "a"}) {
    EXPECT_FALSE(ValidIdentifier(s)) << ::testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax
