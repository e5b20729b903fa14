// The core plugin client: starts the core executable beside the launcher as a plugin child
// process, dispenses the plugin "core", refuses a core of another major version, configures it
// and wraps it in one handle.
//
// Lock order: the handle's shutdown lock and its update lock (inside the updater) are never held
// together; both come after the agent's locks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/config/config.h"
#include "internal/plugin/plugin.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/client.h"

namespace zvk::launcher {

// The directory of the running launcher's executable joined with "zvk-agent-core".
[[nodiscard]] Result<std::string> corePath();

// Calls Version and compares the core's major number with the launcher's.
[[nodiscard]] Result<void> verifyCoreMajorVersion(coreplugin::Interface& impl);

// One started core. A handle is never restarted: a restart creates a new handle.
class corePlugin {
 public:
  config::Config config;
  std::shared_ptr<plugin::Client> client;  // owns the core process; absent in tests
  mvlog::LoggerPtr log;
  std::shared_ptr<coreplugin::Interface> impl;
  std::string releasesBaseURL;
  std::string pluginPath;
  std::string updateBehavior;
  // Replaces the core executable with a newer release; true when it did. Serialised by its
  // own update lock.
  std::function<Result<bool>()> updater;

  // Asks the core to shut down, waits for its answer (whatever it is) and kills it through the
  // host client. The first caller does the work; later and concurrent callers return after it.
  void shutdown();
  // Kills the core through the host client.
  void kill();
  // Auto-update of the core executable.
  [[nodiscard]] Result<bool> update();

 private:
  std::mutex shutdownLock_;
  bool shutdownDone_ = false;
};

// Starts, dispenses and verifies a core; the caller configures it (Initialize, which registers
// the agent) once the handle is where a stop can reach it.
[[nodiscard]] Result<std::shared_ptr<corePlugin>> newCorePlugin(const config::Config& cfg);

}  // namespace zvk::launcher
