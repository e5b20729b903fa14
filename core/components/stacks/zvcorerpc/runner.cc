/*
 * Starts a command as the leader of its own process group and ends that whole group on request or
 * when a context ends. newProcessGroupCmdRunner makes the pipes, Start gives their write ends to
 * the child and arms the context callback, and Wait reaps the child and disarms it. The process
 * ids are atomics, zero until Start succeeds, so Kill can run from other threads at any time. A
 * mutex shared by the reaping and the direct kill keeps a signal from going to a pid that has
 * already been given back.
 */
#include "core/components/stacks/zvcorerpc/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "lib/base/gofmt.h"
#include "lib/pgwatch/pgwatch.h"

namespace zvk::zvcorerpc {
namespace {

// The code is a parameter because the posix_spawn functions return it and do not promise to set
// errno.
Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// The environment with every name once: a later entry replaces an earlier one and takes its
// place, so that entries appended last stay last.
std::vector<std::string> DedupEnvKeepLast(const std::vector<std::string>& env) {
  std::map<std::string, size_t> last;
  // {"A=1", "ZV_LOG=INFO", "B=2", "ZV_LOG=TRACE"} maps A to 0, ZV_LOG to 3 and B to 2, so entry 1
  // is dropped below. An entry without '=' counts as a name in full.
  for (size_t i = 0; i < env.size(); ++i) last[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

// Owns the spawn attributes and file actions for one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same attributes and actions a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::optional<Error> JoinErrors(std::initializer_list<std::optional<Error>> errs) {
  std::vector<Error> causes;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    // The separator depends on errors already taken, not on the position in the list, so absent
    // ones leave no empty lines.
    if (!causes.empty()) text += '\n';
    text += e->Message();
    causes.push_back(*e);
  }
  if (causes.empty()) return std::nullopt;
  // A single error is passed on unchanged, without a wrapper that has it as its cause.
  if (causes.size() == 1) return causes.front();
  return Error(std::move(text), std::move(causes));
}

// path_ reads the member cmd_, since the parameter has been moved from by then. This relies on
// cmd_ being declared before path_.
processGroupCmdRunner::processGroupCmdRunner(mvlog::LoggerPtr logger, plugin::runner::Cmd cmd,
                                             Context ctx)
    : logger_(std::move(logger)), cmd_(std::move(cmd)), ctx_(std::move(ctx)), path_(cmd_.Path) {}

// The callback holds a bare `this`, so it is stopped first. The write ends are still open only if
// no Start succeeded. The child is neither killed nor reaped here.
processGroupCmdRunner::~processGroupCmdRunner() {
  watch_.Stop();
  if (stdout_w_ >= 0) ::close(stdout_w_);
  if (stderr_w_ >= 0) ::close(stderr_w_);
}

Result<std::shared_ptr<processGroupCmdRunner>> newProcessGroupCmdRunner(mvlog::LoggerPtr logger,
                                                                        plugin::runner::Cmd cmd,
                                                                        Context ctx) {
  std::shared_ptr<processGroupCmdRunner> r(
      new processGroupCmdRunner(std::move(logger), std::move(cmd), std::move(ctx)));
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs this process starts. A write end
  // left open in one of them would stop the reader from ever seeing the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // The close calls may change errno, so it is saved first.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(ErrnoError("pipe", e));
  }
  r->stdout_ = std::make_shared<plugin::cmdrunner::PipeReader>(out[0]);
  r->stderr_ = std::make_shared<plugin::cmdrunner::PipeReader>(err[0]);
  // Stored in the runner so that its destructor closes them if Start is never called or fails.
  r->stdout_w_ = out[1];
  r->stderr_w_ = err[1];
  return r;
}

Result<void> processGroupCmdRunner::Start(const Context&) {
  std::vector<std::string> args =
      cmd_.Args.empty() ? std::vector<std::string>{cmd_.Path} : cmd_.Args;
  logger_->Debug("starting plugin", "path", path_, "args", args);
  if (pid_.load() != 0) return Fail("exec: already started");
  // A context that has already ended is refused before anything is spawned, so the pid stays 0.
  if (auto err = ctx_.Err()) return Fail(*err);

  std::vector<std::string> env = DedupEnvKeepLast(cmd_.Env);
  // These pointers lead into the strings of `args` and `env`, which must not change until
  // posix_spawn has returned.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup s;
  int rc = 0;
  // A negative Stdin means an empty input, 0 keeps this process's own input, and any other value
  // is duplicated onto 0.
  if (cmd_.Stdin < 0) {
    rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  } else if (cmd_.Stdin != 0) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, cmd_.Stdin, 0);
  }
  // Each step runs only if those before it worked, so rc keeps the first failure for the single
  // report below. The copies made on 1 and 2 stay open across exec, unlike the originals.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, stdout_w_, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, stderr_w_, 2);
  if (rc == 0 && !cmd_.Dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, cmd_.Dir.c_str());
  }
  // A new process group led by the child, no blocked signals, and the default handling of the
  // signals this process may catch or ignore.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  // Group 0 stands for a new group with the child's own pid as its id.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) {
    // The attributes set above take effect only if their flags are set here.
    rc = posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = 0;
  if (rc == 0)
    rc = posix_spawn(&pid, cmd_.Path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return Fail(ErrnoError(fmt::format("fork/exec {}", cmd_.Path), rc));
  ::close(stdout_w_);
  ::close(stderr_w_);
  // The parent's copies had to be closed, or the readers would not see the end of the output when
  // the child exits. The -1 keeps the destructor from closing those numbers again.
  stdout_w_ = stderr_w_ = -1;

  pid_t pgid = pid;
  if (const pid_t got = ::getpgid(pid); got > 0) pgid = got;
  // The group is stored before the pid, so a thread that sees a pid also finds the group.
  pgid_.store(pgid);
  pid_.store(pid);
  // The server's group dies with the core, however the core ends.
  pgwatch::Add(pgid);
  // Armed only after both ids are stored, because cancelHook reads them.
  watch_ = AfterFunc(ctx_, [this] { cancelHook(); });
  logger_->Debug("plugin started", "path", path_, "pid", static_cast<int64_t>(pid), "pgid",
                 static_cast<int64_t>(pgid));
  return {};
}

