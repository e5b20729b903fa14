/*
 * Checks how a zip archive is unpacked into a bin directory and a plugin directory, and how the
 * step around it downloads and caches that archive. The first test calls the path check alone; the
 * Unpack fixture builds small archives and runs them through the whole unpacking, comparing
 * contents, modes and error texts. Entries under "plugins/" are expected in the plugin directory
 * and the others in the bin directory. The last test drives the step against a local blob store
 * with a test download client, which it installs first and clears at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/prep_test_util.h"
#include "internal/downloader/downloader.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using namespace preptest;  // NOLINT
using ::testing::HasSubstr;

// Holds one temporary directory per test with both target directories already made, since the
// tests unpack straight into them.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() + "/run/bin";
    plugins_ = tmp_.path() + "/run/.zorvane.d/plugins";
    fs::create_directories(bin_);
    fs::create_directories(plugins_);
    zip_ = tmp_.path() + "/release.zip";
  }
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function
  // returning Result cannot do.
  Result<void> Run(const std::vector<ZipEntry>& entries) {
    EXPECT_TRUE(MakeZip(zip_, entries));
    return unpackZip(zip_, bin_, plugins_, {});
  }
  fakes::TempDir tmp_;
  std::string bin_, plugins_, zip_;
};

// A leading slash is taken as relative to `bin`, and "a/../x" cleans to `bin`/x. "../bin2/x"
// cleans to a sibling whose text starts with that of `bin`, so a plain string prefix test would
// wrongly accept it. The empty path means `bin` itself, which exists.
TEST(ValidateFilepath, ConfinesAndRefusesExistingPaths) {
  fakes::TempDir tmp;
  const std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  tmp.Write("bin/there", "x");
  struct Case {
    std::string path, error;
  };
  const std::string traversal =
      R"(invalid filename, traversal with ".." outside of current directory)";
  for (const Case& c : std::initializer_list<Case>{
           {"x", ""},
           {"/x", ""},
           {"a/../x", ""},
           {"../bin2/x", traversal},
           {"../../etc/passwd", traversal},
           {"there", R"(cannot extract file to path "there": file already exists)"},
           {"", R"(cannot extract file to path "": file already exists)"}}) {
    SCOPED_TRACE(c.path);
    auto ok = validateFilepath(bin, c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

TEST_F(Unpack, PlacesExecutableAndPluginsWithTheirModes) {
  // The umask belongs to the whole process: it is fixed here so that the modes do not depend on
  // the caller's, and put back before the first ASSERT can leave the test.
  const mode_t old = ::umask(022);
  auto ok = Run({{"zorvane", "#!cli", 04755},
                 {"plugins/", "", 0755},
                 {"plugins/a/b/p", "plugin", 0750},
                 {"/lead", "l", 0600},
                 {"README", "text", 0666}});
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Slurp(bin_ + "/zorvane"), "#!cli");
  // The set-user-id bit never comes over, nor any bit for group or others.
  EXPECT_EQ(ModeOf(bin_ + "/zorvane"), "700");
  // Only the owner's bits survive: 0666 becomes 600 here, as 04755 became 700 above.
  EXPECT_EQ(ModeOf(bin_ + "/README"), "600");
  EXPECT_EQ(Slurp(bin_ + "/lead"), "l");
  EXPECT_FALSE(fs::exists(bin_ + "/plugins"));
  EXPECT_EQ(Slurp(plugins_ + "/a/b/p"), "plugin");
  EXPECT_EQ(ModeOf(plugins_ + "/a/b/p"), "700");
  // The archive has no entries for a and a/b; they are made as parents of p, open to the owner
  // alone.
  EXPECT_EQ(ModeOf(plugins_ + "/a"), "700");
  EXPECT_EQ(ModeOf(plugins_ + "/a/b"), "700");
}

TEST_F(Unpack, RefusesHostileEntriesWithoutWritingOutside) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::string error;
  };
  const std::string traversal =
      R"(invalid filename, traversal with ".." outside of current directory)";
  for (
      const Case& c : std::initializer_list<Case>{
          {{{"../bin2/x", "x"}}, R"(failed validating file "../bin2/x": )" + traversal},
          {{{"plugins/../../x", "x"}}, R"(failed validating file "plugins/../../x": )" + traversal},
          {{{"sub/file", "x"}},
           fmt::format(R"(failed creating file "{}/sub/file": open {}/sub/file: )", bin_, bin_)},
          {{{"zorvane", "a"}, {"zorvanX", "b"}},
           R"(failed validating file "zorvane": cannot extract file to path "zorvane": file already exists)"},
          // A repeated plugin entry is caught when the file is created: never partly overwritten.
          {{{"plugins/p", "first"}, {"plugins/X", "2nd"}},
           fmt::format(R"(failed creating file "{}/p": cannot extract file to path "plugins/p": )"
                       "file already exists",
                       plugins_)}}) {
    SCOPED_TRACE(c.entries[0].name);
    // Fresh directories for each case, so that an "already exists" error can come only from the
    // case's own entries.
    fs::remove_all(bin_);
    fs::remove_all(plugins_);
    fs::create_directories(bin_);
    fs::create_directories(plugins_);
    ASSERT_TRUE(MakeZip(zip_, c.entries));
    // Renaming an entry inside the finished archive yields two entries of one name. Both names
    // have the same length, so the offsets stored in the zip stay right.
    PatchBytes(zip_, "zorvanX", "zorvane");
    PatchBytes(zip_, "plugins/X", "plugins/p");
    auto ok = unpackZip(zip_, bin_, plugins_, {});
    ASSERT_FALSE(ok);
    // Only the start is compared, as the sub/file case ends in the system's own error text.
    EXPECT_THAT(ok.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_FALSE(fs::exists(tmp_.path() + "/bin2"));
    EXPECT_FALSE(fs::exists(tmp_.path() + "/run/x"));
    EXPECT_FALSE(fs::exists(tmp_.path() + "/run/.zorvane.d/x"));
  }
  // The last case's directories are still there: its second entry failed without touching what the
  // first had written.
  EXPECT_EQ(Slurp(plugins_ + "/p"), "first");
}

TEST_F(Unpack, NeverWritesThroughALinkInThePluginDirectory) {
  const std::string target = tmp_.path() + "/target";
  std::ofstream(target) << "keep";
  // One link stands in for a parent directory and the other for the file itself;
  // "plugins/d/target" and "plugins/p" would both reach the same target file if links were
  // followed.
  fs::create_directory_symlink(tmp_.path(), plugins_ + "/d");
  fs::create_symlink(target, plugins_ + "/p");
  for (const char* name : {"plugins/p", "plugins/d/target"}) {
    SCOPED_TRACE(name);
    auto ok = Run({{name, "evil"}});
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), HasSubstr("failed creating"));
  }
  EXPECT_EQ(Slurp(target), "keep");
}

TEST_F(Unpack, BrokenArchiveFailsToOpen) {
  std::ofstream(zip_) << "not a zip";
  auto ok = unpackZip(zip_, bin_, plugins_, {});
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), ::testing::StartsWith("failed opening zip file: "));
}

TEST_F(Unpack, StepDownloadsOnceAndKeepsTheCacheWhenAChecksumFails) {
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  auto client = retryhttp::NewClient();
  // Short waits keep the failing download below from slowing the test through its retries.
  client->RetryWaitMin = client->RetryWaitMax = std::chrono::milliseconds(1);
  downloader::SetClientForTesting(client);
  ASSERT_TRUE(MakeZip(zip_, {{"zorvane", "cli", 0755}}));
  const std::string archive = Slurp(zip_);
  (*store)->Put("/cli.zip", archive);
  binaryStep s;
  // The query carries a marker word, which must not show up in the error message checked further
  // down.
  s.url = (*store)->URL("/cli.zip?sig=secret");
  s.cksum = Sha256Hex(archive);
  s.binDir = bin_;
  s.pluginDir = plugins_;
  s.cacheDir = tmp_.path() + "/cache";
  step::ProcessData data;
  ASSERT_TRUE(s.Execute(data));
  // Unpacking refuses an existing file, so the binary has to go before the second run. That run
  // must then restore it from the cache, which the single request confirms.
  fs::remove(bin_ + "/zorvane");
  ASSERT_TRUE(s.Execute(data));
  EXPECT_EQ(Slurp(bin_ + "/zorvane"), "cli");
  EXPECT_EQ((*store)->Requests().size(), 1u);

  // Another checksum for the same URL fetches again; a mismatch leaves the cache as it was.
  const auto cached = fs::directory_iterator(s.cacheDir)->path().string();
  s.cksum = std::string(64, '0');
  auto bad = s.Execute(data);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith("failed fetching Zorvane: failed downloading zorvane: "));
  EXPECT_THAT(bad.error().Message(), HasSubstr("checksum verify failed"));
  EXPECT_THAT(bad.error().Message(), ::testing::Not(HasSubstr("secret")));
  EXPECT_GT((*store)->Requests().size(), 1u);
  // The path was taken before the failing run, so this reads the same cache file and shows that
  // the mismatch did not replace it.
  EXPECT_EQ(Slurp(cached), archive);
  downloader::SetClientForTesting(nullptr);
}

}  // namespace
}  // namespace zvk::zorvane
