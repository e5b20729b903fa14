// The operator's hooks: executables in the agent's hooks directory that run before and after a
// run's operation, and the digest that tells whether that directory changed since the agent
// started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"

namespace zvk::stream {
class StreamWriter;
}  // namespace zvk::stream

namespace zvk::zorvane {

// The grace between a hook's interrupt and its kill.
inline constexpr std::chrono::nanoseconds hookHardTimeout = std::chrono::seconds(10);

// The lower-case hex SHA-256 over the tree below `dir`, walked depth-first with each directory's
// entries in name order. Every entry adds its relative name, type and permission bits; a regular
// file adds its content; a symbolic link its target text and, when it resolves to a regular file,
// that content. Pipes, sockets and devices add name and type only and are never opened, so the
// walk cannot block. A missing directory gives the empty text.
[[nodiscard]] Result<std::string> checksumDir(const std::string& dir);

// Wraps a hook failure as "error executing hook: ...".
Error hookErr(const Error& err);

// Runs the hook "zorvane-<name>" of the hooks directory when there is one, after checking that
// it is an executable regular file and that the directory is as it was at agent start.
class executeHookStep final : public step::StepWithOptions {
 public:
  std::string name;  // "pre-" or "post-" followed by the operation
  std::string hooksDir, hooksSum;
  std::string workingDir;
  std::string tempDir;        // the run directory: the hook's home
  // The pre hook's stored environment file, made empty (0600) before the hook runs, replacing
  // whatever was there; empty for post hooks.
  std::string storedEnvPath;
  std::map<std::string, std::string> env;
  std::shared_ptr<stream::StreamWriter> stream;
  telemetry::Telemetry telemetry;
  bool alwaysExecute = false;
  int64_t timeout = 0;  // seconds; 0: no interrupt stage
  std::chrono::nanoseconds hardTimeout = hookHardTimeout;
  // Called once the hook runs, before its time-outs count (commands::Command::Started); tests
  // wait there for the hook to be ready. Absent: nothing waits.
  std::function<void(pid_t)> started;

  step::Options Options(step::ProcessData&) override { return {.AlwaysExecute = alwaysExecute}; }
  Result<void> Execute(step::ProcessData& data) override;

 private:
  void failureMessage(const std::string& text);
};

}  // namespace zvk::zorvane
