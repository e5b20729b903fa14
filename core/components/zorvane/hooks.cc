/*
 * Runs an operator's hook as one step of a run and computes the digest by which that step notices
 * a changed hooks directory. Execute checks the hook file, compares a fresh digest with hooksSum,
 * makes the stored environment file and only then starts the command; a failure at one stage ends
 * the step before the next. The digest comes from a recursive walk that feeds a single hash
 * context, so the order and framing of the fed pieces are part of the result: altering either
 * gives an unchanged tree a new digest.
 */
#include "core/components/zorvane/hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/rundir.h"
#include "internal/commands/commands.h"
#include "internal/errors/errors.h"
#include "internal/stream/stream.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {
namespace {

using digestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Feeds `s` and a NUL that ends it: no name or link target can hold one.
void feed(EVP_MD_CTX* ctx, std::string_view s) {
  EVP_DigestUpdate(ctx, s.data(), s.size());
  // Without the separator, "ab" then "c" would hash the same as "a" then "bc".
  EVP_DigestUpdate(ctx, "", 1);
}

// One letter per file type, so that a pipe and a file of one name differ.
char typeLetter(mode_t m) {
  if (S_ISREG(m)) return 'f';
  if (S_ISDIR(m)) return 'd';
  if (S_ISLNK(m)) return 'l';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISSOCK(m)) return 's';
  if (S_ISCHR(m)) return 'c';
  if (S_ISBLK(m)) return 'b';
  return '?';
}

// Feeds the content of the regular file open at `fd`, then its length.
Result<void> feedContent(EVP_MD_CTX* ctx, int fd, const std::string& path) {
  std::array<char, 32 * 1024> buf;
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that arrives before any byte was read is no failure of the file, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  // Content may itself hold NULs, so a terminator alone could not mark its end. A file holding
  // "one" feeds those three bytes, then "3" and a NUL.
  feed(ctx, std::to_string(total));
  return {};
}

// Opens `name` in `dirfd` for reading when it is (or, with `follow`, leads to) a regular file;
// -1 with errno 0 when it is something else. Never blocks on a pipe swapped in meanwhile.
int openRegular(int dirfd, const char* name, bool follow) {
  // O_NONBLOCK lets the open of a pipe return without a writer. Without `follow`, an entry that
  // has become a link makes the open fail, and errno tells the caller why.
  const int fd =
      ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st {};
  // The check is made on the open descriptor, so it speaks of the very file that will be read,
  // whatever happens to the name afterwards.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which may change errno itself; walk takes 0 as "skip this entry".
    errno = 0;
    return -1;
  }
  return fd;
}

