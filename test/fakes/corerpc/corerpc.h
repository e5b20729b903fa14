// The stand-in core RPC server: what the stand-in CLI does when called as "zorvane rpcapi". It
// serves the core RPC API through the plugin system (gRPC, automatic mutual TLS, the core RPC
// cookie checked) with Setup and minimal Stacks, Dependencies and Packages services.
//
// Files in the working directory script and record it (names below). The script is JSON, every
// key optional:
//
//   {
//     "exit_before_handshake": 3,          // exit with this status before the handshake line
//     "hang": true,                        // never print the handshake line
//     "protocol": "netrpc",                // announce this protocol instead of serving
//     "debug_log": ["panic: boom", "..."], // JSON log entries of level debug on standard error
//     "stderr": ["panic: plain"],          // raw lines on standard error
//     "grandchild": true,                  // start a process that stays in the group
//     "credentials": {"host": "token"}     // what Handshake requires (default: anything)
//   }
//
// The start record holds "pid", "pgid", "args", "dir" and "env" (the environment in order); the
// calls file gets one JSON line per call: {"method": "/pkg.Service/Method", "metadata": {...}}.
#pragma once

namespace zvk::fakes::corerpc {

inline constexpr const char* kScriptFile = "rpcapi-script.json";
inline constexpr const char* kStartFile = "rpcapi-start.json";
inline constexpr const char* kCallsFile = "rpcapi-calls.jsonl";
inline constexpr const char* kGrandchildPidFile = "rpcapi-grandchild.pid";

// Runs the stand-in server until the host stops it; returns the process's exit status.
int ServeRPCAPI(int argc, char** argv);

}  // namespace zvk::fakes::corerpc
