#include "version/version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zvk::agentversion {
namespace {

version::Version ParseRawVersion() {
  std::string_view text = rawVersion;
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  text.remove_prefix(std::min(text.find_first_not_of(kBlanks), text.size()));
  text.remove_suffix(text.size() - (text.find_last_not_of(kBlanks) + 1));
  Result<version::Version> v = version::NewSemver(text);
  if (!v) {
    std::fprintf(stderr, "invalid agent version %s: %s\n", std::string(rawVersion).c_str(),
                 v.error().Message().c_str());
    std::abort();
  }
  return *v;
}

// Parses at program start, so that a bad version stops the program before it does anything.
[[maybe_unused]] const bool kParsedAtStart = (Version(), true);

}  // namespace

const version::Version& Version() {
  static const version::Version v = ParseRawVersion();
  return v;
}

}  // namespace zvk::agentversion
