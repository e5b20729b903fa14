#include "internal/limitio/limitio.h"

#include <limits>

namespace zvk::limitio {

WriteResult Writer::Write(std::span<const char> p) {
  std::lock_guard lock(mu_);
  // count_ + p.size() > limit_, without overflowing.
  if (count_ > limit_ || static_cast<uint64_t>(limit_ - count_) < p.size()) {
    return {0, ErrLimitOverrun};
  }
  WriteResult r = wrapped_.Write(p);
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  count_ = r.n > kMax - static_cast<uint64_t>(count_) ? std::numeric_limits<int64_t>::max()
                                                      : count_ + static_cast<int64_t>(r.n);
  if (r.err) return r;
  // Only a sink that reports more bytes than it was given gets here.
  if (count_ > limit_) return {r.n, ErrLimitOverrun};
  return r;
}

}  // namespace zvk::limitio
