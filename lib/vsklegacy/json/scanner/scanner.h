// The scanner of the legacy language's JSON form. Lax: fractions and exponents may lack digits,
// strings take the native escape set, and there are no comments.
#pragma once

#include <string_view>

#include "lib/vsklegacy/json/token/token.h"
#include "lib/vsklegacy/scanner/scanner.h"

namespace zvk::vsklegacy::json::scanner {

using vsklegacy::scanner::ErrorFunc;

class Scanner : public vsklegacy::scanner::Reader {
 public:
  explicit Scanner(std::string_view src) : Reader(src, true) {}
  // The next token; EOF tokens once the input is used up.
  token::Token Scan();

 private:
  token::Type scanNumber(char32_t ch);
  void scanString();
};

inline Scanner New(std::string_view src) { return Scanner(src); }

}  // namespace zvk::vsklegacy::json::scanner
