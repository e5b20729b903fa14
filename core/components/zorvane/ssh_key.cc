// The SSH key for module sources: written into the run directory and handed to git through the
// run's environment, with host keys pinned in the agent's known-hosts file.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/result.h"
#include "core/components/zorvane/rundir.h"
#include "internal/commands/commands.h"
#include "lib/base/gofmt.h"
#include "lib/base/shell.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {

Result<void> sshKeyStep::checkGitVersion() {
  const recordOnExit timer{telemetry.StartTimer("setup_ssh_key.check_git_version")};
  auto out = std::make_shared<retryhttp::StringWriter>();
  commands::Command cmd{.Path = "git", .Args = {"version"}, .Stdout = out};
  commands::Options opts;
  opts.Telemetry = telemetry;
  opts.HardTimeout = gitTimeout;
  auto code = commands::Run(cmd, opts);
  if (!code) return Fail(Errorf("failed getting git version: {}", code.error()));
  telemetry.TraceDebug("exit_code", *code);
  if (*code != 0) return Fail(fmt::format("unexpected exit code: {}", *code));
  const auto fields = whiteFields(out->out);
  if (fields.size() < 3) return Fail(fmt::format("unexpected output: {}", Quote(out->out)));
  telemetry.TraceDebug("git_version", std::string(fields[2]));
  auto v = version::NewVersion(fields[2]);
  if (!v) return Fail(Errorf("failed parsing git version: {}", v.error()));
  if (v->LessThan(minGitVersion())) {
    return Fail(fmt::format("git version {} is required for ssh key support, have {}",
                            minGitVersion().String(), v->String()));
  }
  return {};
}

Result<void> sshKeyStep::Execute(step::ProcessData&) {
  if (run->ssh_private_key.empty()) return {};
  const recordOnExit timer{telemetry.StartTimer("setup_ssh_key")};
  telemetry.LogDebug("Setting up SSH private key");
  return telemetry.Trace("Configure SSH key", [&]() -> Result<void> {
    if (auto ok = telemetry.Trace("Check installed git version", [&] { return checkGitVersion(); });
        !ok) {
      return Fail(Errorf("git version check failed: {}", ok.error()));
    }
    const std::string key = ".ssh_private_key";
    if (auto ok = replaceFile(dir, key, run->ssh_private_key, 0600); !ok) {
      return Fail(Errorf("failed creating SSH key file: {}", ok.error()));
    }
    // ssh records the keys of hosts met for the first time in this file; it is made private
    // before ssh ever writes to it, and never through a link.
    const int fd = ::open(knownHostsFile.c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
    if (fd < 0) {
      return Fail(
          Errorf("failed creating known hosts file: {}", Errno("open", knownHostsFile, errno)));
    }
    ::close(fd);
    // git runs the command through the shell, so both paths are quoted as shell words.
    if (!run->environment) run->environment.emplace();
    (*run->environment)["GIT_SSH_COMMAND"] = fmt::format(
        "ssh -i {} -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile={} "
        "-o IdentitiesOnly=yes -F /dev/null",
        ShellQuote(pathx::Join({dir, key})), ShellQuote(knownHostsFile));
    return {};
  });
}

}  // namespace zvk::zorvane
