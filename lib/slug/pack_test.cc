/*
 * Packs small temporary trees and checks the resulting slug from several sides: the returned Meta,
 * the listing and extraction of GNU tar, and the library's own Unpack. A typical test builds a
 * tree under a TempDir, sends it through PackTo with a Plain or Deref packer, and compares names,
 * sizes or error text. Settings without a public option are switched on through PackerTestPeer.
 * Sources are kept in a subdirectory wherever links or other files must lie outside the packed
 * root. Several tests write the same output path again and change the tree between packs, so their
 * steps depend on order.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "lib/slug/internal/ignorefiles/ignorefiles.h"
#include "lib/slug/slug.h"
#include "lib/slug/slug_test_util.h"

namespace zvk::slug {

// Packer names this struct as a friend, which opens its private settings to the tests. It has to
// stay outside the anonymous namespace below: in there it would be a different type and the friend
// declaration would not match.
struct PackerTestPeer {
  static void ApplyIgnore(Packer& p) { p.applyZorvaneIgnore_ = true; }
  static void AllowTargets(Packer& p, std::vector<std::string> t) {
    p.allowSymlinkTargets_ = std::move(t);
  }
};

namespace {

using namespace slugtest;  // NOLINT
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The output is truncated on open, so a test can pack to one path repeatedly. FdWriter does not
// own the descriptor, which is why it is closed here whether Pack succeeded or not.
Result<Meta> PackTo(const Packer& p, const std::string& src, const std::string& out) {
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FdWriter w(fd);
  auto m = p.Pack(src, w);
  close(fd);
  return m;
}

// Taking the value without a check holds because NewPacker fails only when an option fails, and
// there are none here. The option used by Deref returns success unconditionally.
Packer Plain() { return *NewPacker(); }
Packer Deref() { return *NewPacker({DereferenceSymlinks()}); }

TEST(Pack, EmptyDirectoryGivesAnEmptyValidSlug) {
  TempDir src, dst;
  auto m = PackTo(Plain(), src.path(), dst / "s.tgz");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_THAT(m->Files, IsEmpty());
  EXPECT_EQ(m->Size, 0);
  // RunCmd merges standard error into the output, so an empty string also means that tar printed
  // no warning.
  EXPECT_EQ(RunCmd("tar -tzf " + dst / "s.tgz").out, "");
  // Unpack needs a destination that already exists.
  fs::create_directory(dst / "x");
  int fd = open((dst / "s.tgz").c_str(), O_RDONLY);
  FdReader r(fd);
  EXPECT_TRUE(Unpack(r, dst / "x").has_value());
  close(fd);
}

TEST(Pack, ListsWithGnuTarInLexicalOrderAndExtractsToTheSameTree) {
  TempDir t;
  const std::string src = t / "src";
  WriteFile(src + "/a/b.txt", "hello");
  WriteFile(src + "/Z", "upper", 0600);
  WriteFile(src + "/suid", "#!/bin/sh\n", 04755);
  WriteFile(src + "/a-b", "dash");
  WriteFile(src + "/sub/x", "x");
  WriteFile(src + "/ünï/ファイル.txt", "utf8");
  // The file's path is 120 + 1 + 120 + 1 + 110 = 352 bytes and the link target further down is
  // 150. Both exceed the fixed fields of a ustar header (100 for a name, 155 for its prefix, 100
  // for a link target), so they test the long-name handling.
  const std::string long_dir = std::string(120, 'd');
  WriteFile(src + "/" + long_dir + "/" + long_dir + "/" + std::string(110, 'f'), "long");
  fs::create_directories(src + "/empty");
  fs::create_symlink("sub/x", src + "/l");
  fs::create_symlink(std::string(150, 'q'), src + "/longlink");
  mkfifo((src + "/fifo").c_str(), 0644);
  // Times are set once the tree is complete, because creating an entry changes the time of its
  // parent directory.
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator();
       ++it) {
    SetMtime(it->path().string(), 1700000000);
  }
  // Comes after the loop, which would overwrite it. The time 1700000100.6 is expected to be stored
  // as 1700000101, which is 22:15:01 in UTC.
  timespec half[2] = {{1700000100, 600000000}, {1700000100, 600000000}};
  utimensat(AT_FDCWD, (src + "/a-b").c_str(), half, 0);

  auto m = PackTo(Plain(), src, t / "s.tgz");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // Only regular-file bodies count, 33 bytes in all; the links and directories add nothing.
  EXPECT_EQ(m->Size, 5 + 5 + 10 + 4 + 1 + 4 + 4);
  const std::string ld = long_dir + "/";
  // The order is by bytes within each directory, so "Z" precedes "a". The directory "a" and its
  // contents come before "a-b", although "-" sorts before "/" when whole paths are compared. The
  // fifo is left out without an error.
  EXPECT_THAT(m->Files, ElementsAre("Z", "a/", "a/b.txt", "a-b", ld, ld + ld,
                                    ld + ld + std::string(110, 'f'), "empty/", "l", "longlink",
                                    "sub/", "sub/x", "suid", "ünï/", "ünï/ファイル.txt"));

  // The UTF-8 locale makes tar print the non-ASCII names as they are instead of as octal escapes.
  auto list = RunCmd("LC_ALL=C.UTF-8 tar --numeric-owner --full-time -tzvf " + t / "s.tgz");
  ASSERT_EQ(list.status, 0) << list.out;
  std::vector<std::string> lines;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Makes the fixed indexes below valid: line i of the listing describes Files[i], so 12 is "suid"
  // and 14 the last entry.
  ASSERT_EQ(lines.size(), m->Files.size()) << list.out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("-rw------- 0/0"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("drwxr-xr-x 0/0"));
  EXPECT_THAT(lines[3], ::testing::HasSubstr("2023-11-14 22:15:01 a-b"));  // Rounded up.
  EXPECT_THAT(lines[8], ::testing::EndsWith("l -> sub/x"));
  EXPECT_THAT(lines[12], ::testing::StartsWith("-rwxr-xr-x 0/0"));  // Set-user-id dropped.
  EXPECT_THAT(lines[14], ::testing::EndsWith("ünï/ファイル.txt"));

  // The gzip header names no file and no time.
  std::string raw = ReadFile(t / "s.tgz");
  // The fixed gzip header is ten bytes, with the flags at offset 3 and a four-byte time at offset
  // 4.
  ASSERT_GE(raw.size(), 10u);
  EXPECT_EQ(raw[3], 0) << "flags";
  EXPECT_EQ(raw.substr(4, 4), std::string(4, '\0')) << "mtime";
  auto gz = RunCmd("gzip -lv " + t / "s.tgz");
  EXPECT_EQ(gz.status, 0) << gz.out;

  fs::create_directory(t / "gnu");
  auto x = RunCmd("tar -xzf " + t / "s.tgz" + " -C " + t / "gnu");
  ASSERT_EQ(x.status, 0) << x.out;
  // From here the source is altered to match what the archive should hold: no fifo, no set-user-id
  // bit and the rounded time of "a-b".
  fs::remove(src + "/fifo");
  chmod((src + "/suid").c_str(), 0755);
  SetMtime(src, 1700000000);
  auto want = Snapshot(src, false);
  want["a-b"] = "file 644 1700000101 dash";
  EXPECT_EQ(Snapshot(t / "gnu", false), want);

  // Our own unpacker gives the same tree, directory times included.
  fs::create_directory(t / "ours");
  int fd = open((t / "s.tgz").c_str(), O_RDONLY);
  FdReader r(fd);
  auto u = Unpack(r, t / "ours");
  close(fd);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(Snapshot(t / "ours", false), want);
  // The trees were compared without directory times, so one is checked here. "empty" got
  // 1700000000 from the loop above.
  EXPECT_EQ(Snapshot(t / "ours")["empty"], "dir 755 1700000000");
}

TEST(Pack, SymlinkRule) {
  TempDir t;
  const std::string src = t / "src";
  WriteFile(src + "/y", "y");
  WriteFile(t / "outside/f", "outside");
  fs::create_directories(src + "/x");
  // The target passes through ".." but ends at src/y, inside the root, so the link is kept as a
  // link.
  fs::create_symlink("x/../y", src + "/ok");
  auto m = PackTo(Plain(), src, t / "s.tgz");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_THAT(m->Files, ElementsAre("ok", "x/", "y"));

  struct Case {
    std::string target, error;
  };
  // One relative and one absolute target. "../y" in src/l leads to y beside src, which does not
  // exist, so the refusal does not depend on the target being there.
  for (const Case& c : std::vector<Case>{
           {"../y", fmt::format("illegal slug error: invalid symlink (\"{}/l\" -> \"../y\") has "
                                "external target",
                                src)},
           {t / "outside/f", fmt::format("illegal slug error: invalid symlink (\"{}/l\" -> \"{}\") "
                                         "has external target",
                                         src, t / "outside/f")}}) {
    fs::remove(src + "/l");
    fs::create_symlink(c.target, src + "/l");
    auto bad = PackTo(Plain(), src, t / "s.tgz");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), c.error);
    ASSERT_NE(bad.error().As<IllegalSlugError>(), nullptr);
    // The typed value holds the bare cause, without the prefix that the outer message carries.
    EXPECT_EQ(bad.error().As<IllegalSlugError>()->Err.Message(),
              c.error.substr(strlen("illegal slug error: ")));
  }

  // An allowed target directory widens the rule.
  Packer allowed = Plain();
  // Relies on src/l still pointing to outside/f from the last round of the loop.
  PackerTestPeer::AllowTargets(allowed, {t / "outside"});
  EXPECT_TRUE(PackTo(allowed, src, t / "s.tgz").has_value());
}

TEST(Pack, DereferencesLinksOutOfTheRoot) {
  TempDir t;
  const std::string src = t / "src";
  WriteFile(t / "ext/f", "in ext dir");
  WriteFile(t / "ext/sub/g", "g");
  WriteFile(t / "file", "outside file", 0600);
  SetMtime(t / "file", 1600000000);
  fs::create_symlink(t / "file", t / "hop");
  fs::create_directories(src);
  fs::create_symlink(t / "ext", src + "/ext");
  // Two steps lead to the content: chain to hop, then hop to file.
  fs::create_symlink(t / "hop", src + "/chain");
  fs::create_symlink("../file", src + "/rel");
  mkfifo((t / "fifo").c_str(), 0644);
  fs::create_symlink(t / "fifo", src + "/pipe");

  auto m = PackTo(Deref(), src, t / "s.tgz");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // The linked directory "ext" has no entry of its own, only its contents do. "pipe" leads to a
  // fifo and is dropped.
  EXPECT_THAT(m->Files, ElementsAre("chain", "ext/f", "ext/sub/", "ext/sub/g", "rel"));
  EXPECT_EQ(m->Size, 12 + 10 + 1 + 12);

  auto list = RunCmd("tar --full-time -tzvf " + t / "s.tgz");
  // The first line is "chain", and it shows the mode and time of the final file, 0600 and
  // 1600000000, not those of a link.
  EXPECT_THAT(list.out, ::testing::StartsWith("-rw------- 0/0"));
  EXPECT_THAT(list.out, ::testing::HasSubstr(" 12 2020-09-13 12:26:40 chain\n"));
  fs::create_directory(t / "out");
  // The "/" operator binds tighter than "+", so " -C " is simply part of the first path operand
  // and the command still reads "s.tgz -C <dir>/out".
  ASSERT_EQ(RunCmd("tar -xzf " + t / "s.tgz -C " + t / "out").status, 0);
  EXPECT_EQ(ReadFile(t / "out/chain"), "outside file");
  EXPECT_EQ(ReadFile(t / "out/ext/sub/g"), "g");
}

TEST(Pack, DereferenceStopsAtLinkCycles) {
  TempDir t;
  const std::string src = t / "src";
  fs::create_directories(t / "ext/d");
  fs::create_directories(src);
  fs::create_symlink(t / "ext", t / "ext/d/back");  // ext/d/back -> ext: a loop below ext.
  fs::create_symlink(t / "ext", src + "/ext");
  auto m = PackTo(Deref(), src, t / "s.tgz");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(),
            fmt::format("failed to follow symlink \"{}\": it leads back into a directory that "
                        "contains it",
                        t / "ext/d/back"));

  // A link chain that never ends.
  fs::remove(src + "/ext");
  fs::create_symlink(t / "loop1", t / "loop2");
  fs::create_symlink(t / "loop2", t / "loop1");
  fs::create_symlink(t / "loop1", src + "/loop");
  auto loop = PackTo(Deref(), src, t / "s.tgz");
  ASSERT_FALSE(loop.has_value());
  EXPECT_THAT(loop.error().Message(), ::testing::HasSubstr("too many levels of symbolic links"));
}

TEST(Pack, SkipsSocketsAndReportsFileSystemErrors) {
  TempDir t;
  const std::string src = t / "src";
  WriteFile(src + "/f", "f");
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = src + "/sock";
  // The strict comparison leaves room for the terminating zero, which the zeroed address supplies.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto m = PackTo(Plain(), src, t / "s.tgz");
  // Closing the descriptor does not remove the socket's file, so the later pack through "via"
  // meets it again.
  close(s);
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(m->Files, ElementsAre("f"));

  auto missing = PackTo(Plain(), t / "nope", t / "s.tgz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "lstat " + t / "nope" + ": no such file or directory");

  // A source that is itself a link is packed through it.
  fs::create_symlink("src", t / "via");
  auto via = PackTo(Plain(), t / "via", t / "s.tgz");
  ASSERT_TRUE(via.has_value());
  EXPECT_THAT(via->Files, ElementsAre("f"));
}

TEST(Pack, IgnoreRulesWhenSwitchedOn) {
  TempDir t;
  const std::string src = t / "src";
  WriteFile(src + "/.git/HEAD", "ref");
  WriteFile(src + "/.zorvane/plugins/p", "p");
  WriteFile(src + "/.zorvane/modules/m/a.zv", "m");
  WriteFile(src + "/main.zv", "main");
  WriteFile(src + "/debug.log", "log");
  // This file excludes only the log. That .git and .zorvane/plugins are missing from the result
  // comes from the default rules.
  WriteFile(src + "/.zorvaneignore", "*.log\n");
  Packer p = Plain();
  PackerTestPeer::ApplyIgnore(p);
  auto m = PackTo(p, src, t / "s.tgz");
  ASSERT_TRUE(m.has_value());
  // .zorvane/modules itself is excluded by its path without "/", only what is below it returns.
  EXPECT_THAT(m->Files, ElementsAre(".zorvane/modules/m/", ".zorvane/modules/m/a.zv",
                                    ".zorvaneignore", "main.zv"));
}

// An unreadable ignore file falls back to the default rules with a notice on the library
// logger (which writes to standard error until a program points it elsewhere).
TEST(Pack, UnreadableIgnoreFileIsNoticedThroughTheLogger) {
  TempDir t;
  const std::string src = t / "src";
  WriteFile(src + "/main.zv", "main");
  WriteFile(src + "/.git/HEAD", "ref");
  // A directory in place of the file makes reading it fail even for root, which removed permission
  // bits would not. It is then packed like any other directory.
  fs::create_directories(src + "/.zorvaneignore");
  Packer p = Plain();
  PackerTestPeer::ApplyIgnore(p);
  ::testing::internal::CaptureStderr();
  auto m = PackTo(p, src, t / "s.tgz");
  // Ends the capture, so it runs before an assertion can leave the test.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_THAT(m->Files, ElementsAre(".zorvaneignore/", "main.zv"));
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "[WARN]  Error reading .zorvaneignore, default exclusions will apply: "));
}

TEST(Pack, OptionErrorsStopConstruction) {
  // The failing option yields an error instead of a half-configured Packer, with its text behind
  // the "option failed: " prefix.
  auto p = NewPacker({[](Packer&) -> Result<void> { return Fail("boom"); }});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "option failed: boom");
}

}  // namespace
}  // namespace zvk::slug
