/*
 * Decides whether an archive entry may be extracted below a destination, and later puts its mode
 * and times back. Validation first looks at the path as text, then at the parents that exist on
 * disk, and last at the entry type. The resulting UnpackInfo carries the target path and header
 * values to the restore step, which works either by path through a root handle or on a descriptor
 * that is still open.
 */
#include "lib/slug/internal/unpackinfo/unpackinfo.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/base/gofmt.h"

namespace zvk::unpackinfo {
namespace {

// Bits that extraction hands to chmod: permissions and sticky, never set-user-id/set-group-id.
constexpr mode_t kRestoredBits = 01777;

}  // namespace

Result<UnpackInfo> NewUnpackInfo(const std::string& dst, const Header& header,
                                 std::string* checked_parent) {
  if (dst.empty()) return Fail("empty destination is not allowed");
  const std::string clean_dst = escapingfs::Clean(dst);
  const std::string name = escapingfs::Clean(header.Name);
  const std::string target = escapingfs::Join(clean_dst, name);

  // The joined target is expressed relative to the destination again; a ".." part left in it means
  // the entry climbs out. Whole parts are compared, so a name such as "..x" passes. A failing Rel
  // counts as climbing too.
  auto rel = escapingfs::Rel(clean_dst, target);
  bool traversal = !rel.has_value();
  if (rel) {
    for (const std::string& part : escapingfs::SplitParts(escapingfs::Clean(*rel))) {
      if (part == "..") traversal = true;
    }
  }
  if (traversal)
    return Fail(R"(invalid filename, traversal with ".." outside of current directory)");

  // Refuse to extract through a symbolic link that already exists among the parents.
  std::vector<std::string> parts = escapingfs::SplitParts(name);
  const std::string parent = escapingfs::Dir(name);
  // A null checked_parent turns the shortcut off, and the parents are then examined for each
  // entry.
  const bool checked = checked_parent != nullptr && *checked_parent == parent;
  std::string partial = clean_dst;
  // The last part is left out: for "a/b/c" only "a" and "a/b" are examined, so the entry itself
  // may already exist as a link.
  for (size_t i = 0; !checked && i + 1 < parts.size(); ++i) {
    partial = escapingfs::Join(partial, parts[i]);
    struct stat st;
    if (lstat(partial.c_str(), &st) != 0) {
      // A parent that does not exist yet cannot be a link.
      if (errno == ENOENT) continue;
      return Fail(Errorf("failed to evaluate path {}: {}", Quote(header.Name),
                         escapingfs::MakePathError("lstat", partial, errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      return Fail(fmt::format("cannot extract {} through symlink", Quote(header.Name)));
    }
  }

  // Reached only when the loop found no link, so a refused entry leaves the remembered parent as
  // it was.
  if (checked_parent != nullptr) *checked_parent = parent;

  UnpackInfo info;
  info.Path = target;
  info.OriginalAccessTime = header.AccessTime;
  info.OriginalModTime = header.ModTime;
  // Drops any file type bits in the header's mode; the type comes from Typeflag alone.
  info.OriginalMode = static_cast<mode_t>(header.Mode) & 07777;
  if (header.Typeflag == '5') info.OriginalMode |= S_IFDIR;
  if (header.Typeflag == '2') info.OriginalMode |= S_IFLNK;
  info.Typeflag = header.Typeflag;

  switch (header.Typeflag) {
    case '5':
    case '2':
    case '0':
    case 'x':
    case 'g':
      return info;
    default:
      return Fail(fmt::format("failed creating {}, unsupported file type {}", Quote(target),
                              header.Typeflag));
  }
}

Result<void> UnpackInfo::RestoreInfoWithRoot(const escapingfs::Root& root,
                                             const std::string& dst) const {
  auto rel = escapingfs::Rel(escapingfs::Clean(dst), Path);
  if (!rel) return Fail(Errorf("failed to get relative path: {}", rel.error()));
  if (IsSymlink()) return {};
  // The mask also removes the type bits added by NewUnpackInfo: a directory with 02755 is restored
  // as 0755.
  const mode_t mode = OriginalMode & kRestoredBits;
  if (IsDirectory()) {
    if (auto r = root.Chmod(*rel, mode); !r) {
      // Tolerated for directories only; a missing file is reported as an error further down.
      if (escapingfs::IsNotExist(r.error())) return {};
      return Fail(Errorf("failed setting permissions on directory {}: {}", Quote(Path), r.error()));
    }
    if (auto r = root.Chtimes(*rel, OriginalAccessTime, OriginalModTime); !r) {
      if (escapingfs::IsNotExist(r.error())) return {};
      return Fail(Errorf("failed setting times on directory {}: {}", Quote(Path), r.error()));
    }
    return {};
  }
  if (auto r = root.Chmod(*rel, mode); !r) {
    return Fail(Errorf("failed setting permissions on {}: {}", Quote(Path), r.error()));
  }
  if (auto r = root.Chtimes(*rel, OriginalAccessTime, OriginalModTime); !r) {
    return Fail(Errorf("failed setting times on {}: {}", Quote(Path), r.error()));
  }
  return {};
}

// Has to run after the last write to the file, since a later write would renew its modification
// time. The descriptor stays open for the caller.
Result<void> UnpackInfo::RestoreInfoWithFd(int fd) const {
  if (fchmod(fd, OriginalMode & kRestoredBits) != 0) {
    return Fail(Errorf("failed setting permissions on {}: {}", Quote(Path),
                       escapingfs::MakePathError("chmod", Path, errno)));
  }
  // UTIME_OMIT leaves a time as it is when the header did not give one.
  timespec ts[2] = {OriginalAccessTime.value_or(timespec{0, UTIME_OMIT}),
                    OriginalModTime.value_or(timespec{0, UTIME_OMIT})};
  if (futimens(fd, ts) != 0) {
    return Fail(Errorf("failed setting times on {}: {}", Quote(Path),
                       escapingfs::MakePathError("chtimes", Path, errno)));
  }
  return {};
}

}  // namespace zvk::unpackinfo
