// Native-syntax tokens: the record passed from the scanner to the parser, the closed set of token
// kinds and the check that turns kinds the language rejects into diagnostics.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"

namespace zvk::vsk::vsksyntax {

// A token kind. Each value is a code point that suggests the token; single-character tokens use
// that character's code point. Values outside the list below can be represented (and print as
// "TokenType(N)").
enum TokenType : int32_t {
  TokenNil = 0,  // the zero value; no scan produces it

  TokenNewline = '\n',
  TokenBang = '!',
  TokenPercent = '%',
  TokenBitwiseAnd = '&',   // unsupported operator
  TokenApostrophe = '\'',  // invalid character
  TokenOParen = '(',
  TokenCParen = ')',
  TokenStar = '*',
  TokenPlus = '+',
  TokenComma = ',',
  TokenMinus = '-',
  TokenDot = '.',
  TokenSlash = '/',
  TokenColon = ':',
  TokenSemicolon = ';',  // invalid character
  TokenLessThan = '<',
  TokenEqual = '=',
  TokenGreaterThan = '>',
  TokenQuestion = '?',
  TokenComment = 'C',
  TokenOHeredoc = 'H',  // "<<" or "<<-", the marker and the line end
  TokenIdent = 'I',
  TokenNumberLit = 'N',
  TokenQuotedLit = 'Q',  // literal text in a quoted string, escapes not yet processed
  TokenStringLit = 'S',  // literal text of a heredoc or a bare template
  TokenOBrack = '[',
  TokenCBrack = ']',
  TokenBitwiseXor = '^',  // unsupported operator
  TokenBacktick = '`',    // invalid character
  TokenCHeredoc = 'h',    // a heredoc's closing marker line without its line end
  TokenOBrace = '{',
  TokenBitwiseOr = '|',          // unsupported operator
  TokenCBrace = '}',             // "}" closing a block, an object or a for expression
  TokenBitwiseNot = '~',         // unsupported operator
  TokenOQuote = 0xAB,            // «
  TokenCQuote = 0xBB,            // »
  TokenTemplateControl = 0x3BB,  // λ "%{" or "%{~"
  TokenEllipsis = 0x2026,        // … "..."
  TokenFatArrow = 0x21D2,        // ⇒ "=>"
  TokenTemplateSeqEnd = 0x220E,  // ∎ "}" ending a template sequence, and every "~}"
  TokenAnd = 0x2227,             // ∧ "&&"
  TokenOr = 0x2228,              // ∨ "||"
  TokenTemplateInterp = 0x222B,  // ∫ "${" or "${~"
  TokenEqualOp = 0x2254,         // ≔ "=="
  TokenNotEqual = 0x2260,        // ≠ "!="
  TokenLessThanEq = 0x2264,      // ≤ "<="
  TokenGreaterThanEq = 0x2265,   // ≥ ">="
  TokenEOF = 0x2404,             // ␄ end of input, always the last token
  TokenTabs = 0x2409,            // ␉ never produced by the scanner
  TokenQuotedNewline = 0x2424,   // ␤ line break inside a quoted string
  TokenStarStar = 0x279A,        // ➚ never produced ("**" is two TokenStar)
  TokenDoubleColon = 0x2E2C,     // ⸬ "::"
  TokenInvalid = 0xFFFD,         // a character the language does not use there
  TokenBadUTF8 = 0x1F4A9,        // a byte that does not begin a complete UTF-8 character
};

// The name of every kind ("TokenOr"); exactly the 55 kinds above. Built once, read-only after.
const std::map<TokenType, std::string_view>& TokenTypeMap();

// The kind's name, or "TokenType(N)" for a value that is not a kind.
std::string String(TokenType t);
// "vsksyntax." followed by String(t).
std::string GoString(TokenType t);

// One token. Bytes is a view into the scanned source, which must outlive the token.
struct Token {
  TokenType Type = TokenNil;
  std::string_view Bytes;
  vsk::Range Range;
};

using Tokens = std::vector<Token>;

// Error diagnostics for the tokens of rejected kinds (unsupported operators, invalid characters,
// line breaks in quoted strings, bad UTF-8), each with the token's range as subject. Repeats of
// some kinds are reported only a limited number of times.
vsk::Diagnostics checkInvalidTokens(std::span<const Token> tokens);

}  // namespace zvk::vsk::vsksyntax

template <>
struct fmt::formatter<zvk::vsk::vsksyntax::TokenType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(zvk::vsk::vsksyntax::TokenType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zvk::vsk::vsksyntax::String(t), ctx);
  }
};
