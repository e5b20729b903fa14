// Lenient parsing of durations, integers and booleans from the loosely typed values that server
// replies carry (texts, JSON numbers, native numbers).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "lib/base/error.h"

namespace zvk::cellarix::parseutil {

// A JSON number as its decimal text.
struct JSONNumber {
  std::string text;
};
// A value of a kind none of the helpers accepts (an object, a list...).
struct Unsupported {};

// The values the helpers take; monostate stands for no value.
using Input = std::variant<std::monostate, std::string, JSONNumber, bool, std::int64_t,
                           std::uint64_t, double, std::chrono::nanoseconds, Unsupported>;

// "multiplication of durations resulted in overflow, one operand may be too large"
extern const Error ErrDurationMultiplicationOverflow;

// Seconds as a number or decimal text, days as "<n>d", or a duration text ("1m30s").
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDurationSecond(const Input& in);
[[nodiscard]] Result<std::int64_t> ParseInt(const Input& in);
[[nodiscard]] Result<std::int64_t> SafeParseIntRange(const Input& in, std::int64_t min,
                                                     std::int64_t max);
// Booleans as they are, numbers true when not zero, texts by the usual boolean words ("" false).
[[nodiscard]] Result<bool> ParseBool(const Input& in);

// A decimal 64-bit integer (sign allowed); errors name the text.
[[nodiscard]] Result<std::int64_t> ParseInt64(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
[[nodiscard]] Result<bool> ParseBoolText(std::string_view text);

}  // namespace zvk::cellarix::parseutil
