// Ignore rules of a package directory: the default rules plus the patterns of its
// `.zorvaneignore` file, answering for a relative path whether it is left out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace re2 {
class RE2;
}

namespace zvk::ignorefiles {

// One pattern of a rule set, with its compiled expression (absent when it does not compile).
struct rule {
  std::string val;
  bool negated = false;
  bool negationsAfter = false;
  std::shared_ptr<const re2::RE2> regex;

  // Whether the rule's expression matches the path; the bad-pattern error when it cannot be
  // compiled.
  Result<bool> match(std::string_view path) const;
};

// The answer for one path.
struct ExcludesResult {
  bool Excluded = false;
  // The exclusion cannot be undone by a later rule, so a whole directory may be skipped.
  bool Dominating = false;
};

// An ordered list of rules; the last matching rule decides.
class Ruleset {
 public:
  Ruleset() = default;
  explicit Ruleset(std::vector<rule> rules) : rules_(std::move(rules)) {}

  // Answers for a "/"-separated path relative to the package directory, with "/" appended for a
  // directory. The answer stays valid when an error (a rule that does not compile) is returned.
  std::pair<ExcludesResult, std::optional<Error>> Excludes(std::string_view path) const;

  const std::vector<rule>& rules() const { return rules_; }

 private:
  std::vector<rule> rules_;
};

// The shared rule set holding exactly the default rules; never changed.
const Ruleset& DefaultRuleset();

// Reads the rules of a package directory: the defaults when it has no `.zorvaneignore`.
// The directory and the file are opened through a confined directory handle.
Result<Ruleset> LoadPackageIgnoreRules(const std::string& dir);

// Reads rules from the text of an ignore file on top of a private copy of the defaults; fails
// with "syntax error in .zorvaneignore: ..." for a line longer than 64 KiB.
Result<Ruleset> ReadRules(std::string_view text);
// The same, reading the text from an open file.
Result<Ruleset> ReadRulesFromFd(int fd);

// Compiles a pattern into the text of its regular expression.
std::string PatternToRegex(std::string_view pattern);

}  // namespace zvk::ignorefiles
