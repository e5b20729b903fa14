// The launcher's error for a failed system call on a path: "<op> <path>: <reason>".
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::launcher {

inline Error Errno(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace zvk::launcher
