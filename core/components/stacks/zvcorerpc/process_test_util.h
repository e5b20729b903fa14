// Test helpers: whether a process is gone, seen from outside as kill(pid, 0) does.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zvk::zvcorerpc::testutil {

// True when no process `pid` runs: kill(pid, 0) fails, or only its zombie is left for a parent
// (init, in a container perhaps a slow one) to reap.
inline bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

// Gone within a generous bound: a SIGKILL takes effect asynchronously.
inline bool WaitGone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zvk::zvcorerpc::testutil
