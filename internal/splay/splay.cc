#include "internal/splay/splay.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

namespace zvk::splay {
namespace {

constexpr std::chrono::nanoseconds kMinJitter = std::chrono::seconds(3);

struct Source {
  std::mutex mu;
  std::mt19937_64 gen{
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

Source& source() {
  static Source s;
  return s;
}

}  // namespace

std::chrono::nanoseconds Splay(std::chrono::nanoseconds d) {
  const std::chrono::nanoseconds span = std::max(d / 10, kMinJitter);
  int64_t extra = 0;
  {
    Source& s = source();
    std::lock_guard lock(s.mu);
    extra = std::uniform_int_distribution<int64_t>(0, span.count() - 1)(s.gen);
  }
  // A duration near the top of the range would overflow; it stays at the largest one.
  if (d.count() > std::numeric_limits<int64_t>::max() - extra) {
    return std::chrono::nanoseconds::max();
  }
  return d + std::chrono::nanoseconds(extra);
}

}  // namespace zvk::splay
