#include "lib/version/version.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "lib/base/gofmt.h"

namespace zvk::version {
namespace {

// The grammars are matched by hand: the matcher has no state to compile, so parsing is safe from
// any number of threads.

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Characters of pre-release and metadata identifiers.
bool IsIdentChar(char c) { return IsDigit(c) || IsLetter(c) || c == '-' || c == '~'; }
// First character of a pre-release that does not begin with a digit.
bool IsIdentStart(char c) { return IsLetter(c) || c == '-' || c == '~'; }
// Blanks around a constraint.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One or more non-empty parts of identifier characters separated by single dots.
bool IsDottedIdent(std::string_view s) {
  if (s.empty()) return false;
  size_t part = 0;
  for (char c : s) {
    if (c == '.') {
      if (part == 0) return false;
      part = 0;
    } else if (IsIdentChar(c)) {
      ++part;
    } else {
      return false;
    }
  }
  return part > 0;
}

struct Match {
  std::vector<std::string_view> segments;
  std::string_view pre;
  std::string_view metadata;
};

// Matches the whole of `s` against the loose grammar, or the strict one where a pre-release that
// begins with a letter, "-" or "~" must follow a "-".
std::optional<Match> MatchVersion(std::string_view s, bool strict) {
  Match m;
  size_t i = 0;
  if (i < s.size() && s[i] == 'v') ++i;
  for (;;) {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return std::nullopt;
    m.segments.push_back(s.substr(start, i - start));
    if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  std::string_view rest = s.substr(i);
  std::string_view pre = rest;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    pre = rest.substr(0, plus);
    m.metadata = rest.substr(plus + 1);
    if (!IsDottedIdent(m.metadata)) return std::nullopt;
  }
  if (pre.empty()) return m;
  if (pre[0] == '-' && pre.size() > 1 && (IsDigit(pre[1]) || IsIdentStart(pre[1]))) {
    // "-" and an identifier beginning with a digit, or with a letter, "-" or "~".
    m.pre = pre.substr(1);
  } else if (!strict && IsIdentStart(pre[0])) {
    // The loose grammar's identifier without a "-"; it may itself begin with "-".
    m.pre = pre;
  } else {
    return std::nullopt;
  }
  if (!IsDottedIdent(m.pre)) return std::nullopt;
  return m;
}

// A decimal 64-bit integer with an optional sign. `value` is 0 for text that is not a number, and
// the largest (smallest with "-") 64-bit integer for digits too large for 64 bits.
bool ParseInt64(std::string_view s, int64_t* value) {
  *value = 0;
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return false;
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || u > max + (negative ? 1 : 0)) {
    *value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return false;
  }
  if (negative) {
    *value = u == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  } else {
    *value = static_cast<int64_t>(u);
  }
  return true;
}

// Compares two dot-separated parts of pre-releases. Numeric parts order below an absent part,
// which orders below other text; numbers compare by value, other text in byte order.
int ComparePart(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  int64_t xv = 0, yv = 0;
  bool xn = ParseInt64(x, &xv);
  bool yn = ParseInt64(y, &yv);
  if (x.empty()) return yn ? -1 : 1;
  if (y.empty()) return xn ? 1 : -1;
  if (xn && !yn) return -1;
  if (!xn && yn) return 1;
  if (!xn) return x > y ? 1 : -1;
  // Numbers written differently ("01", "+1", "1") are the same number.
  if (xv == yv) return 0;
  return xv > yv ? 1 : -1;
}

// Every piece between separators; an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

int ComparePrereleases(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  std::vector<std::string_view> as = Split(a, '.'), bs = Split(b, '.');
  size_t n = std::max(as.size(), bs.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view x = i < as.size() ? as[i] : std::string_view();
    std::string_view y = i < bs.size() ? bs[i] : std::string_view();
    if (int r = ComparePart(x, y); r != 0) return r;
  }
  return 0;
}

bool AllZero(const std::vector<int64_t>& segs, size_t from) {
  return std::all_of(segs.begin() + static_cast<ptrdiff_t>(from), segs.end(),
                     [](int64_t s) { return s == 0; });
}

}  // namespace

