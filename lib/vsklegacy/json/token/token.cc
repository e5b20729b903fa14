/*
 * Names JSON token types for messages and converts literal tokens into the native form's tokens,
 * the kind the syntax tree holds.
 */
#include "lib/vsklegacy/json/token/token.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace zvk::vsklegacy::json::token {

std::string TypeString(int t) {
  // Indexed by the enum's values, so the order must follow the enum; blank entries are its range
  // markers, and 2 prints as "token(2)".
  static constexpr std::array<std::string_view, 19> kNames = {
      "ILLEGAL", "EOF", "",       "",       "NUMBER", "FLOAT",  "BOOL",  "STRING", "NULL",  "",
      "",        "",    "LBRACK", "LBRACE", "COMMA",  "PERIOD", "COLON", "RBRACK", "RBRACE"};
  if (t >= 0 && t < static_cast<int>(kNames.size()) && !kNames[static_cast<size_t>(t)].empty()) {
    return std::string(kNames[static_cast<size_t>(t)]);
  }
  return fmt::format("token({})", t);
}

std::string Token::String() const {
  return fmt::format("{} {} {}", Pos.String(), TypeString(Type), Text);
}

vsklegacy::token::Token Token::VSKToken() const {
  vsklegacy::token::Token t;
  switch (Type) {
    case NUMBER:
      t.Type = vsklegacy::token::NUMBER;
      t.Text = Text;
      break;
    case FLOAT:
      t.Type = vsklegacy::token::FLOAT;
      t.Text = Text;
      break;
    case BOOL:
      t.Type = vsklegacy::token::BOOL;
      t.Text = Text;
      break;
    case STRING:
      t.Type = vsklegacy::token::STRING;
      t.Text = Text;
      t.JSON = true;
      break;
    case NULL_:
      // The text stays empty and JSON unset, which tells null from an empty string literal, whose
      // text still has its two quotes.
      t.Type = vsklegacy::token::STRING;
      break;
    default:
      // Punctuation has no conversion here, so callers check the type first; otherwise the process
      // ends.
      std::fprintf(stderr, "unimplemented VSKToken for type: %s\n", TypeString(Type).c_str());
      std::abort();
  }
  return t;
}

}  // namespace zvk::vsklegacy::json::token
