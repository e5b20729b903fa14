/*
 * Opens a file that no directory entry names, either directly with O_TMPFILE or by creating a
 * randomly named one and unlinking it while its descriptor stays open.
 */
#include "lib/base/unnamed_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace zvk {

Result<int> UnnamedFile(const std::string& dir, std::string_view prefix) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These errors mean O_TMPFILE isn't supported here; others, such as a missing directory, are
  // final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Fail(fmt::format("cannot make a file in {}: {}", dir, std::strerror(errno)));
  }
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = fmt::format("{}/{}{:08x}{:08x}", dir, prefix, rd(), rd());
    const int f = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    // O_EXCL refuses an existing name, so another is drawn, up to 16 times.
    if (f < 0 && errno == EEXIST) continue;
    if (f < 0) return Fail(fmt::format("cannot make a file in {}: {}", dir, std::strerror(errno)));
    ::unlink(path.c_str());
    return f;
  }
  return Fail(fmt::format("cannot make a file in {}: every name is taken", dir));
}

}  // namespace zvk
