// The command maker that every CLI process of a run comes from. It fixes the executable, the
// working directory and the layered environment; the step adds arguments, output and time-outs.
#pragma once

#include <cstddef>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/components/zorvane/run.h"
#include "internal/commands/commands.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace zvk::zorvane {

// What a command maker reads from the operation at every call. The operation owns it and keeps
// it alive as long as its command makers; the run record's environment grows while the
// preparation steps run, and the stored environment file is written by the pre-operation hook.
struct CommandSource {
  std::string dir;          // the run directory: HOME, the stored environment file "env"
  std::string bin_dir;      // holds the CLI executable "zorvane"
  std::string working_dir;  // where the CLI runs
  const run* record = nullptr;
};

// Returns a new, unstarted command at every call.
using zorvaneCmd = std::function<commands::Command()>;

// Makes a command maker over `src`; `overrides` are environment entries that win over all others.
zorvaneCmd createZorvaneCmd(const CommandSource& src,
                            std::optional<std::map<std::string, std::string>> overrides);

// The stored environment file's bound: a program's whole environment is limited to a few MiB by
// the system, so a larger file could never reach the CLI.
inline constexpr std::size_t kMaxStoredEnvSize = 1 << 20;

// The NAME=value lines of the stored environment file in file order ("\r\n" ends a line as "\n"
// does). The file is read without blocking and without following a link, whole and once per
// call, holding at most its text and the entries made from it. A missing file gives none; lines
// that are not NAME=value (those over 64 KiB included) are logged and skipped. Anything but a
// regular file at the path, a file larger than kMaxStoredEnvSize or one that cannot be read, and
// a line holding a NUL byte, is an error naming the file: the commands made from it are refused.
[[nodiscard]] Result<std::vector<std::string>> storedEnv(const std::string& path);

// Keeps each name once, at its first position, with the value of its last occurrence: the child
// would otherwise see duplicates and most programs read the first.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// The pattern a stored environment line must match as a whole.
const re2::RE2& storedEnvRe();

// Removes every entry beginning with "ZV_" (commands that must not see the run's CLI settings).
void RemoveZVEnv(commands::Command& cmd);

}  // namespace zvk::zorvane
