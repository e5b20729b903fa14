// Jitter for periodic work and waits.
#pragma once

#include <chrono>

namespace zvk::splay {

// `d` plus a uniformly drawn random duration in [0, J), J being the larger of d/10 (integer
// nanoseconds, towards zero) and 3 seconds: 30 s gives [30 s, 33 s), one hour [60 min, 66 min).
// The generator is process-wide, seeded once with the time; it is not a cryptographic source.
std::chrono::nanoseconds Splay(std::chrono::nanoseconds d);

}  // namespace zvk::splay
