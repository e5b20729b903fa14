/*
 * Turns loosely typed input into durations, integers and booleans. The functions that take an
 * Input dispatch on the kind it holds and send texts to the text parsers, with ParseInt64 serving
 * both integers and day counts. Multiply is where a count of seconds or days becomes nanoseconds,
 * so overflow is caught in one place. For an Input, an empty text counts as zero or false instead
 * of failing.
 */
#include "lib/cellarix/parseutil/parseutil.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "lib/base/gofmt.h"

namespace zvk::cellarix::parseutil {

const Error ErrDurationMultiplicationOverflow(
    "multiplication of durations resulted in overflow, one operand may be too large");

namespace {

using std::chrono::nanoseconds;

// `unit` is in nanoseconds. With kSecond the largest count that fits is 9,223,372,036; one more
// overflows and gives the shared error, which callers can test for with Is.
Result<nanoseconds> Multiply(std::int64_t n, std::int64_t unit) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(n, unit, &out)) return Fail(ErrDurationMultiplicationOverflow);
  return nanoseconds(out);
}

constexpr std::int64_t kSecond = 1'000'000'000;

// Tries the forms in a fixed order: a whole number as seconds, a number of days, then
// ParseDuration. "90" gives 90 s; for "3d" from_chars stops at the 'd', so the text falls through
// to the day branch and gives 72 h.
Result<nanoseconds> DurationText(std::string_view s) {
  if (s.empty()) return nanoseconds(0);
  std::int64_t n = 0;
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      ec == std::errc() && p == s.data() + s.size()) {
    return Multiply(n, kSecond);
  } else if (ec == std::errc::result_out_of_range && p == s.data() + s.size()) {
    // The digits are well formed but too large. ParseInt64 runs on the same text only to supply
    // the error that names it.
    return Fail(ParseInt64(s).error());
  }
  if (s.back() == 'd') {
    auto days = ParseInt64(s.substr(0, s.size() - 1));
    if (!days) return Fail(days.error());
    return Multiply(*days, 24 * 3600 * kSecond);
  }
  return ParseDuration(s);
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t n = 0;
  std::string_view digits = text;
  // from_chars takes a minus sign but no plus, so one plus is removed here. The errors quote
  // `text`, which still has it.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range && p == digits.data() + digits.size()) {
    return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  }
  // The test for empty digits has to come before front(). The last condition refuses "+-5", where
  // the minus after a removed plus would otherwise be accepted.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() ||
      (digits.size() != text.size() && digits.front() == '-')) {
    return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
  }
  return n;
}

Result<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
}

Result<nanoseconds> ParseDurationSecond(const Input& in) {
  struct V {
    Result<nanoseconds> operator()(std::monostate) const { return nanoseconds(0); }
    Result<nanoseconds> operator()(const std::string& s) const { return DurationText(s); }
    Result<nanoseconds> operator()(const JSONNumber& n) const { return DurationText(n.text); }
    Result<nanoseconds> operator()(std::int64_t n) const { return Multiply(n, kSecond); }
    Result<nanoseconds> operator()(std::uint64_t n) const {
      return Multiply(static_cast<std::int64_t>(n), kSecond);
    }
    Result<nanoseconds> operator()(double d) const {
      // Fractions of a second are cut toward zero: 2.9 gives 2 s and -2.9 gives -2 s.
      const double t = std::trunc(d);
      // Written as a negated less-than so that NaN is refused as well. It also keeps the cast
      // below within the range of int64, outside of which the cast is undefined.
      if (!(std::fabs(t) < 9.2e18)) return Fail(ErrDurationMultiplicationOverflow);
      return Multiply(static_cast<std::int64_t>(t), kSecond);
    }
    Result<nanoseconds> operator()(nanoseconds d) const { return d; }
    Result<nanoseconds> operator()(bool) const { return Other(); }
    Result<nanoseconds> operator()(Unsupported) const { return Other(); }
    static Result<nanoseconds> Other() { return Fail("could not parse duration from input"); }
  };
  return std::visit(V{}, in);
}

// A double is refused here even when it is whole, as are booleans, durations and a missing value.
Result<std::int64_t> ParseInt(const Input& in) {
  if (const auto* s = std::get_if<std::string>(&in)) {
    if (s->empty()) return 0;
    return ParseInt64(*s);
  }
  if (const auto* n = std::get_if<JSONNumber>(&in)) {
    if (n->text.empty()) return 0;
    return ParseInt64(n->text);
  }
  if (const auto* i = std::get_if<std::int64_t>(&in)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&in)) return static_cast<std::int64_t>(*u);
  return Fail("could not parse value from input");
}

// Both bounds belong to the range. An empty text counts as 0, so it fails when `min` is above 0.
Result<std::int64_t> SafeParseIntRange(const Input& in, std::int64_t min, std::int64_t max) {
  auto v = ParseInt(in);
  if (!v) return v;
  if (*v < min || *v > max) {
    return Fail(fmt::format("error parsing int value; out of range [{} to {}]: {}", min, max, *v));
  }
  return v;
}

Result<bool> ParseBool(const Input& in) {
  struct V {
    Result<bool> operator()(bool b) const { return b; }
    Result<bool> operator()(std::int64_t n) const { return n != 0; }
    Result<bool> operator()(std::uint64_t n) const { return n != 0; }
    Result<bool> operator()(double d) const { return d != 0; }
    Result<bool> operator()(const JSONNumber& n) const {
      // A number is true when it is not zero, whatever its spelling ("0", "0.0", "-0e3").
      for (char c : n.text) {
        // Digits of the exponent do not make a number non-zero: "0e5" is 0.
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') return true;
      }
      return false;
    }
    Result<bool> operator()(const std::string& s) const {
      if (s.empty()) return false;
      auto b = ParseBoolText(s);
      if (!b) return Fail(Errorf("cannot parse {} as bool: {}", Quote(s), b.error()));
      return b;
    }
    Result<bool> operator()(std::monostate) const { return Other(); }
    Result<bool> operator()(std::chrono::nanoseconds d) const { return d.count() != 0; }
    Result<bool> operator()(Unsupported) const { return Other(); }
    static Result<bool> Other() { return Fail("expected type bool, got unconvertible type"); }
  };
  return std::visit(V{}, in);
}

}  // namespace zvk::cellarix::parseutil
