#include "core/components/stacks/working_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zvk::stacks {
namespace {

namespace fs = std::filesystem;

class WorkingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wdtestXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root_, ec)) {
      if (!e.is_symlink()) ::chmod(e.path().c_str(), 0700);
    }
    fs::remove_all(root_, ec);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void WriteFile(const std::string& p, mode_t mode) {
    std::ofstream(p) << "x";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  std::string root_;
};

TEST_F(WorkingDirTest, MakesFreshDirectoriesWithTheirLayout) {
  auto a = newTempWorkingDir(root_, "job");
  auto b = newTempWorkingDir(root_, "job");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_FALSE(a->Equal(*b));
  EXPECT_TRUE(a->Equal(workingDir(a->BasePath())));
  EXPECT_EQ(fs::path(a->BasePath()).filename().string().rfind("job", 0), 0u);
  for (const char* sub : {"", "/src", "/ephemeral", "/tmp"}) {
    EXPECT_EQ(Mode(a->BasePath() + sub), 0700u) << sub;
  }
  EXPECT_EQ(a->SourceBundleRootDir(), a->BasePath() + "/src");
  EXPECT_EQ(a->SourceBundleTemporaryArchivePath(), a->BasePath() + "/ephemeral/sources.tar.gz");
  EXPECT_FALSE(fs::exists(a->ProviderCacheDir()));
  for (int i = 0; i < 2; ++i) {
    auto p = a->MakeProviderCacheDir();
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(*p, a->ProviderCacheDir());
  }
  auto cli = a->MakeZorvaneCLIDir();
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(*cli, a->BasePath() + "/ephemeral/zvcli");
  EXPECT_EQ(Mode(*cli), 0700u);
}

TEST_F(WorkingDirTest, MissingParentFailsWithCause) {
  auto d = newTempWorkingDir(root_ + "/absent", "job");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(
      d.error().Message().rfind("creating temporary directory: mkdir " + root_ + "/absent/job", 0),
      0u)
      << d.error().Message();
  EXPECT_NE(d.error().Message().find("no such file or directory"), std::string::npos);
}

TEST_F(WorkingDirTest, ProtectThenRemoveLeavesOutsideLinkTargetsAlone) {
  auto d = newTempWorkingDir(root_, "job");
  ASSERT_TRUE(d.has_value());
  const std::string src = d->SourceBundleRootDir();
  ASSERT_EQ(::mkdir((src + "/mod").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((src + "/mod").c_str(), 0755), 0);
  WriteFile(src + "/main.vsk", 0644);
  WriteFile(src + "/mod/run.sh", 0755);
  WriteFile(src + "/mod/setuid", 04755);
  const std::string outside = root_ + "/outside.txt";
  WriteFile(outside, 0666);
  ASSERT_EQ(::symlink(outside.c_str(), (src + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(root_.c_str(), (src + "/dirlink").c_str()), 0);
  ASSERT_TRUE(d->MakeProviderCacheDir().has_value());
  WriteFile(d->ProviderCacheDir() + "/plugin", 0755);

  auto r = d->ProtectForUserCode();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Mode(src), 0500u);
  EXPECT_EQ(Mode(src + "/main.vsk"), 0400u);
  EXPECT_EQ(Mode(src + "/mod"), 0500u);
  EXPECT_EQ(Mode(src + "/mod/run.sh"), 0500u);
  EXPECT_EQ(Mode(src + "/mod/setuid"), 04500u);
  EXPECT_EQ(Mode(d->ProviderCacheDir() + "/plugin"), 0500u);
  EXPECT_EQ(Mode(d->BasePath()), 0700u);
  EXPECT_EQ(Mode(d->BasePath() + "/tmp"), 0700u);
  EXPECT_EQ(Mode(outside), 0666u);
  EXPECT_EQ(Mode(root_), 0700u);

  ASSERT_TRUE(d->CloseAndRemove().has_value());
  EXPECT_FALSE(fs::exists(d->BasePath()));
  EXPECT_EQ(Mode(outside), 0666u);
  EXPECT_EQ(Mode(root_), 0700u);
  // Already gone: still fine.
  EXPECT_TRUE(d->CloseAndRemove().has_value());
}

TEST_F(WorkingDirTest, EmptyPathRemovesNothing) {
  EXPECT_TRUE(workingDir().CloseAndRemove().has_value());
  EXPECT_TRUE(fs::exists(root_));
}

TEST(WorkingDirDeathTest, SubPathLeavingTheDirectoryIsAProgrammingError) {
  workingDir d("/base");
  EXPECT_DEATH((void)d.buildPath({"..", "x"}), "invalid working directory sub-path");
}

}  // namespace
}  // namespace zvk::stacks
