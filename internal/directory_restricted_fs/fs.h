// The small file-access interface through which module inspection reads a module directory, and
// its plain operating-system implementation.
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

namespace zvk::directory_restricted_fs {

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

// The operating system's files, by path; errors are the operating system's own.
std::unique_ptr<FS> NewOsFS();

// Helpers over an open descriptor, shared by both implementations.
namespace internal {
std::unique_ptr<File> FileFromFd(int fd, std::string path);
Result<std::string> ReadAll(int fd, const std::string& path);
Result<std::vector<FileInfo>> ListDir(int fd, const std::string& path);
}  // namespace internal

}  // namespace zvk::directory_restricted_fs
