// Version texts: parsing (a loose and a strict grammar), ordering, canonical text and constraint
// lists such as ">= 1.2, < 2.0" or "~> 1.4".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace zvk::version {

struct VersionAccess;  // the parsers in version.cc

// Options of NewVersion. `prefix`, when set, must begin the text; it is removed before parsing
// and kept in the version.
struct ParseOptions {
  std::string prefix;
};

// A source value as a database column hands it to Scan: absent (NULL), a text, or a value of some
// other type known only by its type name.
struct ScanOther {
  std::string type_name;
};
using ScanValue = std::variant<std::monostate, std::string, ScanOther>;

// A parsed version. Immutable once parsed, except through UnmarshalText and Scan, which replace
// the whole content; safe to share between threads otherwise.
class Version {
 public:
  // The text exactly as the parser received it.
  const std::string& Original() const { return original_; }
  const std::string& Prefix() const { return prefix_; }
  // The pre-release without its leading "-"; empty when absent.
  const std::string& Prerelease() const { return pre_; }
  // The build metadata without its "+"; empty when absent.
  const std::string& Metadata() const { return metadata_; }
  // The numeric segments, padded with zeros to at least three (copies).
  std::vector<int64_t> Segments() const { return segments_; }
  std::vector<int64_t> Segments64() const { return segments_; }
  // A version of the first three segments only, without pre-release and metadata.
  Version Core() const;
  // Canonical text: every segment joined with ".", then "-pre" and "+metadata" when present.
  std::string String() const;

  // -1, 0 or 1. Metadata only matters when the canonical texts are equal.
  int Compare(const Version& other) const;
  bool Equal(const Version& other) const { return Compare(other) == 0; }
  bool GreaterThan(const Version& other) const { return Compare(other) > 0; }
  bool GreaterThanOrEqual(const Version& other) const { return Compare(other) >= 0; }
  bool LessThan(const Version& other) const { return Compare(other) < 0; }
  bool LessThanOrEqual(const Version& other) const { return Compare(other) <= 0; }

  // The canonical text as bytes.
  std::string MarshalText() const { return String(); }
  // Parses `text` with NewVersion; on success replaces this version, on failure leaves it as is.
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  // Reads a database column: absent leaves the version unchanged, a text goes through
  // UnmarshalText, anything else fails with "cannot scan <type> as Version".
  [[nodiscard]] Result<void> Scan(const ScanValue& src);
  // The value written to a database column: the canonical text.
  std::string Value() const { return String(); }

 private:
  friend struct VersionAccess;

  std::string metadata_;
  std::string pre_;
  std::vector<int64_t> segments_ = {0, 0, 0};  // a default Version is 0.0.0
  size_t si_ = 0;                              // segments written in the text, before padding
  std::string original_;
  std::string prefix_;
};

// Parses the loose grammar: an optional "v", dotted decimal segments, an optional pre-release
// (the "-" may be left out before one that starts with a letter, "-" or "~") and optional "+"
// build metadata.
[[nodiscard]] Result<Version> NewVersion(std::string_view v, const ParseOptions& opts = {});
// Parses the strict grammar: as NewVersion, but a pre-release always follows a "-".
[[nodiscard]] Result<Version> NewSemver(std::string_view v);

// One constraint such as ">= 1.2.0" or "~> 1.4".
class Constraint {
 public:
  // Whether the candidate satisfies the constraint.
  bool Check(const Version& v) const;
  // Whether the constraint's version has a pre-release.
  bool Prerelease() const { return !check_.Prerelease().empty(); }
  // The constraint as written, blanks included.
  const std::string& String() const { return original_; }
  // Same operator and versions that compare equal.
  bool Equals(const Constraint& other) const;

  // The operator's code: the code point of its symbol ('<', '=', '>', '~', U+2260, U+2264,
  // U+2265). Only sorting looks at it.
  int32_t Op() const { return op_; }
  const Version& Checked() const { return check_; }

 private:
  friend struct VersionAccess;

  int32_t op_ = 0;
  Version check_;
  std::string original_;
};

// A list of constraints that must all hold. Sorts by operator code, then by version.
class Constraints {
 public:
  Constraints() = default;
  explicit Constraints(std::vector<Constraint> list) : list_(std::move(list)) {}

  // True when every constraint holds; an empty list holds for every version.
  bool Check(const Version& v) const;
  // The constraints' texts joined with "," (so the input's blanks are kept).
  std::string String() const;
  // Same length and, after a stable sort of a copy of each, pairwise equal.
  bool Equals(const Constraints& other) const;

  size_t Len() const { return list_.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);

  const std::vector<Constraint>& List() const { return list_; }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  const Constraint& operator[](size_t i) const { return list_[i]; }

 private:
  std::vector<Constraint> list_;
};

// Splits `v` at every "," and parses each piece as one constraint: optional blanks, an operator
// ("<=", ">=", "!=", "~>", "<", ">", "=" or none), optional blanks, a version, optional blanks.
[[nodiscard]] Result<Constraints> NewConstraint(std::string_view v);

}  // namespace zvk::version
