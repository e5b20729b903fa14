// Module summaries read through the confined view: links out of the directory are read failures,
// FIFOs never hold the load up, and otherwise the view gives what the plain file system gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/directory_restricted_fs/directory_restricted_fs.h"
#include "lib/vsk/zvconfig/zvconfig.h"

namespace zvk::directory_restricted_fs {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty repo_ to serve as the root of the view, inside a base_ that can hold
// files the view must not reach.
class Inspection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "drfs-mod-XXXXXX").string();
    base_ = fs::canonical(mkdtemp(tmpl.data())).string();
    repo_ = base_ + "/repo";
    fs::create_directories(repo_);
  }
  void TearDown() override { fs::remove_all(base_); }
  static void Write(const std::string& p, std::string_view data) { std::ofstream(p) << data; }
  std::string base_, repo_;
};

TEST_F(Inspection, LinkOutOfTheDirectoryIsAReadFailureAndFifoDoesNotHang) {
  // The outside file is valid configuration, so if the link were followed its variable would
  // appear in the summary instead of failing to parse.
  Write(base_ + "/secret.zv", "variable \"leaked_secret_name\" { default = \"hunter2\" }\n");
  fs::create_symlink(base_ + "/secret.zv", repo_ + "/a.zv");
  // Nothing ever writes to this FIFO, and an ordinary blocking open for reading would wait for a
  // writer without end.
  ASSERT_EQ(mkfifo((repo_ + "/b.zv").c_str(), 0600), 0);
  Write(repo_ + "/main.zv", "variable \"region\" {}\n");
  auto view = NewDirectoryRestrictedFS(repo_);
  ASSERT_TRUE(view.has_value());
  auto [m, diags] = zvconfig::LoadModuleFromFilesystem(**view, repo_);
  // One diagnostic for each unreadable file, the link first and then the FIFO; neither stops
  // main.zv from being loaded, so its single variable is still in the summary.
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].Summary, "Failed to read file");
  EXPECT_EQ(diags[0].Detail, "The configuration file \"" + repo_ + "/a.zv\" could not be read.");
  EXPECT_EQ(diags[1].Detail, "The configuration file \"" + repo_ + "/b.zv\" could not be read.");
  EXPECT_THAT(m.Variables, ::testing::SizeIs(1));
  auto text = zvconfig::ToJSON(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("leaked_secret_name")));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("hunter2")));
  // The diagnostics are searched as well as the JSON, since error text could also carry file
  // content.
  EXPECT_THAT(diags.Error(), ::testing::Not(::testing::HasSubstr("hunter2")));
}

TEST_F(Inspection, ConfinedAndPlainViewsGiveTheSameSummary) {
  // The test data is found through the environment, so the test fails at once when the variable is
  // unset rather than comparing two empty results.
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "ZVK_SOURCE_DIR is not set";
  const std::string testdata = std::string(root) + "/lib/vsk/zvconfig/testdata";
  auto os = NewOsFS();
  for (const char* name : {"native", "json", "override", "stack", "legacy", "broken"}) {
    SCOPED_TRACE(name);
    const std::string dir = testdata + "/" + name;
    auto view = NewDirectoryRestrictedFS(dir);
    ASSERT_TRUE(view.has_value());
    // Both loads get the same directory string, so any paths in their output agree and a
    // difference can come only from the file system used.
    auto confined = zvconfig::LoadModuleFromFilesystem(**view, dir);
    auto plain = zvconfig::LoadModuleFromFilesystem(*os, dir);
    EXPECT_EQ(zvconfig::ToJSON(confined.first).value(), zvconfig::ToJSON(plain.first).value());
    // The diagnostics are compared too, so a directory that loads with errors must produce the
    // same errors through both.
    EXPECT_EQ(confined.second.Error(), plain.second.Error());
  }
}

TEST_F(Inspection, PostInitMissingFilesAreStillRecognisedAsMissing) {
  auto view = NewDirectoryRestrictedFS(repo_);
  ASSERT_TRUE(view.has_value());
  // repo_ is empty, so neither the lock file nor the manifest exists. They are reported as
  // warnings only if the view's error is still recognised as "does not exist".
  zvconfig::Configuration c =
      zvconfig::LoadPostInitFromFilesystem(**view, repo_, **view, repo_ + "/.zorvane");
  ASSERT_EQ(c.Diagnostics.size(), 2u);
  EXPECT_EQ(c.Diagnostics[0].Severity, zvconfig::DiagSeverity::kWarning);
  EXPECT_EQ(c.Diagnostics[0].Summary, "Lock file does not exist");
  EXPECT_EQ(c.Diagnostics[1].Severity, zvconfig::DiagSeverity::kWarning);
  EXPECT_EQ(c.Diagnostics[1].Summary, "Module manifest file does not exist");

  // A lock file that is a link out of the directory is a read failure, not a missing file.
  Write(base_ + "/outside.lock", "provider \"ns/x\" { version = \"1\" }\n");
  // The target of the link exists, so the failure comes from the refusal, and the diagnostic rises
  // from a warning to an error.
  fs::create_symlink(base_ + "/outside.lock", repo_ + "/.zorvane.lock.vsk");
  c = zvconfig::LoadPostInitFromFilesystem(**view, repo_, **view, repo_ + "/.zorvane");
  EXPECT_EQ(c.Diagnostics[0].Severity, zvconfig::DiagSeverity::kError);
  EXPECT_EQ(c.Diagnostics[0].Summary, "Failed to read lock file");
  // The outside lock file declares a provider, so an empty list shows that none of its content
  // came through.
  EXPECT_TRUE(c.Providers.empty());
}

}  // namespace
}  // namespace zvk::directory_restricted_fs
