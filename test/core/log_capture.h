// A log sink for the core program's output streams that tests read back.
#pragma once

#include "internal/telemetry/memory_scope.h"

namespace zvk::coretest {

using Capture = telemetry::MemoryLog;

}  // namespace zvk::coretest
