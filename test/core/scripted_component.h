// A job component for tests of the core: it plays a script from the job's data instead of doing
// work, so that a test can show which statuses reach the service and that signals reach the
// running component. Only test builds of the core program contain it, and only the explicit
// setting ZVK_CORE_TEST_COMPONENTS=scripted turns it on there.
//
// The script is the job data's member "script":
//   "statuses":     texts reported in order as job statuses of the job's type;
//   "await_signal": true: then wait (up to "await_ms", default 20000) for a "cancel" or
//                   "force-cancel" signal ({"signal": ...} in the signal's data) or a force-cancel
//                   and report "canceled" with {"signal": <what came>}; on time-out "errored";
//   "cancel_ms":    with "await_signal": how long the job takes to end after a "cancel" (as a CLI
//                   that winds down), ended early by a force-cancel;
//   "ignore_cancel": with "await_signal": a "cancel" is accepted and changes nothing;
//   "silent_on_force": with "await_signal": a force-cancel ends the job without a status;
//   "command":      {"path": ..., "args": [...], "env": {"K": "V"}}: after the statuses, run this
//                   program (in a process group of its own, as the agent runs a job's CLI, with
//                   the core's environment and these entries) to its end; a "cancel" sends it
//                   SIGINT, a force-cancel SIGKILL; then report "final" when it exited with 0,
//                   "canceled" (with {"signal": ...}) after a signal, else "errored";
//   "final":        the last status when not awaiting a signal (default "finished");
//   "fail":         a text Execute returns as its error after the last status;
//   "block_on_fifo": a path: after the statuses, make a FIFO there and open it for reading, which
//                   blocks the job's thread in the system call until a writer opens it.
#pragma once

#include <chrono>
#include <string>
#include <memory>
#include <vector>

#include "core/components/component.h"
#include "core/core.h"

namespace zvk::coretest {

// The environment setting that selects the scripted component in a test build.
inline constexpr const char* kComponentsSetting = "ZVK_CORE_TEST_COMPONENTS";
// The environment setting that shortens the shutdown bound of the last status pushes (in
// milliseconds) in a test build.
inline constexpr const char* kShutdownBoundSetting = "ZVK_CORE_TEST_SHUTDOWN_BOUND_MS";
// The environment setting that lengthens (in milliseconds) how long a dialled broker connection
// waits for the link's gRPC server to take it, in a test build: the 100 ms of the agent can pass
// before a busy machine schedules the server's task. The link would then redial, but the tests
// make their calls on the broker's first connection.
inline constexpr const char* kBrokerAcceptWaitSetting = "ZVK_CORE_TEST_BROKER_ACCEPT_WAIT_MS";

// The environment setting that lengthens (in milliseconds) the five seconds the run's CLI may take
// to answer "version", in a test build: a sanitizer-built stand-in CLI can take longer to start
// on a busy machine.
inline constexpr const char* kCliVersionBoundSetting = "ZVK_CORE_TEST_CLI_VERSION_BOUND_MS";

// The environment setting that shortens (in milliseconds) the core's status heartbeat in a test
// build: a signal the service queues reaches the core with the next push, which during a job is
// the heartbeat, 30 s apart in the agent.
inline constexpr const char* kHeartbeatSetting = "ZVK_CORE_TEST_HEARTBEAT_MS";

// The environment setting that shortens (in milliseconds) how long the core's service client
// waits for a response head once its request has gone out, and for a stalled answer body, in a
// test build: the 30 s of the agent would make each hostile peer that never answers cost half a
// minute per attempt.
inline constexpr const char* kHeaderTimeoutSetting = "ZVK_CORE_TEST_HEADER_TIMEOUT_MS";
// The environment setting that shortens (in milliseconds) how long the body of a service answer
// may take after its head, in a test build.
inline constexpr const char* kServiceBodyTimeoutSetting = "ZVK_CORE_TEST_SERVICE_BODY_TIMEOUT_MS";

// A scripted component named `name`.
std::shared_ptr<components::Component> NewScripted(std::string name);

// A plan job for the scripted component: it reports "running", then runs a shell that ends once
// the file `release` exists (a test ends the job when it chooses), and reports "finished".
structs::Job ReleasableJob(const std::string& run_id, const std::string& release);

// The agent's components with the run component ("zorvane") replaced by a scripted one.
std::vector<core::ComponentSpec> ComponentsWithScriptedRun();

// Applies the test settings above, and that of test/core/time_limit_file.h, found in the
// environment to `options` (the core program of a test build calls it at start).
void ApplyTestSettings(core::Options& options);

}  // namespace zvk::coretest
