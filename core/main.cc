// zvk-agent-core: the core program. The launcher starts it as a plugin child process; it serves
// the plugin "core" and takes its configuration through Initialize, never from a command line or
// a file of its own.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/core.h"
#include "internal/dumpable/dumpable.h"
#include "internal/plugin/plugin.h"
#include "lib/mvlog/logger.h"
#include "lib/pgwatch/pgwatch.h"
#include "lib/plugin/server.h"
#include "lib/plugin/stdio.h"
#include "lib/plugin/tasks.h"

#ifdef ZVK_CORE_TEST_BUILD
#include "test/core/scripted_component.h"
#endif

int main() {
  // One allocator arena for all threads, set before any thread starts. A job's data is decoded
  // and freed on threads of its own, and glibc gives a thread arena's free top back to the system
  // only once it outgrows a threshold that large frees raise to 64 MiB, never on malloc_trim:
  // an idle core kept about one job body's size resident after each large job. In the one arena
  // the trim at the job's end returns all of it.
  mallopt(M_ARENA_MAX, 1);
  // The core holds the agent token: keep other processes out of its memory.
  if (auto ok = zvk::dumpable::Disable(); !ok) {
    std::fprintf(stderr, "Error disabling dumpable attribute: %s\n", ok.error().Message().c_str());
    return 1;
  }
  // No job process may outlive the core, however it ends: a watchdog process stops the job's
  // process groups when the core is gone. It is forked before any secret is in memory.
  if (auto ok = zvk::pgwatch::Start(); !ok) {
    std::fprintf(stderr, "Error starting the process group watchdog: %s\n",
                 ok.error().Message().c_str());
    return 1;
  }

  zvk::core::Options options;
  // Log lines travel to the launcher on the plugin's standard output stream.
  options.LogOutput = zvk::plugin::Stdout();
#ifdef ZVK_CORE_TEST_BUILD
  // Test builds only: the settings that swap in test components and shorten the waits.
  zvk::coretest::ApplyTestSettings(options);
#endif
  // After the loss of the launcher the core ends at the latest this long after it: the shutdown
  // bound of the job's end and the last pushes, and a little for the components' cleanup.
  const auto host_lost_limit = options.Timing.ShutdownPushBound + std::chrono::seconds(5);
  // Library code logs through the process-wide logger; until Initialize replaces it with the
  // configured one, its lines travel to the launcher the same way as the core's.
  zvk::mvlog::LoggerOptions lib_log;
  lib_log.Name = "core";
  lib_log.Output = options.LogOutput;
  zvk::mvlog::SetDefault(zvk::mvlog::New(lib_log));
  auto core = std::make_shared<zvk::core::Core>(std::move(options));

  zvk::plugin::ServeConfig serve;
  serve.HandshakeConfig = zvk::coreplugin::kHandshakeConfig;
  serve.Plugins = {
      {std::string(zvk::coreplugin::kPluginName), std::make_shared<zvk::coreplugin::Plugin>(core)}};
  // Without its launcher the core must not go on taking jobs: it stops polling, stops a running
  // job, reports its end and "exited" within the shutdown bound, and then ends.
  serve.HostLost = [core, host_lost_limit] {
    auto stopped = std::make_shared<zvk::plugin::Event>();
    std::jthread stop([core, stopped] {
      (void)core->HostGone();
      stopped->Raise();
    });
    // Ended in order, or not within the limit: either way the process ends here. The end of
    // serving would wait for the launcher's calls still under way, and a job's thread stuck in a
    // system call keeps its HandleNextJob from ever returning.
    (void)stopped->WaitFor(host_lost_limit);
    std::fflush(nullptr);
    std::_Exit(0);
  };
  zvk::plugin::Serve(serve);

  // Serving has ended: the launcher has shut the core down (or gone). Calls that may still wait
  // on the core (a HandleNextJob after Shutdown) end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}
