// Decimal number texts that a reader cannot hold: the one check and the one wording every reader
// of numbers uses (configuration literals, conversions, JSON and YAML readers), so that the same
// text gets the same answer wherever it is read.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zvk {

// True when the digits of the decimal text `text` before its exponent are not all zero: a reader
// that gave zero for such a text lost the number ("1e-999999999").
inline bool DecimalTextNamesNonZero(std::string_view text) {
  for (const char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

// "<text> is too large: numbers are at most about <max> in size" when `too_large`, else
// "<text> is too close to zero: numbers other than zero are at least about <min> in size". A text
// longer than 40 bytes is shown by its start and its end.
inline std::string NumberOutOfRangeText(std::string_view text, bool too_large,
                                        std::string_view limit) {
  std::string shown(text);
  if (shown.size() > 40) shown = shown.substr(0, 24) + "..." + shown.substr(shown.size() - 12);
  return too_large
             ? fmt::format("{} is too large: numbers are at most about {} in size", shown, limit)
             : fmt::format(
                   "{} is too close to zero: numbers other than zero are at least about {} in size",
                   shown, limit);
}

}  // namespace zvk
