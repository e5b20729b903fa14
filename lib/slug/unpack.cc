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
#include "lib/slug/tar_headers.h"

namespace zvk::slug {

namespace efs = escapingfs;

namespace {

// Decompressed data travels from the inflating thread in chunks of this size; the number of
// chunks bounds how far decompression runs ahead of extraction.
constexpr size_t kChunkSize = 256 * 1024;
constexpr size_t kChunks = 6;

struct Source {
  internal::InflatePipe* pipe;
  internal::TarHeaderScan scan;
  std::optional<Error> err;
};

la_ssize_t SourceRead(archive* a, void* client, const void** out) {
  auto* s = static_cast<Source*>(client);
  auto d = s->pipe->Next();
  if (!d) {
    s->err = d.error();
    archive_set_error(a, EIO, "%s", d.error().Message().c_str());
    return -1;
  }
  s->scan.Feed(*d);
  *out = d->data();
  return static_cast<la_ssize_t>(d->size());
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

// The type flag that decides how an entry is extracted: the raw flag of its own header, except
// that the library's reading of old regular-file flags (a directory when the name ends in "/") is
// kept. A header of the group that is neither a PAX nor a long-name header, and GNU sparse
// files, count as unsupported types.
char EntryTypeflag(const internal::TarHeaderScan::Group& g, archive_entry* e) {
  for (size_t i = 0; i + 1 < g.flags.size(); ++i) {
    const char f = g.flags[i];
    if (f != 'x' && f != 'g' && f != 'L' && f != 'K') return f;
  }
  if (g.sparse || archive_entry_sparse_count(e) > 0) return 'S';
  const char t = g.flags.back();
  if (t == '0' || t == '\0') return TypeflagOf(e);
  return t;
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
  if (!root) {
    return Fail(
        MakeWriteError(Errorf("failed to open root directory {}: {}", Quote(dst), root.error())));
  }

  internal::Utf8Locale locale;
  internal::InflatePipe pipe(r, kChunkSize, kChunks);
  if (auto o = pipe.Open(); !o) return Fail(Errorf("failed to decompress slug: {}", o.error()));
  Source src{&pipe, {}, std::nullopt};

  archive* a = archive_read_new();
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);
  // A failed read of the decompressed data, or bytes after the gzip stream that ended it early,
  // explain a failure better than what the tar reader makes of the missing data.
  // Otherwise the tar reader found the tar data itself damaged: the gzip layer delivered it
  // intact, so the archive is corrupt.
  auto archive_error = [&]() -> Error {
    if (src.err) return *src.err;
    if (pipe.Trailing()) return *pipe.Trailing();
    const char* msg = archive_error_string(a);
    return MakeCorruptSlugError(Error(msg ? msg : "unknown archive error"));
  };
  if (archive_read_open(a, &src, nullptr, SourceRead, nullptr) != ARCHIVE_OK) {
    return Fail(Errorf("failed to untar slug: {}", archive_error()));
  }

  std::vector<unpackinfo::UnpackInfo> dirs;
  std::string made_parent;     // the parent directory that the previous entry created
  std::string checked_parent;  // the parent directory last found free of symbolic links
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(Errorf("failed to untar slug: {}", archive_error()));
    const int64_t at = archive_read_header_position(a);
    auto group = src.scan.Take(at);
    if (!group) {
      return Fail(Errorf(
          "failed to untar slug: {}",
          MakeCorruptSlugError(Error(fmt::format("unreadable tar header at offset {}", at)))));
    }

    const std::string raw = PathnameOf(e);
    if (raw.empty()) continue;
    const std::string name = efs::Clean(raw);
    if (efs::Base(name).starts_with("._")) continue;

    unpackinfo::Header h;
    h.Name = name;
    h.Typeflag = EntryTypeflag(*group, e);
    h.Mode = archive_entry_perm(e);
    if (archive_entry_mtime_is_set(e)) {
      h.ModTime = timespec{archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
    }
    if (archive_entry_atime_is_set(e)) {
      h.AccessTime = timespec{archive_entry_atime(e), archive_entry_atime_nsec(e)};
    }
    auto info = unpackinfo::NewUnpackInfo(dst, h, &checked_parent);
    if (!info) return Fail(MakeIllegalSlugError(info.error()));

    // The destination itself needs neither creating nor restoring.
    if (info->IsDirectory() && (name == "." || name == "/")) continue;

    // Entries of one directory follow each other, so its creation is asked for once. This only
    // saves work: every entry below is still created by a confined walk from the destination.
    const std::string parent = efs::Dir(name);
    if (parent != "." && parent != "/" && parent != made_parent) {
      if (auto m = root->MkdirAll(parent, 0755); !m) {
        return Fail(
            MakeWriteError(Errorf("failed to create directory {}: {}", Quote(parent), m.error())));
      }
      made_parent = parent;
    }

    if (info->IsSymlink()) {
      const std::string target = SymlinkOf(e);
      if (auto v = validSymlink(dst, name, target); !v) return Fail(v.error());
      const std::string clean_target = efs::Clean(target);
      if (auto s = root->Symlink(clean_target, name); !s) {
        return Fail(MakeWriteError(Errorf("failed creating symlink ({} -> {}): {}", Quote(name),
                                          Quote(clean_target), s.error())));
      }
      if (auto ri = info->RestoreInfoWithRoot(*root, dst); !ri) {
        return Fail(MakeWriteError(ri.error()));
      }
    } else if (info->IsDirectory()) {
      // Directories are made here as well as on demand as parents, so that empty ones survive;
      // their modes and times are applied after the last entry.
      if (auto m = root->MkdirAll(name, 0755); !m) {
        return Fail(
            MakeWriteError(Errorf("failed to create directory {}: {}", Quote(name), m.error())));
      }
      dirs.push_back(std::move(*info));
    } else if (info->IsRegular()) {
      const int flags = O_RDWR | O_CREAT | O_TRUNC;
      auto f = root->OpenFile(name, flags, 0666);
      if (!f && efs::ErrnoOf(f.error()) == EACCES) {
        // A read-only file from an earlier entry of the same name is made writable once.
        if (root->Chmod(name, 0600)) f = root->OpenFile(name, flags, 0666);
      }
      if (!f) {
        return Fail(
            MakeWriteError(Errorf("failed creating file {}: {}", Quote(info->Path), f.error())));
      }
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) {
          return Fail(
              Errorf("failed to copy slug file {}: {}", Quote(info->Path), archive_error()));
        }
        const char* p = static_cast<const char*>(block);
        while (size > 0) {
          ssize_t w = pwrite(f->get(), p, size, offset);
          if (w < 0) {
            if (errno == EINTR) continue;
            return Fail(MakeWriteError(Errorf("failed to copy slug file {}: {}", Quote(info->Path),
                                              efs::MakePathError("write", info->Path, errno))));
          }
          p += w;
          size -= static_cast<size_t>(w);
          offset += w;
        }
      }
      if (auto ri = info->RestoreInfoWithFd(f->get()); !ri) {
        return Fail(MakeWriteError(ri.error()));
      }
      if (auto c = f->Close(info->Path); !c) {
        return Fail(MakeWriteError(
            Errorf("failed to copy slug file {}: {}", Quote(info->Path), c.error())));
      }
    }
    // PAX records are consumed by the tar reader itself.
  }

