// Token types and tokens of the legacy language's JSON form.
#pragma once

#include <string>

#include "lib/vsklegacy/token/token.h"

namespace zvk::vsklegacy::json::token {

// The same positions as the native form's.
using Pos = vsklegacy::token::Pos;

// Token types. EOF_ carries a trailing underscore because EOF is a C macro; it prints as "EOF".
enum Type : int {
  ILLEGAL = 0,
  EOF_ = 1,
  identifier_beg = 2,
  literal_beg = 3,
  NUMBER = 4,
  FLOAT = 5,
  BOOL = 6,
  STRING = 7,
  NULL_ = 8,
  literal_end = 9,
  identifier_end = 10,
  operator_beg = 11,
  LBRACK = 12,
  LBRACE = 13,
  COMMA = 14,
  PERIOD = 15,
  COLON = 16,
  RBRACK = 17,
  RBRACE = 18,
  operator_end = 19,
};

std::string TypeString(int t);
inline bool IsIdentifier(Type t) { return t > identifier_beg && t < identifier_end; }
inline bool IsLiteral(Type t) { return t > literal_beg && t < literal_end; }
inline bool IsOperator(Type t) { return t > operator_beg && t < operator_end; }

struct Token {
  token::Type Type = ILLEGAL;
  token::Pos Pos;
  std::string Text;

  // "<position> <type> <text>".
  std::string String() const;
  // The native token of a literal (no position); a string keeps its quotes and is marked as JSON,
  // null becomes an empty string. Only literal types may be converted.
  vsklegacy::token::Token VSKToken() const;
};

}  // namespace zvk::vsklegacy::json::token