// Builds versions and constraints for the parsers below.
struct VersionAccess {
  static Result<Version> Parse(std::string_view text, bool strict, const ParseOptions& opts) {
    std::string_view v = text;
    if (!opts.prefix.empty()) {
      if (!v.starts_with(opts.prefix)) {
        return Fail(
            fmt::format("version {} does not have prefix {}", Quote(text), Quote(opts.prefix)));
      }
      v.remove_prefix(opts.prefix.size());
    }
    std::optional<Match> m = MatchVersion(v, strict);
    if (!m) return Fail(fmt::format("malformed version: {}", text));
    Version out;
    out.segments_.clear();
    out.segments_.reserve(std::max<size_t>(m->segments.size(), 3));
    for (std::string_view s : m->segments) {
      int64_t value = 0;
      if (!ParseInt64(s, &value)) {
        // Segments are plain digits, so the only failure is a number too large for 64 bits.
        return Fail(fmt::format("error parsing version: parsing {}: value out of range", Quote(s)));
      }
      out.segments_.push_back(value);
    }
    out.si_ = out.segments_.size();
    while (out.segments_.size() < 3) out.segments_.push_back(0);
    out.pre_ = m->pre;
    out.metadata_ = m->metadata;
    out.original_ = text;
    out.prefix_ = opts.prefix;
    return out;
  }

  static Result<Constraint> ParseSingle(std::string_view piece) {
    auto malformed = [&] { return Fail(fmt::format("malformed constraint: {}", piece)); };
    std::string_view s = piece;
    auto skip_blanks = [&] {
      while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    };
    skip_blanks();
    struct Op {
      std::string_view text;
      int32_t code;
    };
    static constexpr Op kOps[] = {{"<=", 8804}, {">=", 8805}, {"!=", 8800}, {"~>", 126},
                                  {"<", 60},    {">", 62},    {"=", 61}};
    int32_t code = 61;  // no operator means "="
    for (const Op& op : kOps) {
      if (s.starts_with(op.text)) {
        code = op.code;
        s.remove_prefix(op.text.size());
        break;
      }
    }
    skip_blanks();
    size_t end = 0;
    while (end < s.size() && !IsBlank(s[end])) ++end;
    std::string_view text = s.substr(0, end);
    s.remove_prefix(end);
    skip_blanks();
    if (!s.empty() || !MatchVersion(text, false)) return malformed();
    Result<Version> v = NewVersion(text);
    if (!v) return Fail(v.error());
    Constraint c;
    c.op_ = code;
    c.check_ = std::move(*v);
    c.original_ = piece;
    return c;
  }

  static bool PrereleaseCheck(const Version& v, const Version& c) {
    bool vp = !v.pre_.empty(), cp = !c.pre_.empty();
    if (vp && cp) return v.segments_ == c.segments_;
    if (vp && !cp) return false;
    return true;
  }

  static bool Pessimistic(const Version& v, const Version& c) {
    if (!PrereleaseCheck(v, c)) return false;
    if (!c.pre_.empty() && v.pre_.empty()) return false;
    if (v.LessThan(c)) return false;
    if (v.segments_.size() < c.segments_.size()) return false;
    for (size_t i = 0; i + 1 < c.si_; ++i) {
      if (v.segments_[i] != c.segments_[i]) return false;
    }
    size_t last = c.segments_.size() - 1;
    return v.segments_[last] >= c.segments_[last];
  }
};

Result<Version> NewVersion(std::string_view v, const ParseOptions& opts) {
  return VersionAccess::Parse(v, false, opts);
}

Result<Version> NewSemver(std::string_view v) { return VersionAccess::Parse(v, true, {}); }

Version Version::Core() const {
  Version out;
  out.segments_.assign(segments_.begin(), segments_.begin() + 3);
  out.si_ = 3;
  out.original_ = fmt::format("{}.{}.{}", segments_[0], segments_[1], segments_[2]);
  return out;
}

