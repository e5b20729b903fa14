#include "lib/vsk/vsksyntax/parse_util.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/dynval/number.h"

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

std::optional<vsk::Diagnostic> numberRangeError(std::string_view text, const dynval::Number& n,
                                                const vsk::Range& subject) {
  const bool tiny = dynval::UnderflowedToZero(text, n);
  if (n.IsFinite() && !tiny) return std::nullopt;
  std::string shown(text);
  if (shown.size() > 40) shown = shown.substr(0, 24) + "..." + shown.substr(shown.size() - 12);
  return Err("Invalid number literal",
             tiny ? fmt::format("The number {} is too close to zero: numbers other than zero are "
                                "at least about 3.1e-78914 in size.",
                                shown)
                  : fmt::format("The number {} is too large: numbers are at most about 1.6e78913 "
                                "in size.",
                                shown),
             subject);
}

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
