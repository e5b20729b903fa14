// Semantic versions of exactly three numbers with pre-release and build metadata, their
// precedence, and version sets (all, none, one version, ranges and their combinations) as the
// source addresses and source bundles select package versions with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zvk::semver {

// A version. `==` compares every field, metadata included, so versions can key maps; precedence
// (Compare) ignores metadata.
struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string Prerelease{};  // without its "-"; empty when absent
  std::string Metadata{};    // without its "+"; empty when absent

  // "1.2.3", then "-" and the pre-release and "+" and the metadata when present.
  std::string String() const;
  bool IsPrerelease() const { return !Prerelease.empty(); }
  bool operator==(const Version&) const = default;
};

// Parses one exact version: one to three dot-separated decimal numbers without leading zeros (a
// missing minor or patch number is zero), then optionally "-" and a pre-release and "+" and build
// metadata, each dot-separated identifiers of ASCII letters, digits and "-". No "v" prefix, no
// blanks, operators, wildcards, ranges or lists.
[[nodiscard]] Result<Version> ParseVersion(std::string_view text);

// Precedence: -1, 0 or 1. Numbers compare numerically; a pre-release is lower than its release;
// pre-release identifiers compare numerically when both are digits, digits before letters, text
// in ASCII order, and a shorter list of equal identifiers first. Metadata is ignored.
int Compare(const Version& a, const Version& b);

// Sorts by ascending precedence; versions of equal precedence keep their given order.
void Sort(std::vector<Version>& versions);

// An immutable set of versions, cheap to copy. Membership goes by precedence, so a set that holds
// 1.0.0 also holds 1.0.0+build.
class Set {
 public:
  static Set All();
  static Set None();
  static Set Exactly(Version v);
  // Every version without a pre-release.
  static Set Releases();
  static Set AtLeast(Version v);      // >= v
  static Set GreaterThan(Version v);  // > v
  static Set AtMost(Version v);       // <= v
  static Set LessThan(Version v);     // < v

  // The intersection and the union of many sets (AllOf of none is All, AnyOf of none is None).
  static Set AllOf(std::vector<Set> sets);
  static Set AnyOf(std::vector<Set> sets);

  Set Union(const Set& other) const;
  Set Intersection(const Set& other) const;
  Set Subtract(const Set& other) const;
  bool Has(const Version& v) const;

  struct Node;

 private:
  explicit Set(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The set of versions that meet every one of the comma-separated constraints. A constraint is an
// optional operator ("=", "!=", ">", ">=", "<", "<=", "~>"; none means "="), optional blanks and an
// exact version. "~> X" and "~> X.Y" allow any later version below (X+1).0.0; "~> X.Y.Z" any later
// version below X.(Y+1).0.
//
// Pre-releases are opt-in: the set holds a pre-release only when a constraint names that exact
// version (same precedence) and every constraint allows it, so ">= 1.0.0-beta" holds 1.0.0-beta
// but not 1.0.0-rc. An empty or blank text is the unconstrained set: every release, no
// pre-release.
[[nodiscard]] Result<Set> ParseConstraints(std::string_view text);

}  // namespace zvk::semver

template <>
struct std::hash<zvk::semver::Version> {
  size_t operator()(const zvk::semver::Version& v) const noexcept;
};
