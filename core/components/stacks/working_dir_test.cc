/*
 * Runs the working directory against a real file system: layout and modes after creation, locking
 * and removal, archive extraction, and the edge cases of an empty base and an escaping sub-path.
 * The fixture gives each of its tests a private root under /tmp in which jobs and link targets
 * live side by side, so a change that leaks out of a job directory shows up in the root. Archives
 * are generated by a Python script, so python3 must be on the path.
 */
#include "core/components/stacks/working_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "lib/slug/slug.h"
#include "lib/slug/slug_test_util.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/slug/sourcebundle/sourcebundle_test_util.h"

namespace zvk::stacks {
namespace {

namespace fs = std::filesystem;

class WorkingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/wdtestXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A test that stops after ProtectForUserCode leaves directories without owner write, which
    // would block remove_all. Each directory is changed when visited, before the iterator descends
    // into it. Links are left out because chmod follows them.
    for (auto& e : fs::recursive_directory_iterator(root_, ec)) {
      if (!e.is_symlink()) ::chmod(e.path().c_str(), 0700);
    }
    fs::remove_all(root_, ec);
  }
  // Uses lstat, so a link would report its own mode and not its target's; the file type bits are
  // masked off.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void WriteFile(const std::string& p, mode_t mode) {
    std::ofstream(p) << "x";
    // Set after the file is written and closed, because the umask trims the mode at creation and a
    // write can clear a set-user-id bit.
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
  // The empty entry checks the base directory itself.
  for (const char* sub : {"", "/src", "/ephemeral", "/tmp"}) {
    EXPECT_EQ(Mode(a->BasePath() + sub), 0700u) << sub;
  }
  EXPECT_EQ(a->SourceBundleRootDir(), a->BasePath() + "/src");
  EXPECT_EQ(a->SourceBundleTemporaryArchivePath(), a->BasePath() + "/ephemeral/sources.tar.gz");
  // Asking for a path creates nothing; only the Make methods do.
  EXPECT_FALSE(fs::exists(a->ProviderCacheDir()));
  // The second round finds the directory in place and must succeed with the same path.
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
  // rfind with position 0 matches only at the start. The comparison ends at "job" because a random
  // number follows it.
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
  // Repeated with chmod because the umask may have reduced the mode passed to mkdir.
  ASSERT_EQ(::chmod((src + "/mod").c_str(), 0755), 0);
  WriteFile(src + "/main.vsk", 0644);
  WriteFile(src + "/mod/run.sh", 0755);
  WriteFile(src + "/mod/setuid", 04755);
  const std::string outside = root_ + "/outside.txt";
  WriteFile(outside, 0666);
  ASSERT_EQ(::symlink(outside.c_str(), (src + "/link").c_str()), 0);
  // Points at the parent of the job directory. A walk that followed it would turn root_ from 0700
  // into 0500, which the check on Mode(root_) below would catch.
  ASSERT_EQ(::symlink(root_.c_str(), (src + "/dirlink").c_str()), 0);
  ASSERT_TRUE(d->MakeProviderCacheDir().has_value());
  WriteFile(d->ProviderCacheDir() + "/plugin", 0755);

  auto r = d->ProtectForUserCode();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Expected modes are the old ones without 0277: 0700 and 0755 give 0500, 0644 gives 0400, and
  // 04755 gives 04500 with its special bit kept.
  EXPECT_EQ(Mode(src), 0500u);
  EXPECT_EQ(Mode(src + "/main.vsk"), 0400u);
  EXPECT_EQ(Mode(src + "/mod"), 0500u);
  EXPECT_EQ(Mode(src + "/mod/run.sh"), 0500u);
  EXPECT_EQ(Mode(src + "/mod/setuid"), 04500u);
  EXPECT_EQ(Mode(d->ProviderCacheDir() + "/plugin"), 0500u);
  EXPECT_EQ(Mode(d->BasePath()), 0700u);
  // tmp lies outside the two locked roots, so it keeps 0700.
  EXPECT_EQ(Mode(d->BasePath() + "/tmp"), 0700u);
  EXPECT_EQ(Mode(outside), 0666u);
  EXPECT_EQ(Mode(root_), 0700u);

  ASSERT_TRUE(d->CloseAndRemove().has_value());
  // The links go with the tree, while the modes of their targets must still be what they were
  // before.
  EXPECT_FALSE(fs::exists(d->BasePath()));
  EXPECT_EQ(Mode(outside), 0666u);
  EXPECT_EQ(Mode(root_), 0700u);
  // Already gone: still fine.
  EXPECT_TRUE(d->CloseAndRemove().has_value());
}

