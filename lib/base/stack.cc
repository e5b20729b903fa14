/*
 * Compares the address of the current stack frame with the low end of the calling thread's stack
 * plus a reserve, so that deep recursion can stop in time. It also runs a function to completion
 * on a joined thread whose stack size the caller picks.
 */
#include "lib/base/stack.h"

#include <pthread.h>

namespace zvk {
namespace {

constexpr std::uintptr_t kStackReserve = 256 * 1024;

// The lowest usable stack address of the calling thread, or 0 when it cannot be found.
std::uintptr_t threadStackLow() {
  // Looked up once per thread and kept, since recursive code asks often; a failed lookup is kept
  // as 0 too.
  thread_local std::uintptr_t low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<std::uintptr_t>(addr) : std::uintptr_t{0};
  }();
  return low;
}

void* runStackThread(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

void RunWithStack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    fn();
    return;
  }
  pthread_t thread;
  // The new thread gets a pointer to the caller's `fn`, which stays valid because the join below
  // outlasts its use.
  const bool started =
      pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
      pthread_create(&thread, &attr, runStackThread, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    fn();
    return;
  }
  pthread_join(thread, nullptr);
}

bool StackNearlyExhausted() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < StackReserveStart();
}

std::uintptr_t StackReserveStart() {
  const std::uintptr_t low = threadStackLow();
  // With the stack's low end at 0x10000000, the result is 0x10040000.
  return low == 0 ? 0 : low + kStackReserve;
}

}  // namespace zvk
