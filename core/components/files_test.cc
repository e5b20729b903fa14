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

// Paths of the agent's data directory that the job's directory cannot name are shown by their
// last element; the job's own paths stay relative, other texts and paths stay as they are.
TEST(RelativePaths, NamesOtherAgentPathsByTheirLastElement) {
  struct Case {
    std::string text, want;
  };
  const std::string data = "/var/lib/zvk";
  const std::string dir = data + "/component/ingress/temp/ie-1/clone";
  for (const Case& c : std::initializer_list<Case>{
           {"lstat " + data + "/component/ingress/temp/x: no such file", "lstat x: no such file"},
           {"open \"" + data + "/component/policy/policy-runs/pe-1/policy/v/policies.json\"",
            "open \"policies.json\""},
           {"in " + data + " and " + data + "/", "in zvk and zvk"},
           {"dir " + data + "/a/b/../c/ ok", "dir c ok"},
           {"in " + dir + "/a and " + dir + "/../out", "in a and ../out"},
           {"a sibling " + data + "2/x stays", "a sibling " + data + "2/x stays"},
           {"under /srv" + data + "/x stays", "under /srv" + data + "/x stays"},
           {"https://host" + data + "/x stays", "https://host" + data + "/x stays"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RelativePaths(c.text, dir, data), c.want);
    EXPECT_EQ(RelativePaths(c.text, dir + "/", data + "/"), c.want);
  }
  // With no job directory, only the last elements.
  EXPECT_EQ(RelativePaths("read " + data + "/stacks/job-1/src/vars: is a directory", "", data),
            "read vars: is a directory");
}

// A data directory whose path holds a double quote or a backslash is recognised in each quoting
// the texts use: as it is, quoted once (an error's quoted argument, a JSON string) and quoted
// twice (a quoted argument inside a JSON string).
TEST(RelativePaths, MatchesPathsInEveryQuoting) {
  struct Case {
    std::string text, want;
  };
  const std::string data = R"(/srv/a"b\c)";
  const std::string quoted = R"(/srv/a\"b\\c)";
  const std::string twice = R"(/srv/a\\\"b\\\\c)";
  const std::string dir = data + "/stacks/job-1/src";
  for (const Case& c : std::initializer_list<Case>{
           {"open " + dir + "/main.zv: denied", "open main.zv: denied"},
           {"open \"" + quoted + "/stacks/job-1/src/main.zv\": denied", "open \"main.zv\": denied"},
           {R"({"error":"open \")" + twice + R"(/stacks/job-1/src/x.zv\": denied"})",
            R"({"error":"open \"x.zv\": denied"})"},
           {"read \"" + quoted + "/stacks/job-2/out\"", "read \"out\""},
           {"read " + twice + "/providers", "read providers"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RelativePaths(c.text, dir, data), c.want);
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
