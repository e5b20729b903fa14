/*
 * Renews a secret in a loop, sleeping for roughly two thirds of the lifetime left between
 * renewals, and ends when a sleep would leave no more than the grace period. The Client functions
 * check the input and build the watcher; Start then runs the loop in the calling thread, with
 * doRenew choosing between token and lease renewal. Stop may come from another thread: stopped_ is
 * guarded by l_, and closing stopCh_ cuts a sleep short. grace_ has no lock, as it belongs to the
 * thread running the loop.
 */
#include "lib/cellarix/api/lifetime_watcher.h"

#include <algorithm>
#include <random>

#include "lib/backoff/backoff.h"

namespace zvk::cellarix::api {

using std::chrono::nanoseconds;
using std::chrono::seconds;

LifetimeWatcherClock RealLifetimeWatcherClock() {
  return LifetimeWatcherClock{
      .Now = [] { return SteadyClock::now(); },
      .Wait =
          [](nanoseconds d, const Chan<bool>& stop) {
            auto r = stop.ReceiveFor(d);
            // A received value or a closed channel counts as a stop; any other error, such as the
            // time running out, means the wait ran its course.
            return r || r.error().Is(kChanClosed);
          },
  };
}

Result<std::unique_ptr<LifetimeWatcher>> Client::NewLifetimeWatcher(
    const LifetimeWatcherInput* in) {
  if (in == nullptr) return Fail(ErrLifetimeWatcherMissingInput);
  if (!in->Secret) return Fail(ErrLifetimeWatcherMissingSecret);
  // Needs a Client already owned by a shared_ptr; the watcher then shares it and keeps it alive.
  return std::make_unique<LifetimeWatcher>(shared_from_this(), *in, false);
}

// Unlike the watcher, a renewer ends on the first failed renewal whatever RenewBehavior the input
// asks for, except on "permission denied".
Result<std::unique_ptr<LifetimeWatcher>> Client::NewRenewer(const LifetimeWatcherInput* in) {
  if (in == nullptr) return Fail(ErrRenewerMissingInput);
  if (!in->Secret) return Fail(ErrRenewerMissingSecret);
  return std::make_unique<LifetimeWatcher>(shared_from_this(), *in, true);
}

// Dereferences in.Secret, so the caller must have checked it. A RenewBuffer of 0 gives a capacity
// of 5 and a negative one gives 0.
LifetimeWatcher::LifetimeWatcher(std::shared_ptr<Client> c, const LifetimeWatcherInput& in,
                                 bool renewer)
    : client_(std::move(c)),
      secret_(*in.Secret),
      random_(in.Rand),
      increment_(in.Increment),
      renewCh_(in.RenewBuffer == 0 ? DefaultLifetimeWatcherRenewBuffer
                                   : static_cast<std::size_t>(std::max(in.RenewBuffer, 0))),
      renewBehavior_(renewer ? RenewBehaviorErrorOnErrors : in.RenewBehavior),
      clock_(in.Clock ? *in.Clock : RealLifetimeWatcherClock()),
      errLifetimeWatcherNotRenewable_(renewer ? ErrRenewerNotRenewable
                                              : ErrLifetimeWatcherNotRenewable),
      errLifetimeWatcherNoSecretData_(renewer ? ErrRenewerNoSecretData
                                              : ErrLifetimeWatcherNoSecretData) {
  if (!random_) {
    // Seeded with the nanoseconds within the current second; private to this watcher.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Copies of a std::function share this generator through the pointer, so they continue one
    // sequence rather than repeating it.
    auto gen = std::make_shared<std::mt19937_64>(static_cast<std::uint64_t>(
        std::chrono::duration_cast<nanoseconds>(since % seconds(1)).count()));
    // The shift clears the top bit, so the cast cannot give a negative number.
    random_ = [gen] { return static_cast<std::int64_t>((*gen)() >> 1); };
  }
}

void LifetimeWatcher::Start() { (void)doneCh_.TrySend(doRenew()); }

void LifetimeWatcher::Stop() {
  std::lock_guard lock(l_);
  // Keeps the channel from being closed twice. A Stop before Start also holds, because the loop
  // reads stopped_ before its first renewal.
  if (!stopped_) {
    stopCh_.Close();
    stopped_ = true;
  }
}

std::optional<zvk::Error> LifetimeWatcher::doRenew() {
  // A secret with Auth is renewed as a token, even if it also has a lease ID.
  if (secret_.Auth) {
    const SecretAuth& a = *secret_.Auth;
    return doRenewWithOptions(true, !a.Renewable, a.LeaseDuration, a.ClientToken,
                              BindRenewTokenAsSelf(client_), seconds(10));
  }
  return doRenewWithOptions(false, !secret_.Renewable, secret_.LeaseDuration, secret_.LeaseID,
                            BindRenew(client_), seconds(10));
}

std::optional<zvk::Error> LifetimeWatcher::doRenewWithOptions(bool token_mode, bool non_renewable,
                                                              std::int64_t lease,
                                                              const std::string& credential,
                                                              const RenewFn& renew,
                                                              nanoseconds retry_interval) {
  const bool error_on_errors = renewBehavior_.value == RenewBehaviorErrorOnErrors.value;
  // A missing credential is refused under every behavior. A secret that is merely not renewable is
  // refused only when errors end the loop; otherwise its lifetime is waited out.
  if (credential.empty() || (non_renewable && error_on_errors)) {
    return errLifetimeWatcherNotRenewable_;
  }
  const bool renew_disabled = renewBehavior_.value == RenewBehaviorRenewDisabled.value;
  const nanoseconds increment = seconds(increment_);
  auto base = clock_.Now();
  nanoseconds lease_duration = seconds(lease);
  nanoseconds prior = lease_duration;
  grace_ = calculateGrace(lease_duration, increment);
  std::optional<backoff::Exponential> errorBackoff;

  for (;;) {
    {
      std::lock_guard lock(l_);
      if (stopped_) return std::nullopt;
    }
    const nanoseconds fallback = base + prior - clock_.Now();
    nanoseconds remaining{0};
    std::optional<zvk::Error> pass_error;
    if (non_renewable || renew_disabled) {
      remaining = fallback;
    } else {
      auto res = renew(credential, increment_);
      // Comes before the error_on_errors check, so this failure does not end the loop even for a
      // renewer.
      if (!res && res.error().Message().find("permission denied") != std::string::npos) {
        // Never retried: wait for the end of the lifetime instead.
        non_renewable = true;
        continue;
      }
      // In token mode an answer without Auth counts as a failure, which also protects the uses of
      // s.Auth below.
      if (res && *res && (!token_mode || (*res)->Auth)) {
        const api::Secret& s = **res;
        (void)renewCh_.TrySend(RenewOutput{std::chrono::system_clock::now(), s});
        const bool renewable = token_mode ? s.Auth->Renewable : s.Renewable;
        // The renewal was already put on renewCh_, so the owner still sees the last one.
        if (!renewable && error_on_errors) return errLifetimeWatcherNotRenewable_;
        // The lifetime is counted anew from each success, and dropping the backoff gives the next
        // failure a fresh one.
        base = clock_.Now();
        lease_duration = seconds(token_mode ? s.Auth->LeaseDuration : s.LeaseDuration);
        errorBackoff.reset();
        remaining = lease_duration;
      } else {
        if (!res) pass_error = res.error();
        if (error_on_errors) return pass_error ? *pass_error : errLifetimeWatcherNoSecretData_;
        // Failures do not move base, so this shrinks until a renewal succeeds.
        remaining = base + lease_duration - clock_.Now();
        // Made once per run of failures, so the intervals keep growing and the time limit stays
        // the lifetime left at the first failure.
        if (!errorBackoff) {
          errorBackoff.emplace(backoff::Options{
              .InitialInterval = retry_interval,
              .Multiplier = 2,
              .RandomizationFactor = 0.5,
              .MaxInterval = std::chrono::minutes(5),
              .MaxElapsedTime = remaining,
              .Clock = clock_.Now,
          });
        }
      }
    }

    nanoseconds sleep{0};
    if (errorBackoff) {
      auto next = errorBackoff->Next();
      // pass_error is empty if the last answer merely lacked data, and the loop then ends without
      // an error.
      if (!next) return pass_error;
      sleep = *next;
    } else {
      sleep = calculateSleepDuration(remaining, prior);
    }
    // With a 60 s lease that cannot be renewed and a grace of 6 s, the first sleep is 40 + 2 = 42
    // s. That leaves 18 s; the next sleep of 14 s would leave only 4 s, so the loop ends there.
    if (grace_ >= remaining || grace_ >= remaining - sleep) return std::nullopt;
    if (clock_.Wait(sleep, stopCh_)) return std::nullopt;
    prior = remaining;
  }
}

nanoseconds LifetimeWatcher::calculateGrace(nanoseconds d, nanoseconds i) {
  nanoseconds value = d;
  // A positive increment shorter than the lease is used in its place.
  if (i.count() > 0 && i < d) value = i;
  // A tenth truncated to whole nanoseconds; below 10 ns that is zero and there is no jitter
  // range to draw from, so such a lease gets no grace.
  const std::int64_t m = value.count() / 10;
  if (m <= 0) return nanoseconds(0);
  const auto r = static_cast<std::uint64_t>(random_());
  // The result runs from m to 2m - 1: for 100 s, m is 10 s and the grace is at least 10 s and
  // below 20 s.
  return nanoseconds(m + static_cast<std::int64_t>(r % static_cast<std::uint64_t>(m)));
}

nanoseconds LifetimeWatcher::calculateSleepDuration(nanoseconds remaining, nanoseconds prior) {
  // The grace is drawn again only when the lifetime has grown since the last pass, so it stays put
  // while a lease runs down.
  if (prior < remaining) grace_ = calculateGrace(remaining, seconds(increment_));
  const double sleep =
      static_cast<double>(remaining.count()) * 2 / 3 + static_cast<double>(grace_.count()) / 3;
  return nanoseconds(static_cast<std::int64_t>(sleep));
}

}  // namespace zvk::cellarix::api
