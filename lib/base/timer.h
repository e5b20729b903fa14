// Waiting for time: sleeps that end early on cancellation, and a ticker. Jitter is applied by the
// callers (the agent's splay helper), not here.
//
// Lock order: a Ticker's mutex is taken by the timer task's callback and may be held while
// sending on the ticker's channel and while scheduling or cancelling on the timer task.
#pragma once

#include <chrono>
#include <memory>

#include "lib/base/chan.h"
#include "lib/base/context.h"

namespace zvk {

// Sleeps for `d` (until `t`); false when `ctx` is done first (or already), true otherwise.
bool SleepFor(const Context& ctx, std::chrono::nanoseconds d);
bool SleepUntil(const Context& ctx, SteadyClock::time_point t);

// Delivers the time on C() every `period`, driven by the process-wide timer task. C() holds at
// most one tick: ticks a slow receiver has not taken are dropped, and the schedule continues
// from the current time. Stop and Reset discard a tick not yet taken, so no stale tick is
// received after they return. Destroying the ticker stops it.
class Ticker {
 public:
  // `period` must be positive (a programming error otherwise).
  explicit Ticker(std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<SteadyClock::time_point>& C() const { return c_; }
  void Stop();
  // Restarts with a new period counted from now.
  void Reset(std::chrono::nanoseconds period);

 private:
  struct State;
  Chan<SteadyClock::time_point> c_{1};
  std::shared_ptr<State> s_;
};

}  // namespace zvk
