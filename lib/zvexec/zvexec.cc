/*
 * Runs the CLI named by execPath_ in a process group of its own and turns its version output into
 * a VersionInfo. Version takes the cache lock and calls version, which builds a command with
 * buildZorvaneCmd and buildEnv and hands it to runZorvaneCmd. That method forks, copies the two
 * output pipes in two threads and lets a supervisor thread turn the end of the context into
 * signals to the group. Eventfds carry the events between those threads. They must be joined and
 * the group stopped before the child is reaped, because the reap frees the id that names the
 * group.
 */
#include "lib/zvexec/zvexec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "lib/base/gofmt.h"
#include "lib/json/value.h"
#include "lib/pgwatch/pgwatch.h"
#include "lib/zvjson/plan.h"

// POSIX leaves the declaration of this array to the program; buildEnv walks it up to its null end.
extern char** environ;

namespace zvk::zvexec {
namespace {

constexpr std::string_view kUserAgent = "Malvorn-zorvane-exec/0.25.1";
// The collected standard error keeps at most its last this many bytes.
constexpr std::size_t kMaxStderr = 64 * 1024;
// A line longer than this is written in pieces.
constexpr std::size_t kMaxLine = 64 * 1024;
// How long processes the CLI left behind get to end after SIGTERM before they are killed.
constexpr std::chrono::seconds kStopGrace{2};

// An unset variable and an empty one both come back as "", so callers cannot tell them apart.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A file descriptor closed on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
  // owner.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The exchange runs before reset does, so moving an object onto itself finds fd_ at -1, closes
    // nothing and puts the same descriptor back.
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Adds one to an eventfd's counter. Here nobody reads the counters back, so a signalled descriptor
// stays readable for every thread that polls it, which lets one abort_fd end both output copies.
void Signal(int efd) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

// Takes the error number as an argument because it is not always this process's errno: a failed
// exec is reported by the child through a pipe.
Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// The text of a process's end, as the agent's peers word it: "exit status 1",
// "signal: interrupt".
std::string StatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    // The C library's text starts with a capital, so "Interrupt" becomes "signal: interrupt".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

// Copies a pipe to `w` line by line until its end, or until `abort_fd` is signalled. After a
// failed write the rest is read and dropped, so that the child never blocks on a full pipe.
Result<void> writeOutput(int fd, int abort_fd, const Writer& w) {
  std::string pending;
  std::optional<Error> failed;
  // Once a write has failed, later chunks are dropped here while the read loop goes on; the first
  // error is kept and returned at the end.
  auto emit = [&](std::string_view chunk) {
    if (chunk.empty() || failed) return;
    if (auto r = w(chunk); !r) failed = r.error();
  };
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    // Data or an end of file on the pipe is handled before the abort, so what the child had
    // already written is still copied. Only an idle pipe ends the loop here.
    if (fds[1].revents != 0 && fds[0].revents == 0) break;  // closed after the grace period
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Each complete line goes out with its newline, and the unfinished rest stays for the next
    // read. With "a\nb\nc" pending, "a\n" and "b\n" are written, start ends at 4 and "c" remains.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl + 1 - start));
    }
    pending.erase(0, start);
    // Bounds the memory held for output without newlines. At most 65535 bytes are carried over and
    // one read adds up to 8192, so a piece is never longer than 73727 bytes.
    if (pending.size() >= kMaxLine) {
      emit(pending);
      pending.clear();
    }
  }
  // A last line without a newline is still delivered; emit ignores an empty rest.
  emit(pending);
  if (failed) return Fail(*failed);
  return {};
}

// Finds a program name without a slash in the agent's PATH.
std::string LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  std::string path = Getenv("PATH");
  std::size_t start = 0;
  // The bound is inclusive so that an empty last element is visited too: for "/usr/bin:", of size
  // 9, the second round starts at 9, finds an empty element, and start then becomes 10 and ends
  // the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + file;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Without a match the bare name goes on to execve, whose failure then reaches the caller by the
  // same way as any other start error.
  return file;
}

}  // namespace

