/*
 * Finds git on PATH, creates key and other private files for git commands, builds the ssh command
 * line and strips `.git` entries from a checkout. The known-hosts path and the private directory
 * are process-wide, share one mutex and are handed out as copies. SetPrivateDir has to run before
 * SetupSSHKey and NewPrivateFile for their files to land there, and SetKnownHostsFile before
 * SSHOptions for new host keys to be accepted. SSHCommand quotes the words of SSHOptions, which
 * takes its timeouts from NetworkBoundSeconds.
 */
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/components/files.h"
#include "lib/base/gofmt.h"
#include "lib/base/shell.h"
#include "lib/pathx/pathx.h"
#include "lib/retryhttp/client.h"

namespace zvk::gitbinutil {
namespace {

std::mutex known_hosts_mu;
std::string known_hosts;  // guarded by known_hosts_mu
std::string private_dir;  // guarded by known_hosts_mu

// The first regular file named `name` with an execute bit in a directory of PATH. An empty
// PATH entry means the current directory.
Result<std::string> LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  // `<=` gives a trailing empty entry its turn: for "/a:" the starts are 0 and 3, and the second
  // yields ".". An unset PATH is read as "", so only the current directory is searched.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    // stat follows links, so a link to an executable counts; one execute bit of owner, group or
    // others is enough.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    start = end + 1;
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

}  // namespace

bool HasProvidedGit() { return LookPath("git").has_value(); }

Result<std::string> GetProvidedGitPath() {
  auto p = LookPath("git");
  if (!p) return Fail(Errorf("failed to find 'git' binary: {}", p.error()));
  return p;
}

bool IsSSHRemote(std::string_view repo_url) {
  auto starts = [&](std::string_view prefix) {
    if (repo_url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(repo_url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return !starts("http://") && !starts("https://");
}

Result<std::string> SetupSSHKey(std::string_view key) {
  std::string dir = PrivateDir();
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? std::string(tmp) : std::string("/tmp");
  }
  // mkstemp replaces the six X's in place, so `path` then holds the real name.
  std::string path = dir + "/ssh-key-XXXXXX";
  // mkstemp creates the file 0600 with O_EXCL, so no other file or link is ever written.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return Fail(fmt::format("open {}: {}", path, components::ErrnoText(errno)));
  }
  // write may take only part of the key, so the loop resumes at `done`; an empty key skips it and
  // leaves an empty file.
  for (size_t done = 0; done < key.size();) {
    const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(fmt::format("write {}: {}", path, components::ErrnoText(err)));
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error can surface only at close, so a failure here discards the file too.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(fmt::format("close {}: {}", path, components::ErrnoText(err)));
  }
  return path;
}

Result<void> SetKnownHostsFile(std::string path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // An operator may have seeded it: keep it, as long as it is a plain file and not a link.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    return Fail(fmt::format("open {}: {}", path, components::ErrnoText(errno)));
  }
  struct stat st {};
  // Checks the opened descriptor rather than the name, which could point elsewhere by now. A
  // directory opens read-only and is refused here; the earlier setting then stays.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return Fail(fmt::format("known hosts file {} is not a regular file", path));
  std::lock_guard lock(known_hosts_mu);
  known_hosts = std::move(path);
  return {};
}

std::string KnownHostsFile() {
  std::lock_guard lock(known_hosts_mu);
  return known_hosts;
}

Result<void> SetPrivateDir(std::string path) {
  namespace fs = std::filesystem;
  // Only forgets the setting: it returns before remove_all, so the directory on disk is untouched.
  if (path.empty()) {
    std::lock_guard lock(known_hosts_mu);
    private_dir.clear();
    return {};
  }
  std::error_code ec;
  // A link in its place is removed, not followed: remove_all never descends through one.
  fs::remove_all(path, ec);
  if (ec) return Fail(fmt::format("unlinkat {}: {}", path, ec.message()));
  // The data directory itself may not exist yet: it is made too (0700).
  if (auto ok = components::MkdirAll(path); !ok) return Fail(ok.error());
  std::lock_guard lock(known_hosts_mu);
  private_dir = std::move(path);
  return {};
}

std::string PrivateDir() {
  std::lock_guard lock(known_hosts_mu);
  return private_dir;
}

std::string NewPrivateFile(std::string_view prefix) {
  const std::string dir = PrivateDir();
  // Unlike SetupSSHKey, there is no fallback to the temporary directory.
  if (dir.empty()) return "";
  std::string path = dir + "/" + std::string(prefix) + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return "";
  ::close(fd);
  return path;
}

Result<void> RemoveGitDir(const std::string& dir) {
  std::error_code ec;
  const std::string git = pathx::Join({dir, ".git"});
  std::filesystem::remove_all(git, ec);
  if (ec) return Fail(fmt::format("unlinkat {}: {}", git, ec.message()));
  return {};
}

Result<void> RemoveSubmoduleGitLinks(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  // A failed increment also ends the walk, so `ec` is checked again after the loop to tell an
  // error from the end.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (it.depth() == 0 && p.filename() == ".git") {
      it.disable_recursion_pending();  // the repository's own, removed with RemoveGitDir
      continue;
    }
    if (p.filename() != ".git") continue;
    // Must precede the next increment, which would otherwise try to enter the directory just
    // removed.
    it.disable_recursion_pending();
    fs::remove_all(p, ec);
    if (ec) return Fail(fmt::format("unlinkat {}: {}", p.string(), ec.message()));
  }
  if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
  return {};
}

int64_t NetworkBoundSeconds(std::chrono::milliseconds bound) {
  const int64_t seconds = std::chrono::ceil<std::chrono::seconds>(bound).count();
  // 1500 ms gives 2 and 0 ms gives 1. A zero would reach ServerAliveInterval, where it turns the
  // probes off.
  return seconds < 1 ? 1 : seconds;
}

std::vector<std::string> SSHOptions(const std::string& key_path, std::chrono::milliseconds bound) {
  const std::string known = KnownHostsFile();
  std::vector<std::string> opts = {"-F", "/dev/null"};
  // With "yes" ssh refuses an unknown host instead of asking, and /dev/null supplies no entries;
  // "accept-new" records unknown hosts but still refuses a changed key.
  if (known.empty()) {
    opts.insert(opts.end(),
                {"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=/dev/null"});
  } else {
    opts.insert(opts.end(),
                {"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + known});
  }
  // A server that never completes the handshake fails the connection after the bound; one that
  // goes silent later is given up after two unanswered keep-alive probes half a bound apart.
  const int64_t seconds = NetworkBoundSeconds(bound);
  // Half is rounded up: 30 gives 15, 3 gives 2, and 1 stays 1 instead of dropping to 0.
  opts.insert(opts.end(), {"-o", fmt::format("ConnectTimeout={}", seconds), "-o",
                           fmt::format("ServerAliveInterval={}", (seconds + 1) / 2), "-o",
                           "ServerAliveCountMax=2"});
  opts.insert(opts.end(), {"-o", "IdentitiesOnly=yes", "-i", key_path});
  return opts;
}

std::string ShellWord(std::string_view word) {
  // An empty word needs quotes too, or the shell would drop it.
  if (!word.empty() && word.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789=/._-") ==
                           std::string_view::npos) {
    return std::string(word);
  }
  return ShellQuote(word);
}

std::string SSHCommand(const std::string& key_path, std::chrono::milliseconds bound) {
  std::string out = "ssh";
  // Quoting word by word lets the shell split the line back into exactly the list from SSHOptions.
  for (const std::string& word : SSHOptions(key_path, bound)) out += ' ' + ShellWord(word);
  return out;
}

}  // namespace zvk::gitbinutil
