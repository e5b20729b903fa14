#include "lib/pgwatch/pgwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvk::pgwatch {
namespace {

// One message from the program to the helper: a socket pair of packets keeps each one whole.
struct Message {
  int32_t add;  // 1: the group is live; 0: it is gone
  int32_t pgid;
};

constexpr int kMaxGroups = 1024;
// The helper's end of the socket pair, moved here after the fork.
constexpr int kHelperFd = 3;

std::mutex start_mu;
std::atomic<int> program_fd{-1};
std::atomic<pid_t> helper_pid{0};

int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  timespec ts{.tv_sec = ms / 1000, .tv_nsec = static_cast<long>(ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The helper: runs in the forked child, so only async-signal-safe calls and no allocation.
[[noreturn]] void Helper(int fd, int grace_ms) {
  ::setpgid(0, 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2}) {
    ::sigaction(s, &ign, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "zvk-pgwatch", 0, 0, 0);
  // Nothing of the program stays open here but the socket: a pipe or socket held by the helper
  // would keep the program's peers from seeing its end.
  if (fd != kHelperFd && ::dup2(fd, kHelperFd) < 0) ::_exit(1);
  ::close_range(kHelperFd + 1, ~0U, 0);
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int t : {0, 1, 2}) ::dup2(null, t);
    if (null > 2) ::close(null);
  }

  pid_t groups[kMaxGroups];
  int count = 0;
  for (;;) {
    Message m{};
    const ssize_t n = ::recv(kHelperFd, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program has ended
    if (n != static_cast<ssize_t>(sizeof m) || m.pgid <= 0) continue;
    int at = 0;
    while (at < count && groups[at] != m.pgid) ++at;
    if (m.add != 0 && at == count && count < kMaxGroups) {
      groups[count++] = m.pgid;
    } else if (m.add == 0 && at < count) {
      groups[at] = groups[--count];
    }
  }

  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGTERM);
  const int64_t end = NowMs() + grace_ms;
  for (;;) {
    int live = 0;
    for (int i = 0; i < count; ++i) {
      if (::kill(-groups[i], 0) == 0 || errno == EPERM) groups[live++] = groups[i];
    }
    count = live;
    if (count == 0 || NowMs() >= end) break;
    SleepMs(20);
  }
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

void Send(bool add, pid_t pgid) {
  const int fd = program_fd.load();
  if (fd < 0 || pgid <= 0) return;
  const Message m{.add = add ? 1 : 0, .pgid = static_cast<int32_t>(pgid)};
  // A helper that is gone (killed by hand) makes this fail with EPIPE; nothing is left to tell.
  while (::send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<void> Start(std::chrono::milliseconds grace) {
  std::lock_guard lock(start_mu);
  if (program_fd.load() >= 0) return {};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(std::string("process group watchdog: socketpair: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return Fail(std::string("process group watchdog: fork: ") + std::strerror(err));
  }
  if (pid == 0) Helper(sv[1], static_cast<int>(grace.count()));
  ::close(sv[1]);
  helper_pid = pid;
  program_fd = sv[0];
  return {};
}

pid_t HelperPid() { return helper_pid.load(); }

void Add(pid_t pgid) { Send(true, pgid); }

void Remove(pid_t pgid) { Send(false, pgid); }

namespace {

// Calls `on_member` with each live (not zombie) member of process group `pgid` found in the
// process table, until it returns false; false when there is no process table to read.
template <class F>
bool forEachLiveMember(pid_t pgid, F&& on_member) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const int proc_fd = ::dirfd(proc);
  for (bool more = true; more;) {
    const dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string stat_name = std::string(e->d_name) + "/stat";
    const int fd = ::openat(proc_fd, stat_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == pgid && state != 'Z' && state != 'X') {
      more = on_member(static_cast<pid_t>(std::atol(e->d_name)));
    }
  }
  ::closedir(proc);
  return true;
}

}  // namespace

bool HasLiveMembers(pid_t pgid) {
  if (pgid <= 0) return false;
  bool live = false;
  if (!forEachLiveMember(pgid, [&](pid_t) { return !(live = true); })) {
    return ::kill(-pgid, 0) == 0;  // no process table: assume the worst
  }
  return live;
}

std::vector<pid_t> Members(pid_t pgid) {
  std::vector<pid_t> out;
  if (pgid <= 0) return out;
  (void)forEachLiveMember(pgid, [&](pid_t pid) {
    out.push_back(pid);
    return true;
  });
  return out;
}

bool WaitGone(pid_t pgid, std::chrono::nanoseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  bool live;
  while ((live = HasLiveMembers(pgid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !live;
}

bool StopGroup(pid_t pgid, std::chrono::nanoseconds grace) {
  if (pgid <= 0) return true;
  ::kill(-pgid, SIGTERM);
  if (WaitGone(pgid, grace)) return true;
  ::kill(-pgid, SIGKILL);
  return WaitGone(pgid, kKillWait);
}

}  // namespace zvk::pgwatch
