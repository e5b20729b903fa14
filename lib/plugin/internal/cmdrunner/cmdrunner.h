// The default plugin process runner: a child process with piped standard output and error, and
// a stand-in for a plugin process that another host started.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/runner/runner.h"

namespace zvk::plugin::cmdrunner {

// The process of a reattach record is gone or does not answer on its address.
inline const Error kErrProcessNotFound("reattachment process not found");

// The read end of a pipe. Close wakes a Read under way, which then reports the end of stream.
class PipeReader : public runner::Reader {
 public:
  explicit PipeReader(int fd);
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  Result<size_t> Read(std::span<char> buf) override;
  void Close() override;

 private:
  int fd_;
  int wake_;  // eventfd
};

// Starts a prepared command with its standard output and error connected to pipes. The child
// leads a process group of its own and receives SIGTERM when the thread that started it ends
// (a plugin server checks whether its host has really gone, see server.h).
class CmdRunner : public runner::Runner {
 public:
  ~CmdRunner() override;

  std::string Diagnose(const Context& ctx) override;
  Result<runner::NetAddr> HostToPlugin(const runner::NetAddr& addr) override { return addr; }
  Result<runner::NetAddr> PluginToHost(const runner::NetAddr& addr) override { return addr; }
  std::string ID() override;
  // SIGKILL for a started process that has not been reaped yet, and for its process group;
  // otherwise nothing.
  Result<void> Kill(const Context& ctx) override;
  std::string Name() override { return cmd_.Path; }
  Result<void> Start(const Context& ctx) override;
  std::shared_ptr<runner::Reader> Stderr() override { return stderr_; }
  std::shared_ptr<runner::Reader> Stdout() override { return stdout_; }
  // Waits for the process to exit, reaps it and closes the read ends of the pipes. The error
  // reads "exit status N" or "signal: NAME" as a shell would describe the end.
  Result<void> Wait(const Context& ctx) override;

 private:
  friend Result<std::shared_ptr<CmdRunner>> NewCmdRunner(mvlog::LoggerPtr, runner::Cmd);
  CmdRunner(mvlog::LoggerPtr logger, runner::Cmd cmd)
      : logger_(std::move(logger)), cmd_(std::move(cmd)) {}

  mvlog::LoggerPtr logger_;
  runner::Cmd cmd_;
  std::shared_ptr<PipeReader> stdout_, stderr_;
  int stdout_w_ = -1, stderr_w_ = -1;  // write ends, closed once the child has them

  std::mutex mu_;  // guards pid_ and reaped_ against a kill racing the reaping
  pid_t pid_ = 0;
  bool reaped_ = false;
};

// Makes the pipes for `cmd`; the process is not started.
Result<std::shared_ptr<CmdRunner>> NewCmdRunner(mvlog::LoggerPtr logger, runner::Cmd cmd);

// A plugin process that this host did not start, known by its process id.
class CmdAttachedRunner : public runner::AttachedRunner {
 public:
  explicit CmdAttachedRunner(pid_t pid) : pid_(pid) {}
  Result<runner::NetAddr> HostToPlugin(const runner::NetAddr& addr) override { return addr; }
  Result<runner::NetAddr> PluginToHost(const runner::NetAddr& addr) override { return addr; }
  std::string ID() override { return std::to_string(pid_); }
  Result<void> Kill(const Context& ctx) override;
  Result<void> Wait(const Context& ctx) override;

 private:
  pid_t pid_;
};

// How a process ended, from its wait status, in the words a shell would use ("exit status 2",
// "signal: killed"); empty for a zero exit status.
std::optional<Error> ExitError(int status);

// Waits until process `pid` has exited, then reaps it under `mu` and sets `reaped`, so that a kill
// that checks `reaped` under `mu` never signals a recycled process id. Returns the wait status.
Result<int> WaitAndReap(pid_t pid, std::mutex& mu, bool& reaped);

// Polls once a second until the process is gone.
Result<void> pidWait(pid_t pid);
// True when signal 0 can be sent to the process.
bool pidAlive(pid_t pid);

// The notes about a plugin file that follow the diagnosis: path, mode, owner, group and the
// executable's architecture beside the running program's.
std::string additionalNotesAboutCommand(const std::string& path);

}  // namespace zvk::plugin::cmdrunner
