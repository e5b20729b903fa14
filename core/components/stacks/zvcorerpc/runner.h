// The runner that starts the core RPC server child for the plugin system: the child leads a new
// process group, so that everything it starts can be killed together, and its life is bound to a
// context.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/internal/cmdrunner/cmdrunner.h"
#include "lib/plugin/runner/runner.h"

namespace zvk::zvcorerpc {

// Joins errors into one whose text has one line per error, every error kept as a cause; none
// when all are absent.
std::optional<Error> JoinErrors(std::initializer_list<std::optional<Error>> errs);

class processGroupCmdRunner : public plugin::runner::Runner,
                              public std::enable_shared_from_this<processGroupCmdRunner> {
 public:
  ~processGroupCmdRunner() override;
  processGroupCmdRunner(const processGroupCmdRunner&) = delete;
  processGroupCmdRunner& operator=(const processGroupCmdRunner&) = delete;

  // Starts the child in a new process group whose id is its pid. From then on the end of the
  // runner's context kills the child and its group. The context given here is not used.
  Result<void> Start(const Context& ctx) override;
  // Waits for the child to exit and reaps it; a non-zero exit status is an error.
  Result<void> Wait(const Context& ctx) override;
  // SIGKILL to the process group ("no such process" counts as success); when that fails for
  // another reason, SIGKILL to the child itself as well.
  Result<void> Kill(const Context& ctx) override;
  std::shared_ptr<plugin::runner::Reader> Stdout() override { return stdout_; }
  std::shared_ptr<plugin::runner::Reader> Stderr() override { return stderr_; }
  std::string Name() override { return path_; }
  std::string ID() override { return std::to_string(pid_.load()); }
  std::string Diagnose(const Context& ctx) override;
  Result<plugin::runner::NetAddr> PluginToHost(const plugin::runner::NetAddr& addr) override {
    return addr;
  }
  Result<plugin::runner::NetAddr> HostToPlugin(const plugin::runner::NetAddr& addr) override {
    return addr;
  }

  pid_t pid() const { return pid_.load(); }
  pid_t pgid() const { return pgid_.load(); }

 private:
  friend Result<std::shared_ptr<processGroupCmdRunner>> newProcessGroupCmdRunner(
      mvlog::LoggerPtr logger, plugin::runner::Cmd cmd, Context ctx);
  processGroupCmdRunner(mvlog::LoggerPtr logger, plugin::runner::Cmd cmd, Context ctx);

  // What the end of the context does: SIGKILL to the child (unless it was already reaped), then
  // Kill for its group.
  void cancelHook();
  // SIGKILL to the child itself; nothing once it has been reaped.
  std::optional<Error> killChild();

  mvlog::LoggerPtr logger_;
  plugin::runner::Cmd cmd_;
  Context ctx_;
  std::string path_;
  std::shared_ptr<plugin::cmdrunner::PipeReader> stdout_, stderr_;
  int stdout_w_ = -1, stderr_w_ = -1;  // write ends, closed once the child has them

  // Written once by Start, read by Kill and ID on other tasks.
  std::atomic<pid_t> pid_{0};
  std::atomic<pid_t> pgid_{0};
  std::mutex mu_;  // guards reaped_ against a kill racing the reaping
  bool reaped_ = false;
  ContextCallback watch_;  // the context's kill, armed by Start, stopped by Wait
};

// Makes the pipes for `cmd` and a runner that starts it in a new process group, bound to `ctx`.
Result<std::shared_ptr<processGroupCmdRunner>> newProcessGroupCmdRunner(mvlog::LoggerPtr logger,
                                                                        plugin::runner::Cmd cmd,
                                                                        Context ctx);

}  // namespace zvk::zvcorerpc
