// How a stack job's time limit (the job data's "timeout") is laid over the job's context.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "lib/base/context.h"

namespace zvk::stacks {

// Derives from the job's context the context that the limit ends, with its cancel function. The
// limit's end must look like a passed deadline (Err() kDeadlineExceeded). The agent's is
// WithTimeout; tests end the limit once the condition they wait for holds.
using jobTimeLimit = std::function<std::pair<Context, CancelFunc>(const Context& job_ctx,
                                                                  std::chrono::nanoseconds limit)>;

}  // namespace zvk::stacks
