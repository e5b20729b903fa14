/*
 * Runs the directory walk on real trees in a temporary directory and compares the modes before and
 * after. Each test builds its entries first and takes permissions away afterwards, because an
 * ordinary owner cannot create entries in a directory without its write bit. The fixture gives the
 * permissions back at the end so that the tree can be removed.
 */
#include "internal/chmodutil/chmodutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zvk::chmodutil {
namespace {

namespace fs = std::filesystem;

class ChmodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "chmodutil-XXXXXX").string();
    // mkdtemp writes the generated name into tmpl itself, so root_ is set only after it.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    (void)ChmodRSubdirs(root_, OSUserRWX);
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up does not fail the test.
    fs::remove_all(root_, ec);
  }

  std::string Dir(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    return p;
  }
  std::string File(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    std::ofstream(p) << "x";
    return p;
  }
  // Returns void because the ASSERT macros need that; the helpers that return a value use EXPECT.
  static void Mode(const std::string& p, mode_t mode) { ASSERT_EQ(chmod(p.c_str(), mode), 0) << p; }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    // lstat reports on a link itself, not on its target.
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string root_;
};

TEST_F(ChmodTest, AddsOwnerWriteAndSearchToEveryDirectory) {
  std::string locked = Dir("locked");
  std::string deeper = Dir("locked/deeper");
  std::string open = Dir("open");
  std::string sticky = Dir("sticky");
  std::string file = File("locked/file");
  std::string file2 = File("locked/deeper/file");
  Mode(file, 0400);
  Mode(file2, 0444);
  Mode(deeper, 0500);
  Mode(locked, 0500);
  Mode(open, 0755);
  // The set-group-ID bit with 0510; adding 0300 gives 02710.
  Mode(sticky, 02510);
  Mode(root_, 0500);

  ASSERT_TRUE(ChmodRSubdirsUWX(root_));
  EXPECT_EQ(ModeOf(root_), 0700u);
  EXPECT_EQ(ModeOf(locked), 0700u);
  EXPECT_EQ(ModeOf(deeper), 0700u);
  EXPECT_EQ(ModeOf(open), 0755u);
  EXPECT_EQ(ModeOf(sticky), 02710u);  // special bits are kept
  EXPECT_EQ(ModeOf(file), 0400u);
  EXPECT_EQ(ModeOf(file2), 0444u);
}

TEST_F(ChmodTest, AddsTheGivenBitsOnly) {
  std::string a = Dir("a");
  std::string f = File("a/f");
  Mode(a, 0700);
  Mode(f, 0600);
  ASSERT_TRUE(ChmodRSubdirs(root_, OSGroupR | OSGroupX | OSOthersX));
  // 0700 with 050 and 01 added.
  EXPECT_EQ(ModeOf(a), 0751u);
  EXPECT_EQ(ModeOf(f), 0600u);
}

TEST_F(ChmodTest, DoesNotFollowSymbolicLinks) {
  std::string outside = Dir("outside");
  std::string tree = Dir("tree");
  Mode(outside, 0500);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
  // The walk starts at tree, so the link is its only way to outside.
  ASSERT_TRUE(ChmodRSubdirsUWX(tree));
  EXPECT_EQ(ModeOf(outside), 0500u);
  // A root that is a link is not a directory either.
  ASSERT_EQ(symlink(outside.c_str(), (root_ + "/rootlink").c_str()), 0);
  ASSERT_TRUE(ChmodRSubdirsUWX(root_ + "/rootlink"));
  EXPECT_EQ(ModeOf(outside), 0500u);
  // A file as the root is left alone.
  std::string f = File("plain");
  Mode(f, 0400);
  ASSERT_TRUE(ChmodRSubdirsUWX(f));
  EXPECT_EQ(ModeOf(f), 0400u);
}

TEST_F(ChmodTest, MissingRootReturnsTheWalkError) {
  std::string missing = root_ + "/missing";
  Result<void> r = ChmodRSubdirsUWX(missing);
  ASSERT_FALSE(r);
  // For the root the message comes without the "cannot get info for" prefix that entries further
  // down get.
  EXPECT_EQ(r.error().Message(), "lstat " + missing + ": no such file or directory");
}

TEST_F(ChmodTest, DirectoryWithoutOwnerReadStopsTheWalkUnlessRoot) {
  std::string sealed = Dir("sealed");
  std::string inner = Dir("sealed/inner");
  Mode(inner, 0500);
  // Set last, since inner cannot be reached by an ordinary user once sealed has no search bit.
  Mode(sealed, 0000);
  Result<void> r = ChmodRSubdirsUWX(root_);
  // The owner's read bit is not added, so only a process that bypasses permission checks can
  // list it; the modes come out the same either way.
  EXPECT_EQ(ModeOf(sealed), 0300u);
  if (geteuid() == 0) {
    ASSERT_TRUE(r);
    EXPECT_EQ(ModeOf(inner), 0700u);
  } else {
    ASSERT_FALSE(r);
    // The bits are added before the directory is opened, so sealed is already 0300 when the open
    // fails, and inner keeps its 0500.
    EXPECT_EQ(r.error().Message(), "open " + sealed + ": permission denied");
    Mode(sealed, 0700);
    EXPECT_EQ(ModeOf(inner), 0500u);
  }
}

}  // namespace
}  // namespace zvk::chmodutil
