#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/slug/slug.h"
#include "lib/slug/slug_test_util.h"
#include "test/fakes/file_size_limit.h"

namespace zvk::slug {
namespace {

using namespace slugtest;  // NOLINT

Result<void> UnpackFile(const std::string& archive, const std::string& dst) {
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  FdReader r(fd);
  auto res = Unpack(r, dst);
  close(fd);
  return res;
}

std::string ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 07777);
}

// Builds the hostile archives with Python's tarfile, each as <name>.tgz in the directory given.
constexpr std::string_view kHostileScript = R"PY(
import gzip, io, os, sys, tarfile
out = sys.argv[1]

def tar(entries, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for e in entries:
            ti = tarfile.TarInfo(e["name"])
            ti.type = e.get("type", tarfile.REGTYPE)
            ti.mode = e.get("mode", 0o644)
            ti.mtime = e.get("mtime", 1500000000)
            ti.linkname = e.get("link", "")
            data = e.get("data", b"")
            if ti.type == tarfile.REGTYPE:
                ti.size = len(data)
                t.addfile(ti, io.BytesIO(data))
            else:
                t.addfile(ti)
    return buf.getvalue()

def save(name, raw):
    with open(os.path.join(out, name + ".tgz"), "wb") as f:
        f.write(gzip.compress(raw, mtime=0))

F = lambda name, data=b"x", **kw: dict(name=name, data=data, **kw)
save("dotdot", tar([F("../x")]))
save("dotdot2", tar([F("a/../../x")]))
save("abs_dir", tar([F("/etc/zvk-slug-probe/x")]))
save("abs_file", tar([F("/zvk-slug-probe")]))
save("link_parent", tar([dict(name="d", type=tarfile.SYMTYPE, link="sub"), F("sub/keep"), F("d/x")]))
save("link_out_rel", tar([dict(name="l", type=tarfile.SYMTYPE, link="../outside")]))
save("link_out_abs", tar([dict(name="l", type=tarfile.SYMTYPE, link="/etc")]))
save("link_in", tar([F("y"), dict(name="x", type=tarfile.DIRTYPE),
                     dict(name="l", type=tarfile.SYMTYPE, link="x/../y")]))
save("hardlink", tar([dict(name="h", type=tarfile.LNKTYPE, link="/etc/passwd")]))
save("chardev", tar([dict(name="c", type=tarfile.CHRTYPE)]))
save("blockdev", tar([dict(name="b", type=tarfile.BLKTYPE)]))
save("fifo", tar([dict(name="p", type=tarfile.FIFOTYPE)]))
save("setid", tar([F("s", mode=0o4755), dict(name="g", type=tarfile.DIRTYPE, mode=0o2755),
                   F("g/f", mode=0o2644), dict(name="t", type=tarfile.DIRTYPE, mode=0o1777)]))
save("dotunder", tar([F("._x"), F("d/._y"), F("../._evil"), dict(name="._l", type=tarfile.SYMTYPE,
                      link="/etc"), F("ok")]))
save("parent_link_in_dst", tar([F("a/b/c")]))
save("empty_dir", tar([dict(name="e", type=tarfile.DIRTYPE, mode=0o700, mtime=1234567890),
                       F("f", mode=0o600)]))
save("dup_readonly", tar([F("r", b"one", mode=0o444), F("r", b"two", mode=0o444)]))
two = tar([F("f1", b"0123456789"), F("f2", b"abc")], fmt=tarfile.USTAR_FORMAT)
save("trunc_header", two[:1024 + 100])
save("no_end_blocks", two[:1024])
save("trunc_content", tar([F("f", b"z" * 2000)], fmt=tarfile.USTAR_FORMAT)[:512 + 1000])
gz = gzip.compress(tar([F("f", os.urandom(100000))]), mtime=0)
with open(os.path.join(out, "gzip_trunc.tgz"), "wb") as f:
    f.write(gz[: len(gz) // 2])
with open(os.path.join(out, "not_gzip.tgz"), "wb") as f:
    f.write(b"this is not a gzip stream at all")
with open(os.path.join(out, "empty_input.tgz"), "wb") as f:
    pass

def raw(name, data):
    with open(os.path.join(out, name + ".tgz"), "wb") as f:
        f.write(data)

# Bytes after the gzip stream: zero padding is ignored, anything else is an error.
twenty = tar([F("d/f%02d" % i, os.urandom(3000)) for i in range(20)])
raw("zero_padding", gzip.compress(twenty, mtime=0) + bytes(10240))
raw("members_padded", gzip.compress(twenty[:5000], mtime=0) + gzip.compress(twenty[5000:], mtime=0)
    + bytes(100))
raw("trailing_garbage", gzip.compress(twenty, mtime=0) + b"garbage!")
raw("garbage_mid_tar", gzip.compress(twenty[:512 * 3], mtime=0) + b"garbage!")
raw("padding_then_garbage", gzip.compress(twenty, mtime=0) + bytes(3000) + b"x")

# The destination's own directory entry.
save("root_entries", tar([dict(name="/", type=tarfile.DIRTYPE, mode=0o777),
                          dict(name="./", type=tarfile.DIRTYPE, mode=0o777),
                          dict(name=".", type=tarfile.DIRTYPE, mode=0o777), F("./f")]))

# Type flags that the tar library would pass off as regular files, and GNU sparse files.
for flag, name in [(b"7", "contiguous"), (b"Z", "vendor"), (b"V", "volume"), (b"D", "dumpdir"),
                   (b"S", "gnu_sparse"), (b"M", "multivolume")]:
    save("type_" + name, tar([F("ok"), dict(name="c", type=flag, data=b"abc")],
                             fmt=tarfile.GNU_FORMAT))
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
    ti = tarfile.TarInfo("c")
    body = b"1\n0\n3\n".ljust(512, b"\0") + b"abc"  # a map of one 3-byte region, then the data
    ti.size = len(body)
    ti.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": "c",
                      "GNU.sparse.realsize": "3"}
    t.addfile(ti, io.BytesIO(body))
save("pax_sparse", buf.getvalue())

# A PAX "size" record that overrides a zero size field, as written for files of 8 GiB or more.
def zero_size_field(b, name):
    b = bytearray(b)
    for off in range(0, len(b), 512):
        if b[off:off + len(name) + 1] == name + b"\0" and b[off + 156] == ord("0"):
            b[off + 124:off + 136] = b"00000000000\0"
            b[off + 148:off + 156] = b" " * 8
            b[off + 148:off + 156] = b"%06o\0 " % sum(b[off:off + 512])
            return bytes(b)
    raise Exception("no header " + repr(name))
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
    for name, data in [("big", b"0123456789" * 100), ("after", b"tail")]:
        ti = tarfile.TarInfo(name)
        ti.size = len(data)
        ti.pax_headers = {"size": str(len(data))}
        t.addfile(ti, io.BytesIO(data))
save("pax_size", zero_size_field(buf.getvalue(), b"big"))

# Directory and link headers whose size field is not zero carry no data all the same.
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
    for name, typ in [("d", tarfile.DIRTYPE), ("l", tarfile.SYMTYPE)]:
        ti = tarfile.TarInfo(name)
        ti.type = typ
        ti.linkname = "f" if typ == tarfile.SYMTYPE else ""
        ti.size = 1024
        t.addfile(ti)
    ti = tarfile.TarInfo("f")
    ti.size = 4
    t.addfile(ti, io.BytesIO(b"body"))
save("sized_headers", buf.getvalue())
)PY";

class UnpackHostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    WriteFile(*dir_ / "build.py", kHostileScript);
    fs::create_directory(*dir_ / "archives");
    auto r = RunCmd("python3 " + *dir_ / "build.py " + *dir_ / "archives");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* UnpackHostile::dir_ = nullptr;

TEST_F(UnpackHostile, RefusesOrHandlesEveryCase) {
  struct Case {
    std::string name;
    std::string error;  // "{dst}" stands for the destination; empty means success.
    std::function<void(const std::string& dst)> setup = nullptr;
    std::function<void(const std::string& dst)> check = nullptr;
  };
  const std::string traversal =
      "illegal slug error: invalid filename, traversal with \"..\" outside of current directory";
  std::vector<Case> cases = {
      {"dotdot", traversal},
      {"dotdot2", traversal},
      {"abs_dir",
       "failed to create directory \"/etc/zvk-slug-probe\": mkdirat /etc/zvk-slug-probe: path "
       "escapes from parent"},
      {"abs_file",
       "failed creating file \"{dst}/zvk-slug-probe\": openat /zvk-slug-probe: path escapes from "
       "parent"},
      {"link_parent", "illegal slug error: cannot extract \"d/x\" through symlink"},
      {"parent_link_in_dst", "illegal slug error: cannot extract \"a/b/c\" through symlink",
       [&](const std::string& dst) { fs::create_symlink(*dir_ / "outside", dst + "/a"); }},
      {"link_out_rel",
       "illegal slug error: invalid symlink (\"l\" -> \"../outside\") has external target"},
      {"link_out_abs",
       "illegal slug error: invalid symlink (\"l\" -> \"/etc\") has external target"},
      {"hardlink", "illegal slug error: failed creating \"{dst}/h\", unsupported file type 1"},
      {"chardev", "illegal slug error: failed creating \"{dst}/c\", unsupported file type 3"},
      {"blockdev", "illegal slug error: failed creating \"{dst}/b\", unsupported file type 4"},
      {"fifo", "illegal slug error: failed creating \"{dst}/p\", unsupported file type 6"},
      {"not_gzip", "failed to decompress slug: gzip: invalid header"},
      {"empty_input", "failed to decompress slug: EOF"},
      {"trunc_header", "failed to untar slug: Truncated tar archive"},
      {"trunc_content", "failed to copy slug file \"{dst}/f\": Truncated tar archive"},
      {"gzip_trunc", "failed to copy slug file \"{dst}/f\": unexpected EOF"},
      {"link_in", "", nullptr,
       [](const std::string& dst) { EXPECT_EQ(fs::read_symlink(dst + "/l").string(), "y"); }},
      {"setid", "", nullptr,
       [](const std::string& dst) {
         EXPECT_EQ(ModeOf(dst + "/s"), "755");
         EXPECT_EQ(ModeOf(dst + "/g"), "755");
         EXPECT_EQ(ModeOf(dst + "/g/f"), "644");
         EXPECT_EQ(ModeOf(dst + "/t"), "1777");
       }},
      {"dotunder", "", nullptr,
       [](const std::string& dst) {
         EXPECT_EQ(Snapshot(dst, false),
                   (std::map<std::string, std::string>{{"ok", "file 644 1500000000 x"}}));
       }},
      {"empty_dir", "", nullptr,
       [](const std::string& dst) {
         EXPECT_EQ(Snapshot(dst)["e"], "dir 700 1234567890");
         EXPECT_EQ(ModeOf(dst + "/f"), "600");
       }},
      {"dup_readonly", "", nullptr,
       [](const std::string& dst) {
         EXPECT_EQ(ReadFile(dst + "/r"), "two");
         EXPECT_EQ(ModeOf(dst + "/r"), "444");
       }},
      {"zero_padding", "", nullptr,
       [](const std::string& dst) { EXPECT_EQ(fs::file_size(dst + "/d/f19"), 3000u); }},
      {"members_padded", "", nullptr,
       [](const std::string& dst) { EXPECT_EQ(fs::file_size(dst + "/d/f19"), 3000u); }},
      // Detected once the tar data is through: every entry is out, and the failure says so.
      {"trailing_garbage", "failed to decompress slug: gzip: invalid header after the last member",
       nullptr, [](const std::string& dst) { EXPECT_EQ(fs::file_size(dst + "/d/f19"), 3000u); }},
      {"padding_then_garbage",
       "failed to decompress slug: gzip: invalid header after the last member"},
      {"garbage_mid_tar",
       "failed to copy slug file \"{dst}/d/f00\": gzip: invalid header after the last member"},
      {"root_entries", "", nullptr,
       [](const std::string& dst) {
         EXPECT_EQ(Snapshot(dst, false),
                   (std::map<std::string, std::string>{{"f", "file 644 1500000000 x"}}));
         EXPECT_EQ(ModeOf(dst), "755");
       }},
      {"type_contiguous",
       "illegal slug error: failed creating \"{dst}/c\", unsupported file type 7"},
      {"type_vendor", "illegal slug error: failed creating \"{dst}/c\", unsupported file type Z"},
      {"type_volume", "illegal slug error: failed creating \"{dst}/c\", unsupported file type V"},
      {"type_dumpdir", "illegal slug error: failed creating \"{dst}/c\", unsupported file type D"},
      {"type_gnu_sparse",
       "illegal slug error: failed creating \"{dst}/c\", unsupported file type S"},
      {"type_multivolume",
       "illegal slug error: failed creating \"{dst}/c\", unsupported file type M"},
      {"pax_sparse", "illegal slug error: failed creating \"{dst}/c\", unsupported file type S"},
      {"pax_size", "", nullptr,
       [](const std::string& dst) {
         EXPECT_EQ(fs::file_size(dst + "/big"), 1000u);
         EXPECT_EQ(ReadFile(dst + "/after"), "tail");
       }},
      {"sized_headers", "", nullptr,
       [](const std::string& dst) {
         EXPECT_EQ(ReadFile(dst + "/l"), "body");
         EXPECT_TRUE(fs::is_directory(dst + "/d"));
       }},
      {"no_end_blocks", "", nullptr,
       [](const std::string& dst) { EXPECT_EQ(ReadFile(dst + "/f1"), "0123456789"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = *dir_ / ("dst-" + c.name);
    fs::create_directories(dst);
    fs::create_directories(*dir_ / "outside");
    if (c.setup) c.setup(dst);
    auto res = UnpackFile(*dir_ / ("archives/" + c.name + ".tgz"), dst);
    if (c.error.empty()) {
      EXPECT_TRUE(res.has_value()) << res.error().Message();
    } else {
      ASSERT_FALSE(res.has_value());
      std::string want = c.error;
      if (auto at = want.find("{dst}"); at != std::string::npos) want.replace(at, 5, dst);
      EXPECT_EQ(res.error().Message(), want);
      bool illegal = res.error().As<IllegalSlugError>() != nullptr;
      EXPECT_EQ(illegal, c.error.starts_with("illegal slug error: "));
      // Damaged data that arrived whole is corrupt; a gzip stream that ends early is not.
      const std::set<std::string> corrupt = {"not_gzip",        "trunc_header",
                                             "trunc_content",   "trailing_garbage",
                                             "garbage_mid_tar", "padding_then_garbage"};
      EXPECT_EQ(res.error().As<CorruptSlugError>() != nullptr, corrupt.contains(c.name));
    }
    if (c.check) c.check(dst);
    EXPECT_TRUE(fs::is_empty(*dir_ / "outside"));
    EXPECT_FALSE(fs::exists(*dir_ / "x"));
    EXPECT_FALSE(fs::exists(*dir_ / "._evil"));
    EXPECT_FALSE(fs::exists("/etc/zvk-slug-probe"));
    EXPECT_FALSE(fs::exists("/zvk-slug-probe"));
  }
}

// Serves `data`, then fails with `err` (or ends, when there is no error), in reads of at most
// `step` bytes.
class PrefixReader : public Reader {
 public:
  PrefixReader(std::string_view data, std::optional<Error> err, size_t step = 64)
      : data_(data), err_(std::move(err)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) {
      if (err_) return Fail(*err_);
      return 0;
    }
    size_t n = std::min({buf.size(), data_.size(), step_});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::optional<Error> err_;
  size_t step_;
};

// A slug that did not arrive whole never unpacks "successfully", wherever it was cut: before,
// inside or after the first tar header, inside a file, or in the gzip trailer.
TEST(Unpack, CutOrFailedInputNeverSucceeds) {
  TempDir t;
  WriteFile(t / "src/a.zv", std::string(700, 'a'));
  WriteFile(t / "src/b/c.zv", "c");
  StringWriter slug;
  ASSERT_TRUE(NewPacker()->Pack(t / "src", slug).has_value());
  const std::string& full = slug.out;
  {
    PrefixReader whole(full, std::nullopt);
    fs::create_directories(t / "whole");
    auto res = Unpack(whole, t / "whole");
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }
  const Error reset("read tcp 127.0.0.1:4242: connection reset by peer");
  for (size_t n = 1; n < full.size(); ++n) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(fmt::format("{} bytes, then {}", n, fail ? "a read error" : "the end"));
      const std::string dst = t / fmt::format("dst-{}-{}", n, fail);
      fs::create_directories(dst);
      PrefixReader r(std::string_view(full).substr(0, n),
                     fail ? std::optional<Error>(reset) : std::nullopt);
      auto res = Unpack(r, dst);
      ASSERT_FALSE(res.has_value());
      const std::string want_end = fail ? reset.Message() : "unexpected EOF";
      const std::string& msg = res.error().Message();
      EXPECT_TRUE(msg.ends_with(": " + want_end)) << msg;
      EXPECT_EQ(res.error().As<CorruptSlugError>(), nullptr) << msg;
      EXPECT_FALSE(IsPermanent(res.error())) << msg;
      if (n >= 10 && n < 60) {
        EXPECT_EQ(msg, "failed to untar slug: " + want_end);
      }
      fs::remove_all(dst);
    }
  }
}

TEST(Unpack, ArchivesMadeByGnuTar) {
  TempDir t;
  const std::string src = t / "src";
  const std::string long_dir = std::string(120, 'd');
  WriteFile(src + "/a/b.txt", "hello");
  WriteFile(src + "/x.sh", "#!/bin/sh\n", 0755);
  WriteFile(src + "/ro", "ro", 0400);
  WriteFile(src + "/ünï/ファイル.txt", "utf8");
  WriteFile(src + "/" + long_dir + "/" + long_dir + "/" + std::string(110, 'f'), "long");
  fs::create_directories(src + "/empty");
  fs::create_symlink("a/b.txt", src + "/l");
  fs::create_symlink(std::string(150, 'q'), src + "/dangling-long-link");
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator();
       ++it) {
    SetMtime(it->path().string(), 1600000000);
  }
  chmod((src + "/empty").c_str(), 0750);
  SetMtime(src, 1600000000);
  const auto want = Snapshot(src);

  for (std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    std::string from = src;
    if (format == "ustar") {  // No long names in plain ustar.
      from = t / "short";
      fs::create_directories(from);
      RunCmd("cp -a " + src + "/a " + src + "/x.sh " + src + "/l " + from);
    }
    const std::string archive = t / (format + ".tgz");
    auto made = RunCmd("tar --format=" + format + " -C " + from + " -czf " + archive + " .");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string dst = t / ("dst-" + format);
    fs::create_directories(dst);
    auto res = UnpackFile(archive, dst);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(Snapshot(dst), Snapshot(from));
  }
  EXPECT_EQ(Snapshot(t / "dst-gnu"), want);
}

TEST(Unpack, DestinationMustExist) {
  TempDir t;
  StringReader r("");
  auto res = Unpack(r, t / "missing");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "failed to open root directory \"" + t / "missing" +
                                       "\": open " + t / "missing" + ": no such file or directory");
  EXPECT_NE(res.error().As<WriteError>(), nullptr);
}

