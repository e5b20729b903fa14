// The hand-over of dialled connections to the gRPC server, and the redial loop.
#include <fmt/format.h>

#include <random>

#include "core/rpc/net/net.h"

namespace zvk::rpc::net {

RelayListener::RelayListener() { std::tie(closed_ctx_, close_) = WithCancel(Background()); }

std::string RelayListener::String() const {
  return fmt::format("pre-dialed:{}", static_cast<const void*>(this));
}

// Blocks in two stages: first until Accept takes the connection or AcceptWait runs out, then until
// the observed connection's notify channel fires. A success therefore means the connection was
// handed over and that channel has since fired, not merely that the hand-over worked.
Result<void> RelayListener::RelayConnection(std::shared_ptr<Conn> conn) {
  auto observed = std::make_shared<ObservedConnection>(std::move(conn));
  if (closed_ctx_.Done()) return Fail(kErrNetClosing);
  // The wait derives from closed_ctx_, so Close ends a pending send at once instead of after
  // AcceptWait.
  auto [wait, cancel] = WithTimeout(closed_ctx_, AcceptWait);
  auto sent = ch_.Send(wait, observed);
  cancel();
  if (!sent) {
    // A failed send does not tell a timeout from a close, so closed_ctx_ is asked again; callers
    // act differently on the two errors.
    if (closed_ctx_.Done()) return Fail(kErrNetClosing);
    return Fail(ErrFailedToAccept);
  }
  observed->NotifyChannel().Wait();
  return {};
}

Result<std::shared_ptr<ObservedConnection>> RelayListener::Accept() {
  auto conn = ch_.Receive(closed_ctx_);
  if (!conn) return Fail(kErrNetClosing);
  return *conn;
}

Result<void> RelayListener::Close() {
  std::lock_guard lock(mu_);
  // The first call succeeds and later ones report kErrNetClosing, so close_ runs once.
  if (closed_) return Fail(kErrNetClosing);
  closed_ = true;
  close_();
  return {};
}

std::string String(ReconnecterAction a) {
  switch (a) {
    case ReconnecterAction::kBackoff:
      return "backoff";
    case ReconnecterAction::kRetry:
      return "retry";
    case ReconnecterAction::kExit:
      return "exit";
  }
  return fmt::format("ReconnecterAction({})", static_cast<int>(a));
}

namespace {

// std::function copies its callable, so the generator sits behind a shared pointer and all copies
// draw from one sequence. It has no lock of its own.
std::function<double()> PrivateRandom() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
}

}  // namespace

Reconnecter::Reconnecter(url::URL u, DialFn dial, RelayFn relay, ReconnecterAction action,
                         std::chrono::nanoseconds sleep, telemetry::Telemetry telemetry,
                         ReconnecterOptions options)
    : url_(std::move(u)),
      dial_(std::move(dial)),
      relay_(std::move(relay)),
      action_(action),
      sleep_({.InitialInterval = sleep,
              .Multiplier = 2,
              .RandomizationFactor = 0,
              .MaxInterval = maxReconnectBackoff,
              .MaxElapsedTime = std::chrono::nanoseconds(0)}),
      telemetry_(std::move(telemetry)),
      options_(std::move(options)) {
  if (!options_.Random) options_.Random = PrivateRandom();
}

ReconnecterAction Reconnecter::action() const {
  std::lock_guard lock(mu_);
  return action_;
}

void Reconnecter::setAction(ReconnecterAction a) {
  std::lock_guard lock(mu_);
  action_ = a;
}

// Replaces the back-off that Run sets before each dial, and holds until the next dial sets it
// again.
void Reconnecter::OnNextDisconnect(ReconnecterAction action) { setAction(action); }

// Decides whether to dial again, waiting first when backing off; false: stop.
bool Reconnecter::retry(const Context& ctx) {
  if (ctx.Done()) return false;
  switch (action()) {
    case ReconnecterAction::kRetry:
      sleep_.Reset();
      return true;
    case ReconnecterAction::kExit:
      return false;
    default: {
      using std::chrono::nanoseconds;
      // Read before Next is called, so the first wait uses the initial interval and not its
      // double.
      const nanoseconds delay = sleep_.CurrentInterval();
      telemetry_.LogInfo("waiting to redial broker", "delay", delay);
      // The jitter span is a tenth of the delay but at least 3 s. A 10 s delay gives a span of 3
      // s, and a random value of 0.5 makes the wait 11.5 s; a 60 s delay gives a span of 6 s.
      const nanoseconds span = std::max<nanoseconds>(delay / 10, std::chrono::seconds(3));
      const auto jitter =
          nanoseconds(static_cast<int64_t>(options_.Random() * static_cast<double>(span.count())));
      const bool waited =
          options_.Sleep ? options_.Sleep(ctx, delay + jitter) : !ctx.WaitFor(delay + jitter);
      (void)sleep_.Next();  // doubles the delay, up to the longest
      // A wait cut short still leads to a dial as long as the context is live.
      return waited || !ctx.Done();
    }
  }
}

void Reconnecter::Run(const Context& ctx) {
  for (;;) {
    if (!retry(ctx)) return;
    if (ctx.Done()) return;
    // Must come before the dial: an action set by OnNextDisconnect while the connection is up then
    // overrides this default. Set after the relay, it would wipe that signal out.
    setAction(ReconnecterAction::kBackoff);
    auto conn = dial_(ctx, url_);
    if (!conn) {
      telemetry_.LogError("failed to connect", "error", conn.error(), "action", String(action()));
      continue;
    }
    if (auto ok = relay_(*conn); !ok) {
      telemetry_.LogError("error relaying connection", "error", ok.error());
      // A hand-over the gRPC server missed (its task was not scheduled in time) says nothing
      // about the broker: the connection is closed and dialled again after the back-off, like
      // any other lost link. A closed listener means the link is stopping: the loop ends.
      if (!ctx.Done() && !ok.error().Is(ErrFailedToAccept)) setAction(ReconnecterAction::kExit);
    }
    (void)(*conn)->Close();
  }
}

}  // namespace zvk::rpc::net
