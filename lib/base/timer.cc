/*
 * Builds sleeps on context waits, and ticks on a chain of one-shot timers in which each firing
 * schedules the next. The ticker's mutex guards the schedule, and a generation number tells a
 * current callback from one that Stop or Reset has outdated.
 */
#include "lib/base/timer.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/base/timer_service.h"

namespace zvk {

bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  return SleepUntil(ctx, internal::TimeAfter(d));
}

bool SleepUntil(const Context& ctx, SteadyClock::time_point t) {
  if (ctx.Done()) return false;
  // WaitUntil gives true when the context ended, the reverse of what a sleep reports.
  return !ctx.WaitUntil(t);
}

struct Ticker::State : std::enable_shared_from_this<State> {
  explicit State(Chan<SteadyClock::time_point> chan) : c(std::move(chan)) {}

  // Schedules the tick due at `next` for the current generation. Needs mu.
  void ScheduleLocked() {
    // A weak reference, so a pending tick doesn't keep the state of a destroyed ticker alive.
    std::weak_ptr<State> weak = weak_from_this();
    timer = internal::ScheduleTimer(next, [weak, g = generation] {
      if (auto self = weak.lock()) self->Fire(g);
    });
  }

  void Fire(std::uint64_t g) {
    std::lock_guard lock(mu);
    if (g != generation) return;  // stopped or reset since this tick was scheduled
    SteadyClock::time_point now = SteadyClock::now();
    // Never blocks the shared timer task: with the one slot still full, this tick is dropped.
    c.TrySend(now);
    next += period;
    // With a 5ms period, a tick due at 10ms that fires at 22ms gives 15ms, already past, so the
    // next is due at 27ms.
    if (next <= now) next = now + period;  // fell behind: skip the missed ticks
    ScheduleLocked();
  }

  // Stops ticking and drops an untaken tick. Needs mu.
  void StopLocked() {
    // Cancelling doesn't wait for a callback that has already started; the new generation makes
    // that one return without sending.
    ++generation;
    internal::CancelTimer(timer);
    timer = 0;
    while (c.TryReceive()) {
    }
  }

  std::mutex mu;
  Chan<SteadyClock::time_point> c;
  std::chrono::nanoseconds period{0};
  SteadyClock::time_point next;
  std::uint64_t generation = 0;
  internal::TimerId timer = 0;
};

namespace {
void CheckPeriod(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) {
    std::fputs("zvk::Ticker: non-positive period\n", stderr);
    std::abort();
  }
}
}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period) : s_(std::make_shared<State>(c_)) { Reset(period); }

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard lock(s_->mu);
  s_->StopLocked();
}

void Ticker::Reset(std::chrono::nanoseconds period) {
  CheckPeriod(period);
  std::lock_guard lock(s_->mu);
  s_->StopLocked();
  s_->period = period;
  s_->next = internal::TimeAfter(period);
  s_->ScheduleLocked();
}

}  // namespace zvk
