/*
 * Captures the current time with its local zone offset and renders such a time as text, following
 * a layout written as a sample date. Rendering first splits the time into wall-clock fields. It
 * then takes a direct path for the two standard log formats, or walks the layout from left to
 * right, replacing the tokens it recognises and copying other characters through. The helpers
 * append to the caller's string, so earlier content stays. The only state kept between calls is a
 * per-thread copy of the last zone offset.
 */
#include <time.h>

#include <chrono>

#include "lib/mvlog/logger.h"

namespace zvk::mvlog {
namespace {

// Indexed by month - 1. The short form is cut from the first three letters.
constexpr std::string_view kLongMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
// Starts with Sunday because the weekday index counts from Sunday as 0.
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// month and day count from 1, weekday from Sunday as 0, and nanos is the part below one second.
struct Civil {
  int year, month, day, weekday, hour, minute, second;
  int64_t nanos;
  int64_t offset;  // seconds east of UTC
};

// Adds the zone offset before splitting, so plain calendar arithmetic yields local fields: 23:30
// UTC with an offset of 3600 becomes 00:30 on the next day.
Civil ToCivil(const Time& t) {
  using namespace std::chrono;
  auto local = time_point_cast<nanoseconds>(t.when) + t.offset;
  // floor, not truncation: one second before 1970 must land on the previous day at 23:59:59, which
  // keeps the time of day from going negative.
  auto dp = floor<days>(local);
  year_month_day ymd{dp};
  auto tod = local - dp;
  int64_t ns = duration_cast<nanoseconds>(tod).count();
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.weekday = static_cast<int>(weekday{dp}.c_encoding());
  // For 3723 seconds after midnight this gives hour 1, minute 62 % 60 = 2 and second 3723 % 60 =
  // 3.
  c.hour = static_cast<int>(ns / 3'600'000'000'000);
  c.minute = static_cast<int>(ns / 60'000'000'000 % 60);
  c.second = static_cast<int>(ns / 1'000'000'000 % 60);
  c.nanos = ns % 1'000'000'000;
  c.offset = t.offset.count();
  return c;
}

// Appends v in decimal, zero-padded to at least `width` digits.
void AppendInt(std::string& out, int64_t v, int width) {
  // The sign does not count towards width: -5 with width 2 gives "-05".
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse. The do loop runs once for 0,
  // which gives "0".
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// A fraction of `digits` digits (truncated); with `trim`, trailing zeros and then an empty
// fraction with its separator are dropped.
void AppendFraction(std::string& out, char sep, int64_t nanos, int digits, bool trim) {
  char buf[9];
  int64_t v = nanos;
  // Produces nine digits with leading zeros, so 5,000,000 ns becomes "005000000" and a cut to 3
  // digits gives "005".
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits > 9 ? 9 : digits;
  // Works on the digits already cut: 120,000,000 ns with 3 digits gives ".12", and 400 ns gives
  // nothing.
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out.push_back(sep);
  out.append(buf, static_cast<size_t>(n));
}

// Zone offsets: `colon` between the parts; `seconds` adds the seconds part; `z` writes "Z" for a
// zero offset; `hours_only` writes only the hours.
void AppendZone(std::string& out, int64_t offset, bool z, bool colon, bool seconds,
                bool hours_only) {
  if (z && offset == 0) {
    out.push_back('Z');
    return;
  }
  int64_t a = offset;
  // The sign is written once and the parts come from the absolute value; dividing a negative
  // offset would give each part its own sign.
  if (a < 0) {
    out.push_back('-');
    a = -a;
  } else {
    out.push_back('+');
  }
  // 19800 gives 19800 / 3600 = 5 and 330 % 60 = 30, so "+05:30" with a colon.
  AppendInt(out, a / 3600, 2);
  if (hours_only) return;
  if (colon) out.push_back(':');
  AppendInt(out, a / 60 % 60, 2);
  if (seconds) {
    if (colon) out.push_back(':');
    AppendInt(out, a % 60, 2);
  }
}

// i must not lie past the end of s, or substr throws. A token cut off by the end compares unequal.
bool StartsWith(std::string_view s, size_t i, std::string_view p) {
  return s.substr(i, p.size()) == p;
}

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

}  // namespace

Time Now() {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  // The zone lookup takes a process-wide lock; the offset is kept for the rest of the second.
  thread_local time_t cached_secs = -1;
  thread_local long cached_offset = 0;
  // A daylight saving switch is picked up because the lookup is repeated as soon as the second
  // differs.
  if (secs != cached_secs) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    cached_secs = secs;
    cached_offset = tm.tm_gmtoff;
  }
  return Time{now, std::chrono::seconds(cached_offset)};
}

void AppendTime(std::string& out, const Time& t, std::string_view layout) {
  Civil c = ToCivil(t);
  // Both formats skip the token walk. They differ in the fraction, 6 digits against 3, and in the
  // zone, "+02:00" against "+0200".
  if (layout == kPlainTimeFormat || layout == kJSONTimeFormat) {
    bool json = layout == kJSONTimeFormat;
    AppendInt(out, c.year, 4);
    out.push_back('-');
    AppendInt(out, c.month, 2);
    out.push_back('-');
    AppendInt(out, c.day, 2);
    out.push_back('T');
    AppendInt(out, c.hour, 2);
    out.push_back(':');
    AppendInt(out, c.minute, 2);
    out.push_back(':');
    AppendInt(out, c.second, 2);
    AppendFraction(out, '.', c.nanos, json ? 6 : 3, false);
    AppendZone(out, c.offset, true, json, false, false);
    return;
  }
  size_t i = 0;
  while (i < layout.size()) {
    char ch = layout[i];
    // Here continue means that a token was written and i moved past it, while break leads to the
    // code below that copies ch unchanged. Longer tokens must be tested before their prefixes, or
    // "January" would be read as "Jan" followed by "uary".
    switch (ch) {
      case 'J':
        if (StartsWith(layout, i, "January")) {
          out.append(kLongMonths[c.month - 1]);
          i += 7;
          continue;
        }
        if (StartsWith(layout, i, "Jan")) {
          out.append(kLongMonths[c.month - 1].substr(0, 3));
          i += 3;
          continue;
        }
        break;
      case 'M':
        if (StartsWith(layout, i, "Monday")) {
          out.append(kLongDays[c.weekday]);
          i += 6;
          continue;
        }
        if (StartsWith(layout, i, "Mon")) {
          out.append(kLongDays[c.weekday].substr(0, 3));
          i += 3;
          continue;
        }
        // The time carries an offset but no zone name, so an offset other than zero is written as
        // digits.
        if (StartsWith(layout, i, "MST")) {
          if (c.offset == 0) {
            out.append("UTC");
          } else {
            AppendZone(out, c.offset, false, false, false, false);
          }
          i += 3;
          continue;
        }
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          switch (layout[i + 1]) {
            case '1':
              AppendInt(out, c.month, 2);
              break;
            case '2':
              AppendInt(out, c.day, 2);
              break;
            case '3':
              // Hours 0 and 12 both show as 12, and 13 shows as 01.
              AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
              break;
            case '4':
              AppendInt(out, c.minute, 2);
              break;
            case '5':
              AppendInt(out, c.second, 2);
              break;
            case '6':
              AppendInt(out, c.year % 100, 2);
              break;
          }
          i += 2;
          continue;
        }
        break;
      case '1':
        if (StartsWith(layout, i, "15")) {
          AppendInt(out, c.hour, 2);
          i += 2;
          continue;
        }
        AppendInt(out, c.month, 1);
        ++i;
        continue;
      case '2':
        if (StartsWith(layout, i, "2006")) {
          AppendInt(out, c.year, 4);
          i += 4;
          continue;
        }
        AppendInt(out, c.day, 1);
        ++i;
        continue;
      case '_':
        // "_2006" is an underscore before a year: the underscore is copied and the next round
        // reads "2006".
        if (StartsWith(layout, i, "_2") && !StartsWith(layout, i, "_2006")) {
          if (c.day < 10) out.push_back(' ');
          AppendInt(out, c.day, 1);
          i += 2;
          continue;
        }
        break;
      case '3':
        AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 1);
        ++i;
        continue;
      case '4':
        AppendInt(out, c.minute, 1);
        ++i;
        continue;
      case '5':
        AppendInt(out, c.second, 1);
        ++i;
        continue;
      case 'P':
        if (StartsWith(layout, i, "PM")) {
          out.append(c.hour >= 12 ? "PM" : "AM");
          i += 2;
          continue;
        }
        break;
      case 'p':
        if (StartsWith(layout, i, "pm")) {
          out.append(c.hour >= 12 ? "pm" : "am");
          i += 2;
          continue;
        }
        break;
      case '-':
      // A zone needs one of the 07 forms after the first character, so the hyphens of "2006-01-02"
      // are copied as text. "07" is a prefix of the other forms and therefore comes last.
      case 'Z': {
        bool z = ch == 'Z';
        std::string_view rest = layout.substr(i + 1);
        if (rest.starts_with("070000")) {
          AppendZone(out, c.offset, z, false, true, false);
          i += 7;
          continue;
        }
        if (rest.starts_with("07:00:00")) {
          AppendZone(out, c.offset, z, true, true, false);
          i += 9;
          continue;
        }
        if (rest.starts_with("0700")) {
          AppendZone(out, c.offset, z, false, false, false);
          i += 5;
          continue;
        }
        if (rest.starts_with("07:00")) {
          AppendZone(out, c.offset, z, true, false, false);
          i += 6;
          continue;
        }
        if (rest.starts_with("07")) {
          AppendZone(out, c.offset, z, false, false, true);
          i += 3;
          continue;
        }
        break;
      }
      case '.':
      case ',':
        // The length of the run sets the number of digits: ".000" keeps trailing zeros, ".999"
        // drops them.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char d = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == d) ++j;
          // A different digit right after the run means this is no fraction token, and the
          // separator is copied as text.
          if (!IsDigitAt(layout, j)) {
            AppendFraction(out, ch, c.nanos, static_cast<int>(j - i - 1), d == '9');
            i = j;
            continue;
          }
        }
        break;
      default:
        break;
    }
    out.push_back(ch);
    ++i;
  }
}

}  // namespace zvk::mvlog
