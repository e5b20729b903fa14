/*
 * Builds a small tree on disk, with a root directory, a sibling, a file outside and links leading
 * both ways, and reads it through the restricted view. The tests check which names are served, how
 * a refusal differs from a missing file, and how linked and relative roots compare. The last one
 * races reads against a thread that keeps exchanging a directory for a link. Each test gets a
 * fresh tree, removed afterwards.
 */
#include "internal/directory_restricted_fs/directory_restricted_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/slug/internal/escapingfs/escapingfs.h"

namespace zvk::directory_restricted_fs {
namespace {

namespace fs = std::filesystem;

class View : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "drfs-XXXXXX").string();
    // canonical() frees base_ of links, so paths built from it equal the resolved ones in the view
    // even where the temporary directory is itself reached through a link.
    base_ = fs::canonical(mkdtemp(tmpl.data())).string();
    r_ = base_ + "/r";
    fs::create_directories(r_ + "/sub");
    fs::create_directories(base_ + "/r2");
    Write(r_ + "/a.zv", "a");
    Write(r_ + "/x.zv", "x");
    Write(base_ + "/r2/x.zv", "r2");
    Write(base_ + "/secret", "secret");
    fs::create_symlink(base_ + "/secret", r_ + "/link.zv");
    // A relative target is resolved from the link's own directory, so this link stays inside the
    // root.
    fs::create_symlink("a.zv", r_ + "/inner.zv");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void Write(const std::string& p, std::string_view data) { std::ofstream(p) << data; }
  std::string Outside(const std::string& name) const {
    return "attempting to access a path (passed as \"" + name +
           "\") outside of the folder of the ingested repo, which is not allowed";
  }
  std::string base_, r_;
};

TEST_F(View, ServesOnlyWhatResolvesInside) {
  auto view = NewDirectoryRestrictedFS(r_);
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  FS& v = **view;
  EXPECT_EQ(v.ReadFile(r_ + "/a.zv").value(), "a");
  EXPECT_EQ(v.ReadFile(r_ + "/sub/../x.zv").value(), "x");
  EXPECT_EQ(v.ReadFile(r_ + "/inner.zv").value(), "a");
  // Three ways out: a link, a sibling whose path starts with the text of the root ("r2" after
  // "r"), and a dot-dot step. The error quotes the name as it was passed, not the place it
  // resolves to.
  for (const std::string& name : {r_ + "/link.zv", base_ + "/r2/x.zv", r_ + "/../secret"}) {
    auto res = v.ReadFile(name);
    ASSERT_FALSE(res.has_value()) << name;
    EXPECT_EQ(res.error().Message(), Outside(name));
  }
  // A missing file fails during resolution, before the containment check, so callers can still
  // tell it from a refusal.
  auto missing = v.ReadFile(r_ + "/missing.zv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(escapingfs::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "lstat " + r_ + "/missing.zv: no such file or directory");

  auto entries = v.ReadDir(r_);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name);
  // link.zv is listed although reading it is refused: the check applies to the directory being
  // listed, not to the targets of its entries.
  EXPECT_EQ(names, (std::vector<std::string>{"a.zv", "inner.zv", "link.zv", "sub", "x.zv"}));
  EXPECT_FALSE(v.ReadDir(base_).has_value());

  auto f = v.Open(r_ + "/a.zv");
  ASSERT_TRUE(f.has_value());
  char buf[8];
  EXPECT_EQ((*f)->Read(buf).value(), 1u);
  EXPECT_EQ((*f)->Stat().value().Size, 1);
  EXPECT_TRUE((*f)->Close().has_value());
}

TEST_F(View, LinkedDirectoryAndRelativeViews) {
  fs::create_symlink(r_, base_ + "/alias");
  auto view = NewDirectoryRestrictedFS(base_ + "/alias");
  ASSERT_TRUE(view.has_value());
  // The root is kept as its resolved path, so the alias and the real name both match it.
  EXPECT_EQ((*view)->ReadFile(base_ + "/alias/a.zv").value(), "a");
  EXPECT_EQ((*view)->ReadFile(r_ + "/a.zv").value(), "a");

  auto missing = NewDirectoryRestrictedFS(base_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(escapingfs::IsNotExist(missing.error()));

  auto cwd = fs::current_path();
  fs::current_path(base_);
  auto rel = NewDirectoryRestrictedFS("r");
  ASSERT_TRUE(rel.has_value());
  // The root is kept as "r", so "r/a.zv" matches it, while the absolute name of the same file
  // starts with a slash and is refused. Both reads must happen before the current directory is
  // restored, since relative names depend on it.
  auto inside = (*rel)->ReadFile("r/a.zv");
  auto absolute = (*rel)->ReadFile(r_ + "/a.zv");
  fs::current_path(cwd);
  EXPECT_EQ(inside.value(), "a");
  ASSERT_FALSE(absolute.has_value());
  EXPECT_EQ(absolute.error().Message(), Outside(r_ + "/a.zv"));
}

// A component of the path keeps being swapped between a real directory and a link to the
// outside while the view reads through it: every read either gives the inside content or fails.
TEST_F(View, SwappedComponentNeverLeaksOutside) {
  fs::create_directories(base_ + "/out");
  // The outside file has the same name as the inside one, so a read that followed the link would
  // succeed with the wrong content and be noticed.
  Write(base_ + "/out/f.zv", "outside");
  fs::create_directories(r_ + "/real");
  Write(r_ + "/real/f.zv", "inside");
  fs::create_symlink(base_ + "/out", r_ + "/evil");
  auto view = NewDirectoryRestrictedFS(r_);
  ASSERT_TRUE(view.has_value());

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string d = r_ + "/d", real = r_ + "/real", evil = r_ + "/evil";
    // RENAME_EXCHANGE needs both names to exist, so d is put in place before the loop. From then
    // on d and evil trade the directory and the link between them.
    fs::rename(real, d);
    while (!stop.load()) {
      // Atomically exchange what "d" is: the real directory or the link out.
      renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, evil.c_str(), RENAME_EXCHANGE);
    }
  });
  int inside = 0;
  for (int i = 0; i < 3000; ++i) {
    auto res = (*view)->ReadFile(r_ + "/d/f.zv");
    if (res) {
      ASSERT_EQ(*res, "inside");
      ++inside;
    }
  }
  stop = true;
  swapper.join();
  // Failed reads are accepted in the loop, so without this check a view that refused everything
  // would pass.
  EXPECT_GT(inside, 0);
}

}  // namespace
}  // namespace zvk::directory_restricted_fs
