#include "lib/vsk/vsksyntax/peeker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/vsk/grapheme.h"
#include "lib/vsk/vsksyntax/scan_tokens.h"

namespace zvk::vsk::vsksyntax {
namespace {

peeker PeekerFor(std::string_view src) {
  return newPeeker(scanTokens(src, "f", InitialPos, scanNormal), false);
}

// Reads until TokenEOF, rendering each token as "Type:bytes".
std::string ReadAll(peeker& p) {
  std::string out;
  for (;;) {
    const Token t = p.Read();
    if (t.Type == TokenEOF) return out;
    if (!out.empty()) out += ' ';
    out += String(t.Type) + ":" + std::string(t.Bytes);
  }
}

TEST(Peeker, CommentsAndNewlines) {
  const std::string_view src = "a = 1 # note\r\nb /* c */\n\n# end";
  peeker with = PeekerFor(src);
  EXPECT_EQ(ReadAll(with),
            "TokenIdent:a TokenEqual:= TokenNumberLit:1 TokenNewline:\n TokenIdent:b "
            "TokenNewline:\n TokenNewline:\n");

  // The newline that stands for a line comment has the comment's range.
  peeker again = PeekerFor(src);
  for (int i = 0; i < 3; ++i) again.Read();
  const Token nl = again.Read();
  EXPECT_EQ(nl.Range().String(), "f:1,7-2,1");

  peeker without = PeekerFor(src);
  without.PushIncludeNewlines(false);
  EXPECT_EQ(ReadAll(without), "TokenIdent:a TokenEqual:= TokenNumberLit:1 TokenIdent:b");
  EXPECT_FALSE(without.PopIncludeNewlines());
  without.AssertEmptyIncludeNewlinesStack();

  peeker comments = newPeeker(scanTokens("a # x\n", "f", InitialPos, scanNormal), true);
  EXPECT_EQ(ReadAll(comments), "TokenIdent:a TokenComment:# x\n");
}

TEST(Peeker, PushAndPopChangeWhatIsDelivered) {
  peeker p = PeekerFor("a\n\nb\nc");
  EXPECT_EQ(p.Read().Bytes, "a");
  p.PushIncludeNewlines(false);
  EXPECT_EQ(p.Peek().Bytes, "b");
  EXPECT_EQ(p.Read().Bytes, "b");
  EXPECT_TRUE(!p.PopIncludeNewlines());
  EXPECT_EQ(p.Read().Type, TokenNewline);
  EXPECT_EQ(p.Read().Bytes, "c");
}

TEST(Peeker, RangesAndEnd) {
  peeker p = PeekerFor("x # c\n");
  EXPECT_EQ(p.PrevRange().String(), "f:1,1-2");  // nothing read yet: NextRange
  p.PushIncludeNewlines(false);
  EXPECT_EQ(p.Read().Bytes, "x");
  EXPECT_EQ(p.PrevRange().String(), "f:1,1-2");
  const Token eof = p.Read();  // skips the comment
  EXPECT_EQ(eof.Type, TokenEOF);
  EXPECT_EQ(p.PrevRange(), eof.Range());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.Read().Type, TokenEOF);
    EXPECT_EQ(p.Peek().Type, TokenEOF);
    EXPECT_EQ(p.NextRange(), eof.Range());
  }
  EXPECT_EQ(p.NextIndex, p.Tokens.size());
  p.PopIncludeNewlines();

  // The last value read stays the previous range when a comment is skipped after it.
  peeker q = PeekerFor("x /* c */ y");
  q.Read();
  EXPECT_EQ(q.PrevRange().String(), "f:1,1-2");
}

// The newline flags are kept in words of 64: entries far below the top come back intact when the
// stack shrinks past word boundaries again, and what is delivered follows the top entry.
TEST(Peeker, DeepNewlineStack) {
  peeker p = PeekerFor("a\nb");
  p.Read();
  const auto flag = [](int i) { return i % 3 == 0 || i % 7 == 1; };
  constexpr int kDepth = 200;
  for (int i = 0; i < kDepth; ++i) {
    p.PushIncludeNewlines(flag(i));
    EXPECT_EQ(p.PeekType(), flag(i) ? TokenNewline : TokenIdent) << i;
  }
  for (int i = kDepth - 1; i >= 0; --i) {
    ASSERT_EQ(p.PopIncludeNewlines(), flag(i)) << i;
    const bool top = i == 0 || flag(i - 1);
    EXPECT_EQ(p.PeekType(), top ? TokenNewline : TokenIdent) << i;
  }
  p.AssertEmptyIncludeNewlinesStack();
}

// The report of an unbalanced deep stack lists every entry, the base one first.
TEST(PeekerDeathTest, UnbalancedDeepStack) {
  const auto flag = [](int i) { return i % 3 == 0 || i % 7 == 1; };
  std::string flags = "true";
  for (int i = 0; i < 130; ++i) flags += flag(i) ? ", true" : ", false";
  EXPECT_DEATH(
      {
        peeker p = PeekerFor("a");
        for (int i = 0; i < 130; ++i) p.PushIncludeNewlines(flag(i));
        p.AssertEmptyIncludeNewlinesStack();
      },
      "IncludeNewlinesStack after parse: \\[\\]bool\\{" + flags + "\\}");
}

