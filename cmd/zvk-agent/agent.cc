#include "cmd/zvk-agent/agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "cmd/zvk-agent/update.h"
#include "internal/splay/splay.h"
#include "lib/base/gofmt.h"
#include "version/version.h"

namespace zvk::launcher {
namespace {

// Consecutive core replacements allowed within one start; a release that keeps looking newer
// than itself must not make the start loop download forever.
constexpr int kMaxUpdatesPerStart = 10;

// Why the core failed, as it says; a failure whatever it says but "none" (a core that gives no
// reason, or one of another release that does not know the call).
stop::ExitReason ReasonOf(coreplugin::Interface& core) {
  auto reason = core.ExitReason();
  if (!reason || *reason == stop::ExitReason::kNone) return stop::ExitReason::kFailure;
  return *reason;
}

}  // namespace

Result<std::shared_ptr<agent>> newAgent(config::Config cfg) {
  if (auto ok = cfg.Eval(); !ok) return Fail(Errorf("error evaluating config: {}", ok.error()));
  return std::shared_ptr<agent>(new agent(std::move(cfg)));
}

agent::agent(config::Config cfg) : log_(cfg.Logger("agent")), config_(std::move(cfg)) {
  std::tie(shutdownCh_, closeShutdownCh_) = WithCancel(Background());
  std::tie(done_, closeDoneCh_) = WithCancel(Background());
}

agent::~agent() {
  if (runTask_.joinable()) runTask_.join();
}

void agent::Start() {
  runTask_ = std::jthread([this] { run(); });
}

std::shared_ptr<corePlugin> agent::currentCore() {
  std::lock_guard lock(coreLock_);
  return core_;
}

void agent::setCore(std::shared_ptr<corePlugin> c) {
  std::lock_guard lock(coreLock_);
  core_ = std::move(c);
}

void agent::run() {
  {
    mvlog::LoggerPtr log = log_->With({"agent_version", agentversion::Version().String()});
    if (!config_.Name.empty()) log = log->With({"agent_name", config_.Name});
    log->Info("Starting", {"os", goOS, "arch", goArch});
  }

  if (auto ok = startCore(); !ok) {
    if (isShutdown()) {
      // A stop during the start ended it: there was nothing to report yet.
      log_->Info("Core start ended by the shutdown", {"error", ok.error()});
    } else {
      log_->Error("Failed starting core plugin", {"error", ok.error()});
      // A rejected agent or a wrong configuration stays so: its own status tells a service
      // manager not to restart it.
      setExitStatus(stop::ExitStatus(startFailure_));
    }
    shutdown();
  } else {
    if (config_.AutoUpdate != "disabled") {
      updateTask_ = std::jthread([this] { periodicCoreUpdate(); });
    }
    if (config_.Accept != "none") handleJobs();
  }
  shutdownCh_.Wait();

  // No core may outlive the agent: the update task may still be restarting the core when the
  // shutdown ends; once it has stopped, whatever handle is left in `core` is shut down too.
  if (updateTask_.joinable()) updateTask_.join();
  shutdownCore();
  stop_.Exited();
  closeDoneCh_();
}

Result<void> agent::startCore() {
  for (int updates = 0;; ++updates) {
    startFailure_ = stop::ExitReason::kFailure;
    if (!stop_.Register()) return Fail(Error(std::string(stop::kStartStopped)));
    auto h = newCore(config_);
    if (!h) return Fail(h.error());
    // The handle is published before the core registers, so that a stop reaches it: a drain asks
    // it to shut down (its registration ends at once), an abort kills it. A drain that came
    // before the handle was there stops it here.
    setCore(*h);
    if (isShutdown()) {
      (*h)->shutdown();
      return Fail(Error(std::string(stop::kStartStopped)));
    }
    if (auto ok = (*h)->impl->Initialize(config_); !ok) {
      // The core says why, as a reason rather than a text; a core that cannot say failed.
      startFailure_ = ReasonOf(*(*h)->impl);
      if (isShutdown()) {
        (*h)->shutdown();  // after (or with) the shutdown task's call, which the drain made
      } else {
        (*h)->kill();
        setCore(nullptr);
      }
      return Fail(Errorf("failed configuring core: {}", ok.error()));
    }
    if (config_.AutoUpdate == "disabled") {
      log_->Debug("Automatic core updates are disabled");
    } else if (updates >= kMaxUpdatesPerStart) {
      log_->Error("Failed updating core",
                  {"error", Error(fmt::format("core replaced {} times in one start; keeping it",
                                              kMaxUpdatesPerStart))});
    } else {
      auto replaced = (*h)->update();
      if (!replaced) {
        log_->Error("Failed updating core", {"error", replaced.error()});
      } else if (*replaced) {
        (*h)->shutdown();
        continue;
      }
    }
    if (!stop_.Registered()) {
      // A drain during the core's start: it is told to stop (a no-op when the drain did).
      (*h)->shutdown();
      return Fail(Error(std::string(stop::kStartStopped)));
    }
    return {};
  }
}

void agent::shutdownCore() {
  std::shared_ptr<corePlugin> c = currentCore();
  if (c) c->shutdown();
}

void agent::killCore() {
  std::shared_ptr<corePlugin> c = currentCore();
  if (c) c->kill();
}

void agent::periodicCoreUpdate() {
  log_->Debug("Starting periodic core updates", {"interval", updateInterval});
  for (;;) {
    if (shutdownCh_.WaitFor(splay::Splay(updateInterval))) return;
    std::shared_ptr<corePlugin> c = currentCore();
    if (!c) continue;
    auto replaced = c->update();
    if (!replaced) {
      log_->Error("Failed updating core", {"error", replaced.error()});
      continue;
    }
    if (!*replaced) continue;
    shutdownCore();
    if (auto ok = startCore(); !ok) {
      if (!isShutdown()) {
        log_->Error("Failed restarting core", {"error", ok.error()});
        setExitStatus(stop::ExitStatus(startFailure_));
      }
      shutdown();
      continue;
    }
    // A shutdown that ran between the old core's stop and this start found no core to stop:
    // stop the new one now (shutdownCore is a no-op on a handle already shut down).
    if (isShutdown()) shutdownCore();
  }
}

void agent::handleJobs() {
  while (!isShutdown()) {
    std::shared_ptr<corePlugin> c = currentCore();
    if (auto ok = c->impl->HandleNextJob(); !ok) {
      log_->Error("Failed handling job", {"error", ok.error()});
      if (isShutdown()) return;
      if (!config_.Single) {
        log_->Debug("Delaying handling next job", {"delay", std::chrono::nanoseconds(jobBackoff)});
        if (shutdownCh_.WaitFor(jobBackoff)) return;
      }
    }

    c = currentCore();
    auto fatal = c->impl->Error();
    if (!fatal) {
      // A core stopped by the shutdown under way cannot answer; that is no fault of the core.
      if (isShutdown()) return;
      log_->Error("Failed checking core for errors", {"error", fatal.error()});
      setExitStatus(1);
      shutdown();
    } else if (!fatal->empty()) {
      log_->Error("Unrecoverable error, shutting down", {"error", *fatal});
      // 401, 403 and 410 stay as they are after a restart; 426 (an update may follow) and the
      // rest may not.
      setExitStatus(stop::ExitStatus(ReasonOf(*c->impl)));
      shutdown();
    }

    if (config_.Single) {
      log_->Debug("Agent will now end (single mode)");
      shutdown();
    }
  }
}

void agent::shutdown() {
  if (!stop_.Drain()) return;
  log_->Info("Shutting down");
  shutdownCore();
  closeShutdownCh_();
}

bool agent::isShutdown() { return stop_.Draining(); }

void agent::kill() {
  (void)stop_.Abort();
  log_->Warn("Aborting");
  killCore();
}

void agent::setExitStatus(int status) {
  std::lock_guard lock(exitStatusLock_);
  exitStatusValue_ = status;
}

int agent::exitStatus() {
  std::lock_guard lock(exitStatusLock_);
  return exitStatusValue_;
}

// ---- signals ----

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  return set;
}

