// Small file helpers shared by the run's download and transfer steps.
#pragma once

#include <cstring>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::zorvane {

// The system's text for `err` as an error.
inline Error ErrnoError(int err) { return Error(std::strerror(err)); }

// A single file-name component: names from job data that become paths must not leave their
// directory (no separator, not "." or "..", not empty, no NUL).
inline bool OneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace zvk::zorvane
