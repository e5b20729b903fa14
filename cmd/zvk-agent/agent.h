// The launcher's supervisor of the core: starts the core and keeps it up to date, drives its job
// loop and turns the end of work, a fatal core error or a signal into one orderly shutdown.
//
// The stop follows the agent's stop machine (internal/stop): the launcher is starting while it
// starts the core (the core registers then), idle while the core runs (the core tells idle from
// job), in its final pushes while the core shuts down, and exited at the end. The first signal is
// the drain, a later one the abort.
//
// Tasks: the entry (signals, see RunWithSignals), the run task (core start, then the job loop),
// the update task and the shutdown task that the entry starts on the first signal.
// Locks: coreLock_ guards only the core handle and is never held across a call to the core; the
// core handle's shutdown or update lock comes after it.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/zvk-agent/core_plugin.h"
#include "internal/config/config.h"
#include "internal/stop/stop.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"

namespace zvk::launcher {

inline constexpr std::chrono::hours coreUpdateInterval{1};
inline constexpr std::chrono::seconds failedJobBackoff{10};
// Signals within this time after the first one are disregarded.
inline constexpr std::chrono::seconds kGracePeriod{1};

// Creates a core handle; newCorePlugin outside tests.
using CoreFactory = std::function<Result<std::shared_ptr<corePlugin>>(const config::Config&)>;

class agent {
 public:
  // Joins the run task (and through it the update task).
  ~agent();
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;

  // Starts the run task.
  void Start();
  // Done once the run task has ended (doneCh).
  const Context& Done() const { return done_; }

  void run();
  [[nodiscard]] Result<void> startCore();
  void shutdownCore();
  void killCore();
  void periodicCoreUpdate();
  void handleJobs();
  // The drain: the one shutdown, safe to call any number of times from any task. A core being
  // started is told to stop (its registration ends), a running core shuts down in order.
  void shutdown();
  // Whether the shutdown has begun.
  bool isShutdown();
  // The abort: kills the core at once, whatever it is doing.
  void kill();
  // The launcher's phase of the stop machine.
  stop::Phase phase() const { return stop_.phase(); }
  void setExitStatus(int status);
  int exitStatus();

  const config::Config& Config() const { return config_; }

  // Settings that tests shorten or replace; set before Start.
  std::chrono::nanoseconds updateInterval = coreUpdateInterval;
  std::chrono::nanoseconds jobBackoff = failedJobBackoff;
  CoreFactory newCore = newCorePlugin;

 private:
  friend Result<std::shared_ptr<agent>> newAgent(config::Config cfg);
  explicit agent(config::Config cfg);

  std::shared_ptr<corePlugin> currentCore();

  mvlog::LoggerPtr log_;
  config::Config config_;

  std::mutex coreLock_;  // guards core_ only
  std::shared_ptr<corePlugin> core_;
  // Published as soon as the core process is there, so that a stop reaches it while it starts.
  void setCore(std::shared_ptr<corePlugin> c);

  // Why the last core start failed (set by the task that starts it, read after it).
  stop::ExitReason startFailure_ = stop::ExitReason::kFailure;
  std::mutex exitStatusLock_;
  int exitStatusValue_ = 0;

  // The launcher's bound is that of the core (it pushes nothing itself).
  stop::Machine stop_{std::chrono::seconds(30)};
  Context shutdownCh_;  // done at the end of the shutdown
  CancelFunc closeShutdownCh_;
  Context done_;  // done when the run task ends
  CancelFunc closeDoneCh_;

  std::jthread updateTask_;  // started and joined by the run task
  std::jthread runTask_;
};

// Evaluates the configuration in place ("error evaluating config: %w") and makes an agent
// without a core.
[[nodiscard]] Result<std::shared_ptr<agent>> newAgent(config::Config cfg);

// The entry's part once the agent exists: starts the run task, handles SIGINT, SIGTERM, SIGQUIT
// and SIGHUP (the first starts the shutdown, a further one within the grace period is disregarded,
// a later one aborts) and returns the agent's exit status. The four signals must be blocked in
// every thread of the process (BlockStopSignals) before any thread is created.
// `abandoned` is set when the entry returns without waiting for the run task (an abort): the
// process must then end at once without running destructors.
int RunWithSignals(const std::shared_ptr<agent>& a, std::FILE* out, bool* abandoned);

// Blocks SIGINT, SIGTERM, SIGQUIT and SIGHUP in the calling thread (and the threads it creates
// later).
void BlockStopSignals();

// Makes SIGPIPE harmless: a write to a pipe or socket whose reader is gone (standard output read
// by a program that has ended, for one) fails with EPIPE instead of ending the process.
void IgnoreBrokenPipes();

}  // namespace zvk::launcher
