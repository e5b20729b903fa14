// The process-wide timer task behind context deadlines and tickers: one std::jthread, started on
// first use and joined when the process exits, runs every scheduled callback at its time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zvk::internal {

using TimerId = std::uint64_t;

// Runs `fn` on the timer task at `when` (at once when it has passed). Callbacks run one at a time
// with no lock of the service held, so they may schedule and cancel timers; they must be short and
// must not block. Returns 0 (and never runs `fn`) once the process has begun exiting.
TimerId ScheduleTimer(std::chrono::steady_clock::time_point when, std::function<void()> fn);

// Removes a scheduled callback; true when it had not started. Never waits for a running callback,
// so callers keep a callback's state alive on their own (callbacks usually hold a weak_ptr).
// Id 0 is ignored.
bool CancelTimer(TimerId id);

}  // namespace zvk::internal
