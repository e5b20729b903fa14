#include "core/components/files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zvk::components {
namespace fs = std::filesystem;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<void> MkdirAll(const fs::path& dir) {
  // Each missing directory is made here, from the top down, so that every one of them (not only
  // the last) is set to 0700, whatever the umask.
  fs::path path;
  for (const fs::path& part : dir.lexically_normal()) {
    if (part.empty()) continue;
    path /= part;
    if (::mkdir(path.c_str(), 0700) == 0) {
      if (::chmod(path.c_str(), 0700) != 0) {
        return Fail(fmt::format("chmod {}: {}", path.string(), ErrnoText(errno)));
      }
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(fmt::format("mkdir {}: {}", dir.string(), ErrnoText(err)));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(fmt::format("chmod {}: {}", dir.string(), ErrnoText(errno)));
  }
  return {};
}

Result<void> RemoveAll(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Fail(fmt::format("unlinkat {}: {}", dir.string(), ErrnoText(ec.value())));
  return {};
}

}  // namespace zvk::components
