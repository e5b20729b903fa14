#include "lib/plugin/internal/cmdrunner/cmdrunner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <unordered_map>

#include "lib/platform/platform.h"

namespace zvk::plugin::cmdrunner {
namespace {

Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

std::string UserName(uid_t uid) {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return "?";
  return out->pw_name;
}

std::string GroupName(gid_t gid) {
  std::array<char, 4096> buf{};
  group gr{};
  group* out = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &out) != 0 || out == nullptr) return "?";
  return out->gr_name;
}

// The file's type letters and permission bits, "-rwxr-xr-x" for a plain executable.
std::string ModeString(mode_t m) {
  std::string out;
  if (S_ISDIR(m)) out += 'd';
  if (S_ISLNK(m)) out += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) out += 'D';
  if (S_ISFIFO(m)) out += 'p';
  if (S_ISSOCK(m)) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (S_ISCHR(m)) out += 'c';
  if (m & S_ISVTX) out += 't';
  if (out.empty()) out = "-";
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

std::string ElfMachineName(uint16_t m) {
  static const std::unordered_map<uint16_t, std::string_view> kNames = {
      {0, "EM_NONE"},     {1, "EM_M32"},          {2, "EM_SPARC"},      {3, "EM_386"},
      {4, "EM_68K"},      {5, "EM_88K"},          {7, "EM_860"},        {8, "EM_MIPS"},
      {9, "EM_S370"},     {10, "EM_MIPS_RS3_LE"}, {15, "EM_PARISC"},    {20, "EM_PPC"},
      {21, "EM_PPC64"},   {22, "EM_S390"},        {40, "EM_ARM"},       {42, "EM_SH"},
      {43, "EM_SPARCV9"}, {50, "EM_IA_64"},       {62, "EM_X86_64"},    {183, "EM_AARCH64"},
      {243, "EM_RISCV"},  {247, "EM_BPF"},        {258, "EM_LOONGARCH"}};
  auto it = kNames.find(m);
  return it == kNames.end() ? std::to_string(m) : std::string(it->second);
}

std::string MachoCpuName(uint32_t cpu) {
  switch (cpu) {
    case 7:
      return "Cpu386";
    case 0x01000007:
      return "CpuAmd64";
    case 12:
      return "CpuArm";
    case 0x0100000c:
      return "CpuArm64";
    case 18:
      return "CpuPpc";
    case 0x01000012:
      return "CpuPpc64";
    default:
      return std::to_string(cpu);
  }
}

uint32_t Load(const unsigned char* p, int n, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    v |= uint32_t{p[big ? n - 1 - i : i]} << (8 * i);
  }
  return v;
}

// The architecture line of an ELF, Mach-O or PE file; empty for any other file.
std::string ArchitectureLine(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::array<unsigned char, 64> head{};
  f.read(reinterpret_cast<char*>(head.data()), head.size());
  const auto n = static_cast<size_t>(f.gcount());
  const std::string_view cur = platform::Arch();
  if (n >= 20 &&
      std::memcmp(head.data(),
                  "\x7f"
                  "ELF",
                  4) == 0 &&
      (head[5] == 1 || head[5] == 2)) {
    const auto machine = static_cast<uint16_t>(Load(&head[18], 2, head[5] == 2));
    return fmt::format("  ELF architecture: {} (current architecture: {})\n",
                       ElfMachineName(machine), cur);
  }
  if (n >= 8) {
    const uint32_t le = Load(head.data(), 4, false);
    const uint32_t be = Load(head.data(), 4, true);
    for (auto [magic, big] : {std::pair{le, false}, std::pair{be, true}}) {
      if (magic == 0xfeedface || magic == 0xfeedfacf) {
        return fmt::format("  MachO architecture: {} (current architecture: {})\n",
                           MachoCpuName(Load(&head[4], 4, big)), cur);
      }
    }
  }
  if (n >= 0x40 && head[0] == 'M' && head[1] == 'Z') {
    const uint32_t off = Load(&head[0x3c], 4, false);
    std::array<unsigned char, 6> pe{};
    f.clear();
    f.seekg(off);
    f.read(reinterpret_cast<char*>(pe.data()), pe.size());
    if (f.gcount() == 6 && std::memcmp(pe.data(), "PE\0\0", 4) == 0) {
      return fmt::format("  PE architecture: {} (current architecture: {})\n",
                         platform::ArchOfPEMachine(Load(&pe[4], 2, false)), cur);
    }
  }
  return "";
}

// The environment with later entries replacing earlier ones of the same name.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::map<std::string, size_t> index;
  for (const std::string& e : env) {
    std::string name = e.substr(0, e.find('='));
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = e;
    } else {
      index.emplace(std::move(name), out.size());
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace

std::optional<Error> ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string text = name ? name : fmt::format("signal {}", WTERMSIG(status));
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error(fmt::format("signal: {}", text));
  }
  return Error(fmt::format("wait status {}", status));
}

PipeReader::PipeReader(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PipeReader::~PipeReader() {
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Result<size_t> PipeReader::Read(std::span<char> buf) {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    if (::poll(fds.data(), wake_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (fds[1].revents != 0) return 0;  // closed
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError("read", errno));
    }
    return static_cast<size_t>(n);
  }
}

void PipeReader::Close() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

Result<std::shared_ptr<CmdRunner>> NewCmdRunner(mvlog::LoggerPtr logger, runner::Cmd cmd) {
  std::shared_ptr<CmdRunner> r(new CmdRunner(std::move(logger), std::move(cmd)));
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(ErrnoError("pipe", e));
  }
  r->stdout_ = std::make_shared<PipeReader>(out[0]);
  r->stderr_ = std::make_shared<PipeReader>(err[0]);
  r->stdout_w_ = out[1];
  r->stderr_w_ = err[1];
  return r;
}

