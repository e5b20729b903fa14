/*
 * Keeps one replaceable error handler for the process behind a mutex and falls back to standard
 * error when none is set.
 */
#include "internal/telemetry/otel/errors.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

namespace zvk::otel {
namespace {

std::mutex& HandlerMutex() {
  static std::mutex mu;
  return mu;
}
ErrorHandler& CurrentHandler() {
  static ErrorHandler* h = new ErrorHandler();  // never destroyed: used from exiting tasks
  return *h;
}

void DefaultHandle(const Error& err) {
  std::string line = "telemetry: " + err.Message() + "\n";
  [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
}

}  // namespace

void SetErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(HandlerMutex());
  CurrentHandler() = std::move(handler);
}

void Handle(const Error& err) {
  ErrorHandler h;
  {
    // Copying under the lock lets the handler itself call SetErrorHandler without deadlock; a
    // replaced handler may still finish a call already begun.
    std::lock_guard lock(HandlerMutex());
    h = CurrentHandler();
  }
  if (h) {
    h(err);
  } else {
    DefaultHandle(err);
  }
}

}  // namespace zvk::otel
