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
#include <mutex>
#include <string_view>

#include "lib/base/context.h"

namespace zvk::stop {

enum class Phase { kStarting, kRegistering, kIdle, kJob, kFinalPushes, kExited };

// "starting", "registering", "idle", "job", "final pushes" or "exited".
std::string_view PhaseName(Phase phase);

// The launcher's exit status when the service no longer accepts the agent (401, 403 or 410, at
// registration or later): a restart cannot change that, so a service manager is told not to
// restart (the README's unit).
inline constexpr int kExitTokenRejected = 3;
// The texts the core's failed start carries when the service rejected the agent token (401) or
// no longer accepts the agent (403, 410); the launcher finds them in the error that reaches it
// over the plugin connection.
inline constexpr std::string_view kTokenRejected = "the service rejected the agent token";
inline constexpr std::string_view kAgentRejected = "the service no longer accepts this agent";

// Whether the service's answer `status` (a status code) means that it no longer accepts the
// agent: 401, 403 and 410.
bool AgentRejectedStatus(int status);
// Whether an error text that reached the launcher (a failed start, or the core's fatal error)
// says that the service no longer accepts the agent: one of the two texts above, or a service
// answer 401, 403 or 410 ("unexpected status code (401 Unauthorized)").
bool AgentRejected(std::string_view error_text);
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
