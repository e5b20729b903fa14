// The process-wide set-up of the in-process git library and its error texts.
#pragma once

#include "lib/base/error.h"

namespace zvk::gitlib {

// Initialises the library once per process (thread-safe); every user calls it before its first
// library call. The library stays initialised until the process ends.
void Init();

// The library's error for a call that returned `code`: its last message on this thread, or the
// code when there is none.
[[nodiscard]] Error LastError(int code);

}  // namespace zvk::gitlib
