#include "lib/vsk/vsksyntax/token.h"

#include <fmt/format.h>

namespace zvk::vsk::vsksyntax {

const std::map<TokenType, std::string_view>& TokenTypeMap() {
  static const auto* const kMap = new std::map<TokenType, std::string_view>{
      {TokenNil, "TokenNil"},
      {TokenNewline, "TokenNewline"},
      {TokenBang, "TokenBang"},
      {TokenPercent, "TokenPercent"},
      {TokenBitwiseAnd, "TokenBitwiseAnd"},
      {TokenApostrophe, "TokenApostrophe"},
      {TokenOParen, "TokenOParen"},
      {TokenCParen, "TokenCParen"},
      {TokenStar, "TokenStar"},
      {TokenPlus, "TokenPlus"},
      {TokenComma, "TokenComma"},
      {TokenMinus, "TokenMinus"},
      {TokenDot, "TokenDot"},
      {TokenSlash, "TokenSlash"},
      {TokenColon, "TokenColon"},
      {TokenSemicolon, "TokenSemicolon"},
      {TokenLessThan, "TokenLessThan"},
      {TokenEqual, "TokenEqual"},
      {TokenGreaterThan, "TokenGreaterThan"},
      {TokenQuestion, "TokenQuestion"},
      {TokenComment, "TokenComment"},
      {TokenOHeredoc, "TokenOHeredoc"},
      {TokenIdent, "TokenIdent"},
      {TokenNumberLit, "TokenNumberLit"},
      {TokenQuotedLit, "TokenQuotedLit"},
      {TokenStringLit, "TokenStringLit"},
      {TokenOBrack, "TokenOBrack"},
      {TokenCBrack, "TokenCBrack"},
      {TokenBitwiseXor, "TokenBitwiseXor"},
      {TokenBacktick, "TokenBacktick"},
      {TokenCHeredoc, "TokenCHeredoc"},
      {TokenOBrace, "TokenOBrace"},
      {TokenBitwiseOr, "TokenBitwiseOr"},
      {TokenCBrace, "TokenCBrace"},
      {TokenBitwiseNot, "TokenBitwiseNot"},
      {TokenOQuote, "TokenOQuote"},
      {TokenCQuote, "TokenCQuote"},
      {TokenTemplateControl, "TokenTemplateControl"},
      {TokenEllipsis, "TokenEllipsis"},
      {TokenFatArrow, "TokenFatArrow"},
      {TokenTemplateSeqEnd, "TokenTemplateSeqEnd"},
      {TokenAnd, "TokenAnd"},
      {TokenOr, "TokenOr"},
      {TokenTemplateInterp, "TokenTemplateInterp"},
      {TokenEqualOp, "TokenEqualOp"},
      {TokenNotEqual, "TokenNotEqual"},
      {TokenLessThanEq, "TokenLessThanEq"},
      {TokenGreaterThanEq, "TokenGreaterThanEq"},
      {TokenEOF, "TokenEOF"},
      {TokenTabs, "TokenTabs"},
      {TokenQuotedNewline, "TokenQuotedNewline"},
      {TokenStarStar, "TokenStarStar"},
      {TokenDoubleColon, "TokenDoubleColon"},
      {TokenInvalid, "TokenInvalid"},
      {TokenBadUTF8, "TokenBadUTF8"},
  };
  return *kMap;
}

std::string String(TokenType t) {
  const auto& m = TokenTypeMap();
  if (auto it = m.find(t); it != m.end()) return std::string(it->second);
  return fmt::format("TokenType({})", static_cast<int32_t>(t));
}

std::string GoString(TokenType t) { return "vsksyntax." + String(t); }

vsk::Diagnostics checkInvalidTokens(std::span<const Token> tokens) {
  vsk::Diagnostics diags;
  int told_bitwise = 0, told_apostrophe = 0, told_semicolon = 0, told_backtick = 0,
      told_bad_utf8 = 0;
  auto add = [&](const Token& tok, std::string summary, std::string detail) {
    diags.Append(MakeDiagnostic(DiagError, std::move(summary), std::move(detail), tok.Range));
  };
  for (const Token& tok : tokens) {
    switch (tok.Type) {
      case TokenBitwiseAnd:
      case TokenBitwiseOr:
      case TokenBitwiseXor:
      case TokenBitwiseNot:
        if (told_bitwise < 4) {
          std::string_view suggest;
          switch (tok.Type) {
            case TokenBitwiseAnd:
              suggest = " Did you mean boolean AND (\"&&\")?";
              break;
            case TokenBitwiseOr:
              suggest = " Did you mean boolean OR (\"||\")?";
              break;
            case TokenBitwiseNot:
              suggest = " Did you mean boolean NOT (\"!\")?";
              break;
            default:
              break;
          }
          add(tok, "Unsupported operator",
              fmt::format("Bitwise operators are not supported.{}", suggest));
          told_bitwise++;
        }
        break;
      case TokenApostrophe:
        if (told_apostrophe == 0 || told_apostrophe == 2) {
          add(tok, "Invalid character",
              "Single quotes are not valid. Use double quotes (\") to enclose strings.");
        }
        if (told_apostrophe < 3) told_apostrophe++;
        break;
      case TokenSemicolon:
        if (told_semicolon < 1) {
          add(tok, "Invalid character",
              "The \";\" character is not valid. Use newlines to separate arguments and blocks, "
              "and commas to separate items in collection values.");
          told_semicolon++;
        }
        break;
      case TokenBacktick:
        if (told_backtick == 0 || told_backtick == 2) {
          add(tok, "Invalid character",
              "The \"`\" character is not valid. To create a multi-line string, use the "
              "\"heredoc\" syntax, like \"<<EOT\".");
        }
        if (told_backtick < 3) told_backtick++;
        break;
      case TokenQuotedNewline:
        add(tok, "Invalid multi-line string",
            "Quoted strings may not be split over multiple lines. To produce a multi-line "
            "string, either use the \\n escape to represent a newline character or use the "
            "\"heredoc\" multi-line template syntax.");
        break;
      case TokenInvalid:
        if (tok.Bytes == "\u201c" || tok.Bytes == "\u201d") {
          add(tok, "Invalid character",
              "\"Curly quotes\" are not valid here. These can sometimes be inadvertently "
              "introduced when sharing code via documents or discussion forums. It might help "
              "to replace the character with a \"straight quote\".");
        } else {
          add(tok, "Invalid character", "This character is not used within the language.");
        }
        break;
      case TokenBadUTF8:
        if (told_bad_utf8 < 1) {
          add(tok, "Invalid character encoding",
              "All input files must be UTF-8 encoded. Ensure that UTF-8 encoding is selected in "
              "your editor.");
          told_bad_utf8++;
        }
        break;
      default:
        break;
    }
  }
  return diags;
}

}  // namespace zvk::vsk::vsksyntax
