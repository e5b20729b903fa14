// File-system helpers shared by the job components: their directories are made 0700 and removed
// whole, and system errors read as lower-case text in their messages.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::components {

// strerror with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Creates `dir` and its missing parents, each with mode 0700 whatever the umask, then sets mode
// 0700 on `dir` (an existing one is fine; existing parents are left as they are).
[[nodiscard]] Result<void> MkdirAll(const std::filesystem::path& dir);

// Removes `dir` and everything below it; a missing directory is fine.
[[nodiscard]] Result<void> RemoveAll(const std::filesystem::path& dir);

// What OpenUntrusted fails with when something other than a regular file is at the path (a FIFO,
// a socket, a device, a directory or a symbolic link), wrapped with the path.
inline const Error kErrNotRegularFile("not a regular file");

// A file the agent reads that a job's program (a hook) or an earlier process may have put in
// place: it is opened without blocking (a FIFO without a writer), without following a symbolic
// link, and read only when it is a regular file. Move-only; closes the file when destroyed.
class UntrustedFile {
 public:
  // Absent (and no error) when nothing is at `path`; an error wrapping kErrNotRegularFile when
  // something other than a regular file is.
  [[nodiscard]] static Result<std::optional<UntrustedFile>> Open(const std::string& path);

  UntrustedFile(UntrustedFile&& other) noexcept;
  UntrustedFile& operator=(UntrustedFile&& other) noexcept;
  UntrustedFile(const UntrustedFile&) = delete;
  UntrustedFile& operator=(const UntrustedFile&) = delete;
  ~UntrustedFile();

  // Everything up to `limit` bytes; a longer file is an error.
  [[nodiscard]] Result<std::string> ReadAll(size_t limit);
  // Reads the file as a stream of lines ended by "\n" (the last may lack it) and calls `fn` with
  // each line, without its "\n", and its number counted from 1. A line longer than `max_line`
  // bytes is never held whole: `fn` gets its first `max_line` bytes and `too_long` set. Reading
  // stops when `fn` returns false.
  [[nodiscard]] Result<void> ForEachLine(
      size_t max_line,
      const std::function<bool(std::string_view line, int number, bool too_long)>& fn);

 private:
  UntrustedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// `text` with each absolute path at or below `dir`, or below its parent, written relative to `dir`
// ("." for `dir` itself, "../x" beside it), for texts that leave the machine: the service sees
// paths relative to the job's working directory, never the agent's own directories. Any other
// path at or below `agent_dir` (the agent's data directory, when given) cannot be named relative
// to the job and is named by its last element. Both directories are recognised as given and as
// resolved.
std::string RelativePaths(std::string_view text, const std::filesystem::path& dir,
                          const std::filesystem::path& agent_dir = {});

}  // namespace zvk::components
