// The agent's stop: one state machine that the launcher and the core both follow.
//
// Phases: starting → registering → idle ⇄ job → final pushes → exited. Two inputs: a drain (the
// first stop signal, a Shutdown call, the loss of the launcher) and an abort (a second signal).
//   - A drain while starting or registering ends the start at once: the start's context
//     (Stopping) is done, so a registration attempt or its retry wait ends; there is nothing to
//     report before the agent has registered.
//   - A drain while idle moves to the final pushes; a drain during a job changes nothing about
//     the job, whose requests keep their own retry policy; the job's end moves to the final
//     pushes.
//   - The final pushes (the job's last statuses, "idle", "exited") share one deadline, the
//     shutdown bound, counted from entering that phase: PushContext is done once it has passed,
//     and no push starts after it.
//   - An abort ends everything at once, in every phase: Stopping and PushContext are done.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "lib/base/context.h"

namespace zvk::stop {

enum class Phase { kStarting, kRegistering, kIdle, kJob, kFinalPushes, kExited };

// "starting", "registering", "idle", "job", "final pushes" or "exited".
std::string_view PhaseName(Phase phase);

// Why the agent ends, as the core tells the launcher (a number on the plugin connection, never a
// text to match): the launcher's exit status follows from it alone (ExitStatus).
enum class ExitReason : int {
  kNone = 0,           // no failure: a stop, or single mode's one job done
  kFailure = 1,        // any failure a restart may mend (an unreachable service, a 5xx, 426, ...)
  kConfiguration = 2,  // the configuration is wrong, or its data directory is another agent's
  kAgentRejected = 3,  // the service no longer accepts the agent: 401, 403 or 410
};

// The launcher's exit statuses, one per reason. A service manager restarts the agent only after
// kExitFailure: a restart cannot change the others (the README's unit lists them in
// RestartPreventExitStatus).
inline constexpr int kExitFailure = 1;
inline constexpr int kExitConfiguration = 2;
inline constexpr int kExitTokenRejected = 3;

// The exit status for a reason: 0, 1, 2 or 3.
int ExitStatus(ExitReason reason);
// The reason for a number read from the plugin connection; a number this build does not know
// (a core of another release) is kFailure.
ExitReason ExitReasonFromWire(int64_t value);

// The one table from a service answer to the agent's end: 401, 403 and 410, to any request
// (registration, job fetch, status push), mean that the service no longer accepts the agent
// (kAgentRejected); any other answer that ends the agent (426) is kFailure.
ExitReason ExitReasonForAnswer(int status_code);
// Whether the service's answer `status` (a status code) means that it no longer accepts the
// agent: 401, 403 and 410.
bool AgentRejectedStatus(int status);

// The texts of a failed registration that the service refused for the agent token (401) or
// because it no longer accepts the agent (403, 410); for people to read, never matched.
inline constexpr std::string_view kTokenRejected = "the service rejected the agent token";
inline constexpr std::string_view kAgentRejected = "the service no longer accepts this agent";
// The cause of the start's context when a stop ended the start.
inline constexpr std::string_view kStartStopped = "the agent is stopping";

class Machine {
 public:
  // `bound`: the shutdown bound of the final pushes.
  explicit Machine(std::chrono::nanoseconds bound);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Phase phase() const;
  std::chrono::nanoseconds Bound() const { return bound_; }

  // starting (or idle, for a program started again) → registering. False when a stop has come.
  bool Register();
  // registering (or starting) → idle. False when a stop has come.
  bool Registered();
  // idle → job. False (the job is not started) once a drain has come.
  bool StartJob();
  // job → idle, or → final pushes when a drain has come meanwhile.
  void EndJob();
  // Enters the final pushes now, whatever the phase (after the loss of the launcher the bound
  // counts from then); the bound starts once only.
  void FinalPushes();
  // → exited.
  void Exited();

  // The drain input; true for the first stop input.
  bool Drain();
  // The abort input; true for the first abort.
  bool Abort();
  bool Draining() const;
  bool Aborted() const;

  // Done at the first drain or abort; the context of the start's requests (registration).
  const Context& Stopping() const { return stopping_; }
  // The context of the final pushes (and of every status push before them): done once the bound
  // has passed since the final pushes began, or at an abort.
  const Context& PushContext() const { return push_; }

 private:
  void enterFinalPushesLocked();

  const std::chrono::nanoseconds bound_;
  mutable std::mutex mu_;  // a leaf
  Phase phase_ = Phase::kStarting;
  bool draining_ = false;
  bool aborted_ = false;
  bool final_started_ = false;
  Context stopping_;
  CancelCauseFunc stop_;
  Context push_;
  CancelCauseFunc end_pushes_;
  Context deadline_;
  CancelFunc deadline_cancel_;
  ContextCallback on_deadline_;
};

}  // namespace zvk::stop
