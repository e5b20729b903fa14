// Unpacking: every creation and metadata change goes through one confined handle on the
// destination, so nothing can be written outside it whatever the archive holds.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "lib/base/gofmt.h"
#include "lib/slug/gzip.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/slug/internal/unpackinfo/unpackinfo.h"
#include "lib/slug/slug.h"

namespace zvk::slug {

namespace efs = escapingfs;

namespace {

constexpr size_t kReadBuf = 256 * 1024;

struct Source {
  internal::GzipReader* gz;
  std::vector<char> buf;
  std::optional<Error> err;
};

la_ssize_t SourceRead(archive* a, void* client, const void** out) {
  auto* s = static_cast<Source*>(client);
  auto n = s->gz->Read(std::span<char>(s->buf.data(), s->buf.size()));
  if (!n) {
    s->err = n.error();
    archive_set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  *out = s->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// The tar type flag of an entry as libarchive presents it.
char TypeflagOf(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return '0';
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFDIR:
      return '5';
    case AE_IFIFO:
      return '6';
    default:
      return '?';
  }
}

std::string PathnameOf(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  if (p == nullptr) p = archive_entry_pathname_utf8(e);
  return p ? p : "";
}

std::string SymlinkOf(archive_entry* e) {
  const char* p = archive_entry_symlink(e);
  if (p == nullptr) p = archive_entry_symlink_utf8(e);
  return p ? p : "";
}

}  // namespace

Result<void> Packer::Unpack(Reader& r, const std::string& dst) const {
  auto root = efs::Root::Open(dst);
  if (!root) return Fail(Errorf("failed to open root directory {}: {}", Quote(dst), root.error()));

  internal::Utf8Locale locale;
  internal::GzipReader gz(r);
  if (auto o = gz.Open(); !o) return Fail(Errorf("failed to decompress slug: {}", o.error()));
  Source src{&gz, std::vector<char>(kReadBuf), std::nullopt};

  archive* a = archive_read_new();
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);
  auto archive_error = [&]() -> Error {
    if (src.err) return *src.err;
    const char* msg = archive_error_string(a);
    return Error(msg ? msg : "unknown archive error");
  };
  if (archive_read_open(a, &src, nullptr, SourceRead, nullptr) != ARCHIVE_OK) {
    return Fail(Errorf("failed to untar slug: {}", archive_error()));
  }

  std::vector<unpackinfo::UnpackInfo> dirs;
  std::vector<char> buf(kReadBuf);
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(Errorf("failed to untar slug: {}", archive_error()));

    const std::string raw = PathnameOf(e);
    if (raw.empty()) continue;
    const std::string name = efs::Clean(raw);
    if (efs::Base(name).starts_with("._")) continue;

    unpackinfo::Header h;
    h.Name = name;
    h.Typeflag = TypeflagOf(e);
    h.Mode = archive_entry_perm(e);
    if (archive_entry_mtime_is_set(e)) {
      h.ModTime = timespec{archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
    }
    if (archive_entry_atime_is_set(e)) {
      h.AccessTime = timespec{archive_entry_atime(e), archive_entry_atime_nsec(e)};
    }
    auto info = unpackinfo::NewUnpackInfo(dst, h);
    if (!info) return Fail(MakeIllegalSlugError(info.error()));

    const std::string parent = efs::Dir(name);
    if (parent != "." && parent != "/") {
      if (auto m = root->MkdirAll(parent, 0755); !m) {
        return Fail(Errorf("failed to create directory {}: {}", Quote(parent), m.error()));
      }
    }

    if (info->IsSymlink()) {
      const std::string target = SymlinkOf(e);
      if (auto v = validSymlink(dst, name, target); !v) return Fail(v.error());
      const std::string clean_target = efs::Clean(target);
      if (auto s = root->Symlink(clean_target, name); !s) {
        return Fail(Errorf("failed creating symlink ({} -> {}): {}", Quote(name),
                           Quote(clean_target), s.error()));
      }
      if (auto ri = info->RestoreInfoWithRoot(*root, dst); !ri) return Fail(ri.error());
    } else if (info->IsDirectory()) {
      // Directories are made here as well as on demand as parents, so that empty ones survive;
      // their modes and times are applied after the last entry.
      if (auto m = root->MkdirAll(name, 0755); !m) {
        return Fail(Errorf("failed to create directory {}: {}", Quote(name), m.error()));
      }
      dirs.push_back(std::move(*info));
    } else if (info->IsRegular()) {
      const int flags = O_RDWR | O_CREAT | O_TRUNC;
      auto f = root->OpenFile(name, flags, 0666);
      if (!f && efs::ErrnoOf(f.error()) == EACCES) {
        // A read-only file from an earlier entry of the same name is made writable once.
        if (root->Chmod(name, 0600)) f = root->OpenFile(name, flags, 0666);
      }
      if (!f) return Fail(Errorf("failed creating file {}: {}", Quote(info->Path), f.error()));
      for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) {
          return Fail(
              Errorf("failed to copy slug file {}: {}", Quote(info->Path), archive_error()));
        }
        if (n == 0) break;
        std::span<const char> chunk(buf.data(), static_cast<size_t>(n));
        while (!chunk.empty()) {
          ssize_t w = write(f->get(), chunk.data(), chunk.size());
          if (w < 0) {
            if (errno == EINTR) continue;
            return Fail(Errorf("failed to copy slug file {}: {}", Quote(info->Path),
                               efs::MakePathError("write", info->Path, errno)));
          }
          chunk = chunk.subspan(static_cast<size_t>(w));
        }
      }
      if (auto ri = info->RestoreInfoWithFd(f->get()); !ri) return Fail(ri.error());
      if (auto c = f->Close(info->Path); !c) {
        return Fail(Errorf("failed to copy slug file {}: {}", Quote(info->Path), c.error()));
      }
    }
    // PAX records are consumed by the tar reader itself.
  }

  for (const auto& d : dirs) {
    if (auto ri = d.RestoreInfoWithRoot(*root, dst); !ri) return Fail(ri.error());
  }
  return {};
}

}  // namespace zvk::slug
