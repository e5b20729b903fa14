/*
 * Builds a new map from the process environment at each call, so a variable changed later shows in
 * the next result.
 */
#include "internal/roamix/roamix.h"

#include <cctype>
#include <cstdlib>

namespace zvk::roamix {

std::map<std::string, std::string> Attributes() {
  std::map<std::string, std::string> out;
  for (const char* name :
       {"ROAMIX_ALLOC_ID", "ROAMIX_ALLOC_INDEX", "ROAMIX_JOB_ID", "ROAMIX_DC", "ROAMIX_REGION"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string key(name);
    // std::tolower takes an unsigned char value; a negative char is undefined there.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(std::move(key), value);
  }
  return out;
}

}  // namespace zvk::roamix
