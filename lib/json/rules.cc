/*
 * Builds the typed errors of the JSON rules and works out, from the text alone, where a fault
 * lies. GrammarFault walks the text as a state machine with its own stack of open brackets and
 * judges syntax only. The finders of small numbers, of the n-th number and of too deep a bracket
 * share scan, which skips strings and hands numbers and other bytes to callbacks; they assume JSON
 * and judge no syntax. RangeOfDouble decides whether a number survives as a double, and
 * FirstNumberBelowRange calls it only for numbers that a cheap look at the digits finds
 * suspicious.
 */
#include "lib/json/rules.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/number_text.h"

namespace zvk::json {
namespace {

// Wider than the grammar, which is enough to find where a number in valid JSON ends.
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
        // An unterminated string ends the scan, as nothing after its opening quote lies outside a
        // string.
        if (q == nullptr) return;
        const size_t k = static_cast<size_t>(static_cast<const char*>(q) - text.data());
        // Counts the backslashes right before the quote, not going back past the opening one. One,
        // as in "a\"b", escapes the quote and the search goes on; two, as in "a\\", are an escaped
        // backslash and the string ends.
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
      // Zeros right after the point push the first significant digit down; a zero before the point
      // does not count.
      if (fraction) ++leading_zeros;
      continue;
    }
    if (!significant) significant = true;
    if (!fraction) ++int_digits;
  }
  if (!significant) return false;  // a zero
  // The power of ten of the first significant digit: 123.4 gives 2, and 0.001, with two leading
  // zeros, gives -3.
  exponent = int_digits > 0 ? int_digits - 1 : -(leading_zeros + 1);
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long e = 0;
    // Stopping once e reaches 100000000 keeps it below a billion, which fits a 32-bit long,
    // however many digits the exponent has.
    for (; i < text.size() && e < 100000000; ++i) e = e * 10 + (text[i] - '0');
    exponent += negative ? -e : e;
  }
  // The bound lies well above the smallest double, so a true result is only a hint: 1e-310 passes
  // here, yet RangeOfDouble finds that it fits. 0.00012e-298 gives -4 - 298 = -302 and passes too.
  return exponent < -300;
}

}  // namespace

// Callers can get kind and offset back from the typed payload, without reading them out of the
// message.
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

// The payload's offset holds the size limit here, not the place of a fault.
Error TooLargeError(size_t max_bytes) {
  return Error::Typed(ParseError{ParseError::Kind::kTooLarge, max_bytes},
                      fmt::format("JSON larger than {} bytes", max_bytes));
}

