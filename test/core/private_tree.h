// The check that nothing the agent leaves in its data or cache directory is open to group or
// others: every directory 0700, every file 0600 (executables 0700), whatever the umask the core
// runs with (the end-to-end tests start it under umask 022).
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace zvk::coretest {

// "<path> <mode>" of each entry beneath `root` (not `root` itself) with a permission bit for group
// or others; links are not followed and have no mode of their own. Top-level entries named in
// `skip` (what the test itself made there, such as the operator's hooks) are left out with
// everything beneath them.
inline std::vector<std::string> OpenToOthers(const std::filesystem::path& root,
                                             const std::set<std::string>& skip = {}) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (it.depth() == 0 && skip.contains(p.filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) {
      out.push_back(fmt::format("{} {:04o}", fs::relative(p, root).string(), st.st_mode & 07777));
    }
  }
  return out;
}

}  // namespace zvk::coretest
