// Path rules and confined directory access shared by the slug packer, the unpacker, the ignore
// rules and the confined directory view.
//
// Two kinds of helpers live here:
//   - lexical path operations (Clean, Join, Rel, ...) and the containment test TargetWithinRoot;
//   - descriptor-based access: a Root handle through which every name is resolved beneath one
//     directory, and ResolveAll, which resolves every symbolic link of a path by walking it one
//     component at a time with O_NOFOLLOW and keeps a descriptor for each step, so that what is
//     checked is exactly what is then read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace zvk::escapingfs {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the failure of close(2).
  Result<void> Close(std::string_view path);

 private:
  int fd_ = -1;
};

// The payload of an operating-system error on a path: "<op> <path>: <description>".
struct PathError {
  std::string op;
  std::string path;
  int err = 0;
};

// An error "<op> <path>: <strerror in lower case>" carrying a PathError payload.
Error MakePathError(std::string_view op, std::string_view path, int err);
// The errno of the first PathError along the chain, or 0.
int ErrnoOf(const Error& e);
// True when the error is (or wraps) an operating-system "does not exist" error.
bool IsNotExist(const Error& e);
// strerror with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Lexical path operations with "/" as separator.
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
bool IsAbs(std::string_view path);
// The current directory joined with a relative path; an absolute one is only cleaned.
Result<std::string> Abs(std::string_view path);
// The relative path that leads from `base` to `target`, lexically.
Result<std::string> Rel(std::string_view base, std::string_view target);
// Splits a cleaned path into its parts ("" and "." give none).
std::vector<std::string> SplitParts(std::string_view path);

// Whether `target` lies within `root` (lexically, after cleaning). Empty inputs give false.
Result<bool> TargetWithinRoot(std::string_view root, std::string_view target);

// A directory handle through which every operation names objects relative to the directory and
// cannot leave it: absolute names, ".." above the directory and symbolic links that lead out of
// it are refused with an error "<op> <name>: path escapes from parent". Symbolic links met on the
// way are followed only while they stay beneath the directory, and only where an operation says
// so; each step is an openat(2) with O_NOFOLLOW relative to the previous step's descriptor.
class Root {
 public:
  static Result<Root> Open(const std::string& path);

  const std::string& Name() const { return name_; }
  int fd() const { return fd_.get(); }

  // Opens a file (flags as for open(2)); symbolic links, the last one included, are followed
  // beneath the root. With O_CREAT a missing last part is created.
  Result<Fd> OpenFile(std::string_view name, int flags, mode_t mode) const;
  // Opens a directory for reading entries, following links beneath the root.
  Result<Fd> OpenDir(std::string_view name) const;
  // Creates the directory and any missing parents; an existing symbolic link among them is
  // refused rather than followed.
  Result<void> MkdirAll(std::string_view name, mode_t mode) const;
  // Creates a symbolic link `name` holding `target`.
  Result<void> Symlink(std::string_view target, std::string_view name) const;
  // Changes the mode (all 12 bits given) of the object, following links beneath the root.
  Result<void> Chmod(std::string_view name, mode_t mode) const;
  // Sets access and modification times without following a final link; an absent time is left
  // unchanged.
  Result<void> Chtimes(std::string_view name, std::optional<timespec> atime,
                       std::optional<timespec> mtime) const;
  // File information without following a final link.
  Result<struct stat> Lstat(std::string_view name) const;

 private:
  Root(std::string name, Fd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
  std::string name_;
  Fd fd_;
};

// The outcome of ResolveAll: the cleaned path with every link resolved, and descriptors bound to
// the object found and to its parent directory.
struct Resolved {
  std::string path;
  Fd object;  // O_PATH descriptor of the object itself.
  struct stat st {};
  // The reopened object for reading: a regular file or a directory opened O_RDONLY.
  Result<Fd> OpenForReading() const;

 private:
  friend Result<Resolved> ResolveAll(std::string_view path);
  friend class Walk;
  Fd parent_;         // O_PATH descriptor of the parent, when there is one.
  std::string base_;  // The object's name within parent_.
};

// Resolves every symbolic link in `path` (following chains, at most 255 links), like
// realpath(3) but keeping a relative path relative to the current directory. Failures are
// PathErrors "lstat <partial path>: ...", so a missing object gives a not-exist error.
Result<Resolved> ResolveAll(std::string_view path);

}  // namespace zvk::escapingfs
