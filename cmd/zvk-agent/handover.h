// Configuration hand-over: the launcher re-executes itself so that the agent token and the other
// settings leave its command line and environment for good.
//
// The first run writes the encoded configuration into an anonymous memory file (never on disk),
// names its descriptor in ZVK_AGENT_CONFIG_PATH as "/proc/self/fd/<n>" and replaces its process
// image with a fresh copy of the launcher. The copy accepts only such a descriptor that it
// inherited and that is a hand-over memory file, reads the record back into its own defaults,
// zeroes the memory file and closes it. Nothing outside can make the launcher read or destroy a
// file of its choosing.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "lib/base/error.h"

namespace zvk::launcher {

// The variable that carries the hand-over descriptor's path to the re-executed launcher.
inline constexpr std::string_view kConfigPathEnv = "ZVK_AGENT_CONFIG_PATH";

// The name prefix of the hand-over memory file.
inline constexpr std::string_view kHandOverPrefix = "secure-config-";

// The record in the plugin RPC layer's binary encoding (MessagePack): a type description (the
// record's name and its field names) followed by the record's value, in which zero, empty and
// false fields are left out. The derived host is not carried.
[[nodiscard]] Result<std::string> encodeConfig(const config::Config& cfg);

// Fills `cfg` in place from an encoding: each field present replaces the record's value, each
// hook present replaces the hook of the same name, everything else stays.
[[nodiscard]] Result<void> decodeConfig(config::Config& cfg, std::string_view data);

// Both halves of the hand-over; which one runs depends on ZVK_AGENT_CONFIG_PATH, which is read
// and removed first.
// - Set (the re-executed launcher): reads the record into `cfg`, destroys the memory file.
// - Unset or empty (the first run): creates the data directory (mode 0700 for what it creates),
//   writes the memory file and executes the running executable again with `argv0` as the only
//   argument. Returns only on failure.
[[nodiscard]] Result<void> secureConfig(config::Config& cfg, const std::string& argv0);

// The re-executed half alone, for a value of ZVK_AGENT_CONFIG_PATH.
[[nodiscard]] Result<void> receiveConfig(config::Config& cfg, std::string_view path);

// The memory file of the first half, holding the encoded record: returns its descriptor, not
// closed on exec. The caller owns it.
[[nodiscard]] Result<int> createHandOverFile(const config::Config& cfg);

}  // namespace zvk::launcher
