#include "internal/chmodutil/chmodutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/base/gofmt.h"

namespace zvk::chmodutil {
namespace {

// "<op> <path>: <reason>", the reason in lower case as the rest of the system prints it.
Error OsError(std::string_view op, const std::string& path, int err) {
  char buf[256];
  std::string reason = strerror_r(err, buf, sizeof buf);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_DIR, DT_UNKNOWN, ...
};

// The entries of an open directory, sorted by name.
Result<std::vector<Entry>> ReadEntries(int fd, const std::string& path) {
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(OsError("open", path, errno));
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    close(dup);
    return Fail(OsError("open", path, err));
  }
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const dirent* ent = readdir(d);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(Entry{std::string(name), ent->d_type});
  }
  int err = errno;
  closedir(d);
  if (err != 0) return Fail(OsError("readdirent", path, err));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Visits the entry `name` of the directory `parent` (AT_FDCWD for the root), known to the caller
// as `path`. Every step works relative to an open directory and never follows a symbolic link, so
// entries replaced while the walk runs cannot lead it outside the tree.
Result<void> Visit(int parent, const std::string& name, const std::string& path, uint32_t perm,
                   bool root) {
  struct stat st {};
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Error err = OsError("lstat", path, errno);
    if (root) return Fail(err);  // the walk's own error for the root
    return Fail(Errorf("cannot get info for {}: {}", Quote(path), err));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  mode_t mode = st.st_mode & 07777;
  if ((mode & perm) != perm) {
    if (fchmodat(parent, name.c_str(), mode | perm, 0) != 0) {
      return Fail(Errorf("cannot change permissions on {}: {}", Quote(path),
                         OsError("chmod", path, errno)));
    }
  }
  Fd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  Result<std::vector<Entry>> entries = ReadEntries(fd.get(), path);
  if (!entries) return Fail(entries.error());
  for (const Entry& e : *entries) {
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
    Result<void> r = Visit(fd.get(), e.name, Join(path, e.name), perm, false);
    if (!r) return r;
  }
  return {};
}

}  // namespace

Result<void> ChmodRSubdirs(const std::string& dir, uint32_t perm) {
  return Visit(AT_FDCWD, dir, dir, perm & 07777, true);
}

Result<void> ChmodRSubdirsUWX(const std::string& dir) { return ChmodRSubdirs(dir, OSUserWX); }

}  // namespace zvk::chmodutil