TEST(PeekerDeathTest, UnbalancedStack) {
  EXPECT_DEATH(
      {
        peeker p = PeekerFor("a");
        p.PushIncludeNewlines(true);
        p.PushIncludeNewlines(false);
        p.AssertEmptyIncludeNewlinesStack();
      },
      "non-empty IncludeNewlinesStack after parse: \\[\\]bool\\{true, true, false\\}");
  EXPECT_DEATH(
      {
        peeker p = PeekerFor("a");
        p.PopIncludeNewlines();
      },
      "without a matching push");
}

TEST(Peeker, FormatStackChanges) {
  const auto here = std::source_location::current();
  const std::string text = formatPeekerNewlineStackChanges(
      {{true, here, false}, {true, here, true}, {false, here, true}, {false, here, false}});
  const std::string where = std::string(here.function_name()) +
                            " at peeker_test.cc:" + std::to_string(here.line()) + ")\n";
  EXPECT_EQ(text, "PUSH false (" + where + "    PUSH true (" + where + "    POP true (" + where +
                      "POP false (" + where);
}

// Several thousand tokens of every sort, so that a streamed peeker fetches many batches and drops
// read tokens several times.
std::string LongSource() {
  std::string src;
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    src += "# comment " + n + "\r\n";
    src += "b" + n + " \"l\u0301abel\" {\n  a = [1, 2, // tail\n  3]\n";
    src += "  s = \"x ${var.y[" + n + "]} \U0001F469\u200D\U0001F4BB\" /* c */\n";
    src += "  h = <<-EOT\r\n    t\u0308ext\r\n    EOT\n}\n\n";
  }
  return src;
}

// The source byte offsets of tok's range.
std::pair<size_t, size_t> OffsetsOf(const Token& tok, std::string_view src) {
  const size_t to = static_cast<size_t>(tok.Bytes.data() - src.data()) + tok.Bytes.size();
  return {to - tok.Bytes.size() - tok.Lead, to};
}

// The streamed peeker also gives the offsets of NextRange and PrevRange (of comments standing for
// newlines too, and across dropped windows), and Skip consumes what Read does.
TEST(Peeker, StreamedDeliversWhatTheListDoes) {
  const std::string src = LongSource();
  peeker listed = PeekerFor(src);
  peeker streamed(std::make_unique<tokenStream>(src, "f", InitialPos, scanNormal), false);
  EXPECT_EQ(streamed.PrevRange(), listed.PrevRange());
  EXPECT_EQ(streamed.PrevOffsets(), OffsetsOf(listed.Peek(), src));
  size_t reads = 0;
  for (;; ++reads) {
    if (reads % 7 == 3) {
      listed.PushIncludeNewlines(reads % 2 == 0);
      streamed.PushIncludeNewlines(reads % 2 == 0);
    } else if (reads % 7 == 5) {
      EXPECT_EQ(listed.PopIncludeNewlines(), streamed.PopIncludeNewlines());
    }
    ASSERT_EQ(streamed.PeekType(), listed.Peek().Type) << reads;
    ASSERT_EQ(streamed.NextRange(), listed.NextRange()) << reads;
    ASSERT_EQ(streamed.NextOffsets(), OffsetsOf(listed.Peek(), src)) << reads;
    const Token want = listed.Read();
    if (reads % 5 == 2) {
      streamed.Skip();
    } else {
      const Token got = streamed.Read();
      ASSERT_EQ(got.Type, want.Type) << reads;
      ASSERT_EQ(got.Bytes, want.Bytes) << reads;
      ASSERT_EQ(got.Bytes.data(), want.Bytes.data()) << reads;
      ASSERT_EQ(got.Range(), want.Range()) << reads;
    }
    ASSERT_EQ(streamed.PrevRange(), listed.PrevRange()) << reads;
    ASSERT_EQ(streamed.PrevOffsets(), OffsetsOf(listed.Tokens[listed.NextIndex - 1], src)) << reads;
    if (want.Type == TokenEOF) break;
  }
  EXPECT_GT(reads, 4000u);
  EXPECT_LT(streamed.Tokens.size(), listed.Tokens.size() / 2);
  EXPECT_EQ(streamed.Read().Range(), listed.Read().Range());
}

// Token ends agree with counting the grapheme clusters of each token one by one, including CR LF,
// lone CRs and ASCII characters that combining marks or joiners extend.
TEST(Peeker, TokenColumnsCountGraphemeClusters) {
  const std::string src = LongSource() +
                          "x = \"a\u0301\\\rb\"\ny = <<EOT\r\ne\u0301\r\u0301\rz\r\nEOT\n"
                          "\"\u00e9\r\n\"\r\u0301\n";
  const Tokens tokens = scanTokens(src, "f", InitialPos, scanNormal);
  for (const Token& tok : tokens) {
    Pos want = tok.Range().Start;
    ForEachGrapheme(tok.Bytes, [&](std::string_view cluster) {
      if (cluster == "\n" || cluster == "\r\n") {
        want.Line++, want.Column = 1;
      } else {
        want.Column++;
      }
    });
    want.Byte = tok.Range().End.Byte;
    ASSERT_EQ(tok.Range().End, want) << tok.Range().String() << " " << String(tok.Type);
  }
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax
