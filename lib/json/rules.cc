#include "lib/json/rules.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/number_text.h"

namespace zvk::json {
namespace {

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Calls `f(offset, c)` for each byte of `text` outside strings, and `number(offset, token)` for
// each number there, until either gives false. A string is skipped from its opening quote to the
// quote that no odd run of backslashes escapes, found with memchr.
template <class Byte, class Number>
void scan(std::string_view text, Byte byte, Number number) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      for (;;) {
        const void* q = std::memchr(text.data() + j, '"', n - j);
        if (q == nullptr) return;
        const size_t k = static_cast<size_t>(static_cast<const char*>(q) - text.data());
        size_t slashes = 0;
        while (k - slashes > i + 1 && text[k - slashes - 1] == '\\') ++slashes;
        j = k + 1;
        if (slashes % 2 == 0) break;
      }
      i = j;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + 1;
      while (j < n && isNumberByte(text[j])) ++j;
      if (!number(i, text.substr(i, j - i))) return;
      i = j;
      continue;
    }
    if (!byte(i, c)) return;
    ++i;
  }
}

// Whether the decimal magnitude of the number `text` may lie below 1e-300, where a double may
// lose it; false for the numbers documents hold, without reading them as doubles.
bool mayBeTiny(std::string_view text) {
  long exponent = 0;  // of the first significant digit
  size_t i = text.starts_with('-') ? 1 : 0;
  bool significant = false;
  long int_digits = 0, leading_zeros = 0;
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (!significant && c == '0') {
      if (fraction) ++leading_zeros;
      continue;
    }
    if (!significant) significant = true;
    if (!fraction) ++int_digits;
  }
  if (!significant) return false;  // a zero
  exponent = int_digits > 0 ? int_digits - 1 : -(leading_zeros + 1);
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long e = 0;
    for (; i < text.size() && e < 100000000; ++i) e = e * 10 + (text[i] - '0');
    exponent += negative ? -e : e;
  }
  return exponent < -300;
}

}  // namespace

Error SyntaxError(size_t offset) {
  return Error::Typed(ParseError{ParseError::Kind::kSyntax, offset},
                      fmt::format("invalid character in JSON at offset {}", offset));
}

Error EndOfInputError(size_t offset) {
  return Error::Typed(ParseError{ParseError::Kind::kEndOfInput, offset},
                      "unexpected end of JSON input");
}

Error TooDeepError(size_t max_depth, size_t offset) {
  return Error::Typed(ParseError{ParseError::Kind::kTooDeep, offset},
                      fmt::format("JSON nested deeper than {} levels", max_depth));
}

Error RangeError(size_t offset, std::string_view number, bool too_large) {
  return Error::Typed(
      ParseError{ParseError::Kind::kRange, offset},
      fmt::format("number out of range in JSON at offset {}: {}", offset,
                  NumberOutOfRangeText(number, too_large, too_large ? "1.8e308" : "4.9e-324")));
}

Error TooLargeError(size_t max_bytes) {
  return Error::Typed(ParseError{ParseError::Kind::kTooLarge, max_bytes},
                      fmt::format("JSON larger than {} bytes", max_bytes));
}

DoubleRange RangeOfDouble(std::string_view text) {
  const std::string copy(text);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return DoubleRange::kTooLarge;
  if (d == 0 && DecimalTextNamesNonZero(text)) return DoubleRange::kTooSmall;
  return DoubleRange::kFits;
}

std::optional<size_t> FirstNumberBelowRange(std::string_view text) {
  std::optional<size_t> found;
  scan(
      text, [](size_t, char) { return true; },
      [&](size_t at, std::string_view number) {
        if (mayBeTiny(number) && RangeOfDouble(number) == DoubleRange::kTooSmall) found = at;
        return !found;
      });
  return found;
}

std::optional<size_t> NumberOffset(std::string_view text, size_t index) {
  std::optional<size_t> found;
  size_t seen = 0;
  scan(
      text, [](size_t, char) { return true; },
      [&](size_t at, std::string_view) {
        if (seen++ == index) found = at;
        return !found;
      });
  return found;
}

std::optional<size_t> TooDeepOffset(std::string_view text, size_t max_depth) {
  std::optional<size_t> found;
  size_t depth = 0;
  scan(
      text,
      [&](size_t at, char c) {
        if (c == '[' || c == '{') {
          if (++depth > max_depth) found = at;
        } else if ((c == ']' || c == '}') && depth > 0) {
          --depth;
        }
        return !found;
      },
      [](size_t, std::string_view) { return true; });
  return found;
}

}  // namespace zvk::json
