// Directory operations of a run that must not follow symbolic links: the run directory is made
// and removed through the component's runs directory, and the working directory is resolved
// beneath the configuration directory, because the configuration comes from an archive that may
// hold links leading anywhere.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::zorvane {

// "<op> <path>: <system error text>".
Error Errno(std::string_view op, std::string_view path, int err);

// Closes the descriptor it holds (when not negative) on destruction.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

// Removes the entry `name` of directory `parent` and everything below it without following any
// symbolic link (a link is removed, not its target). Directories are made owner-accessible
// before their entries are removed. A missing entry is fine. Holds at most three descriptors
// whatever the depth, and may use those kept by reserveCleanupDescriptors.
[[nodiscard]] Result<void> removeBeneath(const std::string& parent, std::string_view name);

// Keeps a few descriptors aside (up to four, opened on the null device) that removeBeneath hands
// back to the process while it runs: a run that failed because the process was out of
// descriptors still has its directory, which holds the run's token, removed. Called once the
// component starts; each removal takes them again afterwards.
void reserveCleanupDescriptors();

// Creates each of `rel`'s components below `parent` (mode 0700) without following symbolic
// links; existing directories are fine.
[[nodiscard]] Result<void> mkdirBeneath(const std::string& parent, std::string_view rel);

// Resolves `rel` beneath `root` with every link followed but never leaving `root`. Returns
// false for a path that escapes (through "..", an absolute link or a link leading outside);
// true when it stays inside, also when it does not exist.
[[nodiscard]] Result<bool> staysBeneath(const std::string& root, std::string_view rel);

// Replaces the entry `name` of directory `dir` by a new regular file holding `content`, created
// with `mode` (less the umask). An existing entry, a symbolic link included, is removed first and
// the file is created exclusively, so nothing is ever written through a link planted there.
[[nodiscard]] Result<void> replaceFile(const std::string& dir, std::string_view name,
                                       std::string_view content, mode_t mode);

// The same, the file's content written by `fill` to the descriptor it is given (with the file's
// path, for messages); a failure of `fill` is returned as it is.
[[nodiscard]] Result<void> replaceFileWith(
    const std::string& dir, std::string_view name, mode_t mode,
    const std::function<Result<void>(int fd, const std::string& path)>& fill);

// Writes all of `data` to `fd`; `path` is for messages only.
[[nodiscard]] Result<void> writeAll(int fd, std::string_view data, const std::string& path);

}  // namespace zvk::zorvane