// Feeds the entries of one directory and, through recursion, of those below it. `rel` is the path
// from the top, empty there, and goes into the digest; `root` serves only the error texts. `dirfd`
// stays the caller's to close.
Result<void> walk(EVP_MD_CTX* ctx, int dirfd, const std::string& root, const std::string& rel) {
  const std::string here = rel.empty() ? root : pathx::Join({root, rel});
  auto dirErr = [&](int err) {
    return Fail(Errorf("failed to checksum dir {}: {}", Quote(root), Errno("open", here, err)));
  };
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
  // `dirfd` open for the calls relative to it further down.
  const int dup = ::dup(dirfd);
  if (dup < 0) return dirErr(errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int err = errno;
    ::close(dup);
    return dirErr(err);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero beforehand.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return dirErr(read_err);
  // readdir gives the order of the file system, which can differ between equal trees; sorting
  // makes the digest repeatable.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    const std::string path = pathx::Join({root, child});
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(
          Errorf("failed to checksum dir {}: {}", Quote(root), Errno("lstat", path, errno)));
    }
    feed(ctx, child);
    // A regular file of mode 0755 feeds "f755". The mask keeps the set-uid, set-gid and sticky
    // bits along with the permissions; owner and times are not fed.
    feed(ctx, fmt::format("{}{:o}", typeLetter(st.st_mode), st.st_mode & 07777));
    if (S_ISDIR(st.st_mode)) {
      // If the directory was replaced by a link since the fstatat, this open fails and the walk
      // ends with an error instead of leaving the tree.
      const int sub =
          ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return dirErr(errno);
      const Fd guard(sub);
      if (auto ok = walk(ctx, sub, root, child); !ok) return ok;
      continue;
    }
    bool regular = S_ISREG(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      std::array<char, 4096> target{};
      const ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (n < 0) return Fail(Errorf("failed reading file: {}", Errno("readlink", path, errno)));
      // readlinkat does not terminate the text, so its return value gives the length.
      feed(ctx, std::string_view(target.data(), static_cast<size_t>(n)));
      struct stat to {};
      // Flags 0 resolve the link, unlike the lookup above. A failure here is fed as a mark of its
      // own, which typeLetter never returns, and does not fail the walk.
      if (::fstatat(dirfd, name.c_str(), &to, 0) != 0) {
        feed(ctx, "!");  // leads nowhere
        continue;
      }
      // A link to a directory adds only this "d" and is not descended into, so links that form a
      // cycle cannot make the walk endless.
      feed(ctx, std::string(1, typeLetter(to.st_mode)));
      regular = S_ISREG(to.st_mode);
    }
    if (!regular) continue;  // pipes, sockets, devices, links to them: never opened
    const int fd = openRegular(dirfd, name.c_str(), S_ISLNK(st.st_mode));
    if (fd < 0) {
      if (errno == 0) continue;  // replaced by something else meanwhile
      return Fail(Errorf("failed reading file: {}", Errno("open", path, errno)));
    }
    const Fd guard(fd);
    if (auto ok = feedContent(ctx, fd, path); !ok) return ok;
  }
  return {};
}

}  // namespace

// The top directory's own name and mode are not fed, only what lies below it. An empty directory
// still gives a full digest and so differs from a missing one.
Result<std::string> checksumDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Errorf("failed to checksum dir {}: {}", Quote(dir), Errno("open", dir, errno)));
  }
  const Fd guard(fd);
  digestPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256 unavailable");
  }
  if (auto ok = walk(ctx.get(), fd, dir, ""); !ok) return Fail(ok.error());
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  std::string hex;
  // Two digits per byte keep the leading zero: 10 becomes "0a", and the 32 bytes of SHA-256 always
  // give 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Error hookErr(const Error& err) { return Errorf("error executing hook: {}", err); }

void executeHookStep::failureMessage(const std::string& text) {
  stream->WriteSystemMessage(
      "\nFailed to execute {} hook!\n\nThe agent executing this run encountered an error "
      "executing a hook.\nThe operation will be recorded as failed. The error was:\n\n{}\n",
      name, text);
}