std::optional<ParseError> GrammarFault(std::string_view text, bool first_value) {
  const size_t n = text.size();
  size_t i = 0;
  // The fault at `at`: past the last byte, the text ended too early.
  auto fault = [n](size_t at) -> std::optional<ParseError> {
    // Checking the end here lets the token readers return fault(i) without asking whether they met
    // a wrong byte or ran out of text.
    if (at >= n) return ParseError{ParseError::Kind::kEndOfInput, n};
    return ParseError{ParseError::Kind::kSyntax, at};
  };
  auto digit = [&](size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
  auto hex = [&](size_t at) {
    return at < n && std::isxdigit(static_cast<unsigned char>(text[at]));
  };
  auto space = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // Each reads one token from text[i], leaving i after it, or gives its fault.
  auto string = [&]() -> std::optional<ParseError> {
    // The first step passes the opening quote. Bytes from 0x80 up are accepted as they are, since
    // invalid UTF-8 is no fault of the grammar.
    for (++i;; ++i) {
      if (i >= n) return fault(n);
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') break;
      if (c < 0x20) return fault(i);
      if (c != '\\') continue;
      if (++i >= n) return fault(n);
      if (text[i] == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (!hex(++i)) return fault(i);
        }
      } else if (std::string_view("\"\\/bfnrt").find(text[i]) == std::string_view::npos) {
        return fault(i);
      }
    }
    ++i;
    return std::nullopt;
  };
  auto number = [&]() -> std::optional<ParseError> {
    if (text[i] == '-') ++i;
    if (!digit(i)) return fault(i);
    // A leading zero ends the integer part. In [01] the number is just 0, and the 1 is then
    // refused in kAfterValue, at offset 2.
    if (text[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    if (i < n && text[i] == '.') {
      if (!digit(++i)) return fault(i);
      while (digit(i)) ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
      if (!digit(i)) return fault(i);
      while (digit(i)) ++i;
    }
    return std::nullopt;
  };
  auto literal = [&](std::string_view word) -> std::optional<ParseError> {
    for (const char c : word) {
      // Compares byte by byte so that the fault falls on the first wrong one: the bracket at 7 in
      // "[1, tru]", but the end of the text at 3 in "[tr".
      if (i >= n || text[i] != c) return fault(i);
      ++i;
    }
    return std::nullopt;
  };

  // The OrEnd states hold only right after an opening bracket, which is why [] and {} are accepted
  // but a closing bracket after a comma is not.
  enum class State { kValue, kValueOrEnd, kKey, kKeyOrEnd, kAfterValue };
  // Kept on the heap rather than in recursive calls, so deep nesting does not use up the call
  // stack.
  std::vector<bool> objects;  // the open arrays and objects, true for an object
  State state = State::kValue;
  for (;;) {
    space();
    switch (state) {
      case State::kValue:
      case State::kValueOrEnd: {
        if (i >= n) return fault(n);
        const char c = text[i];
        if (state == State::kValueOrEnd && c == ']') {
          ++i;
          // The stack cannot be empty here, as this state is entered only by pushing an array.
          objects.pop_back();
          state = State::kAfterValue;
          break;
        }
        if (c == '{' || c == '[') {
          objects.push_back(c == '{');
          ++i;
          state = c == '{' ? State::kKeyOrEnd : State::kValueOrEnd;
          break;
        }
        std::optional<ParseError> f;
        if (c == '"') {
          f = string();
        } else if (c == 't') {
          f = literal("true");
        } else if (c == 'f') {
          f = literal("false");
        } else if (c == 'n') {
          f = literal("null");
        } else if (c == '-' || digit(i)) {
          f = number();
        } else {
          return fault(i);
        }
        if (f) return f;
        state = State::kAfterValue;
        break;
      }
      case State::kKey:
      case State::kKeyOrEnd: {
        if (i >= n) return fault(n);
        if (state == State::kKeyOrEnd && text[i] == '}') {
          ++i;
          objects.pop_back();
          state = State::kAfterValue;
          break;
        }
        if (text[i] != '"') return fault(i);
        if (auto f = string()) return f;
        space();
        // One test covers a wrong byte and the end of the text, as fault tells them apart: {"a" 1}
        // fails at offset 5.
        if (i >= n || text[i] != ':') return fault(i);
        ++i;
        state = State::kValue;
        break;
      }
      case State::kAfterValue: {
        if (objects.empty()) {
          // White space has been skipped by now, so any byte left is a fault unless only the first
          // value counts.
          if (first_value || i >= n) return std::nullopt;
          return fault(i);
        }
        if (i >= n) return fault(n);
        if (text[i] == ',') {
          ++i;
          // A comma demands another member or element: {"a":1,} fails at the brace, offset 7.
          state = objects.back() ? State::kKey : State::kValue;
          break;
        }
        if (text[i] != (objects.back() ? '}' : ']')) return fault(i);
        ++i;
        objects.pop_back();
        // The state stays kAfterValue, because the closed container is itself a finished value in
        // the one around it.
        break;
      }
    }
  }
}

DoubleRange RangeOfDouble(std::string_view text) {
  // strtod needs a terminating NUL, which a view does not promise.
  const std::string copy(text);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return DoubleRange::kTooLarge;
  // A zero result is ambiguous, so the text decides: 1e-400 names a non-zero value and is too
  // small, 0e5 is a plain zero and fits.
  if (d == 0 && DecimalTextNamesNonZero(text)) return DoubleRange::kTooSmall;
  return DoubleRange::kFits;
}

std::optional<size_t> FirstNumberBelowRange(std::string_view text) {
  std::optional<size_t> found;
  scan(
      text, [](size_t, char) { return true; },
      [&](size_t at, std::string_view number) {
        // The order saves work: RangeOfDouble copies and converts the text, and runs only for
        // numbers that mayBeTiny lets through.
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
        // The count goes up after the comparison, so index 0 is the first number. With too few
        // numbers the result stays empty.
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
          // Depth is counted before the comparison: with a limit of 512, the 513th of a run of
          // opening brackets is found, at offset 512.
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
