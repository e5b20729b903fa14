// The process's "dumpable" attribute: a process that holds the agent token clears it so that
// other processes of the same user can neither attach to it nor read its memory or core dumps.
#pragma once

#include "lib/base/error.h"

namespace zvk::dumpable {

// Sets the attribute to 0 through prctl. Failure: "prctl failed: <cause>".
[[nodiscard]] Result<void> Disable();

}  // namespace zvk::dumpable