Result<void> executeHookStep::Execute(step::ProcessData&) {
  const std::string path = pathx::Join({hooksDir, "zorvane-" + name});
  struct stat st {};
  // stat follows links, so a hook may be a link to an executable elsewhere; the digest then covers
  // the target's content through the link.
  if (::stat(path.c_str(), &st) != 0) {
    // Having no such hook is normal: the step succeeds silently and no digest is computed.
    if (errno == ENOENT) return {};
    const Error err = Errno("stat", path, errno);
    failureMessage(err.Message());
    return Fail(hookErr(Errorf("failed to stat hook file {}: {}", Quote(path), err)));
  }
  if (!S_ISREG(st.st_mode)) {
    failureMessage(fmt::format("Hook file {} is not a regular file", Quote(path)));
    return Fail(errors::NewUserError(
        hookErr(Error(fmt::format("hook file {} is not a regular file", Quote(path))))));
  }
  if (::access(path.c_str(), X_OK) != 0) {
    failureMessage(fmt::format("Hook file {} is not executable", Quote(path)));
    return Fail(errors::NewUserError(
        hookErr(Error(fmt::format("hook file {} is not executable", Quote(path))))));
  }
  auto sum = checksumDir(hooksDir);
  if (!sum) return Fail(Errorf("failed to checksum hooks dir: {}", sum.error()));
  // The digest spans the whole directory, so a change to a file other than this hook stops it too.
  if (*sum != hooksSum) {
    stream->WriteSystemMessage(
        "\nUnexpected hook modification detected!\n\nChanges to files in the hooks directory "
        "were detected on the agent executing\nthis run. The hooks will not be run and the "
        "operation will be recorded as\nfailed. Modifying hooks by adding, removing, or changing "
        "any files in the hooks\ndirectory must be done before the agent is started.\n\nHooks "
        "directory: {}\n",
        hooksDir);
    return Fail(hookErr(Error("hook modification detected, aborting operation")));
  }

  // The hook writes the stored environment, often credentials, into a file the agent makes
  // first: owner-only whatever the umask, and never a link planted in its place.
  if (!storedEnvPath.empty()) {
    const size_t slash = storedEnvPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : storedEnvPath.substr(0, slash);
    // For "run/env" this passes "run" and "env". Without a slash, npos + 1 wraps to 0 and the
    // whole path is the name.
    auto made = replaceFile(dir, std::string_view(storedEnvPath).substr(slash + 1), "", 0600);
    if (!made) {
      failureMessage(made.error().Message());
      return Fail(hookErr(Errorf("failed to create environment file: {}", made.error())));
    }
  }

  const recordOnExit timer{telemetry.StartTimer("hook." + name)};
  telemetry.LogInfo("Executing hook", "hook", name);
  return telemetry.Trace("Executing hook", [&]() -> Result<void> {
    telemetry.TraceDebug("hook", name);
    (void)stream->Write(fmt::format("Executing {} hook...\n", name));
    // Only what the hook is meant to see: nothing of the agent's own environment.
    commands::Command c{.Path = path, .Dir = workingDir, .Env = std::vector<std::string>{}};
    c.Env->push_back("HOME=" + tempDir);
    // Set for hooks without a stored environment file too, then with nothing after the "=".
    c.Env->push_back("ZVK_AGENT_ENV=" + storedEnvPath);
    for (const auto& [k, v] : env) c.Env->push_back(k + "=" + v);
    c.Stdout = stream;
    c.Stderr = stream;
    c.Started = started;
    telemetry.TraceDebug("command", c.String());

    // No signal queue: cancels of the run do not reach hooks, only their time-outs do.
    commands::Options opts;
    opts.Telemetry = telemetry;
    opts.LeftoverHook = [this](const commands::Leftovers& left) {
      stream->WriteSystemMessage(
          "\nWARNING: The {} hook exited, but processes it started {}.\n{}\n", name,
          left.held_output ? "kept its output open" : "were still running", left.Outcome());
    };
    opts.SoftTimeout = std::chrono::seconds(timeout);
    opts.SoftTimeoutHook = [this] {
      stream->WriteSystemMessage(
          "\nWARNING: The {} hook has timed out and will now terminate!\n\nA {} second maximum "
          "run time for this operation was applied.\n",
          name, timeout);
    };
    opts.HardTimeout = hardTimeout;
    opts.HardTimeoutHook = [this] {
      stream->WriteSystemMessage(
          "\nERROR: The {0} hook has failed to complete or shutdown and will now be "
          "killed!\n\nAfter {1} seconds, the {0} hook was sent a graceful shutdown signal. The "
          "process\nwas given another {2} seconds to complete, but failed to exit within that "
          "time.\n",
          name, timeout, std::chrono::duration_cast<std::chrono::seconds>(hookHardTimeout).count());
    };
    auto code = commands::Run(c, opts);
    // A command that gave no exit code is traced as -1.
    telemetry.TraceDebug("exit_code", code ? *code : -1);
    if (!code) return Fail(Errorf("{} hook error: {}", name, code.error()));
    // An exit code other than 0 is reported as a user error, while a failure to run the command at
    // all, just above, is not.
    if (*code != 0) {
      return Fail(
          errors::NewUserError(Error(fmt::format("{} hook failed (exit {})", name, *code))));
    }
    return {};
  });
}

}  // namespace zvk::zorvane
