// Helpers of the tests that read the fixtures under the source tree (ZVK_SOURCE_DIR).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zvk::zvjson::testing {

// The path of `rel`, relative to the repository root.
inline std::string SourcePath(const std::string& rel) {
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + rel;
}

inline std::string ReadSourceFile(const std::string& rel) {
  std::ifstream in(SourcePath(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares `got` with the fixture `rel`, or rewrites the fixture when ZVJSON_UPDATE_FIXTURES is
// set (for reviewing the change).
inline bool MatchesFixture(const std::string& got, const std::string& rel) {
  if (std::getenv("ZVJSON_UPDATE_FIXTURES"))
    std::ofstream(SourcePath(rel), std::ios::binary) << got;
  return got == ReadSourceFile(rel);
}

}  // namespace zvk::zvjson::testing
