// File-system helpers shared by the job components: their directories are made 0700 and removed
// whole, and system errors read as lower-case text in their messages.
#pragma once

#include <filesystem>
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

// `text` with each absolute path at or below `dir`, or below its parent, written relative to `dir`
// ("." for `dir` itself, "../x" beside it), for texts that leave the machine: the service sees
// paths relative to the job's working directory, never the agent's own directories. Any other
// path at or below `agent_dir` (the agent's data directory, when given) cannot be named relative
// to the job and is named by its last element. Both directories are recognised as given and as
// resolved.
std::string RelativePaths(std::string_view text, const std::filesystem::path& dir,
                          const std::filesystem::path& agent_dir = {});

}  // namespace zvk::components
