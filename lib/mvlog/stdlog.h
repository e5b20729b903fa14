// The standard-log adapter: turns free-form text lines (for example from a line-oriented logging
// facility) into leveled entries of a logger.
#pragma once

#include <memory>

#include "lib/mvlog/logger.h"

namespace zvk::mvlog {

// A writer that logs each written text as one entry of `log`; absent options count as all off.
// Write always reports the full input length and no error.
std::shared_ptr<Writer> NewStandardAdapter(LoggerPtr log, const StandardLoggerOptions* opts);

}  // namespace zvk::mvlog
