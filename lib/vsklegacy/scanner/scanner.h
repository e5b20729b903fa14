// The scanner of the legacy native form: turns source bytes into tokens, one per Scan. Lexical
// errors go to the Error callback and scanning goes on, so a parse always runs to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/vsklegacy/token/token.h"

namespace zvk::vsklegacy::scanner {

// Called once per lexical error with its position and message.
using ErrorFunc = std::function<void(const token::Pos&, const std::string&)>;

// The end of input (and a NUL byte) reads as this character.
inline constexpr char32_t kEOF = 0;

// Character-level reading shared by the native and JSON scanners: positions, one character of
// put-back and error reporting.
class Reader {
 public:
  ErrorFunc Error;     // without one, errors go to standard error
  int ErrorCount = 0;  // errors reported so far

 protected:
  // `json` selects the JSON form's reading: no NUL or U+E123 checks, and an invalid byte does not
  // move the put-back position.
  Reader(std::string_view src, bool json) : src_(src), json_(json) { src_pos_.Line = 1; }

  char32_t next();
  char32_t peek() const;
  void unread();
  void err(const std::string& msg);
  token::Pos recentPosition() const;
  // Starts a token at the character just read.
  void startToken();
  // The text from the token start to the current position; the next token starts there.
  std::string endToken();
  // After a backslash: one escape of the native set, else "illegal char escape".
  void scanEscape();
  // Reads decimal digits from ch (already read) on; gives the first other character, read.
  char32_t skipDecimals(char32_t ch);
  // After "e" or "E": an optional sign and digits. The character after them is put back.
  void scanExponent();
  // After ".": digits and an optional exponent. The character after them is put back.
  void scanFraction();
  // ch, read after the digits of a number, starts an exponent or a fraction: reads it and gives
  // true (a float). Otherwise gives false and ch is still to be put back.
  bool scanFloatTail(char32_t ch);

  std::string_view src_;
  std::size_t rd_ = 0;         // read offset into src_
  std::size_t last_read_ = 0;  // bytes of the last read, for unread
  token::Pos src_pos_;         // just after the last character read
  token::Pos prev_pos_;        // src_pos_ before the last read
  std::int64_t last_char_len_ = 0;
  std::int64_t last_line_len_ = 0;
  std::int64_t tok_start_ = 0;
  token::Pos tok_pos_;

 private:
  bool json_;
};

class Scanner : public Reader {
 public:
  explicit Scanner(std::string_view src) : Reader(src, false) {}
  // The next token; EOF tokens once the input is used up.
  token::Token Scan();

 private:
  void scanIdentifier();
  token::Type scanNumber(char32_t ch);
  void scanComment(char32_t ch);
  void scanHeredoc();
  void scanString();
};

inline Scanner New(std::string_view src) { return Scanner(src); }

// Character classes of both scanners.
bool isLetter(char32_t ch);
bool isDigit(char32_t ch);
inline bool isDecimal(char32_t ch) { return ch >= '0' && ch <= '9'; }
inline bool isHexadecimal(char32_t ch) {
  return isDecimal(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}
inline bool isWhitespace(char32_t ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}
int digitVal(char32_t ch);

}  // namespace zvk::vsklegacy::scanner
