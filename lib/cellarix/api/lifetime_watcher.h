// Keeps a Cellarix login token or a lease alive: renews it early, reports each renewal, and ends
// without an error once the lifetime left is too short to go on, so that its owner logs in again.
//
//   auto w = client->NewLifetimeWatcher(&input);   // input.Secret = the login answer
//   std::jthread t([&] { (*w)->Start(); });         // the owner holds and joins the task
//   ... wait on (*w)->DoneCh() and (*w)->RenewCh() ...
//   (*w)->Stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base/chan.h"
#include "lib/cellarix/api/client.h"
#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {

inline constexpr int DefaultLifetimeWatcherRenewBuffer = 5;

inline const zvk::Error ErrLifetimeWatcherMissingInput("missing input");
inline const zvk::Error ErrLifetimeWatcherMissingSecret("missing secret");
inline const zvk::Error ErrLifetimeWatcherNotRenewable("secret is not renewable");
inline const zvk::Error ErrLifetimeWatcherNoSecretData("returned empty secret data");
inline const zvk::Error ErrRenewerMissingInput("missing input to renewer");
inline const zvk::Error ErrRenewerMissingSecret("missing secret to renew");
inline const zvk::Error ErrRenewerNotRenewable("secret is not renewable");
inline const zvk::Error ErrRenewerNoSecretData("returned empty secret data");

// The watcher's view of time: the clock its lease arithmetic reads and its waits. Tests replace
// it to run hour-long leases in virtual time.
struct LifetimeWatcherClock {
  std::function<SteadyClock::time_point()> Now;
  // Waits `d` or until `stop` is closed; true when the stop ended the wait.
  std::function<bool(std::chrono::nanoseconds d, const Chan<bool>& stop)> Wait;
};
// The steady clock and real waits.
LifetimeWatcherClock RealLifetimeWatcherClock();

struct LifetimeWatcherInput {
  // What to keep alive: a login answer (with Auth) or a lease answer.
  std::optional<api::Secret> Secret;
  // Not used: the grace period is always computed.
  std::chrono::nanoseconds Grace{0};
  // Non-negative 63-bit random numbers for the grace jitter; absent: a private generator.
  std::function<std::int64_t()> Rand;
  // Capacity of the renewal channel; 0: DefaultLifetimeWatcherRenewBuffer.
  int RenewBuffer = 0;
  // Seconds asked for on each renewal; 0 lets the server choose.
  std::int64_t Increment = 0;
  api::RenewBehavior RenewBehavior = RenewBehaviorIgnoreErrors;
  // Absent: RealLifetimeWatcherClock.
  std::optional<LifetimeWatcherClock> Clock;
};

struct RenewOutput {
  std::chrono::system_clock::time_point RenewedAt;
  std::optional<api::Secret> Secret;
};

class LifetimeWatcher {
 public:
  // Use Client::NewLifetimeWatcher or Client::NewRenewer.
  LifetimeWatcher(std::shared_ptr<Client> c, const LifetimeWatcherInput& in, bool renewer);

  // Runs the renewal loop in the calling task until it ends, then puts its result on DoneCh.
  void Start();
  void Renew() { Start(); }
  // Ends a running watcher at its next check or during its sleep; later calls do nothing.
  void Stop();

  // Receives the loop's result once: no error, or why it ended.
  const Chan<std::optional<zvk::Error>>& DoneCh() const { return doneCh_; }
  // One entry per successful renewal; entries beyond its capacity are dropped.
  const Chan<RenewOutput>& RenewCh() const { return renewCh_; }

  // The grace for lease `d` and increment `i`: between a tenth and a fifth of the value used.
  std::chrono::nanoseconds calculateGrace(std::chrono::nanoseconds d, std::chrono::nanoseconds i);

 private:
  using RenewFn =
      std::function<Result<std::optional<api::Secret>>(const std::string&, std::int64_t)>;
  std::optional<zvk::Error> doRenew();
  std::optional<zvk::Error> doRenewWithOptions(bool token_mode, bool non_renewable,
                                               std::int64_t lease, const std::string& credential,
                                               const RenewFn& renew,
                                               std::chrono::nanoseconds retry_interval);
  std::chrono::nanoseconds calculateSleepDuration(std::chrono::nanoseconds remaining,
                                                  std::chrono::nanoseconds prior);

  std::mutex l_;
  std::shared_ptr<Client> client_;
  api::Secret secret_;
  std::chrono::nanoseconds grace_{0};
  std::function<std::int64_t()> random_;
  std::int64_t increment_ = 0;
  Chan<std::optional<zvk::Error>> doneCh_{1};
  Chan<RenewOutput> renewCh_;
  api::RenewBehavior renewBehavior_;
  bool stopped_ = false;
  Chan<bool> stopCh_;
  LifetimeWatcherClock clock_;
  zvk::Error errLifetimeWatcherNotRenewable_;
  zvk::Error errLifetimeWatcherNoSecretData_;
};

}  // namespace zvk::cellarix::api
