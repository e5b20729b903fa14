#include "core/components/zorvane/rundir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Empties the directory open as `fd`; `path` is for messages only.
Result<void> EmptyDir(int fd, const std::string& path, int depth) {
  if (depth > 4096) return Fail(fmt::format("{}: directory tree too deep", path));
  // Entries can only be removed from a writable directory.
  (void)::fchmod(fd, S_IRWXU);
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Errno("dup", path, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return Fail(Errno("opendir", path, err));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    const std::string child = path + "/" + n;
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Errno("lstat", child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      int cfd = OpenDirAt(fd, n.c_str());
      if (cfd < 0 && errno == EACCES) {
        (void)::fchmodat(fd, n.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW);
        cfd = OpenDirAt(fd, n.c_str());
      }
      if (cfd < 0) return Fail(Errno("open", child, errno));
      Fd guard(cfd);
      if (auto ok = EmptyDir(cfd, child, depth + 1); !ok) return ok;
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Fail(Errno("unlinkat", child, errno));
      }
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Errno("unlinkat", child, errno));
    }
  }
  return {};
}

}  // namespace

Result<void> removeBeneath(const std::string& parent, std::string_view name) {
  if (!OneComponent(name)) return Fail(fmt::format("invalid directory name {}", Quote(name)));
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
    if (auto ok = EmptyDir(cfd, path, 0); !ok) return ok;
  }
  if (::unlinkat(pfd.fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Errno("unlinkat", path, errno));
  }
  return {};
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

Result<void> replaceFile(const std::string& dir, std::string_view name, std::string_view content,
                         mode_t mode) {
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
  if (auto ok = writeAll(fd.fd, content, path); !ok) return ok;
  const int f = fd.fd;
  fd.fd = -1;
  if (::close(f) != 0) return Fail(Errno("close", path, errno));
  return {};
}

}  // namespace zvk::zorvane
