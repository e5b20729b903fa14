#include "internal/stop/stop.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"

namespace zvk::stop {

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kStarting:
      return "starting";
    case Phase::kRegistering:
      return "registering";
    case Phase::kIdle:
      return "idle";
    case Phase::kJob:
      return "job";
    case Phase::kFinalPushes:
      return "final pushes";
    case Phase::kExited:
      return "exited";
  }
  return "unknown";
}

bool AgentRejectedStatus(int status) { return status == 401 || status == 403 || status == 410; }

ExitReason ExitReasonForAnswer(int status_code) {
  return AgentRejectedStatus(status_code) ? ExitReason::kAgentRejected : ExitReason::kFailure;
}

int ExitStatus(ExitReason reason) {
  switch (reason) {
    case ExitReason::kNone:
      return 0;
    case ExitReason::kFailure:
      return kExitFailure;
    case ExitReason::kConfiguration:
      return kExitConfiguration;
    case ExitReason::kAgentRejected:
      return kExitTokenRejected;
  }
  return kExitFailure;
}

ExitReason ExitReasonFromWire(int64_t value) {
  switch (value) {
    case static_cast<int64_t>(ExitReason::kNone):
      return ExitReason::kNone;
    case static_cast<int64_t>(ExitReason::kConfiguration):
      return ExitReason::kConfiguration;
    case static_cast<int64_t>(ExitReason::kAgentRejected):
      return ExitReason::kAgentRejected;
    default:
      return ExitReason::kFailure;
  }
}

Machine::Machine(std::chrono::nanoseconds bound) : bound_(bound) {
  std::tie(stopping_, stop_) = WithCancelCause(Background());
  std::tie(push_, end_pushes_) = WithCancelCause(Background());
}

Machine::~Machine() {
  std::lock_guard lock(mu_);
  on_deadline_.Stop();
  if (deadline_cancel_) deadline_cancel_();
}

Phase Machine::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

bool Machine::Register() {
  std::lock_guard lock(mu_);
  if (draining_ || aborted_) return false;
  // From idle: a program started again (the launcher's core after an update) registers anew.
  if (phase_ == Phase::kStarting || phase_ == Phase::kIdle) phase_ = Phase::kRegistering;
  return phase_ == Phase::kRegistering;
}

bool Machine::Registered() {
  std::lock_guard lock(mu_);
  if (draining_ || aborted_) return false;
  if (phase_ == Phase::kStarting || phase_ == Phase::kRegistering) phase_ = Phase::kIdle;
  return phase_ == Phase::kIdle;
}

bool Machine::StartJob() {
  std::lock_guard lock(mu_);
  if (draining_ || aborted_ || phase_ != Phase::kIdle) return false;
  phase_ = Phase::kJob;
  return true;
}

void Machine::EndJob() {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::kJob) return;
  if (draining_) {
    enterFinalPushesLocked();
  } else {
    phase_ = Phase::kIdle;
  }
}

void Machine::FinalPushes() {
  std::lock_guard lock(mu_);
  enterFinalPushesLocked();
}

void Machine::Exited() {
  std::lock_guard lock(mu_);
  phase_ = Phase::kExited;
}

bool Machine::Drain() {
  std::lock_guard lock(mu_);
  if (draining_ || aborted_) return false;
  draining_ = true;
  stop_(Error(std::string(kStartStopped)));
  if (phase_ == Phase::kIdle) enterFinalPushesLocked();
  return true;
}

bool Machine::Abort() {
  std::lock_guard lock(mu_);
  if (aborted_) return false;
  aborted_ = true;
  stop_(Error("the agent is aborting"));
  end_pushes_(Error("the agent is aborting"));
  return true;
}

bool Machine::Draining() const {
  std::lock_guard lock(mu_);
  return draining_ || aborted_;
}

bool Machine::Aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

void Machine::enterFinalPushesLocked() {
  if (phase_ != Phase::kExited) phase_ = Phase::kFinalPushes;
  if (final_started_) return;
  final_started_ = true;
  std::tie(deadline_, deadline_cancel_) = WithTimeout(Background(), bound_);
  on_deadline_ = AfterFunc(deadline_, [end = end_pushes_, bound = bound_] {
    end(Error(fmt::format("the shutdown bound of {} has passed", FormatDuration(bound))));
  });
}

}  // namespace zvk::stop
