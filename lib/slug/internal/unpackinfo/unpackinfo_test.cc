/*
 * Runs entries through validation against a temporary destination holding one symbolic link, then
 * restores a directory's mode with and without the directory present. Each table row names the
 * exact error expected, or an empty string for an entry that must be accepted.
 */
#include "lib/slug/internal/unpackinfo/unpackinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace zvk::unpackinfo {
namespace {

namespace fs = std::filesystem;

TEST(NewUnpackInfo, ValidatesEntries) {
  std::string tmpl = (fs::temp_directory_path() / "unpackinfo-XXXXXX").string();
  const std::string dst = mkdtemp(tmpl.data());
  // Gives the "link/x" case a real link among its parents.
  fs::create_symlink("/etc", dst + "/link");
  struct Case {
    std::string name;
    char type;
    std::string error;
  };
  // "link" itself is accepted although it exists as a link, because only the parts above an entry
  // are examined.
  for (const Case& c : std::vector<Case>{
           {"a/b", '0', ""},
           {"/abs/x", '5', ""},
           {"../x", '0', R"(invalid filename, traversal with ".." outside of current directory)"},
           {"link/x", '0', "cannot extract \"link/x\" through symlink"},
           {"link", '2', ""},
           {"h", '1', "failed creating \"" + dst + "/h\", unsupported file type 1"},
           {"s", 'S', "failed creating \"" + dst + "/s\", unsupported file type S"}}) {
    SCOPED_TRACE(c.name);
    auto info = NewUnpackInfo(dst, Header{c.name, c.type, 04755, std::nullopt, std::nullopt});
    if (c.error.empty()) {
      ASSERT_TRUE(info.has_value()) << info.error().Message();
      EXPECT_EQ(info->Path, escapingfs::Join(dst, c.name));
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().Message(), c.error);
    }
  }
  auto dir = NewUnpackInfo(dst, Header{"d", '5', 02755, std::nullopt, std::nullopt});
  ASSERT_TRUE(dir.has_value());
  // The set-group-id bit is still kept here; it is dropped only on restoring.
  EXPECT_EQ(dir->OriginalMode, static_cast<mode_t>(S_IFDIR | 02755));
  EXPECT_EQ(NewUnpackInfo("", Header{"x", '0', 0644, std::nullopt, std::nullopt}).error().Message(),
            "empty destination is not allowed");

  // Restoring never sets the set-id bits; a directory that is not there is passed over.
  fs::create_directory(dst + "/d");
  auto root = escapingfs::Root::Open(dst);
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(dir->RestoreInfoWithRoot(*root, dst).has_value());
  EXPECT_EQ(fs::status(dst + "/d").permissions(), fs::perms(0755));
  // The same info is applied again, now with its directory gone, and must still succeed.
  fs::remove(dst + "/d");
  EXPECT_TRUE(dir->RestoreInfoWithRoot(*root, dst).has_value());
  fs::remove_all(dst);
}

}  // namespace
}  // namespace zvk::unpackinfo
