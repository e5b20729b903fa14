// Adding permission bits to every directory of a tree, so that a tree left without write or search
// permission for its owner can be emptied and removed.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace zvk::chmodutil {

inline constexpr uint32_t OSRead = 4;
inline constexpr uint32_t OSWrite = 2;
inline constexpr uint32_t OSExecute = 1;
inline constexpr uint32_t OSUserShift = 6;
inline constexpr uint32_t OSGroupShift = 3;
inline constexpr uint32_t OSOthersShift = 0;

inline constexpr uint32_t OSUserR = OSRead << OSUserShift;         // 0400
inline constexpr uint32_t OSUserW = OSWrite << OSUserShift;        // 0200
inline constexpr uint32_t OSUserX = OSExecute << OSUserShift;      // 0100
inline constexpr uint32_t OSUserRW = OSUserR | OSUserW;            // 0600
inline constexpr uint32_t OSUserWX = OSUserW | OSUserX;            // 0300
inline constexpr uint32_t OSUserRWX = OSUserRW | OSUserX;          // 0700
inline constexpr uint32_t OSGroupR = OSRead << OSGroupShift;       // 040
inline constexpr uint32_t OSGroupW = OSWrite << OSGroupShift;      // 020
inline constexpr uint32_t OSGroupX = OSExecute << OSGroupShift;    // 010
inline constexpr uint32_t OSGroupRW = OSGroupR | OSGroupW;         // 060
inline constexpr uint32_t OSGroupWX = OSGroupW | OSGroupX;         // 030
inline constexpr uint32_t OSGroupRWX = OSGroupRW | OSGroupX;       // 070
inline constexpr uint32_t OSOthersR = OSRead << OSOthersShift;     // 04
inline constexpr uint32_t OSOthersW = OSWrite << OSOthersShift;    // 02
inline constexpr uint32_t OSOthersX = OSExecute << OSOthersShift;  // 01
inline constexpr uint32_t OSOthersRW = OSOthersR | OSOthersW;      // 06
inline constexpr uint32_t OSOthersWX = OSOthersW | OSOthersX;      // 03
inline constexpr uint32_t OSOthersRWX = OSOthersRW | OSOthersX;    // 07

// Adds `perm` to the permission bits of `dir` and of every directory beneath it, each directory
// before its contents, so that a directory missing its search bit becomes listable in the same
// walk. Symbolic links are not followed; files are never touched; directories that already have
// the bits are left alone. Stops at the first failure: the walk's own error (the root cannot be
// read, a directory cannot be listed) unchanged, or "cannot get info for %q: %w" or
// "cannot change permissions on %q: %w".
[[nodiscard]] Result<void> ChmodRSubdirs(const std::string& dir, uint32_t perm);

// ChmodRSubdirs with OSUserWX: the owner may write into and search every directory.
[[nodiscard]] Result<void> ChmodRSubdirsUWX(const std::string& dir);

}  // namespace zvk::chmodutil
