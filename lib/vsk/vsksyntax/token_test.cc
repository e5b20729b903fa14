/*
 * Pins the names and numeric values of token kinds, including the printed fallback for a number
 * that is not a kind.
 */
#include "lib/vsk/vsksyntax/token.h"

#include <gtest/gtest.h>

namespace zvk::vsk::vsksyntax {
namespace {

TEST(TokenType, Names) {
  EXPECT_EQ(TokenTypeMap().size(), 55u);
  // Raw numbers check the enum values themselves: 8744 is 0x2228, the code point given to TokenOr.
  EXPECT_EQ(String(static_cast<TokenType>(8744)), "TokenOr");
  EXPECT_EQ(String(TokenNil), "TokenNil");
  EXPECT_EQ(String(static_cast<TokenType>(5)), "TokenType(5)");
  EXPECT_EQ(String(static_cast<TokenType>(128169)), "TokenBadUTF8");
  EXPECT_EQ(String(static_cast<TokenType>(65533)), "TokenInvalid");
  EXPECT_EQ(GoString(TokenEqualOp), "vsksyntax.TokenEqualOp");
  EXPECT_EQ(fmt::format("{}", TokenTemplateSeqEnd), "TokenTemplateSeqEnd");
  EXPECT_EQ(TokenTemplateSeqEnd, 8718);
  EXPECT_EQ(TokenCBrace, 125);
  EXPECT_NE(TokenEqualOp, TokenEqual);
  EXPECT_NE(TokenOr, TokenBitwiseOr);
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax
