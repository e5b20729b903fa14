/*
 * Parses version text into numbers, pre-release and build metadata, orders versions by precedence,
 * and tests them against sets built from constraint strings. Parse does the syntax work for both
 * ParseVersion and ParseConstraints, and Compare is the one ordering that sorting and set
 * membership rest on. ParseConstraints turns each comma-separated piece into a Set, then
 * intersects them all with a set that limits which pre-releases may match. A Set points to a
 * constant node, and Has walks that tree to answer for one version.
 */
#include "lib/semver/semver.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "lib/base/gofmt.h"

namespace zvk::semver {
namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Splits at every `sep`, keeping empty pieces.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // There is always at least one piece: an empty string gives one empty piece, and "a..b" gives
  // "a", "" and "b". Callers rely on those empty pieces to refuse stray separators. The pieces are
  // views into `s`, so its characters must outlive them.
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Checks dot-separated identifiers; `numeric_no_zero` refuses numeric identifiers with a leading
// zero (pre-releases), which metadata allows.
std::string_view BadIdentifiers(std::string_view s, bool numeric_no_zero) {
  // Each reason is a phrase that the caller completes with a subject, such as "pre-release has an
  // empty identifier". An empty result means the identifiers are acceptable.
  if (s.empty()) return "is empty";
  for (std::string_view id : Split(s, '.')) {
    if (id.empty()) return "has an empty identifier";
    if (!std::all_of(id.begin(), id.end(), IsIdentChar)) {
      return "may hold only ASCII letters, digits, hyphens and dots";
    }
    // A lone "0" passes, "01" is refused, and "0a" passes because it is not purely numeric.
    if (numeric_no_zero && IsDigits(id) && id.size() > 1 && id[0] == '0') {
      return "has a numeric identifier with a leading zero";
    }
  }
  return {};
}

// The count is kept beside the version because "~>" treats 1.2 and 1.2.0 differently, which the
// version alone can't show.
struct Parsed {
  Version version;
  int numbers = 0;  // how many of the three numbers were written
};

Result<Parsed> Parse(std::string_view text) {
  auto bad = [&](std::string_view reason) {
    return Fail(fmt::format("malformed version {}: {}", Quote(text), reason));
  };
  if (text.empty()) return Fail("empty version string");
  if (text[0] == 'v' || text[0] == 'V') return bad("a \"v\" prefix is not allowed");
  Parsed out;
  std::string_view rest = text;
  // Metadata is cut off before the search for a hyphen because it may contain hyphens itself: in
  // "1.0.0+a-b" the hyphen belongs to the metadata and starts no pre-release. A second plus sign
  // stays in `meta` and is refused there as a bad character.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view meta = rest.substr(plus + 1);
    if (std::string_view why = BadIdentifiers(meta, false); !why.empty()) {
      return bad(fmt::format("build metadata {}", why));
    }
    out.version.Metadata = meta;
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (std::string_view why = BadIdentifiers(pre, true); !why.empty()) {
      return bad(fmt::format("pre-release {}", why));
    }
    out.version.Prerelease = pre;
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> nums = Split(rest, '.');
  if (nums.size() > 3) return bad("more than three version numbers");
  uint64_t* fields[] = {&out.version.Major, &out.version.Minor, &out.version.Patch};
  for (size_t i = 0; i < nums.size(); ++i) {
    std::string_view n = nums[i];
    if (!IsDigits(n)) return bad("expected one to three dot-separated decimal numbers");
    if (n.size() > 1 && n[0] == '0') return bad(fmt::format("number {} has a leading zero", n));
    uint64_t value = 0;
    for (char c : n) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so `value * 10 + d` can't wrap. With 1844674407370955161 so far,
      // a next digit of 5 gives exactly the uint64_t maximum and is accepted, while 6 is refused.
      if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        return bad(fmt::format("number {} is too large", n));
      }
      value = value * 10 + d;
    }
    *fields[i] = value;
  }
  out.numbers = static_cast<int>(nums.size());
  return out;
}

int CompareNumbers(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Compares identifier by identifier and lets the first difference decide. Handles the empty string
// first, since here it means a release and not a low pre-release.
int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is higher than its pre-releases
  if (b.empty()) return -1;
  std::vector<std::string_view> as = Split(a, '.'), bs = Split(b, '.');
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    bool an = IsDigits(as[i]), bn = IsDigits(bs[i]);
    int c = 0;
    if (an && bn) {
      // Numeric identifiers of any length: the longer one (without leading zeros) is larger.
      std::string_view x = as[i].substr(std::min(as[i].find_first_not_of('0'), as[i].size()));
      // An all-zero identifier has no first non-zero character; the std::min then makes the view
      // empty, which sorts below any other number. Working on text avoids overflow: "9" is below
      // "10" by length, and equal lengths compare digit by digit.
      std::string_view y = bs[i].substr(std::min(bs[i].find_first_not_of('0'), bs[i].size()));
      c = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
      c = an ? -1 : 1;
    } else {
      c = as[i].compare(bs[i]);
    }
    // string_view::compare promises only a sign, so the result is brought to -1 or 1 here.
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // When all shared identifiers are equal, the one with more identifiers is higher: "alpha" comes
  // before "alpha.1".
  return CompareNumbers(as.size(), bs.size());
}

}  // namespace

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!Prerelease.empty()) out += "-" + Prerelease;
  if (!Metadata.empty()) out += "+" + Metadata;
  return out;
}

Result<Version> ParseVersion(std::string_view text) {
  Result<Parsed> p = Parse(text);
  if (!p) return Fail(p.error());
  return std::move(p->version);
}

// Metadata takes no part, so 1.0.0+a and 1.0.0+b compare as equal, and every set built on this
// function treats them alike.
int Compare(const Version& a, const Version& b) {
  if (int c = CompareNumbers(a.Major, b.Major)) return c;
  if (int c = CompareNumbers(a.Minor, b.Minor)) return c;
  if (int c = CompareNumbers(a.Patch, b.Patch)) return c;
  return ComparePrerelease(a.Prerelease, b.Prerelease);
}

// Ascending order. The stable sort keeps versions that differ only in metadata in their incoming
// order.
void Sort(std::vector<Version>& versions) {
  std::stable_sort(versions.begin(), versions.end(),
                   [](const Version& a, const Version& b) { return Compare(a, b) < 0; });
}

// A set is a small immutable tree of these nodes.
struct Set::Node {
  enum class Kind {
    kAll,
    kNone,
    kReleases,
    kExactly,
    kAtLeast,
    kGreater,
    kAtMost,
    kLess,
    kUnion,
    kIntersection,
    kSubtract
  };
  Kind kind;
  // Read only for the kinds that compare against a single version.
  Version version{};
  std::vector<Set> parts{};  // operands of union, intersection and subtraction
};

namespace {
using Kind = Set::Node::Kind;
}  // namespace

Set Set::All() { return Set(std::make_shared<const Node>(Node{Kind::kAll})); }
Set Set::None() { return Set(std::make_shared<const Node>(Node{Kind::kNone})); }
Set Set::Releases() { return Set(std::make_shared<const Node>(Node{Kind::kReleases})); }
Set Set::Exactly(Version v) {
  return Set(std::make_shared<const Node>(Node{Kind::kExactly, std::move(v)}));
}
Set Set::AtLeast(Version v) {
  return Set(std::make_shared<const Node>(Node{Kind::kAtLeast, std::move(v)}));
}
Set Set::GreaterThan(Version v) {
  return Set(std::make_shared<const Node>(Node{Kind::kGreater, std::move(v)}));
}
Set Set::AtMost(Version v) {
  return Set(std::make_shared<const Node>(Node{Kind::kAtMost, std::move(v)}));
}
Set Set::LessThan(Version v) {
  return Set(std::make_shared<const Node>(Node{Kind::kLess, std::move(v)}));
}

namespace {
// Operands of the same kind are merged into one node, so sets built by long chains of unions or
// intersections (one per constraint, say) stay flat and membership never recurses deeply.
std::vector<Set> Operands(Kind kind, const Set& a, const std::shared_ptr<const Set::Node>& an,
                          const Set& b, const std::shared_ptr<const Set::Node>& bn) {
  std::vector<Set> parts;
  // Flattens one level: uniting {a, b} with c gives {a, b, c}. A node of another kind is kept
  // whole as a single operand.
  if (an->kind == kind)
    parts = an->parts;
  else
    parts.push_back(a);
  if (bn->kind == kind) {
    parts.insert(parts.end(), bn->parts.begin(), bn->parts.end());
  } else {
    parts.push_back(b);
  }
  return parts;
}
}  // namespace

Set Set::AllOf(std::vector<Set> sets) {
  // An intersection of nothing excludes nothing, hence All; an empty union in AnyOf likewise
  // contains nothing.
  if (sets.empty()) return All();
  return Set(std::make_shared<const Node>(Node{Kind::kIntersection, {}, std::move(sets)}));
}
Set Set::AnyOf(std::vector<Set> sets) {
  if (sets.empty()) return None();
  return Set(std::make_shared<const Node>(Node{Kind::kUnion, {}, std::move(sets)}));
}

Set Set::Union(const Set& other) const {
  return Set(std::make_shared<const Node>(
      Node{Kind::kUnion, {}, Operands(Kind::kUnion, *this, node_, other, other.node_)}));
}
Set Set::Intersection(const Set& other) const {
  return Set(std::make_shared<const Node>(Node{
      Kind::kIntersection, {}, Operands(Kind::kIntersection, *this, node_, other, other.node_)}));
}
Set Set::Subtract(const Set& other) const {
  // Order matters: Has takes the first part and removes the second. Subtractions are not merged,
  // so a chain of them nests one level deeper each time.
  return Set(std::make_shared<const Node>(Node{Kind::kSubtract, {}, {*this, other}}));
}

bool Set::Has(const Version& v) const {
  const Node& n = *node_;
  switch (n.kind) {
    case Kind::kAll:
      return true;
    case Kind::kNone:
      return false;
    case Kind::kReleases:
      return !v.IsPrerelease();
    case Kind::kExactly:
      return Compare(v, n.version) == 0;
    case Kind::kAtLeast:
      return Compare(v, n.version) >= 0;
    case Kind::kGreater:
      return Compare(v, n.version) > 0;
    case Kind::kAtMost:
      return Compare(v, n.version) <= 0;
    case Kind::kLess:
      return Compare(v, n.version) < 0;
    case Kind::kUnion:
      return std::any_of(n.parts.begin(), n.parts.end(), [&](const Set& s) { return s.Has(v); });
    case Kind::kIntersection:
      return std::all_of(n.parts.begin(), n.parts.end(), [&](const Set& s) { return s.Has(v); });
    case Kind::kSubtract:
      return n.parts[0].Has(v) && !n.parts[1].Has(v);
  }
  // Every kind returns above, so this is reached only with a value outside the enum.
  return false;
}

Result<Set> ParseConstraints(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
  };
  // Releases, plus each pre-release that a constraint names exactly.
  std::vector<Set> allowed = {Set::Releases()};
  // Blank text means no constraint, yet still leaves pre-releases out. It must be handled before
  // the loop, where an empty piece is an error, as in "1.0,".
  if (trim(text).empty()) return Set::Releases();
  std::vector<Set> met;
  for (std::string_view raw : Split(text, ',')) {
    std::string_view piece = trim(raw);
    if (piece.empty()) return Fail(fmt::format("empty version constraint in {}", Quote(text)));
    // Two-character operators must come before their one-character prefixes: if ">" were tried
    // first on ">=1.0", "=1.0" would be left and Parse would refuse it.
    static constexpr std::string_view kOps[] = {"!=", ">=", "<=", "~>", "=", ">", "<"};
    std::string_view op = "=";
    for (std::string_view candidate : kOps) {
      if (piece.starts_with(candidate)) {
        op = candidate;
        piece.remove_prefix(candidate.size());
        break;
      }
    }
    piece = trim(piece);
    Result<Parsed> p = Parse(piece);
    if (!p) return Fail(Errorf("invalid version constraint {}: {}", Quote(trim(raw)), p.error()));
    const Version& v = p->version;
    Set one = Set::None();
    if (op == "=") {
      one = Set::Exactly(v);
    } else if (op == "!=") {
      one = Set::All().Subtract(Set::Exactly(v));
    } else if (op == ">=") {
      one = Set::AtLeast(v);
    } else if (op == ">") {
      one = Set::GreaterThan(v);
    } else if (op == "<=") {
      one = Set::AtMost(v);
    } else if (op == "<") {
      one = Set::LessThan(v);
    } else {  // "~>": the last written number may grow, the one before it is kept
      // "~>1.2.3" gives at least 1.2.3 and below 1.3.0; "~>1.2" and "~>1" both stop below 2.0.0.
      one = Set::AtLeast(v);
      Version upper;
      bool bounded = true;
      if (p->numbers == 3) {
        upper.Major = v.Major;
        upper.Minor = v.Minor + 1;
        // At the uint64_t maximum the addition wraps to 0, which would put the upper bound below
        // `v` and empty the set, so the bound is dropped.
        bounded = v.Minor != std::numeric_limits<uint64_t>::max();
      } else {
        upper.Major = v.Major + 1;
        bounded = v.Major != std::numeric_limits<uint64_t>::max();
      }
      if (bounded) one = one.Intersection(Set::LessThan(upper));
    }
    met.push_back(std::move(one));
    // With ">=1.0.0-rc.1", 1.0.0-rc.1 and 1.0.0 match but 1.0.0-rc.2 does not, although it is
    // higher. Being listed here is not enough to match: "!=1.0.0-rc.1" still excludes that version
    // through its own set.
    if (v.IsPrerelease()) allowed.push_back(Set::Exactly(v));
  }
  met.push_back(Set::AnyOf(std::move(allowed)));
  return Set::AllOf(std::move(met));
}

}  // namespace zvk::semver

// Hashes the text from String, so metadata feeds the hash although Compare ignores it.
size_t std::hash<zvk::semver::Version>::operator()(const zvk::semver::Version& v) const noexcept {
  return std::hash<std::string>{}(v.String());
}