// Both sides have to be one of the two context errors. With ctxErr equal to kCanceled, a question
// for kDeadlineExceeded is answered with true as well; with some other ctxErr the answer is false
// for either.
bool cmdErr::Is(const Error& target) const {
  auto is_ctx = [](const Error& e) { return e.SameAs(kCanceled) || e.SameAs(kDeadlineExceeded); };
  return is_ctx(target) && is_ctx(ctxErr);
}

Result<std::unique_ptr<Zorvane>> NewZorvane(const std::string& workingDir,
                                            const std::string& execPath) {
  if (workingDir.empty()) return Fail("Zorvane cannot be initialised with empty workdir");
  // Only existence is tested here. Each run enters the directory in the child, and a failure there
  // comes back as a start error.
  struct stat st {};
  if (::stat(workingDir.c_str(), &st) != 0) {
    return Fail(fmt::format("error initialising Zorvane with workdir {}: stat {}: {}", workingDir,
                            workingDir, std::strerror(errno)));
  }
  if (execPath.empty()) {
    Error reason(
        "NewZorvane: please supply the path to a Zorvane executable using execPath, e.g. one "
        "provided by an installer library");
    // The reason is stored in the typed value and also listed as a cause, so a caller can find it
    // by type or by comparing errors.
    return Fail(Error::Typed(ErrNoSuitableBinary{reason},
                             "no suitable zorvane binary could be found: " + reason.Message(),
                             {reason}));
  }
  return std::make_unique<Zorvane>(workingDir, execPath);
}

namespace internal {

// Splits at the first '=', so "A=b=c" gives A the value "b=c". An entry without '=' becomes a name
// with an empty value, and a later duplicate replaces an earlier one.
std::map<std::string, std::string> envMap(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    std::size_t eq = e.find('=');
    if (eq == std::string::npos) {
      out[e] = "";
    } else {
      out[e.substr(0, eq)] = e.substr(eq + 1);
    }
  }
  return out;
}

// Compares whole trimmed texts, not words, and keeps the order of first appearance: " a ", "b c",
// "a" give "a b c", while "a b" and "a" are both kept.
std::string mergeUserAgent(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const std::string& t : texts) {
    std::string s = Trim(t);
    if (s.empty() || std::find(kept.begin(), kept.end(), s) != kept.end()) continue;
    kept.push_back(std::move(s));
  }
  return fmt::format("{}", fmt::join(kept, " "));
}

Writer mergeWriters(std::vector<Writer> writers) {
  // Calling an empty std::function throws, so unset destinations are removed before the merge;
  // with none left, output is accepted and dropped.
  std::erase_if(writers, [](const Writer& w) { return !w; });
  if (writers.empty()) return [](std::string_view) -> Result<void> { return {}; };
  if (writers.size() == 1) return writers.front();
  return [writers = std::move(writers)](std::string_view chunk) -> Result<void> {
    // Writers are called in order, and the first failure keeps the chunk from those after it.
    for (const Writer& w : writers) {
      if (auto r = w(chunk); !r) return r;
    }
    return {};
  };
}

// One unreadable version, be it the CLI's or a provider's, fails the whole answer; no partial
// VersionInfo is returned.
Result<VersionInfo> parseJsonVersionOutput(std::string_view out) {
  zvjson::VersionOutput doc;
  if (auto r = zvjson::UnmarshalView(out, doc); !r) return Fail(r.error());
  VersionInfo info;
  auto v = version::NewVersion(doc.Version);
  if (!v) return Fail(Errorf("unable to parse version {}: {}", Quote(doc.Version), v.error()));
  info.Version = std::move(*v);
  for (const auto& [provider, text] : doc.ProviderSelections) {
    auto pv = version::NewVersion(text);
    if (!pv) {
      return Fail(
          Errorf("unable to parse {} version {}: {}", Quote(provider), Quote(text), pv.error()));
    }
    info.Providers.emplace(provider, std::move(*pv));
  }
  return info;
}

