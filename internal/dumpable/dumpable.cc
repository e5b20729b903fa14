/*
 * Clears the attribute with a single prctl call; on failure, errno becomes the error's cause, with
 * its first letter put in lower case.
 */
#include "internal/dumpable/dumpable.h"

#include <sys/prctl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace zvk::dumpable {

Result<void> Disable() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::string cause = std::strerror(errno);
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(cause[0]));
    return Fail(Errorf("prctl failed: {}", Error(cause)));
  }
  return {};
}

}  // namespace zvk::dumpable
