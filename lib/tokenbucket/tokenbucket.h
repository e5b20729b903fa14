// A token-bucket rate limiter: tokens accrue at a steady rate up to a burst size, and each event
// takes one. Safe for use by several tasks at once.
//
//   tokenbucket::Limiter lim(10, 20);   // 10 per second, bursts of 20, starts full
//   if (auto r = lim.Wait(ctx); !r) ...
#pragma once

#include <chrono>
#include <mutex>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::tokenbucket {

class Limiter {
 public:
  // `rate` tokens per second (0 or less: no token ever accrues); starts holding `burst` tokens.
  Limiter(double rate, int burst);

  double Limit() const { return rate_; }
  int Burst() const { return burst_; }

  // Takes a token now if one is there.
  bool Allow();
  // Waits for a token or until `ctx` is done. Fails at once when the token could not come before
  // the context's deadline, or when the burst is 0 (no token can ever be taken).
  [[nodiscard]] Result<void> Wait(const Context& ctx);

 private:
  using Clock = std::chrono::steady_clock;
  // Tokens at `now`; the caller holds mu_.
  double Advance(Clock::time_point now);

  const double rate_;
  const int burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zvk::tokenbucket
