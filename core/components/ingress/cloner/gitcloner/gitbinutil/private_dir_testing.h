// For test programs that run git through the cloners: the private folder that the agent keeps in
// its data directory (gitbinutil::SetPrivateDir) is a folder of the test program's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "test/fakes/scoped_env.h"

namespace zvk::gitbinutil::testing {

// Sets the folder up before the first test of the program.
class PrivateDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(SetPrivateDir(Path())); }
  static std::string Path() {
    static const fakes::TempDir dir;
    return dir.path() + "/private";
  }
};

// Registers the environment once per test program; call it from a namespace-scope initializer.
inline ::testing::Environment* UsePrivateDir() {
  static ::testing::Environment* const env =
      ::testing::AddGlobalTestEnvironment(new PrivateDirEnvironment);
  return env;
}

// The names of the files in the folder.
inline std::vector<std::string> PrivateFiles() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PrivateDirEnvironment::Path())) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

}  // namespace zvk::gitbinutil::testing
