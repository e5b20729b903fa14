/*
 * Parses launcher options into variables that the caller registered. String and Bool store the
 * default in the target at once and keep its pointer, so targets must outlive parsing. Parse then
 * calls parseOne until it reports the end or an error; parseOne removes what it consumes from the
 * front of args_, so what remains there is what Args returns.
 */
#include "cmd/zvk-agent/flags.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"

namespace zvk::launcher {

bool IsTrueText(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

Result<bool> ParseBool(std::string_view s) {
  if (IsTrueText(s)) return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail("parse error");
}

void FlagSet::String(std::string name, std::string* target, std::string value) {
  *target = std::move(value);
  formal_[std::move(name)] = target;
}

void FlagSet::Bool(std::string name, bool* target, bool value) {
  *target = value;
  formal_[std::move(name)] = target;
}

Error FlagSet::failf(std::string message) {
  Error err(std::move(message));
  std::fprintf(output_, "%s\n", err.Message().c_str());
  if (Usage) Usage();
  return err;
}

Result<void> FlagSet::Parse(std::vector<std::string> args) {
  args_ = std::move(args);
  for (;;) {
    auto more = parseOne();
    if (!more) return Fail(more.error());
    if (!*more) return {};
  }
}

// True means an option was consumed and parsing goes on, false that the options have ended. A lone
// "-" is an ordinary argument and stays in args_, whereas "--" is removed.
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(failf(fmt::format("bad flag syntax: {}", s)));
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Only the first equals sign splits: "a=b=c" gives name "a" and value "b=c". A trailing one, as
  // in "a=", gives an empty value, which is not the same as a missing one.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      if (Usage) Usage();
      return Fail(kErrHelp);
    }
    return Fail(failf(fmt::format("flag provided but not defined: -{}", name)));
  }

  if (bool** b = std::get_if<bool*>(&it->second)) {
    actual_.insert(name);
    if (!has_value) {
      **b = true;
      return true;
    }
    auto v = ParseBool(value);
    if (!v) {
      return Fail(failf(
          fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, v.error())));
    }
    **b = *v;
    return true;
  }

  // The next argument is taken whatever it looks like, so "-a -b" sets a to "-b" when a is a text
  // option.
  if (!has_value && !args_.empty()) {
    has_value = true;
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (!has_value) return Fail(failf(fmt::format("flag needs an argument: -{}", name)));
  *std::get<std::string*>(it->second) = value;
  actual_.insert(name);
  return true;
}

}  // namespace zvk::launcher
