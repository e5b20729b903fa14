#include "internal/commands/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "lib/base/gofmt.h"
#include "lib/base/sync.h"
#include "lib/base/timer.h"
#include "lib/pgwatch/pgwatch.h"

extern char** environ;

namespace zvk::commands {
namespace {

// "interrupt", "killed", "terminated": signal names as our logs print them.
std::string SignalName(int sig) {
  std::string s = strsignal(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct Pipe {
  int r = -1;
  int w = -1;
  Result<void> Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
    r = fds[0];
    w = fds[1];
    return {};
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    Close(r);
    Close(w);
  }
};

// Copies a pipe into a writer until the pipe ends or `wake` becomes readable; a failed write stops
// the copy. Once woken, what the pipe already holds (the command's output from before its exit)
// is still copied, up to kDrainLimit, without waiting for more.
constexpr size_t kDrainLimit = 1 << 20;

std::optional<Error> CopyOut(int fd, int wake, retryhttp::Writer& w) {
  char buf[32 * 1024];
  bool woken = false;
  size_t drained = 0;
  for (;;) {
    if (woken) {
      pollfd p{fd, POLLIN, 0};
      if (drained >= kDrainLimit || ::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
        return std::nullopt;
      }
    } else {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("poll |0: {}", std::strerror(errno)));
      }
      if (fds[1].revents != 0) {
        woken = true;
        continue;
      }
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (woken && n > 0) drained += static_cast<size_t>(n);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read |0: {}", std::strerror(errno)));
    }
    if (auto wr = w.Write(std::string_view(buf, static_cast<size_t>(n))); !wr) return wr.error();
  }
}

void CopyIn(int fd, retryhttp::Reader& r) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);  // a gone reader gives EPIPE, not a signal
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return;
    size_t off = 0;
    while (off < *n) {
      const ssize_t k = ::write(fd, buf + off, *n - off);
      if (k < 0) {
        if (errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(k);
    }
  }
}

// The inode of the pipe `fd` is an end of (both ends share it); 0 when there is none.
ino_t PipeInode(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The processes, other than this one and `except`, that hold an end of the pipe `inode`.
std::vector<Leftovers::Process> PipeHolders(ino_t inode, pid_t except) {
  std::vector<Leftovers::Process> out;
  if (inode == 0) return out;
  const std::string want = fmt::format("pipe:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid == self || pid == except) continue;
    const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // ended meanwhile, or another user's
    bool holds = false;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == want) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (!holds) continue;
    std::string name;
    if (std::FILE* comm = std::fopen(fmt::format("/proc/{}/comm", pid).c_str(), "re")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, comm) != nullptr) name = buf;
      std::fclose(comm);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back({.pid = pid, .name = std::move(name)});
  }
  ::closedir(proc);
  return out;
}

}  // namespace

std::string Leftovers::Outcome() const {
  std::string text;
  if (in_group) {
    text = group_survived ? "Processes left in its process group could not be stopped."
                          : (outside.empty() ? "Those leftover processes were stopped."
                                             : "The leftover processes in its process group were "
                                               "stopped.");
  } else if (!outside.empty()) {
    text = "Nothing was left in its process group to stop.";
  }
  for (const Process& p : outside) {
    text += fmt::format(
        "{}Process {} ({}) left the process group and kept the output open; it could not be "
        "stopped and lives on.",
        text.empty() ? "" : " ", p.pid, p.name.empty() ? "unknown" : p.name);
  }
  return text;
}

std::string Command::String() const {
  std::string s = Path;
  for (const auto& a : Args) s += " " + a;
  return s;
}

