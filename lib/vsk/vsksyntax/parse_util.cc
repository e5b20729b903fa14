#include "lib/vsk/vsksyntax/parse_util.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zvk::vsk::vsksyntax {
namespace {

constexpr uintptr_t kStackReserve = 256 * 1024;

// The lowest usable stack address of the calling thread, or 0 when it cannot be found.
uintptr_t ThreadStackLow() {
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<uintptr_t>(addr) : uintptr_t{0};
  }();
  return low;
}

}  // namespace

void Panic(std::string_view msg) {
  std::fprintf(stderr, "vsksyntax: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::abort();
}

bool StackNearlyExhausted() {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here < StackReserveStart();
}

uintptr_t StackReserveStart() {
  const uintptr_t low = ThreadStackLow();
  return low == 0 ? 0 : low + kStackReserve;
}

}  // namespace zvk::vsk::vsksyntax
