#include "core/components/zorvane/rundir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/components/zorvane/file_util.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {

Error Errno(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

namespace {

int OpenDirAt(int dfd, const char* name) {
  return ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the directory `rel` (names from directory listings joined by "/") beneath `root` one
// name at a time, holding at most one more descriptor: for a path too long for one call.
int OpenDirByNames(int root, const std::string& rel) {
  int cur = -1;
  for (size_t at = 0; at <= rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    const std::string name = rel.substr(at, end - at);
    const int next = OpenDirAt(cur < 0 ? root : cur, name.c_str());
    const int err = errno;
    if (cur >= 0) ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
    at = end + 1;
  }
  return cur;
}

// Opens the directory `rel` beneath `root` without following any link and never leaving `root`.
int OpenDirBeneath(int root, const std::string& rel) {
  if (rel.size() >= PATH_MAX) return OpenDirByNames(root, rel);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof(how));
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  return static_cast<int>(fd);
}

// The names in the directory open as `fd`, read straight from it: no second descriptor.
Result<std::vector<std::string>> ListDir(int fd, const std::string& path) {
  std::vector<std::string> names;
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(Errno("seek", path, errno));
  alignas(8) char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("readdirent", path, errno));
    if (n == 0) return names;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      off += d->d_reclen;
    }
  }
}

// Empties the directory open as `root` (`path` is for messages only), holding at most one more
// descriptor whatever the depth: each directory is reopened beneath `root` by its relative path,
// and one whose subdirectories are not empty yet is revisited once they are.
Result<void> EmptyTree(int root, const std::string& path) {
  std::vector<std::string> pending{""};
  // Each visit removes entries or fails; a tree that keeps growing meanwhile is given up on.
  for (size_t visits = 0; !pending.empty(); ++visits) {
    if (visits > (1u << 22)) return Fail(fmt::format("{}: directory keeps changing", path));
    const std::string rel = pending.back();
    const std::string here = rel.empty() ? path : path + "/" + rel;
    Fd dir(rel.empty() ? ::fcntl(root, F_DUPFD_CLOEXEC, 0) : OpenDirBeneath(root, rel));
    if (dir.fd < 0) {
      if (errno == ENOENT) {
        pending.pop_back();
        continue;
      }
      return Fail(Errno("open", here, errno));
    }
    // Entries can only be removed from a writable directory.
    (void)::fchmod(dir.fd, S_IRWXU);
    auto names = ListDir(dir.fd, here);
    if (!names) return Fail(names.error());
    bool descended = false;
    for (const std::string& n : *names) {
      const std::string child = here + "/" + n;
      struct stat st {};
      if (::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Fail(Errno("lstat", child, errno));
      }
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir.fd, n.c_str(), 0) != 0 && errno != ENOENT) {
          return Fail(Errno("unlinkat", child, errno));
        }
        continue;
      }
      if (::unlinkat(dir.fd, n.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) return Fail(Errno("unlinkat", child, errno));
      // A directory without owner search or read permission is opened up first.
      if ((st.st_mode & S_IRWXU) != S_IRWXU) {
        (void)::fchmodat(dir.fd, n.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW);
      }
      std::string sub = rel.empty() ? n : rel + "/" + n;
      if (std::count(sub.begin(), sub.end(), '/') >= 4096) {
        return Fail(fmt::format("{}: directory tree too deep", path));
      }
      pending.push_back(std::move(sub));
      descended = true;
    }
    if (!descended) pending.pop_back();  // emptied: its parent removes it on its next visit
  }
  return {};
}

// Descriptors held back for removing run directories: a job that fails because the process ran
// out of descriptors still removes its directory, which holds the run's token.
constexpr size_t kReservedDescriptors = 4;
std::mutex reserve_mu;
std::vector<int> reserve_fds;

// Hands the reserved descriptors back to the process while a removal runs, and takes them again
// afterwards.
struct ReserveLease {
  ReserveLease() {
    std::lock_guard lock(reserve_mu);
    for (int fd : reserve_fds) ::close(fd);
    reserve_fds.clear();
  }
  ~ReserveLease() { reserveCleanupDescriptors(); }
};

Result<void> RemoveTree(const std::string& parent, std::string_view name) {
  Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (pfd.fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(Errno("open", parent, errno));
  }
  const std::string n(name);
  const std::string path = parent + "/" + n;
  struct stat st {};
  if (::fstatat(pfd.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Errno("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(pfd.fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Errno("unlinkat", path, errno));
    }
    return {};
  }
  int cfd = OpenDirAt(pfd.fd, n.c_str());
  if (cfd < 0 && errno == EACCES) {
    (void)::fchmodat(pfd.fd, n.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW);
    cfd = OpenDirAt(pfd.fd, n.c_str());
  }
  if (cfd < 0) return Fail(Errno("open", path, errno));
  {
    Fd guard(cfd);
    if (auto ok = EmptyTree(cfd, path); !ok) return ok;
  }
  if (::unlinkat(pfd.fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Errno("unlinkat", path, errno));
  }
  return {};
}

}  // namespace

void reserveCleanupDescriptors() {
  std::lock_guard lock(reserve_mu);
  while (reserve_fds.size() < kReservedDescriptors) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    reserve_fds.push_back(fd);
  }
}

Result<void> removeBeneath(const std::string& parent, std::string_view name) {
  if (!OneComponent(name)) return Fail(fmt::format("invalid directory name {}", Quote(name)));
  const ReserveLease lease;
  return RemoveTree(parent, name);
}

Result<void> mkdirBeneath(const std::string& parent, std::string_view rel) {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", parent, errno));
  std::string path = parent;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    path += "/" + part;
    if (!OneComponent(part)) {
      ::close(fd);
      return Fail(fmt::format("invalid directory name {}", Quote(part)));
    }
    if (::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      return Fail(Errno("mkdir", path, err));
    }
    const int next = OpenDirAt(fd, part.c_str());
    const int err = errno;
    ::close(fd);
    if (next < 0) return Fail(Errno("open", path, err));
    fd = next;
  }
  ::close(fd);
  return {};
}

Result<bool> staysBeneath(const std::string& root, std::string_view rel) {
  Fd rfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rfd.fd < 0) return Fail(Errno("open", root, errno));
  const std::string r = rel.empty() ? std::string(".") : std::string(rel);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, rfd.fd, r.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EAGAIN);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  if (errno == EXDEV || errno == ELOOP) return false;
  if (errno == ENOENT) return true;
  return Fail(Errno("open", pathx::Join({root, r}), errno));
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> replaceFileWith(const std::string& dir, std::string_view name, mode_t mode,
                             const std::function<Result<void>(int, const std::string&)>& fill) {
  const std::string path = pathx::Join({dir, name});
  if (!OneComponent(name)) return Fail(fmt::format("invalid file name {}", Quote(name)));
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd < 0) return Fail(Errno("open", dir, errno));
  const std::string n(name);
  if (::unlinkat(dfd.fd, n.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(Errno("unlinkat", path, errno));
  }
  Fd fd(::openat(dfd.fd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.fd < 0) return Fail(Errno("open", path, errno));
  if (auto ok = fill(fd.fd, path); !ok) return ok;
  const int f = fd.fd;
  fd.fd = -1;
  if (::close(f) != 0) return Fail(Errno("close", path, errno));
  return {};
}

Result<void> replaceFile(const std::string& dir, std::string_view name, std::string_view content,
                         mode_t mode) {
  return replaceFileWith(dir, name, mode, [&](int fd, const std::string& path) {
    return writeAll(fd, content, path);
  });
}

}  // namespace zvk::zorvane
