// Small file helpers shared by the run's download and transfer steps.
#pragma once

#include <cstring>
#include <span>
#include <string_view>

#include "lib/base/error.h"
#include "lib/retryhttp/io.h"
#include "lib/slug/slug.h"

namespace zvk::zorvane {

// The system's text for `err` as an error.
inline Error ErrnoError(int err) { return Error(std::strerror(err)); }

// A single file-name component: names from job data that become paths must not leave their
// directory (no separator, not "." or "..", not empty, no NUL).
inline bool OneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A response body read as the slug unpacker's input.
class bodyReader final : public slug::Reader {
 public:
  explicit bodyReader(retryhttp::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  retryhttp::Reader& r_;
};

}  // namespace zvk::zorvane
