// Files without a name, for data that must leave memory but never be seen by anyone else.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk {

// An open 0600 file in `dir` that has no name: made with O_TMPFILE, or where the file system
// cannot, under a random name starting with `prefix` (O_EXCL|O_NOFOLLOW) that is removed at once.
// It is gone when its descriptor closes, whatever happens to the program. The caller owns the
// descriptor.
[[nodiscard]] Result<int> UnnamedFile(const std::string& dir, std::string_view prefix);

}  // namespace zvk
