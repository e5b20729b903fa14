// Text and number conversions of the legacy configuration language: unquoting of string literals
// (legacy rules that keep interpolations verbatim, and the standard rules for the JSON form),
// integer and float literals, and the UTF-8 steps they share with the scanners.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::vsklegacy::strconv {

// The failure of every rejected unquote: "invalid syntax".
extern const Error ErrSyntax;

// Legacy unquoting of a double-quoted literal (quotes included): escapes are resolved, except
// inside "${...}" interpolations, which are kept verbatim.
[[nodiscard]] Result<std::string> Unquote(std::string_view s);

// Standard unquoting of a double-quoted literal: no interpolations, no raw line feed.
[[nodiscard]] Result<std::string> UnquoteStandard(std::string_view s);

// An integer literal. The prefix after an optional sign picks the base: "0x" hexadecimal, a
// leading "0" or "0o" octal, "0b" binary, else decimal; underscores may separate digits
// (after a prefix too). Failures name the text: parsing "08": invalid syntax.
[[nodiscard]] Result<std::int64_t> ParseInt(std::string_view s);

// A decimal float literal (digits, optional fraction and exponent) converted to the nearest
// double; a magnitude beyond the range fails.
[[nodiscard]] Result<double> ParseFloat(std::string_view s);

// One UTF-8 character of s (non-empty): its code point and byte length. An invalid or truncated
// sequence gives U+FFFD with length 1.
struct Rune {
  char32_t r;
  int size;
};
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

inline constexpr char32_t kRuneError = 0xFFFD;

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1.
int HexVal(char32_t c);

// Unicode classes the scanners use.
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);  // a decimal digit
bool IsSpace(char32_t r);  // the White_Space property

// Equal exactly, or code point by code point under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zvk::vsklegacy::strconv
