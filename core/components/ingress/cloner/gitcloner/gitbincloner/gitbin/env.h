// What every git process of the runner gets regardless of the job: the fixed "-c" settings at the
// front of each command line and an environment built from an allow-list.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/retryhttp/client.h"

namespace zvk::gitbin {

// The ten settings, each as "-c" and the setting, in command-line order.
const std::vector<std::string>& gitSecurityConfigs();

// Reads a variable of the agent's own environment; "" when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

// The agent's environment through getenv.
std::string ProcessEnv(std::string_view key);

// The environment of a git process run in `dir`: the fixed entries, then PATH, HOME, the
// operator's certificate authority settings and git's low-speed settings from the agent's
// environment, overridden by the allowed keys of `entries` (proxy settings, GIT_SSH_COMMAND, ...),
// git's low-speed settings bounding a stalled http transfer by `network_bound` (in whole seconds,
// gitbinutil::NetworkBoundSeconds) when the agent's environment sets none, then the GIT_CONFIG_* entries in their order, then the
// closing fixed entries. Everything else is dropped.
std::vector<std::string> gitEnvironment(
    std::span<const std::string> entries, std::string_view dir,
    const EnvLookup& inherited = ProcessEnv,
    std::chrono::milliseconds network_bound = retryhttp::kDefaultResponseHeaderTimeout);

}  // namespace zvk::gitbin
