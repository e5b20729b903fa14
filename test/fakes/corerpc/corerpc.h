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
//     "credentials": {"host": "token"},    // what Handshake requires (default: anything)
//     "dependencies": {...},                // the Dependencies calls, below
//     "stacks": {...}                       // the Stacks calls, below
//   }
//
// "dependencies" (messages in their protobuf JSON form, every key optional):
//
//   {
//     "locks_handle": 7, "cache_handle": 9,           // handles answered (default 1)
//     "bundle_handle": 5,                              // OpenSourceBundle's (default 3)
//     "lock_file_diagnostics": [Diagnostic, ...],      // OpenDependencyLockFile's diagnostics
//     "locked_providers": [ProviderPackage, ...],      // GetLockedProviderDependencies
//     "build_events": [Event, ...],                    // BuildProviderPluginCache's stream, then
//     "build_error": "text",                           //   this error (INTERNAL) when given
//     "cached_providers": [ProviderPackage, ...],      // GetCachedProviders
//     "builtin_providers": [ProviderPackage, ...],     // GetBuiltInProviders (default: one)
//     "schemas": {"<addr>": {"schema": ProviderSchema, // GetProviderSchema; "padding" adds that
//                            "padding": 1048576,       //   many bytes of provider description,
//                            "error": "text"}},        //   "error" fails the call (INTERNAL)
//     "schema_delay_ms": 50                            // each GetProviderSchema waits this long
//   }
//
// "dependencies" may also hold "build_delay_ms": BuildProviderPluginCache then takes that long
// after its events (less when the caller cancels the call).
//
// "stacks" (messages in their protobuf JSON form, every key optional):
//
//   {
//     "config_handle": 3,                               // OpenStackConfiguration's handle
//     "open_diagnostics": [Diagnostic, ...],            //   and diagnostics
//     "validate_diagnostics": [Diagnostic, ...],        // ValidateStackConfiguration
//     "components": StackConfig,                        // FindStackConfigurationComponents,
//     "components_error": "text",                       //   or this error (INTERNAL)
//     "crash": {"method": "ValidateStackConfiguration", // on that call: each line as a debug log
//               "lines": ["panic: boom", "..."]},       //   entry on standard error, then exit 2
//                                                       //   once the host's relay handled them
//     "plan_events": [{"event": PlanStackChanges.Event}, {"sleep_ms": 50}, ...],
//     "plan_error": "text",       // PlanStackChanges ends with this error (INTERNAL)
//     "plan_wait_for_stop": true, // after its events the plan waits for a Stop, then ends
//     "stop_delay_ms": 100,       //   this long after the Stop
//     "stop_never_ends": true     //   or never
//     "plan_events_after_stop": [...],  // played after the Stop, as a core finishing its work
//     "apply_events": [...], "apply_error": "text", "apply_wait_for_stop": true,
//     "apply_events_after_stop": [...]  // the same for ApplyStackChanges
//   }
//
// OpenState records each item's key and PlanStackChanges its request in the requests file; every
// Stop is counted in the calls file.
//
// OpenPlan records each item, in the order received, and answers plan handle 9;
// ApplyStackChanges records its request.
//
// With ZVK_FAKE_RPCAPI_DIR set, the server changes to that directory first, so that a test can
// script and inspect a server that a job starts in a working directory of its own (the start
// record's "dir" stays the directory it was started in).
//
// Each Dependencies and Stacks request is appended to the requests file as
// {"method": "OpenDependencyLockFile", "request": <JSON form>}; the highest number of
// GetProviderSchema calls that ran at once is kept in the schema concurrency file.
//
// The start record holds "pid", "pgid", "args", "dir" and "env" (the environment in order); the
// calls file gets one JSON line per call: {"method": "/pkg.Service/Method", "metadata": {...}}.
#pragma once

namespace zvk::fakes::corerpc {

inline constexpr const char* kScriptFile = "rpcapi-script.json";
inline constexpr const char* kStartFile = "rpcapi-start.json";
inline constexpr const char* kCallsFile = "rpcapi-calls.jsonl";
inline constexpr const char* kGrandchildPidFile = "rpcapi-grandchild.pid";
inline constexpr const char* kRequestsFile = "rpcapi-requests.jsonl";
inline constexpr const char* kRPCAPIDirEnv = "ZVK_FAKE_RPCAPI_DIR";
inline constexpr const char* kSchemaConcurrencyFile = "rpcapi-schema-concurrency";

// Runs the stand-in server until the host stops it; returns the process's exit status.
int ServeRPCAPI(int argc, char** argv);

}  // namespace zvk::fakes::corerpc
