// The launcher's command-line option parser: single- or double-dash options, values after "="
// or as the next argument (booleans only after "="), parsing stops at the first argument that
// is not an option and after "--". Errors are printed, followed by the usage text, and returned.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace zvk::launcher {

// Returned by Parse for "-help" and "--help" when no such option is defined.
inline const Error kErrHelp("flag: help requested");

// Whether `s` is one of the texts that read as true ("1", "t", "T", "TRUE", "true", "True").
bool IsTrueText(std::string_view s);

// Parses a boolean text: the true texts, or "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  // `output` receives error messages and the usage text.
  FlagSet(std::string name, std::FILE* output) : name_(std::move(name)), output_(output) {}

  // Registers an option whose value is written to `*target`, which starts at `value`.
  void String(std::string name, std::string* target, std::string value);
  void Bool(std::string name, bool* target, bool value);

  // Prints the usage text; called after every parse error and for kErrHelp.
  std::function<void()> Usage;

  // Parses `args` (without the program name). The first error ends parsing.
  [[nodiscard]] Result<void> Parse(std::vector<std::string> args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the option was given on the command line.
  bool IsSet(std::string_view name) const { return actual_.contains(name); }

 private:
  Error failf(std::string message);
  Result<bool> parseOne();

  std::string name_;
  std::FILE* output_;
  std::map<std::string, std::variant<std::string*, bool*>, std::less<>> formal_;
  std::vector<std::string> args_;
  std::set<std::string, std::less<>> actual_;
};

}  // namespace zvk::launcher