  // The end of the tar data is not the end of the slug: what remains must decompress cleanly
  // (the gzip check sums included) and must not be followed by anything but zero padding.
  if (src.err) return Fail(Errorf("failed to untar slug: {}", *src.err));
  // Headers that the tar library passed over without an entry are refused like entries.
  if (src.scan.Overrun()) {
    return Fail(
        Errorf("failed to untar slug: {}",
               MakeCorruptSlugError(Error("too many tar headers without an entry of their own"))));
  }
  if (auto g = src.scan.Unclaimed()) {
    const std::string_view known("xgLK0123456\0", 12);
    for (char f : g->flags) {
      if (known.find(f) != std::string_view::npos) continue;
      unpackinfo::Header h;
      h.Name = efs::Clean(g->name);
      h.Typeflag = f;
      auto info = unpackinfo::NewUnpackInfo(dst, h);
      return Fail(MakeIllegalSlugError(info ? Error("unexpected tar header") : info.error()));
    }
  }
  for (;;) {
    auto d = pipe.Next();
    if (!d) return Fail(Errorf("failed to untar slug: {}", d.error()));
    if (d->empty()) break;
  }
  if (pipe.Trailing()) return Fail(Errorf("failed to decompress slug: {}", *pipe.Trailing()));

  for (const auto& d : dirs) {
    if (auto ri = d.RestoreInfoWithRoot(*root, dst); !ri) return Fail(MakeWriteError(ri.error()));
  }
  return {};
}

}  // namespace zvk::slug
