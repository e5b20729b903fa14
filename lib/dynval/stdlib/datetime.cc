// Time functions over RFC 3339 timestamps: formatdate and timeadd.
#include <fmt/format.h>

#include <array>

#include "lib/base/gofmt.h"
#include "lib/dynval/stdlib/stdlib.h"
#include "lib/dynval/stdlib/util.h"

namespace zvk::dynval::stdlib {
namespace {

using internal::ArgFail;
using internal::MakeFunction;
using internal::Param;

// A moment: seconds since 1970-01-01T00:00:00Z, nanoseconds, and the offset it was written in.
struct Moment {
  // The instant itself, already reduced to UTC. Adding offset gives back the local clock reading
  // that was written, which is what RFC3339 and FormatDate do before they split it into fields.
  std::int64_t unix = 0;
  // Fraction of the second, 0 to 999999999. Neither RFC3339 nor FormatDate prints it, so its one
  // effect is on the carry into whole seconds in timeadd.
  std::int64_t nanos = 0;
  std::int64_t offset = 0;  // seconds east of UTC
  // Kept apart from offset because "+00:00" also has offset 0: RFC3339 writes such a moment back
  // as "+00:00" and not as "Z".
  bool utc = false;         // written with "Z"
};

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so
// the leap day falls at the end of a year and needs no special case. For 2000-03-01, era is 5, yoe
// and doy are 0, and 5 * 146097 - 719468 gives 11017. The date must already be valid, which
// ParseRFC3339 checks first.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division in C++ truncates toward zero, so negative years are shifted to round down. January of
  // year 0 becomes y = -1 here, which gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday: 0 = Sunday
};

// The inverse of DaysFromCivil, plus the time of day and the weekday. The argument must already
// include the offset, since the fields are read off it as they stand.
Civil CivilFrom(std::int64_t local) {
  // Rounds down for negative input so that secs stays within 0 to 86399: local = -1 gives days =
  // -1 and secs = 86399, the last second of 1969-12-31.
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  std::int64_t secs = local - days * 86400;
  Civil c{};
  // The 11 is 4 for Thursday plus 7, because days % 7 can be as low as -6. Day 0 gives 4, and day
  // -1 gives 10 % 7 = 3, a Wednesday.
  c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February. Those two belong to
  // the next calendar year, hence the extra 1 added to the year below.
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

// Reads the fixed 19-character date and time by position, then an optional fraction, then a
// required zone that must end the text. The index says which argument an error is blamed on, as
// the two callers take the timestamp in different places.
Result<Moment> ParseRFC3339(std::string_view s, std::size_t index) {
  auto fail = [&] {
    return ArgFail(index, fmt::format("not a valid RFC3339 timestamp: {}", Quote(s)));
  };
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<unsigned> {
    if (pos + n > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  // The digit checks must come first: once the seconds at 17 and 18 have been read, the text is
  // known to hold 19 characters, so the separator lookups stay in range.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return fail();
  }
  static constexpr std::array<unsigned, 12> kDays = {31, 29, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  // The month is tested before it indexes kDays. The table allows 29 days in February, and the
  // leap test then turns down that day in ordinary years. A seconds value of 60 is refused.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || (*mo == 2 && *d == 29 && !leap) ||
      *h > 23 || *mi > 59 || *se > 59) {
    return fail();
  }
  Moment m;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns and each later one a tenth of that, so ".25" gives
      // 250000000. After nine digits scale is 0, and further digits are accepted but add nothing.
      m.nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail();
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    m.utc = true;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return fail();
    m.offset = (s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  } else {
    return fail();
  }
  // The fields are local time, so the offset is taken away to reach UTC: 12:00 at +02:00 is stored
  // as 10:00 UTC.
  m.unix = DaysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *se - m.offset;
  return m;
}

// The sign is written separately from the absolute value, so -19800 becomes "-05:30" and not a
// minus sign on both parts.
std::string OffsetText(const Moment& m, bool colon) {
  const std::int64_t a = m.offset < 0 ? -m.offset : m.offset;
  return fmt::format("{}{:02}{}{:02}", m.offset < 0 ? '-' : '+', a / 3600, colon ? ":" : "",
                     a / 60 % 60);
}

std::string RFC3339(const Moment& m) {
  Civil c = CivilFrom(m.unix + m.offset);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, m.utc ? "Z" : OffsetText(m, true));
}

constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// Walks the format from the left, taking at each step a quoted literal, a single non-letter copied
// as it is, or a run of one repeated letter. The run must match a verb exactly, so "YYY" is an
// error and not "YY" followed by "Y". Other letters have to be quoted.
Result<std::string> FormatDate(std::string_view f, const Moment& m) {
  const Civil c = CivilFrom(m.unix + m.offset);
  std::string out;
  while (!f.empty()) {
    const char ch = f[0];
    if (ch == '\'') {
      // A quoted literal; '' stands for one quote.
      if (f.size() > 1 && f[1] == '\'') {
        out += '\'';
        f.remove_prefix(2);
        continue;
      }
      f.remove_prefix(1);
      for (;;) {
        if (f.empty()) return ArgFail(0, "unterminated literal '");
        if (f[0] == '\'') {
          // A doubled quote inside a literal yields one quote and the literal goes on, so
          // 'o''clock' gives o'clock. A single quote ends it.
          if (f.size() > 1 && f[1] == '\'') {
            out += '\'';
            f.remove_prefix(2);
            continue;
          }
          f.remove_prefix(1);
          break;
        }
        out += f[0];
        f.remove_prefix(1);
      }
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(ch))) {
      out += ch;
      f.remove_prefix(1);
      continue;
    }
    std::size_t n = 1;
    while (n < f.size() && f[n] == ch) ++n;
    const std::string verb(f.substr(0, n));
    f.remove_prefix(n);
    // On the 12-hour clock, hours 0 and 12 both show as 12, and 13 shows as 1.
    const unsigned h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    if (verb == "YYYY")
      out += fmt::format("{:04}", c.year);
    else if (verb == "YY")
      out += fmt::format("{:02}", c.year % 100);
    else if (verb == "MMMM")
      out += kMonths[c.month - 1];
    else if (verb == "MMM")
      out += std::string_view(kMonths[c.month - 1]).substr(0, 3);
    else if (verb == "MM")
      out += fmt::format("{:02}", c.month);
    else if (verb == "M")
      out += fmt::format("{}", c.month);
    else if (verb == "DD")
      out += fmt::format("{:02}", c.day);
    else if (verb == "D")
      out += fmt::format("{}", c.day);
    else if (verb == "EEEE")
      out += kWeekdays[c.weekday];
    else if (verb == "EEE")
      out += std::string_view(kWeekdays[c.weekday]).substr(0, 3);
    else if (verb == "hh")
      out += fmt::format("{:02}", c.hour);
    else if (verb == "h")
      out += fmt::format("{}", c.hour);
    else if (verb == "HH")
      out += fmt::format("{:02}", h12);
    else if (verb == "H")
      out += fmt::format("{}", h12);
    else if (verb == "AA")
      out += c.hour < 12 ? "AM" : "PM";
    else if (verb == "aa")
      out += c.hour < 12 ? "am" : "pm";
    else if (verb == "mm")
      out += fmt::format("{:02}", c.minute);
    else if (verb == "m")
      out += fmt::format("{}", c.minute);
    else if (verb == "ss")
      out += fmt::format("{:02}", c.second);
    else if (verb == "s")
      out += fmt::format("{}", c.second);
    else if (verb == "ZZZZZ")
      out += m.utc || m.offset == 0 ? std::string("Z") : OffsetText(m, true);
    else if (verb == "ZZZZ")
      out += OffsetText(m, false);
    else if (verb == "ZZZ")
      out += m.offset == 0 ? std::string("UTC") : OffsetText(m, false);
    else if (verb == "Z")
      out += m.offset == 0 ? std::string("Z") : OffsetText(m, true);
    else
      return ArgFail(0, fmt::format("invalid date format verb {}", Quote(verb)));
  }
  return out;
}

// Parses a duration such as "1h30m", "-10.5s" or "250ms" into nanoseconds.
Result<std::int64_t> ParseDuration(std::string_view s) {
  auto fail = [&](std::string why) {
    return ArgFail(1, fmt::format("invalid duration {}: {}", Quote(s), why));
  };
  std::string_view rest = s;
  bool neg = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Zero is the one value allowed without a unit. The sign is already gone, so "+0" and "-0" pass
  // as well.
  if (rest == "0") return 0;
  if (rest.empty()) return fail("empty");
  // Sums the magnitude only and applies the sign at the end: "1h30m" adds 3600e9 and 1800e9 to
  // give 5400000000000 ns. A sign is therefore accepted only at the front.
  long double total = 0;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && ((rest[i] >= '0' && rest[i] <= '9') || rest[i] == '.')) ++i;
    if (i == 0) return fail("a number is required before each unit");
    auto num = Number::Parse(rest.substr(0, i));
    if (!num) return fail("malformed number");
    rest.remove_prefix(i);
    std::size_t u = 0;
    while (u < rest.size() && !((rest[u] >= '0' && rest[u] <= '9') || rest[u] == '.')) ++u;
    const std::string_view unit = rest.substr(0, u);
    rest.remove_prefix(u);
    long double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      scale = 1e3L;
    else if (unit == "ms")
      scale = 1e6L;
    else if (unit == "s")
      scale = 1e9L;
    else if (unit == "m")
      scale = 60e9L;
    else if (unit == "h")
      scale = 3600e9L;
    else if (unit.empty())
      return fail("missing unit");
    else
      return fail(fmt::format("unknown unit {}", Quote(unit)));
    total += static_cast<long double>(num->ToDouble()) * scale;
    // Tested after each term and kept below the int64 maximum of about 9.223e18, so that both the
    // cast and the negation below stay in range.
    if (total > 9.2e18L) return fail("out of range");
  }
  auto ns = static_cast<std::int64_t>(total);
  return neg ? -ns : ns;
}

}  // namespace

