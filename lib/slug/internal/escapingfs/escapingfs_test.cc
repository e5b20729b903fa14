/*
 * Exercises path cleaning, the lexical containment test, confined access through Root, and
 * ResolveAll. The directory tests build small trees with links in fresh temporary directories; the
 * confinement tests add a second directory outside the root and check that refused operations left
 * it untouched. Expected errors are compared by errno or by full message, so the wording is part
 * of what is fixed here. One test changes the process's current directory for a while, so it
 * cannot share a process with tests running at the same time.
 */
#include "lib/slug/internal/escapingfs/escapingfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zvk::escapingfs {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "escapingfs-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // remove_all deletes links without following them, so a link to another directory does not
  // endanger that directory's content.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Joins the text without cleaning it, so that parts such as ".." and "." reach the code under
  // test.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view data) {
  // The temporary stream is closed at the end of the statement, so the data is in the file on
  // return.
  std::ofstream(path, std::ios::binary) << data;
}

TEST(Paths, CleanAndRel) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{{"", "."},
                                                   {"a//b/./c/", "a/b/c"},
                                                   {"/../a", "/a"},
                                                   {"a/../../b", "../b"},
                                                   {"./", "."},
                                                   {"/", "/"},
                                                   {"a/b/..", "a"},
                                                   {"..x/./y", "..x/y"}}) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
  }
  struct RelCase {
    std::string_view base, targ, want;
    bool ok;
  };
  // The two failing cases cannot be decided lexically: a relative and an absolute path share no
  // known start, and leading from ".." to "x" would need the current directory's name.
  for (const RelCase& c : std::initializer_list<RelCase>{{"/a/b", "/a/b/c/d", "c/d", true},
                                                         {"/a/b", "/a/x", "../x", true},
                                                         {"/a", "/a", ".", true},
                                                         {"a", "/a", "", false},
                                                         {"/a/b", "/", "../..", true},
                                                         {"..", "x", "", false}}) {
    auto r = Rel(c.base, c.targ);
    ASSERT_EQ(r.has_value(), c.ok) << c.base << " " << c.targ;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(Rel("a", "/a").error().Message(), "Rel: can't make /a relative to a");
}

TEST(TargetWithinRoot, Cases) {
  struct Case {
    std::string_view root, target;
    bool want;
  };
  // "/r2/x" shares only the characters "/r" with the root, and "..x" is an ordinary name; a test
  // by prefix would get both wrong.
  for (const Case& c : std::initializer_list<Case>{{"/r", "/r", true},
                                                   {"/r", "/r/a/../b", true},
                                                   {"/r", "/r/../x", false},
                                                   {"/r", "/r2/x", false},
                                                   {"/r", "/r/..x", true},
                                                   {"", "/r", false},
                                                   {"/r", "", false}}) {
    auto r = TargetWithinRoot(c.root, c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want) << c.root << " " << c.target;
  }
  auto bad = TargetWithinRoot("/r", "rel");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "couldn't find relative path: Rel: can't make rel relative to /r");
}

