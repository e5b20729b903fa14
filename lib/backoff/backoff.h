// Exponential back-off: waits that grow by a factor after each failure up to a cap, each drawn at
// random around the current interval, until a total time allowed has passed.
//
//   backoff::Exponential b({.InitialInterval = 10s, .Multiplier = 2, .RandomizationFactor = 0.5,
//                           .MaxInterval = 5min, .MaxElapsedTime = remaining});
//   auto ok = backoff::Retry(ctx, b, [&]() -> Result<void> { return renew(); });
//
// The clock, the random source and the sleeper can be replaced, so tests run without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::backoff {

using std::chrono::nanoseconds;

struct Options {
  // The first interval; later ones grow from it.
  nanoseconds InitialInterval = std::chrono::milliseconds(500);
  // The factor the interval grows by after each use.
  double Multiplier = 1.5;
  // Each wait is drawn uniformly within ± this fraction of the current interval (0: exact).
  double RandomizationFactor = 0.5;
  // The interval stops growing here (a drawn wait may still exceed it by the randomisation).
  nanoseconds MaxInterval = std::chrono::seconds(60);
  // Next gives up once the time since the start (or the last Reset) plus the drawn wait would
  // exceed this; zero or less: never gives up.
  nanoseconds MaxElapsedTime = std::chrono::minutes(15);
  // The time source; absent: the steady clock.
  std::function<SteadyClock::time_point()> Clock = nullptr;
  // Uniform numbers in [0, 1); absent: a generator private to the back-off.
  std::function<double()> Random = nullptr;
};

// One back-off schedule. Not safe for use by several tasks at once.
class Exponential {
 public:
  explicit Exponential(Options opts = {});

  // The wait before the next attempt, or nothing when the back-off gives up.
  std::optional<nanoseconds> Next();
  // Back to the first interval; the total time allowed counts from now.
  void Reset();
  // The interval the next wait is drawn around.
  nanoseconds CurrentInterval() const { return current_; }
  // The time since the start or the last Reset.
  nanoseconds Elapsed() const;

 private:
  SteadyClock::time_point now() const;

  Options opts_;
  nanoseconds current_;
  SteadyClock::time_point start_;
};

// Waits `d` or until `ctx` is done; false when the context ended the wait.
using Sleeper = std::function<bool(const Context& ctx, nanoseconds d)>;

// Marks an error as not worth retrying: Retry returns `err` at once.
Error Permanent(const Error& err);

struct RetryOptions {
  // Absent: waits on the context itself.
  Sleeper Sleep = nullptr;
  // Called before each wait with the failure and the wait.
  std::function<void(const Error& err, nanoseconds wait)> Notify = nullptr;
};

// Resets `b` and calls `op` until it succeeds. A failure marked Permanent is returned at once
// (without the mark); when the back-off gives up, the last failure is returned; when `ctx` ends
// first, the context's error.
[[nodiscard]] Result<void> Retry(const Context& ctx, Exponential& b,
                                 const std::function<Result<void>()>& op,
                                 const RetryOptions& opts = {});

}  // namespace zvk::backoff
