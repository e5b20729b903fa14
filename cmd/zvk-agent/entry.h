// The launcher's entry: options and their environment variables, hook timeouts, help and
// version, the configuration hand-over, the environment check and the agent's run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zvk::launcher {

// The variable read when a hook has no timeout variable of its own.
inline constexpr std::string_view globalHookTimeoutName = "ZVK_AGENT_HOOK_TIMEOUT";

// Runs the launcher with the arguments after the program name; returns the exit code. In the
// first run a successful start does not return: the process is replaced (configuration
// hand-over). `argv0` is the program name the re-executed launcher gets.
// `abandoned` is set when the process must end at once (an aborted shutdown left tasks behind).
int realMain(std::FILE* out, std::FILE* err, const std::string& argv0,
             const std::vector<std::string>& args, bool* abandoned);

// The variable's value ("" when unset); the variable is removed from the environment.
std::string getEnv(std::string_view name);
// getEnv read as a boolean: true only for "1", "t", "T", "TRUE", "true" and "True".
bool getEnvBool(std::string_view name);

// The timeout in seconds of a hook ("pre-plan", "post-plan", "pre-apply", "post-apply"): its own
// variable (removed), else the global one (kept), else 60.
[[nodiscard]] Result<int64_t> getTimeout(std::string_view hook);

struct EnvTimeout {
  int64_t seconds = 0;
  bool found = false;
};
// A timeout variable: unset is not found; set, it must be a decimal integer from 1 to 600.
[[nodiscard]] Result<EnvTimeout> getTimeoutFromEnvVar(std::string_view name);

// Refuses every variable of the process environment that begins with "ZVK_AGENT_".
[[nodiscard]] Result<void> checkEnv();

// The usage text printed by -h, "help" and after a parse error.
std::string usageText();

// The current user's home directory (HOME, else the account database, else the shell's answer);
// found once and reused.
[[nodiscard]] Result<std::string> homeDir();

}  // namespace zvk::launcher