CmdRunner::~CmdRunner() {
  if (stdout_w_ >= 0) ::close(stdout_w_);
  if (stderr_w_ >= 0) ::close(stderr_w_);
}

Result<void> CmdRunner::Start(const Context&) {
  std::vector<std::string> args =
      cmd_.Args.empty() ? std::vector<std::string>{cmd_.Path} : cmd_.Args;
  logger_->Debug("starting plugin", "path", cmd_.Path, "args", args);

  std::vector<std::string> env = DedupEnv(cmd_.Env);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Everything the child needs is prepared before the fork: between fork and exec the child
  // only makes system calls.
  const int stdin_fd = cmd_.Stdin;
  const char* dir = cmd_.Dir.empty() ? nullptr : cmd_.Dir.c_str();
  const char* path = cmd_.Path.c_str();
  const int out_w = stdout_w_, err_w = stderr_w_;
  int status_pipe[2];  // the child reports a failed exec here; closed by a successful one
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return Fail(Error(fmt::format("fork/exec {}: {}", cmd_.Path, std::strerror(errno))));
  }
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return Fail(Error(fmt::format("fork/exec {}: {}", cmd_.Path, std::strerror(e))));
  }
  if (pid == 0) {
    // The child: a process group of its own, so that a kill reaches whatever it started in it,
    // and a termination signal when the host dies. A host that died before the request took
    // effect is seen by the changed parent.
    auto fail = [&](int e) {
      [[maybe_unused]] ssize_t n = ::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    int in = stdin_fd;
    if (in < 0) {
      in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (in < 0) fail(errno);
    }
    for (auto [from, to] : {std::pair{in, 0}, std::pair{out_w, 1}, std::pair{err_w, 2}}) {
      // dup2 onto itself keeps close-on-exec set: clear it instead.
      if (from == to ? ::fcntl(to, F_SETFD, 0) != 0 : ::dup2(from, to) < 0) fail(errno);
    }
    if (dir && ::chdir(dir) != 0) fail(errno);
    // No blocked signals and the default handling of those this process may catch or ignore.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP, SIGCHLD})
      ::sigaction(s, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(path, argv.data(), envp.data());
    fail(errno);
  }
  ::close(status_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(status_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(status_pipe[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error(fmt::format("fork/exec {}: {}", cmd_.Path, std::strerror(exec_errno))));
  }
  ::close(stdout_w_);
  ::close(stderr_w_);
  stdout_w_ = stderr_w_ = -1;
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }
  logger_->Debug("plugin started", "path", cmd_.Path, "pid", static_cast<int64_t>(pid));
  return {};
}

Result<void> CmdRunner::Wait(const Context&) {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    pid = pid_;
  }
  if (pid == 0) return Fail("exec: not started");
  auto status = WaitAndReap(pid, mu_, reaped_);
  if (!status) return Fail(status.error());
  stdout_->Close();
  stderr_->Close();
  if (auto err = ExitError(*status)) return Fail(*err);
  return {};
}

Result<int> WaitAndReap(pid_t pid, std::mutex& mu, bool& reaped) {
  // Wait without reaping first, so that a concurrent kill never signals a recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("wait", errno));
  }
  int status = 0;
  std::lock_guard lock(mu);
  if (reaped) return Fail("exec: Wait was already called");
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoError("wait", errno));
  }
  reaped = true;
  return status;
}

Result<void> CmdRunner::Kill(const Context&) {
  std::lock_guard lock(mu_);
  if (pid_ == 0 || reaped_) return {};
  // The process leads its own group: the group goes too, with whatever the plugin started in it.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return Fail(ErrnoError("kill", errno));
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Fail(ErrnoError("kill", errno));
  return {};
}

std::string CmdRunner::ID() {
  std::lock_guard lock(mu_);
  return std::to_string(pid_);
}

std::string CmdRunner::Diagnose(const Context&) {
  return fmt::format(
      "This usually means\n  the plugin was not compiled for this architecture,\n  the plugin is "
      "missing dynamic-link libraries necessary to run,\n  the plugin is not executable by this "
      "process due to file permissions, or\n  the plugin failed to negotiate the initial Corvix "
      "protocol handshake\n{}",
      additionalNotesAboutCommand(cmd_.Path));
}

std::string additionalNotesAboutCommand(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  std::string notes = "\nAdditional notes about plugin:\n";
  notes += fmt::format("  Path: {}\n", path);
  notes += fmt::format("  Mode: {}\n", ModeString(st.st_mode));
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  notes += fmt::format("  Owner: {} [{}] (current: {} [{}])\n", st.st_uid, UserName(st.st_uid), uid,
                       UserName(uid));
  notes += fmt::format("  Group: {} [{}] (current: {} [{}])\n", st.st_gid, GroupName(st.st_gid),
                       gid, GroupName(gid));
  notes += ArchitectureLine(path);
  return notes;
}

bool pidAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

Result<void> pidWait(pid_t pid) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!pidAlive(pid)) return {};
  }
}

Result<void> CmdAttachedRunner::Kill(const Context&) {
  if (::kill(pid_, SIGKILL) != 0) return Fail(ErrnoError("kill", errno));
  return {};
}

Result<void> CmdAttachedRunner::Wait(const Context&) { return pidWait(pid_); }

}  // namespace zvk::plugin::cmdrunner
