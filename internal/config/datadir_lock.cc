/*
 * Takes an flock on a file in the data directory and shares it among the callers in one process.
 * LockDataDir makes the directory, opens the file and looks up its device and inode in a registry;
 * if no live lock is there, it prefers a descriptor inherited from the parent process to its own.
 * The registry holds weak pointers, so callers alone keep a lock alive, and the last to let go
 * closes the descriptor.
 */
#include "internal/config/datadir_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"

namespace zvk::config {
namespace {

// The locks this process holds, by the lock file's device and inode.
std::mutex registry_mu;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<DataDirLock>>& Registry() {
  // Allocated once and not deleted, so a lock destroyed while the process exits still finds the
  // map.
  static auto* registry = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<DataDirLock>>();
  return *registry;
}

Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

Result<void> MakeDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir", dir, ENOTDIR));
    return {};
  }
  // Creates missing parents from the top down and ends where a path is its own parent, as with
  // "/".
  if (const std::string parent = pathx::Dir(dir); parent != dir && !parent.empty()) {
    if (auto ok = MakeDir(parent); !ok) return ok;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", dir, errno));
  }
  return {};
}

// A descriptor of the lock file that this process was started with (the launcher's), or -1.
int InheritedDescriptor(dev_t dev, ino_t ino, int own) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the two descriptors opened for this search:
    // the caller's and the listing's.
    if (end == e->d_name || *end != '\0' || fd < 0 || fd == own || fd == ::dirfd(fds)) continue;
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev &&
        st.st_ino == ino) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

DataDirLock::~DataDirLock() {
  // Released first (unless a child still shares it), so that a new lock taken meanwhile in this
  // process does not find it held.
  ::close(fd_);
  std::lock_guard lock(registry_mu);
  auto& registry = Registry();
  // An entry that is not expired belongs to a newer lock on the same file and must stay.
  if (auto it = registry.find({dev_, ino_}); it != registry.end() && it->second.expired()) {
    registry.erase(it);
  }
}

Result<std::shared_ptr<DataDirLock>> LockDataDir(const std::string& dir, bool for_children) {
  if (auto ok = MakeDir(dir); !ok) {
    return Fail(Errorf("failed creating the data directory: {}", ok.error()));
  }
  const std::string path = pathx::Join({dir, std::string(kDataDirLockFile)});
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
  // waiting on a special file, which the S_ISREG test then rejects.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return Fail(Errorf("failed opening the data directory's lock: {}",
                       ErrnoError("open", path, errno)));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("failed opening the data directory's lock: {}",
                       ErrnoError("open", path, EINVAL)));
  }

  // Held until the new lock is registered: two threads locking through separately opened
  // descriptors would conflict even inside one process.
  std::lock_guard lock(registry_mu);
  auto& registry = Registry();
  if (auto it = registry.find({st.st_dev, st.st_ino}); it != registry.end()) {
    if (auto held = it->second.lock()) {
      ::close(fd);
      return held;
    }
  }
  // The launcher's descriptor shares the launcher's lock: taking it again through that descriptor
  // succeeds, where one of our own would find the lock held.
  if (const int inherited = InheritedDescriptor(st.st_dev, st.st_ino, fd); inherited >= 0) {
    ::close(fd);
    fd = inherited;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(Error::Typed(
          DataDirInUse{dir},
          fmt::format("the data directory {} is in use by another agent: give each agent a data "
                      "directory of its own (-data-dir)",
                      Quote(dir))));
    }
    return Fail(Errorf("failed locking the data directory: {}", ErrnoError("flock", path, err)));
  }
  // Set both ways, since an inherited descriptor arrives without close-on-exec.
  if (::fcntl(fd, F_SETFD, for_children ? 0 : FD_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("failed locking the data directory: {}", ErrnoError("fcntl", path, err)));
  }
  auto held = std::make_shared<DataDirLock>(fd, st.st_dev, st.st_ino);
  registry[{st.st_dev, st.st_ino}] = held;
  return held;
}

}  // namespace zvk::config
