// Runs the Zorvane CLI as a child process: builds its environment, starts it in a working
// directory in a process group of its own, copies its output, maps failures and cancellation to
// errors, and reads the CLI's version.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/version/version.h"

namespace zvk::zvexec {

// A destination of the child's output; a failure ends the copy.
using Writer = std::function<Result<void>(std::string_view chunk)>;
// A destination of the runner's own log lines.
using Logger = std::function<void(std::string_view line)>;

// No CLI executable to run: "no suitable zorvane binary could be found: <reason>"; the reason is
// the error's cause.
struct ErrNoSuitableBinary {
  Error err;
};

// The error of a command whose context ended while it ran. Its text is that of `err` (the start
// or wait error) or, without one, of `ctxErr`; it matches both context errors when `ctxErr` is
// either of them.
struct cmdErr {
  std::optional<Error> err;
  Error ctxErr;
  bool Is(const Error& target) const;
};

// The CLI's version and the versions of the providers it selected.
struct VersionInfo {
  version::Version Version;
  std::map<std::string, version::Version> Providers;
};

class Zorvane {
 public:
  Zorvane(std::string workingDir, std::string execPath)
      : execPath_(std::move(execPath)), workingDir_(std::move(workingDir)) {}
  Zorvane(const Zorvane&) = delete;
  Zorvane& operator=(const Zorvane&) = delete;

  // The CLI's version, asked once and then cached (again with `skipCache`). A failure is not
  // cached. Safe to call from several threads.
  [[nodiscard]] Result<VersionInfo> Version(const Context& ctx, bool skipCache);

  // The base environment; absent means the agent's own.
  void SetEnv(std::optional<std::map<std::string, std::string>> env) { env_ = std::move(env); }
  void SetStdout(Writer w) { stdout_ = std::move(w); }
  void SetStderr(Writer w) { stderr_ = std::move(w); }
  void SetLogger(Logger l) { logger_ = std::move(l); }
  // The grace period after cancellation before the process group is killed.
  void SetWaitDelay(std::chrono::nanoseconds d) { waitDelay_ = d; }

  // The child's environment, NAME=value entries in no defined order.
  std::vector<std::string> buildEnv(const std::map<std::string, std::string>* mergeEnv) const;

 private:
  struct Command {
    std::vector<std::string> args;  // the executable first
    std::vector<std::string> env;
  };
  Command buildZorvaneCmd(const std::map<std::string, std::string>* mergeEnv,
                          std::vector<std::string> args) const;
  Result<void> runZorvaneCmd(const Context& ctx, const Command& cmd, const Writer& out) const;
  Result<VersionInfo> version(const Context& ctx) const;
  Result<VersionInfo> versionFromPlaintext(const Context& ctx) const;

  std::string execPath_;
  std::string workingDir_;
  std::string appendUserAgent_;
  bool disablePluginTLS_ = false;
  bool skipProviderVerify_ = false;
  std::optional<std::map<std::string, std::string>> env_;
  Writer stdout_, stderr_;
  Logger logger_;
  std::string log_, logCore_, logPath_, logProvider_;
  std::chrono::nanoseconds waitDelay_ = std::chrono::seconds(60);

  std::mutex versionLock_;
  std::optional<VersionInfo> cached_;
};

// A runner of the CLI at `execPath` in `workingDir` (which must exist).
[[nodiscard]] Result<std::unique_ptr<Zorvane>> NewZorvane(const std::string& workingDir,
                                                          const std::string& execPath);

namespace internal {
std::map<std::string, std::string> envMap(const std::vector<std::string>& entries);
std::string mergeUserAgent(const std::vector<std::string>& texts);
Writer mergeWriters(std::vector<Writer> writers);
Result<VersionInfo> parseJsonVersionOutput(std::string_view out);
Result<VersionInfo> parsePlaintextVersionOutput(std::string_view text);
}  // namespace internal

}  // namespace zvk::zvexec
