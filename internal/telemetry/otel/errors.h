// The process-wide handler of errors that the telemetry pipeline meets in the background (failed
// exports, dropped spans); nobody waits for those, so they are handed here.
#pragma once

#include <functional>

#include "lib/base/error.h"

namespace zvk::otel {

using ErrorHandler = std::function<void(const Error&)>;

// Replaces the handler; an absent one restores the default, which prints the error on standard
// error.
void SetErrorHandler(ErrorHandler handler);
// Passes `err` to the current handler. Safe from any thread; the handler runs unlocked.
void Handle(const Error& err);

}  // namespace zvk::otel