void processGroupCmdRunner::cancelHook() {
  // Both kills are tried whatever the first one gives. There is no caller to return an error to,
  // so it is only logged.
  auto err = JoinErrors({killChild(), [&]() -> std::optional<Error> {
                           auto r = Kill(Background());
                           if (!r) return r.error();
                           return std::nullopt;
                         }()});
  if (err) logger_->Debug("killing the process group on cancellation", "error", err->Message());
}

std::optional<Error> processGroupCmdRunner::killChild() {
  // Wait hands the same mutex and flag to the reaping. Once the child is reaped, the system may
  // give its pid to an unrelated process.
  std::lock_guard lock(mu_);
  const pid_t pid = pid_.load();
  if (pid == 0 || reaped_) return std::nullopt;  // already finished
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return ErrnoError("kill", errno);
  return std::nullopt;
}

Result<void> processGroupCmdRunner::Wait(const Context&) {
  const pid_t pid = pid_.load();
  if (pid == 0) return Fail("exec: not started");
  // A child that was killed gives an error such as "signal: killed", and one that exits with 3
  // gives "exit status 3".
  auto status = plugin::cmdrunner::WaitAndReap(pid, mu_, reaped_);
  pgwatch::Remove(pgid_.load());
  if (!status) return Fail(status.error());
  watch_.Stop();
  // Output that is still wanted has to be read before Wait, since the read ends are closed here.
  stdout_->Close();
  stderr_->Close();
  if (auto err = plugin::cmdrunner::ExitError(*status)) return Fail(*err);
  return {};
}

Result<void> processGroupCmdRunner::Kill(const Context&) {
  std::optional<Error> group_err;
  if (const pid_t pgid = pgid_.load(); pgid != 0) {
    // A negative id addresses the whole group.
    if (::kill(-pgid, SIGKILL) == 0 || errno == ESRCH) return {};
    group_err = ErrnoError("kill", errno);
  }
  if (pid_.load() == 0) {
    if (group_err) return Fail(*group_err);
    return {};
  }
  // The group error is returned even if killing the child alone works, since other members may
  // still be running.
  if (auto err = JoinErrors({group_err, killChild()})) return Fail(*err);
  return {};
}

std::string processGroupCmdRunner::Diagnose(const Context&) {
  return fmt::format("failed to start plugin process {}", Quote(path_));
}

}  // namespace zvk::zvcorerpc
