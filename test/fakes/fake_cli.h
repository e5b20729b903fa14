// The stand-in CLI: one program (zvk-fake-cli; jobs install it as "zorvane") whose every call is
// scripted by a scenario file and logged.
//
// The scenario file, named by ZVK_FAKE_CLI_SCENARIO, is JSON:
//
//   {
//     "version": "1.9.0",                 // used by the built-in "version" answers
//     "commands": {
//       "<subcommand path>": [            // e.g. "version", "plan", "state list"
//         {
//           "args": ["-json"],            // optional: the arguments after the path, exactly
//           "files": {"out.txt": "x"},    // left in the working directory first
//           "record_files": ["f", "/a/g"], // then the mode and content of each is logged
//           "output": [{"stdout": "a line"}, {"sleep_ms": 50}, {"stderr": "another"}],
//           "sleep_ms": 0,                // after the output, before exiting
//           "ignore_sigint": false,       // SIGINT is recorded but does not end the program
//           "child": false,               // first start a child ("sleep 600") in the call's
//                                         // process group; a call that ends by itself kills it
//           "leave_running": false,       // a child keeps the output open after the exit
//           "exit_code": 0
//         }
//       ]
//     }
//   }
//
// An entry's "remote_backend" member first reads or writes state through the CLI's remote
// backend, as test/fakes/fake_cli_remote.h describes.
// An output step may carry "repeat": N to print its line N times (large outputs for benchmarks),
// and "await_file": "<path>" to wait until that file exists (a test releases the call).
// A call's subcommand path is the longest key whose words begin its arguments; the first entry
// of that key whose "args" match (or that has none) is played. Output lines end with "\n".
// SIGINT, SIGTERM, SIGHUP and SIGQUIT are recorded and then end the program as they normally
// would (SIGINT not at all under "ignore_sigint"); SIGUSR1 and SIGUSR2 are only recorded. Without
// an entry, "version" and "version -json" get built-in answers in the CLI's formats; any other
// call fails with status 127 and a message on standard error.
//
// The log file, named by ZVK_FAKE_CLI_LOG, gets one JSON line per event, appended:
//   {"event":"call","pid":N,"args":[...],"dir":"...","env":{"K":"V",...}}
//   {"event":"child","pid":N,"child":M}   (the call started its child M; before "ready")
//   {"event":"ready","pid":N}       (a scripted call's signal handling is in place)
//   {"event":"signal","pid":N,"signal":"SIGINT"}
//   {"event":"file","pid":N,"path":"...","mode":384,"content":"..."}   (mode -1: absent)
//   {"event":"leftover","pid":N}    (the child of "leave_running": it records its own signals
//                                   and ends by itself after 300 s)
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zvk::fakes {

inline constexpr std::string_view kFakeCLIScenarioEnv = "ZVK_FAKE_CLI_SCENARIO";
inline constexpr std::string_view kFakeCLILogEnv = "ZVK_FAKE_CLI_LOG";

// The built program's path.
std::string FakeCLIPath();

// A small executable that runs the built program with its arguments (a shell script that execs
// it): what tests install where a job puts its CLI. The sanitizer build of the program weighs
// tens of megabytes, which every zip, download, checksum and copy of a test would otherwise move.
std::string FakeCLIScript();
// Writes FakeCLIScript() to `path`, executable (0755); false when it could not.
bool WriteFakeCLIScript(const std::string& path);

struct FakeCLICall {
  int Pid = 0;
  std::vector<std::string> Args;
  std::string Dir;
  std::map<std::string, std::string> Env;
};

struct FakeCLISignal {
  int Pid = 0;
  std::string Signal;  // "SIGINT", ...
};

// A file named by "record_files", as the call found it.
struct FakeCLIFile {
  int Pid = 0;
  std::string Path;
  int Mode = -1;  // permission bits; -1 when the file was absent
  std::string Content;
};

// A child that a call started ("child" in its entry).
struct FakeCLIChild {
  int Pid = 0;    // the call's process
  int Child = 0;  // the child's
};

struct FakeCLILog {
  std::vector<FakeCLICall> Calls;
  std::vector<FakeCLIChild> Children;
  std::vector<int> Ready;  // process ids of the scripted calls that can take signals
  std::vector<FakeCLISignal> Signals;
  std::vector<FakeCLIFile> Files;
  std::vector<int> Leftovers;  // process ids of the children of "leave_running"
};

// Reads a log file; a missing file is an empty log.
[[nodiscard]] Result<FakeCLILog> ReadFakeCLILog(const std::string& path);

// Waits until the call of process `pid` has logged that it is ready for signals; false when it
// has not within a generous bound (60 s). Fits commands::Command::Started.
bool AwaitFakeCLIReady(const std::string& log_path, int pid);

}  // namespace zvk::fakes
