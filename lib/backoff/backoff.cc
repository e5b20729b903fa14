/*
 * Computes randomised, growing waits within a time budget and drives an operation through them.
 * Retry resets the schedule, then asks Next for a wait after each ordinary failure, while a
 * failure carrying the permanent mark skips the schedule altogether.
 */
#include "lib/backoff/backoff.h"

#include <cmath>
#include <random>

namespace zvk::backoff {
namespace {

struct PermanentError {
  Error err;
};

// Converting a double outside the integer range is undefined, so such values are clamped first.
// The negated comparison also sends NaN to the maximum.
nanoseconds FromDouble(double ns) {
  constexpr double kMax = static_cast<double>(nanoseconds::max().count());
  if (!(ns < kMax)) return nanoseconds::max();
  if (ns < 0) return nanoseconds::zero();
  return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

}  // namespace

Exponential::Exponential(Options opts) : opts_(std::move(opts)) {
  if (!opts_.Random) {
    opts_.Random = [gen = std::mt19937_64(std::random_device{}()),
                    dist = std::uniform_real_distribution<double>(0.0, 1.0)]() mutable {
      return dist(gen);
    };
  }
  Reset();
}

SteadyClock::time_point Exponential::now() const {
  return opts_.Clock ? opts_.Clock() : SteadyClock::now();
}

void Exponential::Reset() {
  current_ = opts_.InitialInterval;
  start_ = now();
}

nanoseconds Exponential::Elapsed() const {
  return std::chrono::duration_cast<nanoseconds>(now() - start_);
}

std::optional<nanoseconds> Exponential::Next() {
  const nanoseconds elapsed = Elapsed();
  const double cur = static_cast<double>(current_.count());
  const double delta = opts_.RandomizationFactor * cur;
  // With a 10 s interval and factor 0.5, a draw of 0 gives 5 s and a draw of 0.5 gives 10 s.
  const nanoseconds wait = FromDouble(cur - delta + opts_.Random() * 2 * delta);

  // The interval grows for the next call, up to the cap.
  current_ = current_ >= opts_.MaxInterval
                 ? opts_.MaxInterval
                 : std::min(opts_.MaxInterval, FromDouble(cur * opts_.Multiplier));

  // Subtracting instead of adding avoids overflow, and the first test keeps the difference from
  // going negative. With 45 s allowed, 30 s elapsed and a 40 s wait, 30 > 5 gives up.
  if (opts_.MaxElapsedTime > nanoseconds::zero() &&
      (wait > opts_.MaxElapsedTime || elapsed > opts_.MaxElapsedTime - wait)) {
    return std::nullopt;
  }
  return wait;
}

Error Permanent(const Error& err) {
  return Error::Typed(PermanentError{err}, err.Message(), {err});
}

Result<void> Retry(const Context& ctx, Exponential& b, const std::function<Result<void>()>& op,
                   const RetryOptions& opts) {
  b.Reset();
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto r = op();
    if (r) return r;
    if (const auto* p = r.error().As<PermanentError>()) {
      // The mark itself gives back the error it wraps; a mark deeper in the chain stays put.
      const Error* cause = r.error().Cause();
      const bool outermost = r.error().Causes().size() == 1 && cause->SameAs(p->err) &&
                             r.error().Message() == p->err.Message();
      return Fail(outermost ? p->err : r.error());
    }
    const std::optional<nanoseconds> wait = b.Next();
    if (!wait) return r;
    if (opts.Notify) opts.Notify(r.error(), *wait);
    const bool slept = opts.Sleep ? opts.Sleep(ctx, *wait) : !ctx.WaitFor(*wait);
    // A replaced sleeper may return false while the context has no error, hence the fallback.
    if (!slept) return Fail(ctx.Err().value_or(kCanceled));
  }
}

}  // namespace zvk::backoff
