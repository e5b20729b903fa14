/*
 * Helpers for decoding JSON into records: error messages that name the place in the document,
 * member lookup, and conversion of number text. Paths arrive as a chain of PathFrame objects
 * linked to their parents and are turned into text when an error is built. Integers are worked out
 * from their decimal digits, so no precision is lost through floating point. Lookup prefers an
 * exact key and falls back to EqualFold, which folds one character at a time.
 */
#include "lib/record/decode.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/base/gofmt.h"
#include "lib/json/nlohmann.h"

namespace zvk::record::internal {
namespace {

// "a.b[0][k]" for messages; the top level has an empty path.
std::string FormatPath(const PathFrame* path) {
  // The chain runs from the innermost frame outwards, so it is collected first and then printed in
  // reverse.
  std::vector<const PathFrame*> frames;
  for (const PathFrame* p = path; p != nullptr; p = p->parent) frames.push_back(p);
  std::string out;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    const PathFrame& f = **it;
    switch (f.step) {
      case PathFrame::Step::kField:
        // No dot at the start; after an index there is one, as in "a[0].b".
        if (!out.empty()) out.push_back('.');
        out.append(f.key);
        break;
      case PathFrame::Step::kElement:
        out += fmt::format("[{}]", f.index);
        break;
      case PathFrame::Step::kEntry:
        out += fmt::format("[{}]", f.key);
        break;
    }
  }
  return out;
}

std::string Where(const PathFrame* path) {
  if (path == nullptr) return "decoding";
  return "decoding " + Quote(FormatPath(path));
}

// ASCII letters fold to lower case; the Kelvin sign (U+212A) and the long s (U+017F) fold to
// "k" and "s" as Unicode simple case folding has it, so they match those letters too.
char32_t FoldAt(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Near the end of s the substr is shorter and simply compares unequal, so nothing is read past
  // the end.
  if (c == 0xE2 && s.substr(i, 3) == "\xe2\x84\xaa") {
    i += 3;
    return 'k';
  }
  if (c == 0xC5 && s.substr(i, 2) == "\xc5\xbf") {
    i += 2;
    return 's';
  }
  ++i;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  // Other bytes are returned as they are, so non-ASCII letters beyond the two above match just
  // their own bytes.
  return c;
}

}  // namespace

}  // namespace zvk::record::internal

