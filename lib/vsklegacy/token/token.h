// Positions, token types and tokens of the legacy configuration language, and the conversion of a
// literal token into its value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/error.h"

namespace zvk::vsklegacy::token {

// A place in a source text. Line 0 means "no position".
struct Pos {
  std::string Filename;
  std::int64_t Offset = 0;
  std::int64_t Line = 0;
  std::int64_t Column = 0;  // in code points, counted from 1

  bool IsValid() const { return Line > 0; }
  // "line:column", "file:line:column", or "-" for no position.
  std::string String() const;
  bool Before(const Pos& u) const { return Offset < u.Offset || Line < u.Line; }
  bool After(const Pos& u) const { return Offset > u.Offset || Line > u.Line; }
  bool operator==(const Pos&) const = default;
};

// Token types. EOF_ carries a trailing underscore because EOF is a C macro; it prints as "EOF".
enum Type : int {
  ILLEGAL = 0,
  EOF_ = 1,
  COMMENT = 2,
  identifier_beg = 3,
  IDENT = 4,
  literal_beg = 5,
  NUMBER = 6,
  FLOAT = 7,
  BOOL = 8,
  STRING = 9,
  HEREDOC = 10,
  literal_end = 11,
  identifier_end = 12,
  operator_beg = 13,
  LBRACK = 14,
  LBRACE = 15,
  COMMA = 16,
  PERIOD = 17,
  RBRACK = 18,
  RBRACE = 19,
  ASSIGN = 20,
  ADD = 21,
  SUB = 22,
  operator_end = 23,
};

// The type's name ("IDENT"), or "token(N)" for values without one.
std::string TypeString(int t);
inline bool IsIdentifier(Type t) { return t > identifier_beg && t < identifier_end; }
inline bool IsLiteral(Type t) { return t > literal_beg && t < literal_end; }
inline bool IsOperator(Type t) { return t > operator_beg && t < operator_end; }

// The value of a literal token.
using Value = std::variant<std::string, std::int64_t, double, bool>;

struct Token {
  token::Type Type = ILLEGAL;
  token::Pos Pos;
  std::string Text;   // exactly as written: quotes, heredoc markers, comment markers included
  bool JSON = false;  // a string converted from the JSON form: unquoted by the standard rules

  // "<position> <type> <text>", the form messages about unexpected tokens print.
  std::string String() const;
  // The literal's value: text, 64-bit integer, double or boolean.
  [[nodiscard]] Result<token::Value> Value() const;
};

// The body of a heredoc token text ("<<EOF\n...\nEOF\n" or its "<<-" form).
[[nodiscard]] Result<std::string> UnindentHeredoc(std::string_view heredoc);

}  // namespace zvk::vsklegacy::token
