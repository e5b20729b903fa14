// The launcher's supervisor of the core: starts the core and keeps it up to date, drives its job
// loop and turns the end of work, a fatal core error or a signal into one orderly shutdown.
//
// Tasks: the entry (signals, see RunWithSignals), the run task (core start, then the job loop),
// the update task and the shutdown task that the entry starts on the first signal.
// Lock order: shutdownLock_, then coreLock_, then the core handle's shutdown or update lock.
// isShutdown is never called with coreLock_ held.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/zvk-agent/core_plugin.h"
#include "internal/config/config.h"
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
  // The one shutdown: safe to call any number of times from any task.
  void shutdown();
  // Whether the shutdown has been carried out; waits while one is under way.
  bool isShutdown();
  // Aborts: kills the core at once.
  void kill();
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

  std::mutex coreLock_;  // guards core_; held for the whole of a core start
  std::shared_ptr<corePlugin> core_;

  std::mutex exitStatusLock_;
  int exitStatusValue_ = 0;

  std::mutex shutdownLock_;  // held for the whole shutdown
  bool shutdownFlag_ = false;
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
