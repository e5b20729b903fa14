/*
 * Parses date-time texts by trying a table of forms in order, and writes them back in one fixed
 * form. Each form walks a Cursor over the text and fills a Fields record; TryForm then demands
 * that the whole text was used, and Build checks the ranges and turns the local time into UTC
 * seconds. ParseDateTime takes the first form that succeeds, while IsDateTime, and through it the
 * registry, accepts the first table entry alone.
 */
#include "lib/openapi/strfmt.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>

namespace zvk::openapi {

namespace {

namespace chr = std::chrono;

// The parts of a date-time text.
struct Fields {
  // Parts a form does not read stay zero, so a missing time means midnight and a missing zone
  // means UTC.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
};

// Reads the fixed-width pieces of a date-time text.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Digits(int n, int& out) {
    // pos_ never passes the end of the text, so this subtraction cannot wrap around.
    if (s_.size() - pos_ < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // The position and the output change only after every digit was accepted.
    pos_ += n;
    out = v;
    return true;
  }
  bool Lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // Fractional digits after the dot: at least one; `exact` > 0 demands that many.
  bool Fraction(int exact, int32_t& nanos) {
    size_t start = pos_;
    int64_t v = 0;
    int n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Digits after the ninth are counted and skipped, so longer fractions are cut, not rounded,
      // and v stays below 10^9, which fits an int32_t.
      if (n < 9) v = v * 10 + (s_[pos_] - '0');
      ++n;
      ++pos_;
    }
    if (pos_ == start || (exact > 0 && n != exact)) return false;
    // Scales to nanoseconds: ".5" gives v = 5 and n = 1, and eight multiplications make 500000000.
    for (int i = n; i < 9; ++i) v *= 10;
    nanos = static_cast<int32_t>(v);
    return true;
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool Date(Cursor& c, Fields& f) {
  return c.Digits(4, f.year) && c.Lit('-') && c.Digits(2, f.month) && c.Lit('-') &&
         c.Digits(2, f.day);
}
bool HourMinute(Cursor& c, Fields& f) {
  return c.Digits(2, f.hour) && c.Lit(':') && c.Digits(2, f.minute);
}
// "+hh:mm" or "-hh:mm" (`colon`), or "+hhmm"/"-hhmm"; or "Z".
bool Zone(Cursor& c, bool colon, Fields& f) {
  if (c.Lit('Z')) return true;
  int sign = c.Lit('+') ? 1 : (c.Lit('-') ? -1 : 0);
  int h = 0, m = 0;
  if (sign == 0 || !c.Digits(2, h) || (colon && !c.Lit(':')) || !c.Digits(2, m)) return false;
  // Zone checks its own range because Build does not look at the offset.
  if (h > 23 || m > 59) return false;
  // "-0130" gives -(1 * 3600 + 30 * 60) = -5400.
  f.offset = sign * (h * 3600 + m * 60);
  return true;
}

using Form = bool (*)(Cursor&, Fields&);

// The accepted forms, in the order they are tried.
constexpr Form kForms[] = {
    // RFC 3339, any fraction.
    [](Cursor& c, Fields& f) {
      // Once a dot is read, at least one digit must follow. This form must stay first in the
      // table, since IsDateTime uses entry 0.
      return Date(c, f) && c.Lit('T') && HourMinute(c, f) && c.Lit(':') && c.Digits(2, f.second) &&
             (!c.Lit('.') || c.Fraction(0, f.nanos)) && Zone(c, true, f);
    },
    // Six or three fractional digits, offset without a colon.
    [](Cursor& c, Fields& f) {
      return Date(c, f) && c.Lit('T') && HourMinute(c, f) && c.Lit(':') && c.Digits(2, f.second) &&
             c.Lit('.') && c.Fraction(6, f.nanos) && Zone(c, false, f);
    },
    [](Cursor& c, Fields& f) {
      return Date(c, f) && c.Lit('T') && HourMinute(c, f) && c.Lit(':') && c.Digits(2, f.second) &&
             c.Lit('.') && c.Fraction(3, f.nanos) && Zone(c, false, f);
    },
    // Without zone, to the second and to the minute.
    [](Cursor& c, Fields& f) {
      return Date(c, f) && c.Lit('T') && HourMinute(c, f) && c.Lit(':') && c.Digits(2, f.second);
    },
    [](Cursor& c, Fields& f) { return Date(c, f) && c.Lit('T') && HourMinute(c, f); },
    // To the minute with "Z".
    [](Cursor& c, Fields& f) { return Date(c, f) && c.Lit('T') && HourMinute(c, f) && c.Lit('Z'); },
    // A blank instead of "T".
    [](Cursor& c, Fields& f) {
      return Date(c, f) && c.Lit(' ') && HourMinute(c, f) && c.Lit(':') && c.Digits(2, f.second);
    },
    // A date alone.
    [](Cursor& c, Fields& f) { return Date(c, f); },
};

std::optional<DateTime> Build(const Fields& f) {
  // A second of 60 is refused, so leap seconds do not parse.
  if (f.month < 1 || f.month > 12 || f.hour > 23 || f.minute > 59 || f.second > 59) {
    return std::nullopt;
  }
  chr::year_month_day ymd{chr::year(f.year), chr::month(static_cast<unsigned>(f.month)),
                          chr::day(static_cast<unsigned>(f.day))};
  // Catches days the month does not have, such as 2023-02-29, before the day count is taken.
  if (!ymd.ok()) return std::nullopt;
  int64_t days = chr::sys_days(ymd).time_since_epoch().count();
  int64_t local = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  // The fields are local time, so the offset is subtracted: 10:20:30 at +02:00 loses 7200 seconds
  // and becomes 08:20:30 UTC.
  return DateTime(local - f.offset, f.nanos, f.offset);
}

std::optional<DateTime> TryForm(Form form, std::string_view text) {
  Cursor c(text);
  // Each form starts with a new cursor and new fields, so a failed attempt leaves nothing behind
  // for the next.
  Fields f;
  if (!form(c, f) || !c.AtEnd()) return std::nullopt;
  return Build(f);
}

class DefaultFormats final : public Registry {
 public:
  bool ContainsName(std::string_view format) const override { return format == "date-time"; }
  bool Validates(std::string_view format, std::string_view text) const override {
    if (format == "date-time") return IsDateTime(text);
    return true;
  }
};

}  // namespace

Result<DateTime> ParseDateTime(std::string_view text) {
  for (Form form : kForms) {
    if (auto t = TryForm(form, text)) return *t;
  }
  return Fail(Error("not a valid date-time"));
}

bool IsDateTime(std::string_view text) { return TryForm(kForms[0], text).has_value(); }

std::string DateTime::String() const {
  int64_t local = sec_ + offset_;
  // Rounds down for times before 1970, where plain division would round towards zero. A local
  // value of -1 gives day -1 and, below, a remainder of 86399, which is 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t rem = local - days * 86400;
  chr::year_month_day ymd{chr::sys_days(chr::days(days))};
  // Milliseconds are cut, not rounded. The year is padded to four digits but may grow longer.
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                  rem / 60 % 60, rem % 60, nsec_ / 1000000);
  if (offset_ == 0) return out + "Z";
  // The sign is split off first so that hours and minutes divide as positive numbers: -5400 is
  // written as "-01:30".
  int32_t off = offset_ < 0 ? -offset_ : offset_;
  return out + fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

Result<void> DateTime::DecodeJSON(json::Value v) {
  if (v.IsNull()) return {};
  if (!v.IsString()) {
    return Fail(Error(fmt::format("date-time must be a string, not {}", json::KindName(v.kind()))));
  }
  // The value is assigned only after a successful parse, so a failed decode leaves the old one in
  // place.
  auto t = ParseDateTime(v.AsString());
  if (!t) return Fail(t.error());
  *this = *t;
  return {};
}

const Registry& DefaultRegistry() {
  // Built on first use, once even with several threads calling, and shared by all callers.
  static const DefaultFormats kDefault;
  return kDefault;
}

}  // namespace zvk::openapi