Result<VersionInfo> parsePlaintextVersionOutput(std::string_view text) {
  std::string trimmed = Trim(text);
  static const std::regex version_re("Zorvane " +
                                     std::string(R"(v?([0-9]+(?:\.[0-9]+)*(?:-[A-Za-z0-9.]+)?))"));
  std::smatch m;
  // A match has two entries, the whole text and one group, and no match is counted as 0, which is
  // the number shown in the error.
  std::size_t items = std::regex_search(trimmed, m, version_re) ? m.size() : 0;
  if (items != 2) {
    return Fail(fmt::format("unexpected number of version matches {} for {}", items, trimmed));
  }
  // The group holds the optional "v" too.
  std::string vtext = m.str(0).substr(std::string_view("Zorvane ").size());
  VersionInfo info;
  auto v = version::NewVersion(vtext);
  if (!v) return Fail(Errorf("unable to parse version {}: {}", Quote(vtext), v.error()));
  info.Version = std::move(*v);

  // The leading newline ties a provider to the start of a line after the first. Both "+
  // provider.aws v2.70.0" and "+ provider registry/x 1.0.0" fit; entry 2 of the match is the name
  // and entry 3 the version, with entries 0 and 1 both holding the full text.
  static const std::regex provider_re(
      R"((\n\+ provider[. ](\S+) (v?[0-9]+(?:\.[0-9]+)*(?:-[A-Za-z0-9.]+)?)))");
  // The matches point into trimmed, which therefore has to stay unchanged during the loop.
  for (auto it = std::sregex_iterator(trimmed.begin(), trimmed.end(), provider_re);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& pm = *it;
    if (pm.size() != 4) {
      return Fail(fmt::format("unexpected number of provider version matches {} for {}", pm.size(),
                              trimmed));
    }
    auto pv = version::NewVersion(pm.str(3));
    if (!pv) {
      return Fail(Errorf("unable to parse provider version {}: {}", Quote(pm.str(3)), pv.error()));
    }
    // A provider listed twice keeps its last version.
    info.Providers.insert_or_assign(pm.str(2), std::move(*pv));
  }
  return info;
}

}  // namespace internal

