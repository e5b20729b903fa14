// Text forms shared by many messages: quoted strings, lists and durations, written the way the
// agent's peers and users expect them ("%q", "%v" of a list, "1m30s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zvk {

// Double-quoted with backslash escapes: \a \b \f \n \r \t \v, \" and \\, \xHH for other control
// characters and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for other characters
// that are not printable; printable characters unchanged.
std::string Quote(std::string_view s);

// True for Unicode letters, marks, numbers, punctuation and symbols, and the ASCII space.
bool IsPrint(char32_t r);

// "[a b c]": the elements' texts separated by single spaces.
std::string FormatList(const std::vector<std::string>& items);
// "[\"a\" \"b\"]": the elements quoted with Quote.
std::string QuoteList(const std::vector<std::string>& items);

// "1h2m3.5s", "250ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses "300ms", "-1.5h", "2h45m" (units ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace zvk

template <>
struct fmt::formatter<std::chrono::nanoseconds> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(std::chrono::nanoseconds d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zvk::FormatDuration(d), ctx);
  }
};