TEST(Root, RefusesEveryWayOut) {
  TempDir outside;
  TempDir t;
  fs::create_directories(t / "d/sub");
  fs::create_symlink(outside.path(), t / "d/out");
  // Taken from d/sub, the first ".." reaches d, the second the root, and the third would leave it.
  fs::create_symlink("../../..", t / "d/sub/up");
  fs::create_symlink("sub", t / "d/in");
  fs::create_symlink(outside.path() + "/f", t / "abs");
  auto root = Root::Open(t.path());
  ASSERT_TRUE(root.has_value()) << root.error().Message();

  // Covers an absolute name, ".." at once and after going down, a directory link with an absolute
  // target, a climbing relative link, and a link in last place. The last one meets ELOOP in
  // OpenFile's direct attempt, so its escape error comes from the full walk.
  for (std::string_view name :
       {"/etc/passwd", "../x", "d/../../x", "d/out/f", "d/sub/up/x", "abs"}) {
    SCOPED_TRACE(name);
    // With O_CREAT and O_TRUNC a name that got out would leave a file behind, which the is_empty
    // check below would notice.
    auto f = root->OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(ErrnoOf(f.error()), EXDEV);
    EXPECT_EQ(f.error().Message(), fmt::format("openat {}: path escapes from parent", name));
  }
  // MkdirAll does not follow the link at all, so this failure is "not a directory" and not an
  // escape; hence only the failure is checked.
  EXPECT_FALSE(root->MkdirAll("d/out/new", 0755).has_value());
  EXPECT_FALSE(root->MkdirAll("/abs", 0755).has_value());
  EXPECT_FALSE(root->Chmod("d/out", 0700).has_value());
  EXPECT_FALSE(root->Symlink("x", "d/out/l").has_value());
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // Links that stay beneath the root are followed.
  auto f = root->OpenFile("d/in/../in/new.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_TRUE(fs::exists(t / "d/sub/new.txt"));
  // So is a last part that is a link, also when what it names is still to be created.
  fs::create_symlink("sub/made.txt", t / "d/tofile");
  auto via = root->OpenFile("d/tofile", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(via.has_value()) << via.error().Message();
  EXPECT_TRUE(fs::is_regular_file(t / "d/sub/made.txt"));
  ASSERT_TRUE(root->MkdirAll("x/y/z", 0755).has_value());
  EXPECT_TRUE(fs::is_directory(t / "x/y/z"));
  // A link among the parents is not followed by MkdirAll.
  auto m = root->MkdirAll("d/in/deeper", 0755);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "mkdirat d/in/deeper: not a directory");
  auto missing = root->OpenFile("nope/x", O_RDONLY, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(Root, ChmodAndChtimesDoNotFollowOut) {
  TempDir outside;
  TempDir t;
  WriteFile(outside / "f", "x");
  fs::permissions(outside / "f", fs::perms(0644));
  fs::create_symlink(outside / "f", t / "l");
  auto root = Root::Open(t.path());
  ASSERT_TRUE(root.has_value());
  // Chmod follows the last part, and this link's absolute target makes it an escape; the mode
  // check below confirms that the outside file kept 0644.
  EXPECT_FALSE(root->Chmod("l", 0777).has_value());
  timespec ts{12345, 0};
  ASSERT_TRUE(root->Chtimes("l", ts, ts).has_value());  // Changes the link itself.
  struct stat st;
  // Looks at the file the link points to: its time must not be the 12345 that was set on the link.
  ASSERT_EQ(stat((outside / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(st.st_mtim.tv_sec, 12345);
}

TEST(ResolveAll, FollowsChainsAndReportsMissing) {
  TempDir t;
  fs::create_directories(t / "a/b");
  WriteFile(t / "a/b/f", "hello");
  fs::create_symlink("b/f", t / "a/l1");
  fs::create_symlink(t / "a/l1", t / "l2");
  // A link to itself, so the walk keeps following it until the link limit ends it.
  fs::create_symlink("loop", t / "loop");
  auto r = ResolveAll(t / "l2");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // canonical is needed because the temporary directory may itself lie below a link, which
  // ResolveAll resolves as well.
  EXPECT_EQ(r->path, fs::canonical(t / "a/b/f").string());
  auto fd = r->OpenForReading();
  ASSERT_TRUE(fd.has_value());
  char buf[16];
  // Five bytes are the length of "hello", so the chain from an absolute link to a relative one
  // ended at the real file.
  EXPECT_EQ(read(fd->get(), buf, sizeof buf), 5);

  auto dir = ResolveAll(t / "a/b/../b/.");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->path, fs::canonical(t / "a/b").string());

  auto missing = ResolveAll(t / "a/missing/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The message stops at the part that failed: "x" is not mentioned, because the walk did not get
  // that far.
  EXPECT_EQ(missing.error().Message(),
            fmt::format("lstat {}: no such file or directory",
                        fs::canonical(t.path()).string() + "/a/missing"));
  auto loop = ResolveAll(t / "loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(ErrnoOf(loop.error()), ELOOP);
}

TEST(ResolveAll, RelativePathsStayRelative) {
  TempDir t;
  fs::create_directories(t / "w/r");
  fs::create_directories(t / "w/s");
  WriteFile(t / "w/s/x", "");
  fs::create_symlink("../s/x", t / "w/r/l");
  auto cwd = fs::current_path();
  fs::current_path(t / "w");
  auto r = ResolveAll("r/l");
  auto up = ResolveAll("../w/r");
  // Restored before the first ASSERT: a failing one returns at once and would leave the process in
  // a directory that TempDir then deletes.
  fs::current_path(cwd);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // From w, the walk enters r, meets the link "../s/x", steps back out of r and ends at s/x, with
  // no trace of r.
  EXPECT_EQ(r->path, "s/x");
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  // The leading ".." climbs above the start and stays in the result, although the path comes back
  // to w.
  EXPECT_EQ(up->path, "../w/r");
}

}  // namespace
}  // namespace zvk::escapingfs