const Function& FormatDateFunc() {
  static const Function f =
      MakeFunction({Param("format", Type::String()), Param("time", Type::String())}, std::nullopt,
                   StaticReturnType(Type::String()),
                   [](std::span<const Value> args, const Type&) -> Result<Value> {
                     auto m = ParseRFC3339(args[1].AsString(), 1);
                     if (!m) return std::unexpected(m.error());
                     auto s = FormatDate(args[0].AsString(), *m);
                     if (!s) return std::unexpected(s.error());
                     return StringVal(*s);
                   });
  return f;
}

const Function& TimeAddFunc() {
  static const Function f =
      MakeFunction({Param("timestamp", Type::String()), Param("duration", Type::String())},
                   std::nullopt, StaticReturnType(Type::String()),
                   [](std::span<const Value> args, const Type&) -> Result<Value> {
                     auto m = ParseRFC3339(args[0].AsString(), 0);
                     if (!m) return std::unexpected(m.error());
                     auto d = ParseDuration(args[1].AsString());
                     if (!d) return std::unexpected(d.error());
                     // The remainder takes the sign of the duration, so this sum lies between
                     // -999999999 and 1999999998 and needs a carry of at most one second either
                     // way.
                     std::int64_t nanos = m->nanos + *d % 1000000000;
                     // With a fraction of .5 and a duration of -700ms, the quotient is 0 and nanos
                     // is -200000000, so one second is borrowed.
                     m->unix += *d / 1000000000 + (nanos >= 1000000000 ? 1 : nanos < 0 ? -1 : 0);
                     // The year is checked in the timestamp's own offset, because that is the year
                     // RFC3339 prints and its layout has room for four digits.
                     const std::int64_t year = CivilFrom(m->unix + m->offset).year;
                     if (year < 0 || year > 9999) {
                       return ArgFail(1, "the result is outside the years 0000 to 9999");
                     }
                     return StringVal(RFC3339(*m));
                   });
  return f;
}

}  // namespace zvk::dynval::stdlib