// A .tar.gz made by Python's tarfile from (name, content, mode) entries, so that an archive can
// hold names GNU tar would refuse to write.
std::string MakeArchive(const std::string& dir,
                        const std::vector<std::tuple<std::string, std::string, int>>& entries) {
  std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w:gz')\n"
      "def add(name, data, mode):\n"
      "    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode\n"
      "    t.addfile(i, io.BytesIO(data))\n";
  // Each entry becomes one add call. The mode is written as a Python octal literal, so 04755
  // appears as 0o4755.
  for (const auto& [name, content, mode] : entries) {
    // JSON string literals are Python string literals too.
    script += fmt::format("add({}, {}.encode(), 0o{:o})\n", nlohmann::json(name).dump(),
                          nlohmann::json(content).dump(), mode);
  }
  // Closing writes the end of the archive and flushes the compressed data.
  script += "t.close()\n";
  slug::slugtest::WriteFile(dir + "/make.py", script);
  const std::string archive = dir + "/bundle.tar.gz";
  auto r = slug::slugtest::RunCmd("python3 " + dir + "/make.py " + archive);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(r.status, 0) << r.out;
  return slug::slugtest::ReadFile(archive);
}

TEST_F(WorkingDirTest, ExtractsTheBundleArchiveIntoSrcSafely) {
  // Maps the remote source address to the directory pkg inside the bundle, which the lookup below
  // resolves under src.
  const std::string manifest = R"({"zorvane_source_bundle": 1, "packages": [
      {"source": "git::https://host.test/a.git", "local": "pkg", "meta": {}}]})";
  auto d = newTempWorkingDir(root_, "job");
  ASSERT_TRUE(d.has_value());
  const std::string archive = MakeArchive(root_, {{"zorvane-sources.json", manifest, 0644},
                                                  {"pkg/main.zv", "resource {}", 0644},
                                                  {"pkg/tool", "#!/bin/sh", 04755}});
  slug::StringReader r(archive);
  auto bundle = d->ExtractSourceBundleArchive(r);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();
  auto pkg = bundle->LocalPathForRemoteSource(
      sourcebundle::bundletest::Remote("git::https://host.test/a.git"));
  ASSERT_TRUE(pkg.has_value()) << pkg.error().Message();
  EXPECT_EQ(*pkg, d->SourceBundleRootDir() + "/pkg");
  EXPECT_EQ(slug::slugtest::ReadFile(*pkg + "/main.zv"), "resource {}");
  EXPECT_EQ(Mode(*pkg + "/tool"), 0755u);  // no set-user-id bit restored

  // Errors come back as the unpacker or the bundle gives them, and nothing lands outside src.
  struct Case {
    std::vector<std::tuple<std::string, std::string, int>> entries;
    std::string error;  // prefix
  };
  // The first archive holds an entry that climbs out of src and is refused while unpacking. The
  // second has no manifest, so its error comes from opening the bundle.
  for (const Case& c : std::vector<Case>{
           {{{"zorvane-sources.json", manifest, 0644}, {"../escape.txt", "x", 0644}},
            "illegal slug error: "},
           {{{"pkg/main.zv", "resource {}", 0644}}, "cannot read manifest: "},
       }) {
    // A fresh job for each case keeps files unpacked by another case from affecting the result.
    auto job = newTempWorkingDir(root_, "job");
    ASSERT_TRUE(job.has_value());
    const std::string bytes = MakeArchive(root_, c.entries);
    slug::StringReader bad(bytes);
    auto got = job->ExtractSourceBundleArchive(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    // "../escape.txt" taken from src would land directly in the base directory.
    EXPECT_FALSE(fs::exists(job->BasePath() + "/escape.txt"));
  }
}

TEST_F(WorkingDirTest, EmptyPathRemovesNothing) {
  EXPECT_TRUE(workingDir().CloseAndRemove().has_value());
  EXPECT_TRUE(fs::exists(root_));
}

// EXPECT_DEATH runs the call in a child process and matches its stderr, so the abort does not end
// the test run. /base need not exist, as building a path touches no files.
TEST(WorkingDirDeathTest, SubPathLeavingTheDirectoryIsAProgrammingError) {
  workingDir d("/base");
  EXPECT_DEATH((void)d.buildPath({"..", "x"}), "invalid working directory sub-path");
}

}  // namespace
}  // namespace zvk::stacks
