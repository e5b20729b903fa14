// What is known of one archive entry being extracted, and the restoring of its mode and times
// once its content is in place.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"

namespace zvk::unpackinfo {

// The fields of a tar header that extraction looks at.
struct Header {
  std::string Name;
  char Typeflag = '0';
  int64_t Mode = 0;  // The header's mode field: permission, set-id and sticky bits.
  std::optional<timespec> ModTime;
  std::optional<timespec> AccessTime;
};

struct UnpackInfo {
  std::string Path;  // Clean join of the destination and the entry name.
  std::optional<timespec> OriginalAccessTime;
  std::optional<timespec> OriginalModTime;
  // Permission, set-id and sticky bits of the header, with S_IFDIR or S_IFLNK for those types.
  mode_t OriginalMode = 0;
  char Typeflag = '0';

  bool IsDirectory() const { return Typeflag == '5'; }
  bool IsSymlink() const { return Typeflag == '2'; }
  bool IsRegular() const { return Typeflag == '0'; }
  bool IsTypeX() const { return Typeflag == 'x' || Typeflag == 'g'; }

  // Restores the mode and times through the destination handle. The set-user-id and
  // set-group-id bits are never restored. Directories that do not exist are passed over;
  // symbolic links are left alone.
  Result<void> RestoreInfoWithRoot(const escapingfs::Root& root, const std::string& dst) const;
  // The same for a regular file that is still open as `fd`.
  Result<void> RestoreInfoWithFd(int fd) const;
};

// Validates one entry for extraction below `dst`: no climbing out of it, no symbolic link among
// the entry's existing parents, and only directories, regular files, symbolic links and PAX
// records.
//
// `checked_parent`, when given, remembers the parent directory whose parts were last found free
// of symbolic links, so that the next entry of the same directory is not checked again; only the
// entry last created can have changed in between, and it is never its successor's parent.
Result<UnpackInfo> NewUnpackInfo(const std::string& dst, const Header& header,
                                 std::string* checked_parent = nullptr);

}  // namespace zvk::unpackinfo
