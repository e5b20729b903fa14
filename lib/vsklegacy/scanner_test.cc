/*
 * Runs the native scanner over short sources and compares its tokens and errors as plain strings.
 * ScanAll drives a scanner to the end of input and gathers both lists, so a table row needs just a
 * source and the expected texts. One table demands exact tokens and no errors, the other checks
 * errors with their positions, and the last test covers reading at and past the end.
 */
#include "lib/vsklegacy/scanner/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zvk::vsklegacy::scanner {
namespace {

struct Scanned {
  std::vector<std::string> tokens;  // "TYPE text", up to EOF
  std::vector<std::string> errors;  // "line:column: message"
};

Scanned ScanAll(std::string_view src) {
  Scanned out;
  Scanner s(src);
  s.Error = [&](const token::Pos& pos, const std::string& msg) {
    out.errors.push_back(pos.String() + ": " + msg);
  };
  // The bound keeps the test from hanging if EOF never comes. A source with more than 100 tokens
  // would be cut off here without notice.
  for (int i = 0; i < 100; ++i) {
    token::Token t = s.Scan();
    if (t.Type == token::EOF_) break;
    out.tokens.push_back(token::TypeString(t.Type) + " " + t.Text);
  }
  return out;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Scanner, Tokens) {
  struct Case {
    std::string_view src;
    std::vector<std::string> want;
  };
  // The rows pin down where tokens split: periods and hyphens stay inside a name, a minus joins
  // the digit after it, and 08.5 is a float although 08 alone is an error.
  for (const Case& c : std::initializer_list<Case>{
           {"a.b-c true true.x", {"IDENT a.b-c", "BOOL true", "IDENT true.x"}},
           {"-12 - 12 +12", {"NUMBER -12", "SUB -", "NUMBER 12", "ADD +", "NUMBER 12"}},
           {"0x1F 0777 08.5 09e1", {"NUMBER 0x1F", "NUMBER 0777", "FLOAT 08.5", "FLOAT 09e1"}},
           {"1.5e-3 1e3 .5 .5e3 1.e5 1. 1e",
            {"FLOAT 1.5e-3", "FLOAT 1e3", "FLOAT .5", "FLOAT .5e3", "FLOAT 1.e5", "FLOAT 1.",
             "FLOAT 1e"}},
           {"[{,}]=. x",
            {"LBRACK [", "LBRACE {", "COMMA ,", "RBRACE }", "RBRACK ]", "ASSIGN =", "PERIOD .",
             "IDENT x"}},
           {"\"a${b(\"c\"\n)}\" \"\\x41\\u00e9\"",
            {"STRING \"a${b(\"c\"\n)}\"", "STRING \"\\x41\\u00e9\""}},
           {"# one\n// two\n/* three\n */ /**/",
            {"COMMENT # one", "COMMENT // two", "COMMENT /* three\n */", "COMMENT /**/"}},
           {"<<EOF\nhello\nEOF\nx", {"HEREDOC <<EOF\nhello\nEOF\n", "IDENT x"}},
           {"<<-EOF\n  a\nEOF\n", {"HEREDOC <<-EOF\n  a\nEOF\n"}},
           {"<<EOF\nEOFX\n  EOF\r\n", {"HEREDOC <<EOF\nEOFX\n  EOF\r\n"}},
           {"\xC3\xA9t\xC3\xA9 x\xD9\xA3", {"IDENT \xC3\xA9t\xC3\xA9", "IDENT x\xD9\xA3"}},
       }) {
    SCOPED_TRACE(c.src);
    Scanned s = ScanAll(c.src);
    EXPECT_EQ(s.tokens, c.want);
    EXPECT_THAT(s.errors, IsEmpty());
  }
}

TEST(Scanner, ErrorsAtTheirPositions) {
  struct Case {
    std::string_view src;
    std::vector<std::string> errors;
  };
  // Columns count characters, not bytes, and reading the end takes a column too: "0x" fails at
  // 1:3. A character refused while reading can be reported again by Scan as illegal, hence two
  // errors at 1:1 for the byte FF.
  for (const Case& c : std::initializer_list<Case>{
           {"0x", {"1:3: illegal hexadecimal number"}},
           {"08 0778", {"1:3: illegal octal number", "1:8: illegal octal number"}},
           {"x = \"ab\ncd\"", {"1:8: literal not terminated", "2:4: literal not terminated"}},
           {"\"abc", {"1:5: literal not terminated"}},
           {"\"\\q\" \"\\x4\" \"\\'\"",
            {"1:3: illegal char escape", "1:10: illegal char escape", "1:14: illegal char escape"}},
           {"\xEF\xBB\xBF"
            "a",
            {"1:1: illegal char"}},
           {"\xFF", {"1:1: illegal UTF-8 encoding", "1:1: illegal char"}},
           {"\xEE\x84\xA3",
            {"1:1: unicode code point U+E123 reserved for internal use", "1:1: illegal char"}},
           {"/x", {"1:1: expected '/' for comment"}},
           {"/* x", {"1:5: comment not terminated"}},
           {"<x", {"1:2: heredoc expected second '<', didn't see it"}},
           {"<<EOF \nx\nEOF\n", {"1:6: invalid characters in heredoc anchor"}},
           {"<<\nx\n", {"1:3: zero-length heredoc anchor"}},
           {"<<-\nx\n", {"1:4: zero-length heredoc anchor"}},
           {"<<EOF\nx\nEOF", {"3:4: heredoc not terminated"}},
           {"<<EOF", {"1:6: heredoc not terminated"}},
           {"@", {"1:1: illegal char"}},
       }) {
    SCOPED_TRACE(c.src);
    // Tokens are left out of the comparison, so these rows do not fix what is returned after an
    // error.
    EXPECT_EQ(ScanAll(c.src).errors, c.errors);
  }
}

TEST(Scanner, EndOfInputPositions) {
  Scanner s("a");
  EXPECT_EQ(s.Scan().Pos.String(), "1:1");
  token::Token eof = s.Scan();
  EXPECT_EQ(eof.Type, token::EOF_);
  // Scanning "a" reads the end once at column 2 while looking for more of the name; the second
  // Scan reads it again at column 3.
  EXPECT_EQ(eof.Pos.String(), "1:3");
  EXPECT_EQ(s.Scan().Type, token::EOF_);

  // A NUL ends the token stream.
  Scanned nul = ScanAll(std::string_view("a \0 b", 5));
  // The explicit length of 5 keeps the bytes after the NUL in the view, so the missing b shows
  // that the NUL itself stopped the scanner.
  EXPECT_THAT(nul.tokens, ElementsAre("IDENT a"));
  EXPECT_THAT(nul.errors, ElementsAre("1:3: unexpected null character (0x00)"));
}

}  // namespace
}  // namespace zvk::vsklegacy::scanner
