#include "lib/tokenbucket/tokenbucket.h"

#include <fmt/format.h>

#include <algorithm>

namespace zvk::tokenbucket {

Limiter::Limiter(double rate, int burst)
    : rate_(rate), burst_(burst), tokens_(std::max(burst, 0)), last_(Clock::now()) {}

double Limiter::Advance(Clock::time_point now) {
  if (now > last_ && rate_ > 0) {
    const double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + secs * rate_);
  }
  last_ = std::max(last_, now);
  return tokens_;
}

bool Limiter::Allow() {
  std::lock_guard lock(mu_);
  if (Advance(Clock::now()) < 1) return false;
  tokens_ -= 1;
  return true;
}

Result<void> Limiter::Wait(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  Clock::time_point ready;
  {
    std::lock_guard lock(mu_);
    if (burst_ <= 0) return Fail(fmt::format("rate: Wait(n=1) exceeds limiter's burst {}", burst_));
    const Clock::time_point now = Clock::now();
    const double have = Advance(now);
    if (have >= 1) {
      tokens_ -= 1;
      return {};
    }
    if (rate_ <= 0) return Fail("rate: Wait(n=1) would never be satisfied");
    const auto wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((1 - have) / rate_));
    ready = now + wait;
    if (auto dl = ctx.Deadline(); dl && *dl < ready) {
      return Fail("rate: Wait(n=1) would exceed context deadline");
    }
    // The token is reserved now, so waiters are served in order.
    tokens_ -= 1;
  }
  if (ctx.WaitUntil(ready)) {
    std::lock_guard lock(mu_);
    tokens_ = std::min<double>(burst_, tokens_ + 1);  // give the reservation back
    return Fail(*ctx.Err());
  }
  return {};
}

}  // namespace zvk::tokenbucket
