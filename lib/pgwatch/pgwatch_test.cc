// The watchdog with real processes: a forked "program" starts the helper and a process group
// whose leader has a child of its own, and ends (killed or by exiting); the registered group must
// be gone within seconds, an unregistered one must be left alone.
#include "lib/pgwatch/pgwatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zvk::pgwatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or a zombie waiting for whoever inherited it to reap it.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Waits (generously) until every process is gone.
bool AllGone(const std::vector<pid_t>& pids) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    bool gone = true;
    for (pid_t p : pids) gone = gone && Gone(p);
    if (gone) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A value of /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) {
      const size_t v = line.find_first_not_of(" \t", key.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "";
}

// A shell running `script`, leading a process group of its own, its standard output on `out_fd`.
pid_t SpawnGroup(int out_fd, const char* script = "sleep 600 & echo $!; wait") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"/bin/sh", "-c", script, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

struct Program {
  pid_t pid = -1;
  pid_t helper = 0;
  std::vector<pid_t> watched;  // leader and child of the registered group
  std::vector<pid_t> removed;  // leader and child of a group registered and then removed
};

// Forks the program: it starts the helper, two groups, registers both and removes the second,
// reports the pids on a pipe, then waits for `end` (a byte on its standard input: 'x' exits).
Program StartProgram(int* control) {
  int report[2], ctl[2];
  if (::pipe(report) != 0 || ::pipe(ctl) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(ctl[1]);
    if (!Start(1000ms)) ::_exit(2);
    int32_t pids[5] = {HelperPid(), 0, 0, 0, 0};
    for (int g = 0; g < 2; ++g) {
      int out[2];
      if (::pipe(out) != 0) ::_exit(3);
      pids[1 + 2 * g] = SpawnGroup(out[1]);
      ::close(out[1]);
      Add(pids[1 + 2 * g]);
      char buf[32] = {};
      ssize_t n = 0, got;
      while (n < static_cast<ssize_t>(sizeof buf) - 1 &&
             (got = ::read(out[0], buf + n, sizeof buf - 1 - n)) > 0) {
        n += got;
        if (std::memchr(buf, '\n', n)) break;
      }
      ::close(out[0]);
      pids[2 + 2 * g] = std::atoi(buf);
    }
    Remove(pids[3]);
    if (::write(report[1], pids, sizeof pids) != sizeof pids) ::_exit(4);
    char c = 0;
    (void)!::read(ctl[0], &c, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(ctl[0]);
  *control = ctl[1];
  Program p;
  p.pid = pid;
  int32_t pids[5] = {};
  size_t n = 0;
  ssize_t got;
  while (n < sizeof pids &&
         (got = ::read(report[0], reinterpret_cast<char*>(pids) + n, sizeof pids - n)) > 0) {
    n += static_cast<size_t>(got);
  }
  ::close(report[0]);
  if (n != sizeof pids) return p;
  p.helper = pids[0];
  p.watched = {pids[1], pids[2]};
  p.removed = {pids[3], pids[4]};
  return p;
}

TEST(PgwatchTest, RegisteredGroupsEndWithTheProgramHoweverItEnds) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "program killed" : "program exited");
    int control = -1;
    Program p = StartProgram(&control);
    ASSERT_GT(p.pid, 0);
    ASSERT_GT(p.helper, 0);
    ASSERT_EQ(p.watched.size(), 2u);
    for (pid_t q : p.watched) ASSERT_GT(q, 0);
    for (pid_t q : p.removed) ASSERT_GT(q, 0);

    // The helper idles as one thread blocked in a read, holding nothing of the program but its
    // socket, and ignores the stop signals. It sets itself up after the fork, so the test waits
    // (generously) for its last step: closing what it inherited down to four descriptors.
    EXPECT_EQ(StatusField(p.helper, "Threads"), "1");
    const fs::path fd_dir = fs::path("/proc") / std::to_string(p.helper) / "fd";
    auto open_fds = [&] {
      std::vector<std::string> fds;
      for (const auto& e : fs::directory_iterator(fd_dir)) fds.push_back(e.path().filename());
      return fds.size();
    };
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         open_fds() != 4 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(open_fds(), 4u);
    const unsigned long ignored = std::stoul(StatusField(p.helper, "SigIgn"), nullptr, 16);
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) {
      EXPECT_NE(ignored & (1UL << (s - 1)), 0u) << "signal " << s;
    }
    EXPECT_EQ(::getpgid(p.helper), p.helper);

    if (killed) {
      ::kill(p.pid, SIGKILL);
    } else {
      (void)!::write(control, "x", 1);
    }
    ::close(control);
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    EXPECT_TRUE(AllGone(p.watched)) << "a registered group outlived its program";
    EXPECT_TRUE(AllGone({p.helper}));
    // The removed group was not signalled: its leader and child still run.
    for (pid_t q : p.removed) EXPECT_FALSE(Gone(q));
    ::kill(-p.removed[0], SIGKILL);
    EXPECT_TRUE(AllGone(p.removed));
  }
}

// A group that ignores SIGTERM is killed after the grace.
TEST(PgwatchTest, AGroupIgnoringSIGTERMIsKilledAfterTheGrace) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t program = ::fork();
  if (program == 0) {
    if (!Start(500ms)) ::_exit(2);
    int out[2];
    if (::pipe(out) != 0) ::_exit(3);
    int32_t leader = SpawnGroup(out[1], "trap '' TERM; echo ready; while :; do sleep 1; done");
    ::close(out[1]);
    Add(leader);
    char line[16];
    if (::read(out[0], line, sizeof line) <= 0) ::_exit(4);  // the trap is set
    if (::write(report[1], &leader, sizeof leader) != sizeof leader) ::_exit(5);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  int32_t leader = 0;
  ASSERT_EQ(::read(report[0], &leader, sizeof leader), static_cast<ssize_t>(sizeof leader));
  ::close(report[0]);
  ASSERT_GT(leader, 0);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(AllGone({leader}));
}

// A group whose leader has exited (not reaped) keeps the processes it left behind: they count as
// live members, the exited leader does not, and StopGroup ends them, by SIGTERM or after the
// grace by SIGKILL.
TEST(PgwatchTest, StopGroupEndsWhatAnExitedLeaderLeftBehind) {
  struct Case {
    const char* name;
    const char* script;
    bool leftover;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"nothing left", "echo 0", false},
           {"ends on terminate", "sleep 600 >/dev/null 2>&1 & echo $!", true},
           // The child says its pid once its trap is set, then lets go of the output.
           {"ignores terminate",
            R"(sh -c 'trap "" TERM; echo $$; exec >&-; while :; do sleep 1; done' &)", true}}) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t leader = SpawnGroup(out[1], c.script);
    ::close(out[1]);
    ASSERT_GT(leader, 0);
    char buf[32] = {};
    ssize_t n = 0, got;
    while (n < static_cast<ssize_t>(sizeof buf) - 1 &&
           (got = ::read(out[0], buf + n, sizeof buf - 1 - n)) > 0) {
      n += got;
      if (std::memchr(buf, '\n', static_cast<size_t>(n))) break;
    }
    ::close(out[0]);
    const pid_t child = std::atoi(buf);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(HasLiveMembers(leader), c.leftover);
    if (c.leftover) {
      ASSERT_GT(child, 0);
      EXPECT_TRUE(StopGroup(leader, 200ms));
      EXPECT_TRUE(AllGone({child}));
      EXPECT_FALSE(HasLiveMembers(leader));
    }
    ::waitpid(leader, nullptr, 0);
  }
}

}  // namespace
}  // namespace zvk::pgwatch