std::string Version::String() const {
  std::string out = fmt::format("{}", fmt::join(segments_, "."));
  if (!pre_.empty()) out += "-" + pre_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

int Version::Compare(const Version& other) const {
  if (String() == other.String()) return 0;
  const std::vector<int64_t>& a = segments_;
  const std::vector<int64_t>& b = other.segments_;
  if (a == b) {
    bool ap = !pre_.empty(), bp = !other.pre_.empty();
    if (!ap && !bp) return 0;
    if (!ap) return 1;  // a release is higher than its pre-releases
    if (!bp) return -1;
    return ComparePrereleases(pre_, other.pre_);
  }
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // With one list used up, the other's remaining segments decide: trailing zeros change
    // nothing, whatever the pre-releases say.
    if (i >= a.size()) return AllZero(b, i) ? 0 : -1;
    if (i >= b.size()) return AllZero(a, i) ? 0 : 1;
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

Result<void> Version::UnmarshalText(std::string_view text) {
  Result<Version> v = NewVersion(text);
  if (!v) return Fail(v.error());
  *this = std::move(*v);
  return {};
}

Result<void> Version::Scan(const ScanValue& src) {
  if (std::holds_alternative<std::monostate>(src)) return {};
  if (const auto* text = std::get_if<std::string>(&src)) return UnmarshalText(*text);
  return Fail(fmt::format("cannot scan {} as Version", std::get<ScanOther>(src).type_name));
}

bool Constraint::Check(const Version& v) const {
  switch (op_) {
    case 60:
      return VersionAccess::PrereleaseCheck(v, check_) && v.LessThan(check_);
    case 61:
      return v.Equal(check_);
    case 62:
      return VersionAccess::PrereleaseCheck(v, check_) && v.GreaterThan(check_);
    case 126:
      return VersionAccess::Pessimistic(v, check_);
    case 8800:
      return !v.Equal(check_);
    case 8804:
      return VersionAccess::PrereleaseCheck(v, check_) && v.LessThanOrEqual(check_);
    case 8805:
      return VersionAccess::PrereleaseCheck(v, check_) && v.GreaterThanOrEqual(check_);
  }
  return false;
}

bool Constraint::Equals(const Constraint& other) const {
  return op_ == other.op_ && check_.Equal(other.check_);
}

bool Constraints::Check(const Version& v) const {
  return std::all_of(list_.begin(), list_.end(), [&](const Constraint& c) { return c.Check(v); });
}

std::string Constraints::String() const {
  std::string out;
  for (size_t i = 0; i < list_.size(); ++i) {
    if (i > 0) out += ",";
    out += list_[i].String();
  }
  return out;
}

bool Constraints::Less(size_t i, size_t j) const {
  const Constraint& a = list_[i];
  const Constraint& b = list_[j];
  if (a.Op() != b.Op()) return a.Op() < b.Op();
  return a.Checked().LessThan(b.Checked());
}

void Constraints::Swap(size_t i, size_t j) { std::swap(list_[i], list_[j]); }

namespace {
// A stable insertion sort through Len/Less/Swap. Version order is not transitive (1.2.0.0-beta
// equals 1.2.0 but 1.2.0-beta is lower), so only a sort that stays within bounds for any answers
// of Less is used.
void StableSort(Constraints& c) {
  for (size_t i = 1; i < c.Len(); ++i) {
    for (size_t j = i; j > 0 && c.Less(j, j - 1); --j) c.Swap(j, j - 1);
  }
}
}  // namespace

bool Constraints::Equals(const Constraints& other) const {
  if (Len() != other.Len()) return false;
  Constraints a = *this, b = other;
  StableSort(a);
  StableSort(b);
  for (size_t i = 0; i < a.Len(); ++i) {
    if (!a[i].Equals(b[i])) return false;
  }
  return true;
}

Result<Constraints> NewConstraint(std::string_view v) {
  std::vector<Constraint> list;
  for (std::string_view piece : Split(v, ',')) {
    Result<Constraint> c = VersionAccess::ParseSingle(piece);
    if (!c) return Fail(c.error());
    list.push_back(std::move(*c));
  }
  return Constraints(std::move(list));
}

}  // namespace zvk::version
