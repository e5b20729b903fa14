#include "core/components/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zvk::components {
namespace {

TEST(RelativePaths, NamesPathsWithinTheDirectory) {
  struct Case {
    std::string text, want;
  };
  const std::string dir = "/data/component/ingress/temp/ie-1/clone";
  for (const Case& c : std::initializer_list<Case>{
           {"Cloning into '" + dir + "/vendor/other'...", "Cloning into 'vendor/other'..."},
           {"source directory \"" + dir + "/../../..\" leads outside",
            "source directory \"../../..\" leads outside"},
           {"lstat " + dir + ": no such file", "lstat .: no such file"},
           {"in " + dir + "/ and " + dir + "/a/b", "in . and a/b"},
           {"a sibling " + dir + "2/x is beside it", "a sibling ../clone2/x is beside it"},
           {"packed to /data/component/ingress/temp/ie-1/output/slug.tar.gz",
            "packed to ../output/slug.tar.gz"},
           {"the data directory /data/component/ingress stays",
            "the data directory /data/component/ingress stays"},
           {"another root /mnt" + dir + "/x stays", "another root /mnt" + dir + "/x stays"},
           {"nothing here", "nothing here"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RelativePaths(c.text, dir), c.want);
    EXPECT_EQ(RelativePaths(c.text, dir + "/"), c.want);
  }
}

TEST(RelativePaths, RecognisesTheResolvedDirectory) {
  const auto base =
      std::filesystem::temp_directory_path() /
      ("relative-paths-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(base / "real/clone");
  std::filesystem::remove(base / "link");
  std::filesystem::create_directory_symlink(base / "real", base / "link");
  const std::string real = (base / "real/clone").string();
  EXPECT_EQ(RelativePaths("open " + real + "/x.zv: denied", base / "link/clone"),
            "open x.zv: denied");
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace zvk::components