// Builds in layers: the base environment, then mergeEnv over it, then the variables managed here.
// The order matters, since a caller's value for most managed names is meant to lose to the last
// layer.
std::vector<std::string> Zorvane::buildEnv(
    const std::map<std::string, std::string>* mergeEnv) const {
  std::map<std::string, std::string> env;
  if (env_) {
    env = *env_;
  } else {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    env = internal::envMap(entries);
  }
  if (mergeEnv) {
    for (const auto& [k, v] : *mergeEnv) env[k] = v;
  }
  // Taken from the agent's own environment even when SetEnv replaced the base, but only if the
  // caller gave no value. If unset there too, the child sees it as empty.
  if (!env.contains("PEEKSTONE_DISABLE")) env["PEEKSTONE_DISABLE"] = Getenv("PEEKSTONE_DISABLE");
  // Starts from the process environment rather than from env, so a value for this name in the base
  // or in mergeEnv is overwritten.
  env["ZV_APPEND_USER_AGENT"] = internal::mergeUserAgent(
      {Getenv("ZV_APPEND_USER_AGENT"), appendUserAgent_, std::string(kUserAgent)});
  // Without a log path the four logging variables are set to empty, which hides values the agent
  // itself inherited, such as ZV_LOG=TRACE.
  const bool with_log = !logPath_.empty();
  env["ZV_LOG"] = with_log ? log_ : "";
  env["ZV_LOG_CORE"] = with_log ? logCore_ : "";
  env["ZV_LOG_PATH"] = with_log ? logPath_ : "";
  env["ZV_LOG_PROVIDER"] = with_log ? logProvider_ : "";
  env["ZV_IN_AUTOMATION"] = "1";
  // Done after the merge so that neither the base nor mergeEnv can pass a workspace on.
  env.erase("ZV_WORKSPACE");
  // A flag that is off leaves an inherited value as it is; it does not remove it.
  if (disablePluginTLS_) env["ZV_DISABLE_PLUGIN_TLS"] = "1";
  if (skipProviderVerify_) env["ZV_SKIP_PROVIDER_VERIFY"] = "1";
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The executable becomes args[0], which runZorvaneCmd uses both for the path lookup and as
// argv[0]. The log line is written here, before the context is checked, so it can appear for a run
// that then starts nothing.
Zorvane::Command Zorvane::buildZorvaneCmd(const std::map<std::string, std::string>* mergeEnv,
                                          std::vector<std::string> args) const {
  Command cmd;
  cmd.args.push_back(execPath_);
  for (auto& a : args) cmd.args.push_back(std::move(a));
  cmd.env = buildEnv(mergeEnv);
  if (logger_) {
    logger_(fmt::format("[INFO] running Zorvane command: {}", fmt::join(cmd.args, " ")));
  }
  return cmd;
}

// Blocks until the child has ended and been reaped. Failures come in three forms: the plain
// context error if nothing was started, a cmdErr if the context ended by the time a failed start
// or the end of the run is examined, and otherwise the start, exit or copy error.
Result<void> Zorvane::runZorvaneCmd(const Context& ctx, const Command& cmd,
                                    const Writer& out) const {
  if (auto err = ctx.Err()) return Fail(*err);

  // Filled by the thread that copies standard error and read only after that thread has been
  // joined, so it needs no lock.
  std::string collected_stderr;
  Writer out_w = internal::mergeWriters({out, stdout_});
  Writer err_w =
      internal::mergeWriters({stderr_, [&collected_stderr](std::string_view chunk) -> Result<void> {
                                collected_stderr.append(chunk);
                                // Drops from the front, because the end of the output is what gets
                                // reported: 65536 bytes plus a chunk of 100 lose their first 100.
                                if (collected_stderr.size() > kMaxStderr) {
                                  collected_stderr.erase(0, collected_stderr.size() - kMaxStderr);
                                }
                                return {};
                              }});

  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Fd out_r(out_pipe[0]), out_w_fd(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Fd err_r(err_pipe[0]), err_w_fd(err_pipe[1]);
  // Reports a failed start. A successful exec closes the child's write end through O_CLOEXEC and
  // the parent reads end of file; a failure sends the errno instead.
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Fd exec_r(exec_pipe[0]), exec_w(exec_pipe[1]);
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  const std::string path = LookPath(cmd.args.front());
  // These hold pointers into the strings of cmd, which must not change until the child has called
  // execve.
  std::vector<char*> argv, envp;
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoError("fork", errno));
  if (pid == 0) {
    // Leaves with _exit, so the child does not run the exit handlers or flush the stdio buffers it
    // copied from the parent.
    auto fail = [&](int err) {
      [[maybe_unused]] ssize_t n = ::write(exec_w.get(), &err, sizeof err);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // Killed with the thread that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the prctl took effect, and then no death signal would come;
    // a changed parent id reveals that.
    if (::getppid() != parent) ::_exit(127);
    // A blocked mask and ignored signals survive exec. Without this reset a CLI started from a
    // thread that blocks SIGINT would not see the interrupt on cancellation.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    // The copies made by dup2 lack the close-on-exec flag, so these three stay open in the CLI
    // while the originals close.
    if (::dup2(devnull.get(), 0) < 0 || ::dup2(out_w_fd.get(), 1) < 0 ||
        ::dup2(err_w_fd.get(), 2) < 0) {
      fail(errno);
    }
    if (::chdir(workingDir_.c_str()) != 0) fail(errno);
    ::execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve has failed, since on success it does not return.
    fail(errno);
  }
  // Also from the parent, so that signals to the group cannot race the child's own call.
  ::setpgid(pid, pid);
  // The group dies with this process, however it ends.
  pgwatch::Add(pid);
  // The parent's write ends have to go before any read: while one is open, the exec pipe and the
  // output pipes would not reach their end.
  out_w_fd.reset();
  err_w_fd.reset();
  exec_w.reset();

  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // The child has failed to start and is about to be reaped, so its group is taken off the watch
    // while the id is still its own.
    pgwatch::Remove(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Error start_err = ErrnoError(fmt::format("fork/exec {}", path), exec_errno);
    if (auto err = ctx.Err())
      return Fail(Error::Typed(cmdErr{start_err, *err}, start_err.Message(), {start_err}));
    return Fail(start_err);
  }

  // The supervisor interrupts the group when the context ends, and after the grace period
  // (counted from the end of the context or of the process) kills what is left and ends the
  // copies.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Declared before the supervisor and the copy threads, which use them by reference, so that they
  // are closed only after those threads are gone.
  Fd ctx_fd(::eventfd(0, EFD_CLOEXEC)), stop_fd(::eventfd(0, EFD_CLOEXEC)),
      abort_fd(::eventfd(0, EFD_CLOEXEC));
  auto on_done = AfterFunc(ctx, [fd = ctx_fd.get()] { Signal(fd); });
  std::atomic<bool> copies_done{false};
  std::jthread supervisor([&] {
    bool exited = false, interrupted = false;
    // The end of the grace period; max() while it has not begun.
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    const auto kNone = SteadyClock::time_point::max();
    for (;;) {
      // Both pidfd and ctx_fd stay readable once they have fired. Each is replaced by -1, which
      // poll skips, after it has been handled; otherwise poll would return at once in every round.
      pollfd fds[3] = {{stop_fd.get(), POLLIN, 0},
                       {exited ? -1 : pidfd.get(), POLLIN, 0},
                       {interrupted ? -1 : ctx_fd.get(), POLLIN, 0}};
      int timeout = -1;
      if (deadline != kNone) {
        // Rounded up so that poll does not wake just short of the deadline: 1.2 ms left gives a
        // timeout of 2. A wait above one hour is taken in parts, as the expiry test below checks
        // the clock and not just the timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 3600 * 1000));
      }
      int n = ::poll(fds, 3, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        exited = true;
        // The first of the two events starts the grace period and the second does not extend it:
        // with a delay of 60 s, a cancel at 0 s and an exit at 5 s, it still ends at 60 s.
        if (deadline == kNone) deadline = ::zvk::internal::TimeAfter(waitDelay_);
      }
      if (fds[2].revents) {
        interrupted = true;
        ::kill(-pid, SIGINT);
        if (deadline == kNone) deadline = ::zvk::internal::TimeAfter(waitDelay_);
      }
      if (n == 0 && deadline != kNone && SteadyClock::now() >= deadline) {
        // Without a cancellation nothing is killed here. The process has then exited by itself,
        // and what is left in its group is dealt with after the copies have ended.
        if (interrupted) ::kill(-pid, SIGKILL);
        // A process that inherited the pipes can hold them open after the CLI has ended; the abort
        // keeps the copies from waiting for it.
        if (!copies_done) Signal(abort_fd.get());
        deadline = kNone;
        // After a kill with the exit not yet seen, the loop goes on in order to notice that exit.
        if (exited || !interrupted) {
          // Nothing left to time; wait for the end of the run.
          pollfd stop = {stop_fd.get(), POLLIN, 0};
          while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
          }
          return;
        }
      }
    }
  });

  // Each result is written by one thread and read after the block below, whose end joins both. Two
  // threads are needed because a child blocked on one full pipe would never finish the other.
  Result<void> out_res, err_res;
  {
    std::jthread out_copy([&] { out_res = writeOutput(out_r.get(), abort_fd.get(), out_w); });
    std::jthread err_copy([&] { err_res = writeOutput(err_r.get(), abort_fd.get(), err_w); });
  }
  copies_done = true;
  // Wait for the end without reaping, so the group id stays reserved while the supervisor may
  // still signal it.
  siginfo_t info{};
  // The child may close its outputs long before it exits. The supervisor is still running during
  // this wait, so a cancellation continues to work.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The supervisor is joined before the reap so that it cannot signal a group id that has been
  // given to someone else.
  Signal(stop_fd.get());
  supervisor.join();
  // The callback holds only the number of ctx_fd, so it is stopped while that descriptor is still
  // open.
  on_done.Stop();
  // Nothing the CLI started outlives it: what is left in its group is stopped before the reap.
  if (pgwatch::HasLiveMembers(pid)) {
    if (logger_) {
      logger_(
          "[WARN] Zorvane command exited, but processes it started were still running; "
          "stopping them");
    }
    pgwatch::StopGroup(pid, kStopGrace);
  }
  pgwatch::Remove(pid);  // before the reap frees the group id
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::optional<Error> wait_err;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) wait_err = Error(StatusText(status));
  // An ended context takes precedence even over exit status 0. The text is that of the wait error
  // if there is one, such as "signal: interrupt", and the collected standard error is not added.
  if (auto err = ctx.Err()) {
    return Fail(Error::Typed(cmdErr{wait_err, *err}, (wait_err ? *wait_err : *err).Message(),
                             wait_err ? std::vector<Error>{*wait_err} : std::vector<Error>{}));
  }
  // Puts the standard error on the lines after the message, as in "exit status 1\nboom\n", and
  // keeps the original error as the cause.
  auto with_stderr = [&](const Error& e) {
    return Error(fmt::format("{}\n{}", e.Message(), collected_stderr), {e});
  };
  // The exit status is reported before a copy error, so a failed destination shows only when the
  // CLI itself succeeded.
  if (wait_err) return Fail(with_stderr(*wait_err));
  if (!out_res) return Fail(with_stderr(out_res.error()));
  if (!err_res) return Fail(with_stderr(err_res.error()));
  return {};
}

