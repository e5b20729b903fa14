// The small file-access interface through which the module loaders read a module directory, and
// its plain operating-system implementation. Failures of both implementations carry the
// operating system's error number (escapingfs::PathError), so "does not exist" is recognisable
// with escapingfs::IsNotExist.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace zvk::zvconfig {

// File information, as lstat gives it for directory entries and fstat for open files.
struct FileInfo {
  std::string Name;  // Base name.
  int64_t Size = 0;
  mode_t Mode = 0;  // Type and permission bits.
  timespec ModTime{};
  bool IsDir() const { return (Mode & S_IFMT) == S_IFDIR; }
};

// An open file.
class File {
 public:
  virtual ~File() = default;
  virtual Result<void> Close() = 0;
  // Reads up to buf.size() bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Result<FileInfo> Stat() = 0;
};

class FS {
 public:
  virtual ~FS() = default;
  virtual Result<std::unique_ptr<File>> Open(const std::string& name) = 0;
  // The entries of a directory, sorted by name.
  virtual Result<std::vector<FileInfo>> ReadDir(const std::string& name) = 0;
  virtual Result<std::string> ReadFile(const std::string& name) = 0;
};

// The operating system's files, by path; errors are the operating system's own. Open does not
// wait for a FIFO's writer.
std::unique_ptr<FS> NewOsFS();

// The content of `name` when it is a regular file of at most `max_size` bytes: opened without
// waiting (a FIFO never holds the caller up) and checked on the open file, so that a device, a
// FIFO or a huge file named like a module file is a read failure instead of a hang or an
// exhausted memory.
inline constexpr size_t kMaxFileSize = size_t{64} << 20;
Result<std::string> ReadRegularFile(FS& fs, const std::string& name,
                                    size_t max_size = kMaxFileSize);

// Helpers over an open descriptor, shared by both implementations.
namespace internal {
std::unique_ptr<File> FileFromFd(int fd, std::string path);
Result<std::string> ReadAll(int fd, const std::string& path);
Result<std::vector<FileInfo>> ListDir(int fd, const std::string& path);
}  // namespace internal

}  // namespace zvk::zvconfig
