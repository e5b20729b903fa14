// Runs an outside program in a process group of its own, forwards signals to the whole group,
// applies an optional two-stage timeout (an interrupt, later a kill) and turns the program's end
// into an exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/telemetry/telemetry.h"
#include "lib/base/chan.h"
#include "lib/base/error.h"
#include "lib/pgwatch/pgwatch.h"
#include "lib/retryhttp/io.h"

namespace zvk::commands {

// How long a command's output may stay open after the program exited, by processes it left
// behind, before its process group is stopped.
inline constexpr std::chrono::nanoseconds kOutputWait = std::chrono::seconds(5);
// How long the processes left behind get to end after SIGTERM before the group is killed.
inline constexpr std::chrono::nanoseconds kStopGrace = std::chrono::seconds(2);

// What to run; prepared by the caller. Absent streams are the null device; when Stdout and
// Stderr are the same writer, both streams share one pipe and keep their relative order.
struct Command {
  std::string Path{};                             // a path, or a name looked up in PATH
  std::vector<std::string> Args{};                // the arguments after the program name
  std::string Dir{};                              // empty: the current directory
  std::optional<std::vector<std::string>> Env{};  // "K=V" entries; absent: this process's
  std::shared_ptr<retryhttp::Writer> Stdout{};
  std::shared_ptr<retryhttp::Writer> Stderr{};
  std::shared_ptr<retryhttp::Reader> Stdin{};
  // After the program's exit, the wait for every process holding its output pipes to close them;
  // then the program's process group, when anything is left in it, gets SIGTERM and, once its
  // processes have ended or `StopGrace` later, SIGKILL, and when the pipes still stay open (a
  // process that left the group) after a second such wait, the copying stops.
  std::chrono::nanoseconds OutputWait{kOutputWait};
  std::chrono::nanoseconds StopGrace{kStopGrace};
  // After the program's own time-out or signal killed its whole group: how long its members may
  // take to end before those left count as leftovers (tests on a loaded machine make it long).
  std::chrono::nanoseconds KillWait{pgwatch::kKillWait};
  // Called with the process id once the program runs, before its time-outs start counting and
  // signals are forwarded to it; returns when the program may be signalled. Tests wait here for
  // a child to announce that its signal handlers are in place. Absent: nothing waits.
  std::function<void(pid_t)> Started{};
  // What logs and errors show for the command when it differs from String() (an argument that
  // holds a secret shown without it); empty: String().
  std::string Shown{};
  // Set by whoever prepared the command when it must not run: Run fails with it
  // ("failed starting command %q: ...") without starting anything.
  std::optional<Error> Refused{};

  // The program path followed by the arguments, separated by blanks.
  std::string String() const;
};

// What a program left behind when it exited: processes in its process group (which are stopped),
// and processes that left the group (setsid) while they kept its output open (which are not).
struct Leftovers {
  // A process kept the program's output open after its exit.
  bool held_output = false;
  // Processes were left in the program's process group...
  bool in_group = false;
  // ... and some of them were still there after SIGTERM, the grace and SIGKILL.
  bool group_survived = false;
  // A process outside the group that still held the output when the copying stopped.
  struct Process {
    pid_t pid = 0;
    std::string name{};  // its command name, as the process table gives it
  };
  std::vector<Process> outside{};

  // The run log's sentence(s) on what became of them, each ending with ".": "Those leftover
  // processes were stopped." when the group held them all and they were stopped.
  std::string Outcome() const;
};

struct Options {
  // The caller's scope; the command logs in an unnamed child carrying the attribute "cmd".
  telemetry::Telemetry Telemetry;
  // Signals to deliver to the command's process group while it runs.
  std::optional<Chan<int>> SignalCh;
  std::chrono::nanoseconds SoftTimeout{0};  // then SIGINT; 0 or less: none
  std::function<void()> SoftTimeoutHook{};
  std::chrono::nanoseconds HardTimeout{0};  // after the soft one (or the start): SIGKILL
  std::function<void()> HardTimeoutHook{};
  // Called once what the program left behind has been dealt with after its exit (see
  // Leftovers); callers say so in the log the program's output goes to.
  std::function<void(const Leftovers&)> LeftoverHook{};
};

// Runs the command to its end. Returns its exit status (0 to 255), or -1 when a signal ended
// it; an error when it could not start ("failed starting command %q: ...") or when copying its
// output failed although it exited with status 0. Returns once the program has exited, its
// output has ended and nothing is left in its process group, or at most twice `OutputWait` and
// once `StopGrace` after its exit (see `Command::OutputWait`).
[[nodiscard]] Result<int> Run(Command& cmd, const Options& opts);

}  // namespace zvk::commands