Result<VersionInfo> Zorvane::version(const Context& ctx) const {
  std::string out;
  Writer capture = [&out](std::string_view chunk) -> Result<void> {
    out.append(chunk);
    return {};
  };
  if (auto r = runZorvaneCmd(ctx, buildZorvaneCmd(nullptr, {"version", "-json"}), capture); !r) {
    return Fail(r.error());
  }
  // An answer that is not JSON at all (an older CLI's plain text) is asked for again in text.
  if (!json::Document::ParseView(out, zvjson::kReadLimits)) return versionFromPlaintext(ctx);
  // JSON with unusable content is an error here and does not lead to the plain text run.
  return internal::parseJsonVersionOutput(out);
}

Result<VersionInfo> Zorvane::versionFromPlaintext(const Context& ctx) const {
  std::string out;
  Writer capture = [&out](std::string_view chunk) -> Result<void> {
    out.append(chunk);
    return {};
  };
  if (auto r = runZorvaneCmd(ctx, buildZorvaneCmd(nullptr, {"version"}), capture); !r) {
    return Fail(r.error());
  }
  auto info = internal::parsePlaintextVersionOutput(out);
  if (!info) return Fail(Errorf("unable to parse version: {}", info.error()));
  return info;
}

// The lock is held during the whole run, so callers that arrive meanwhile wait and then use the
// cached answer instead of starting the CLI again.
Result<VersionInfo> Zorvane::Version(const Context& ctx, bool skipCache) {
  std::lock_guard lock(versionLock_);
  if (!cached_ || skipCache) {
    auto v = version(ctx);
    if (!v) {
      // A failed refresh with skipCache also drops the older answer, so the next call runs the CLI
      // whatever its skipCache is.
      cached_.reset();
      return Fail(v.error());
    }
    cached_ = std::move(*v);
  }
  return *cached_;
}

}  // namespace zvk::zvexec