namespace zvk::record {

// The two indexes advance separately because equal characters can differ in length: the three-byte
// Kelvin sign matches a one-byte "k". Both strings must be used up at the end, or a mere prefix
// would match.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (internal::FoldAt(a, i) != internal::FoldAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace zvk::record

namespace zvk::record::internal {

Error KindError(const PathFrame* path, std::string_view expected, json::Kind got) {
  return Errorf("{}: expected {}, got {}", Where(path), expected, json::KindName(got));
}

Error NumberError(const PathFrame* path, std::string_view expected, std::string_view why) {
  return Errorf("{}: expected {}, got a number {}", Where(path), expected, why);
}

Error UnknownKeyError(const PathFrame* path, std::string_view key) {
  return Errorf("{}: unknown key {}", Where(path), Quote(key));
}

Error DepthError(const PathFrame* path, std::size_t max_depth) {
  return Errorf("{}: nested deeper than {} levels", Where(path), max_depth);
}

std::string IntegerName(bool is_signed, std::size_t bits) {
  return fmt::format("{}int{}", is_signed ? "" : "u", bits);
}

// Needs text that is already a well-formed JSON number; the exponent loop takes each remaining
// character as a digit. The value is held as significant digits times a power of ten, so "1.50e1"
// becomes 15 with exponent 0 and is accepted, while "1.5" keeps exponent -1 and is a fraction. The
// sign is reported apart from the magnitude.
IntegerText ParseIntegerText(std::string_view s) {
  using Status = IntegerText::Status;
  IntegerText out{Status::kOk, false, 0};
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    out.negative = true;
    ++i;
  }
  // The significant digits of the integer and fraction parts, and the power of ten they are
  // scaled by.
  std::string_view int_part, frac_part;
  std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  int_part = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    frac_part = s.substr(start, i - start);
  }
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // The guard leaves exp at 999999 at most (99999 * 10 + 9), so no run of digits can overflow
    // it.
    for (; i < s.size(); ++i) {
      // Beyond this an exponent only tells "huge" or "tiny", which a smaller one tells as well.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  std::string digits;
  digits.reserve(int_part.size() + frac_part.size());
  digits.append(int_part);
  digits.append(frac_part);
  exp -= static_cast<std::int64_t>(frac_part.size());
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    out.negative = false;  // -0 is 0
    return out;
  }
  std::size_t last = digits.find_last_not_of('0');
  // Moves trailing zeros into the exponent, which lets "10.0" pass: digits 100 with exponent -1
  // become 1 with exponent 1.
  exp += static_cast<std::int64_t>(digits.size() - 1 - last);
  std::string_view sig = std::string_view(digits).substr(first, last - first + 1);
  if (exp < 0) {
    out.status = Status::kFraction;
    return out;
  }
  // The largest uint64 has 20 digits, so more cannot fit. This also keeps the zero-appending loop
  // below short for an exponent like 1e99999.
  if (static_cast<std::int64_t>(sig.size()) + exp > 20) {
    out.status = Status::kRange;
    return out;
  }
  std::uint64_t v = 0;
  auto push = [&](unsigned d) {
    // Tested before multiplying, since unsigned arithmetic would wrap silently; 20-digit values
    // above the maximum are caught here.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
    return true;
  };
  for (char c : sig) {
    if (!push(static_cast<unsigned>(c - '0'))) {
      out.status = Status::kRange;
      return out;
    }
  }
  for (std::int64_t k = 0; k < exp; ++k) {
    if (!push(0)) {
      out.status = Status::kRange;
      return out;
    }
  }
  out.magnitude = v;
  return out;
}

namespace {
template <class F>
bool ParseFloatingAs(std::string_view text, F& out) {
  F v{};
  // Takes a pointer range, so the text needs no terminating NUL; strtod below does, hence the
  // copy.
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc()) {
    out = v;
    return true;
  }
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range is either an overflow (refused) or an underflow, which rounds towards zero as
  // every JSON reader does.
  std::string copy(text);
  errno = 0;
  double d = std::strtod(copy.c_str(), nullptr);
  // The second test matters for float: 1e39 is finite as a double but above the float maximum, so
  // it is refused, while 1e-50 goes on and becomes 0.
  if (std::isinf(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<F>::max())) {
    return false;
  }
  out = static_cast<F>(d);
  return true;
}
}  // namespace

bool ParseFloating(std::string_view text, double& out) { return ParseFloatingAs(text, out); }
bool ParseFloating(std::string_view text, float& out) { return ParseFloatingAs(text, out); }

// Looks for an exact match among all members before trying a folded one, so with keys "ID" and
// "id" the name "id" picks the second. Within a pass the first match wins. The slot found is
// marked used; -1 means none.
int FindMember(std::vector<MemberSlot>& members, std::string_view name) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == name) {
      members[i].used = true;
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (EqualFold(members[i].key, name)) {
      members[i].used = true;
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::optional<std::string> FieldKey(std::string_view tags, std::string_view tag,
                                    std::string_view field_name) {
  std::optional<std::string> value = LookupTag(tags, tag);
  if (!value) return std::string(field_name);
  // The whole tag value has to be "-" for the field to be left out, which nullopt reports.
  if (*value == "-") return std::nullopt;
  std::string_view name = SplitTagValue(*value).front();
  // A tag that gives options but no name keeps the field's own name.
  return std::string(name.empty() ? field_name : name);
}

// Converts by way of text, marshalling v and parsing the result, so a failure of either step is
// returned as the error.
Result<json::Document> FromNlohmann(const nlohmann::json& v) {
  auto text = json::Marshal(v, /*escape_html=*/false);
  if (!text) return Fail(text.error());
  return json::Document::Parse(std::move(*text));
}

}  // namespace zvk::record::internal