// A destination that cannot take the archive fails with a WriteError: no second reading of the
// same archive into the same place would unpack it.
TEST(Unpack, DestinationFailuresArePermanent) {
  TempDir t;
  WriteFile(t / "src/d/big.zv", std::string(64 << 10, 'b'));
  StringWriter slug;
  ASSERT_TRUE(NewPacker()->Pack(t / "src", slug).has_value());
  struct Case {
    std::string name, error;
    std::function<void(const std::string& dst)> setup;
    rlim_t file_size_limit = 0;  // 0: none
  };
  for (const Case& c : std::initializer_list<Case>{
           // As a full disk would, a file size limit fails the copy of the file.
           {"file too large", "failed to copy slug file", nullptr, 1024},
           {"file in the way", "failed to create directory \"d\"",
            [](const std::string& dst) { WriteFile(dst + "/d", "in the way"); }},
       }) {
    SCOPED_TRACE(c.name);
    const std::string dst = t / ("dst-" + c.name);
    fs::create_directories(dst);
    if (c.setup) c.setup(dst);
    StringReader r(slug.out);
    Result<void> res;
    {
      std::optional<fakes::FileSizeLimit> limit;
      if (c.file_size_limit != 0) limit.emplace(c.file_size_limit);
      res = Unpack(r, dst);
    }
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_NE(res.error().As<WriteError>(), nullptr);
    EXPECT_TRUE(IsPermanent(res.error()));
  }
}

}  // namespace
}  // namespace zvk::slug