void Print(std::FILE* out, const char* line) {
  std::fputs(line, out);
  std::fflush(out);
}

// Waits for one of the stop signals, the end of the run task, or the deadline.
class SignalWaiter {
 public:
  enum Event { kSignal, kDone, kTimeout };

  explicit SignalWaiter(const Context& done) {
    sigset_t set = StopSignals();
    sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int efd = efd_;
    callback_ = AfterFunc(done, [efd] {
      const uint64_t one = 1;
      (void)!::write(efd, &one, sizeof(one));
    });
  }
  ~SignalWaiter() {
    callback_.Stop();
    ::close(sfd_);
    ::close(efd_);
  }

  Event Wait(int timeout_ms) {
    for (;;) {
      pollfd fds[2] = {{.fd = efd_, .events = POLLIN, .revents = 0},
                       {.fd = sfd_, .events = POLLIN, .revents = 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return kTimeout;
      if (fds[0].revents != 0) return kDone;
      signalfd_siginfo info;
      if (::read(sfd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) return kSignal;
    }
  }

  // Forgets every signal received so far.
  void Discard() {
    signalfd_siginfo info;
    while (::read(sfd_, &info, sizeof(info)) > 0) {
    }
  }

 private:
  int sfd_ = -1;
  int efd_ = -1;
  ContextCallback callback_;
};

}  // namespace

void IgnoreBrokenPipes() {
  // Caught rather than ignored: a caught signal returns to its default in the programs this one
  // starts, an ignored one would stay ignored there.
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunWithSignals(const std::shared_ptr<agent>& a, std::FILE* out, bool* abandoned) {
  *abandoned = false;
  SignalWaiter waiter(a->Done());
  a->Start();

  auto complete = [&] {
    Print(out, "Graceful shutdown complete\n");
    return a->exitStatus();
  };

  if (waiter.Wait(-1) == SignalWaiter::kDone) return complete();

  Print(out, "Received interrupt, shutting down\n");
  Print(out,
        fmt::format("Graceful shutdown may be aborted after {}\n", FormatDuration(kGracePeriod))
            .c_str());
  std::jthread shutdown_task([a] { a->shutdown(); });

  const int grace_ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kGracePeriod).count());
  const SteadyClock::time_point grace_end = SteadyClock::now() + kGracePeriod;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - SteadyClock::now());
    if (left.count() <= 0) break;
    SignalWaiter::Event ev =
        waiter.Wait(static_cast<int>(std::min<int64_t>(left.count(), grace_ms)));
    if (ev == SignalWaiter::kDone) return complete();
    // Signals within the grace period are disregarded.
  }
  waiter.Discard();

  if (waiter.Wait(-1) == SignalWaiter::kDone) return complete();
  Print(out, "Received interrupt, graceful shutdown aborted\n");
  a->kill();
  // The run and shutdown tasks are left behind, and the agent with them: the process ends now.
  *abandoned = true;
  new std::jthread(std::move(shutdown_task));  // never joined
  new std::shared_ptr<agent>(a);               // never destroyed
  return a->exitStatus();
}

}  // namespace zvk::launcher
