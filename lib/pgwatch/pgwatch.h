// The process-group watchdog: no process group that a program registers outlives the program,
// however the program ends (an orderly exit, a crash, SIGKILL).
//
// Start forks a small helper process once. It lives in a process group of its own, ignores the
// stop signals (SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE) and closes every descriptor but its
// end of a socket pair whose other end only the program holds (close-on-exec, so no child
// inherits it). Add and Remove tell it which process groups are live. When the program ends, the
// kernel closes the program's end; the helper then sends SIGTERM to every group still
// registered, waits a short grace for them to go, sends SIGKILL to what is left, and exits.
//
// The helper blocks in one read while the program runs: no thread in the program, no timer, no
// work until a group is added or removed. It calls only async-signal-safe functions after the
// fork, so Start may run in a program that already has threads.
//
// Register a group right after its leader has started, and remove it before the leader is reaped
// (while the group id cannot yet be reused).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "lib/base/error.h"

namespace zvk::pgwatch {

// How long the helper waits between SIGTERM and SIGKILL when it is not given another grace.
inline constexpr std::chrono::milliseconds kDefaultGrace{3000};

// Starts the helper for this process with the given grace; the calls after the first that
// succeeded do nothing. Fails when the socket pair or the fork fails.
[[nodiscard]] Result<void> Start(std::chrono::milliseconds grace = kDefaultGrace);

// The helper's process id, 0 before Start has succeeded.
pid_t HelperPid();

// Registers the live process group `pgid`. Does nothing before Start (a program that started no
// helper, such as a unit test of a library that spawns processes) or for pgid <= 0.
void Add(pid_t pgid);

// Unregisters `pgid`; a group that is not registered is disregarded.
void Remove(pid_t pgid);

// Whether process group `pgid` has a member that is not a zombie. An exited leader that is not
// reaped yet still counts as a member for kill(2), so this reads the process table instead.
bool HasLiveMembers(pid_t pgid);

// The process ids of the live (not zombie) members of process group `pgid`, in no particular
// order; none when the process table cannot be read.
std::vector<pid_t> Members(pid_t pgid);

// Stops what is left of process group `pgid` once its leader has exited: SIGTERM to the group,
// a wait of at most `grace` for its live members to end, then SIGKILL to the group. Call it
// before the leader is reaped, so that the group id cannot have been reused. True when no live
// member is left: a killed process ends a moment after the signal, so this waits for that (at
// most kKillWait); one that outlives it (stuck in the kernel) makes it false.
inline constexpr std::chrono::seconds kKillWait{5};
bool StopGroup(pid_t pgid, std::chrono::nanoseconds grace);

// Waits at most `bound` for process group `pgid` to have no live member; true when it has none.
// After SIGKILL to a group, its members end a moment later, not at once: read the group through
// this, with kKillWait, rather than through HasLiveMembers.
bool WaitGone(pid_t pgid, std::chrono::nanoseconds bound);

}  // namespace zvk::pgwatch