Result<int> Run(Command& cmd, const Options& opts) {
  const std::string printable = cmd.Shown.empty() ? cmd.String() : cmd.Shown;
  // An unnamed child scope: the attribute reaches its metrics, spans and (JSON) log entries.
  const telemetry::Telemetry log = opts.Telemetry.NewChild("");
  log.SetAttribute("cmd", printable);
  log.LogDebug("Running command", "command", printable);

  auto start_error = [&](const Error& cause) {
    return Fail(Errorf("failed starting command {}: {}", Quote(printable), cause));
  };

  if (cmd.Refused) return start_error(*cmd.Refused);

  Pipe out, err, in;
  const bool shared = cmd.Stdout && cmd.Stdout == cmd.Stderr;
  for (auto [needed, pipe] :
       {std::pair{static_cast<bool>(cmd.Stdout), &out}, std::pair{cmd.Stderr && !shared, &err},
        std::pair{static_cast<bool>(cmd.Stdin), &in}}) {
    if (needed) {
      if (auto r = pipe->Open(); !r) return start_error(r.error());
    }
  }

  // Wakes the output copies that still wait after the program's exit and the end of its group.
  Pipe wake;
  wake.r = ::eventfd(0, EFD_CLOEXEC);
  if (wake.r < 0) {
    return start_error(Error(fmt::format("eventfd: {}", std::strerror(errno))));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto child_fd = [&](int pipe_end, int target) {
    if (pipe_end >= 0) {
      posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    }
  };
  child_fd(in.r, 0);
  child_fd(out.w, 1);
  child_fd(shared ? out.w : err.w, 2);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Leader of a new process group, with a clean signal state.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.Path);
  argv_s.insert(argv_s.end(), cmd.Args.begin(), cmd.Args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.Env) {
    env_s = *cmd.Env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const bool lookup = cmd.Path.find('/') == std::string::npos;
  const int rc = lookup ? posix_spawnp(&pid, cmd.Path.c_str(), &fa, &attr, argv.data(), env)
                        : posix_spawn(&pid, cmd.Path.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (lookup && rc == ENOENT) {
      return start_error(Errorf("exec: {}: executable file not found in $PATH", Quote(cmd.Path)));
    }
    return start_error(Error(fmt::format("fork/exec {}: {}", cmd.Path, std::strerror(rc))));
  }
  // The group dies with the core, however the core ends.
  pgwatch::Add(pid);
  Pipe::Close(out.w);
  Pipe::Close(err.w);
  Pipe::Close(in.r);

  // Taken before the copies may close their ends: what holds the output is found by them.
  const std::array<ino_t, 2> output_inodes{PipeInode(out.r), PipeInode(err.r)};
  std::optional<Error> out_err, err_err;
  WaitGroup copying;
  std::jthread out_copy, err_copy, in_copy;
  if (out.r >= 0) {
    copying.Add(1);
    out_copy = std::jthread([&] {
      out_err = CopyOut(out.r, wake.r, *cmd.Stdout);
      Pipe::Close(out.r);
      copying.Done();
    });
  }
  if (err.r >= 0) {
    copying.Add(1);
    err_copy = std::jthread([&] {
      err_err = CopyOut(err.r, wake.r, *cmd.Stderr);
      Pipe::Close(err.r);
      copying.Done();
    });
  }
  if (in.w >= 0)
    in_copy = std::jthread([&] {
      CopyIn(in.w, *cmd.Stdin);
      Pipe::Close(in.w);
    });

  if (cmd.Started) cmd.Started(pid);

  auto [done, finish] = WithCancel(Background());
  std::jthread timeout_task, forward_task;
  // Set once this run has sent SIGKILL to the group: its members then end a moment after the
  // leader, and must not be mistaken for processes the program left running.
  std::atomic<bool> killed_group{false};
  if (opts.SignalCh || opts.SoftTimeout.count() != 0 || opts.HardTimeout.count() != 0) {
    const pid_t pgid = getpgid(pid);
    if (pgid <= 0) {
      log.LogWarn("Unable to find process group. Command will run in an uninterruptible state.");
    } else {
      Chan<int> ch = opts.SignalCh ? *opts.SignalCh : Chan<int>(8);
      timeout_task = std::jthread([&opts, ch, ctx = done] {
        auto phase = [&](std::chrono::nanoseconds d, const std::function<void()>& hook, int sig) {
          if (d.count() <= 0) return true;
          if (!SleepFor(ctx, d)) return false;
          if (hook) hook();
          (void)ch.TrySend(sig);
          return true;
        };
        if (phase(opts.SoftTimeout, opts.SoftTimeoutHook, SIGINT)) {
          phase(opts.HardTimeout, opts.HardTimeoutHook, SIGKILL);
        }
      });
      forward_task = std::jthread([ch, ctx = done, pgid, log, &killed_group] {
        for (;;) {
          auto sig = ch.Receive(ctx);
          if (!sig || ctx.Done()) return;
          log.LogDebug("Sending signal to process group", "pgid", pgid, "signal", SignalName(*sig));
          if (*sig == SIGKILL) killed_group.store(true);
          ::kill(-pgid, *sig);
        }
      });
    }
  }

  // Wait for the end without reaping, so the group id cannot be reused while signals may still
  // be sent to it; then stop the tasks and reap.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  finish();
  if (timeout_task.joinable()) timeout_task.join();
  if (forward_task.joinable()) forward_task.join();
  // The output ends when every process that inherited the pipes has closed them. A process the
  // program left behind may hold them as long as it lives: after the bound its group is asked to
  // end (SIGTERM) and killed after a grace (the program is not reaped yet, so the group id cannot
  // have been reused), and copies that still wait after another bound stop. Processes left in
  // the group that let go of the output are stopped the same way: nothing the program started
  // outlives it.
  auto copied_within = [&copying](std::chrono::nanoseconds bound) {
    auto [ctx, cancel] = WithTimeout(Background(), bound);
    const bool done = copying.Wait(ctx);
    cancel();
    return done;
  };
  const bool holding = !copied_within(cmd.OutputWait);
  const bool in_group = killed_group.load() ? !pgwatch::WaitGone(pid, cmd.KillWait)
                                            : pgwatch::HasLiveMembers(pid);
  if (holding || in_group) {
    log.LogWarn(holding ? "Command exited but processes it started keep its output open; "
                          "stopping them"
                        : "Command exited but processes it started are still running; "
                          "stopping them",
                "command", printable, "pgid", pid);
    Leftovers left{.held_output = holding, .in_group = in_group};
    if (in_group) {
      left.group_survived = !pgwatch::StopGroup(pid, cmd.StopGrace);
    }
    // What still holds the output after the group's end is outside the group: it is named, not
    // stopped, and not waited for beyond one more bound.
    if (holding && !copied_within(in_group ? cmd.OutputWait : std::chrono::nanoseconds(0))) {
      for (const ino_t inode : output_inodes) {
        for (Leftovers::Process& p : PipeHolders(inode, pid)) {
          if (std::none_of(left.outside.begin(), left.outside.end(),
                           [&](const Leftovers::Process& q) { return q.pid == p.pid; })) {
            left.outside.push_back(std::move(p));
          }
        }
      }
      for (const Leftovers::Process& p : left.outside) {
        log.LogWarn(
            "A process the command started left its process group and keeps its output "
            "open; it is not stopped",
            "command", printable, "pid", p.pid, "name", p.name);
      }
      (void)::eventfd_write(wake.r, 1);
    }
    if (opts.LeftoverHook) opts.LeftoverHook(left);
  }
  pgwatch::Remove(pid);  // before the reap frees the group id
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out_copy.joinable()) out_copy.join();
  if (err_copy.joinable()) err_copy.join();
  if (in_copy.joinable()) in_copy.join();

  if (!WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  if (code != 0) return code;
  if (out_err) return Fail(*out_err);
  if (err_err) return Fail(*err_err);
  return 0;
}

}  // namespace zvk::commands
