/*
 * Reads files and directories through POSIX descriptors behind the FS and File interfaces. OsFS
 * opens a path, then either wraps the descriptor in an FdFile or passes it to the internal
 * helpers, which read it to the end. ReadRegularFile uses only the interfaces, so its type and
 * size checks work over any FS. Failed system calls are reported as path errors made from errno,
 * which is why errno is saved wherever cleanup comes before the report.
 */
#include "lib/vsk/zvconfig/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/slug/internal/escapingfs/escapingfs.h"

namespace zvk::zvconfig {
namespace internal {
namespace {

using escapingfs::MakePathError;

FileInfo InfoOf(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = st.st_size;
  fi.Mode = st.st_mode;
  fi.ModTime = st.st_mtim;
  return fi;
}

class FdFile : public File {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<void> Close() override { return fd_.Close(path_); }
  Result<size_t> Read(std::span<char> buf) override {
    // Repeats only when a signal interrupted the call. A short read is returned as it is, so
    // callers loop until they get 0.
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(MakePathError("read", path_, errno));
    }
  }
  Result<FileInfo> Stat() override {
    struct stat st;
    if (fstat(fd_.get(), &st) != 0) return Fail(MakePathError("stat", path_, errno));
    return InfoOf(st, escapingfs::Base(path_));
  }

 private:
  escapingfs::Fd fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<File> FileFromFd(int fd, std::string path) {
  return std::make_unique<FdFile>(fd, std::move(path));
}

// Leaves fd open for the caller and sets no size limit. The size from fstat only reserves memory;
// reading goes on until end of file, so a file that has grown is still read whole.
Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakePathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::vector<FileInfo>> ListDir(int fd, const std::string& path) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // to keep the caller's open. Both share one directory position.
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(MakePathError("readdirent", path, errno));
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return Fail(MakePathError("readdirent", path, err));
  }
  std::vector<FileInfo> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before every call, because the work on an entry may have changed it.
  errno = 0;
  while (dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name != "." && name != "..") {
      struct stat st;
      // Describes a symbolic link itself, so a dangling link is listed normally. An entry that
      // cannot be examined, such as one deleted meanwhile, fails the whole listing.
      if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        closedir(d);
        return Fail(MakePathError("lstat", path + "/" + name, err));
      }
      out.push_back(InfoOf(st, std::move(name)));
    }
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return Fail(MakePathError("readdirent", path, err));
  // readdir promises no order; sorting by bytes makes results repeatable.
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace internal

namespace {

// Opens without waiting for a writer (a FIFO would otherwise block the open), then restores
// blocking reads.
int OpenRead(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Returns at once so that errno still holds the cause when the caller builds its error.
  if (fd < 0) return fd;
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

class OsFS : public FS {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& name) override {
    int fd = OpenRead(name);
    if (fd < 0) return Fail(escapingfs::MakePathError("open", name, errno));
    return internal::FileFromFd(fd, name);
  }
  Result<std::vector<FileInfo>> ReadDir(const std::string& name) override {
    // O_DIRECTORY makes opening anything else fail here instead of later in the listing.
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(escapingfs::MakePathError("open", name, errno));
    escapingfs::Fd f(fd);
    return internal::ListDir(fd, name);
  }
  Result<std::string> ReadFile(const std::string& name) override {
    int fd = OpenRead(name);
    if (fd < 0) return Fail(escapingfs::MakePathError("open", name, errno));
    escapingfs::Fd f(fd);
    return internal::ReadAll(fd, name);
  }
};

}  // namespace

std::unique_ptr<FS> NewOsFS() { return std::make_unique<OsFS>(); }

Result<std::string> ReadRegularFile(FS& fs, const std::string& name, size_t max_size) {
  auto file = fs.Open(name);
  if (!file) return Fail(file.error());
  auto info = (*file)->Stat();
  if (!info) return Fail(info.error());
  if ((info->Mode & S_IFMT) != S_IFREG) {
    return Fail(fmt::format("read {}: not a regular file", name));
  }
  if (info->Size < 0 || static_cast<uint64_t>(info->Size) > max_size) {
    return Fail(fmt::format("read {}: file is larger than {} bytes", name, max_size));
  }
  std::string out;
  out.reserve(static_cast<size_t>(info->Size));
  char buf[65536];
  for (;;) {
    auto n = (*file)->Read(std::span<char>(buf, sizeof buf));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // The size seen by Stat can be out of date, so the limit is enforced again on what is really
    // read. With a limit of 100, a file that reported 90 but yields 120 bytes fails; exactly 100
    // passes.
    if (out.size() + *n > max_size) {
      return Fail(fmt::format("read {}: file is larger than {} bytes", name, max_size));
    }
    out.append(buf, *n);
  }
  (void)(*file)->Close();
  return out;
}

}  // namespace zvk::zvconfig
