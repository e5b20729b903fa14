/*
 * Creates, locks and removes the directory tree of one job on disk. newTempWorkingDir claims an
 * unused name under the parent and adds the fixed sub-directories; ProtectForUserCode later drops
 * write permission below two of them, and CloseAndRemove restores it before deleting the tree. The
 * recursive walks keep a descriptor open for each directory level they are in and reach entries by
 * name relative to it, so links are not entered. Sub-paths are built by joinSubPath, which ends
 * the process on one that is not local.
 */
#include "core/components/stacks/working_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "core/components/files.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stacks {

namespace {

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, components::ErrnoText(err)));
}

// Checks the joined form, not each part, and does so before the base is put in front: {"..", "x"}
// aborts here instead of yielding a path beside the base.
std::string joinSubPath(const std::string& base, const std::vector<std::string>& parts) {
  std::string sub = pathx::Join(parts);
  if (!pathx::IsLocal(sub)) {
    std::fputs("invalid working directory sub-path\n", stderr);
    std::abort();
  }
  return pathx::Join({base, sub});
}

// Opens the directory `name` below `dirfd` without following a link in its place.
int openDirNoFollow(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the open directory `fd`, sorted, without "." and ".."; `fd` stays open.
Result<std::vector<std::string>> listNames(int fd, const std::string& path) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // handed over and `fd` stays with the caller. Both share one read position, hence the rewind
  // before reading.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(pathError("open", path, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(dup);
    return Fail(pathError("open", path, e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before each call, as storing a name may also have changed it.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(pathError("readdirent", path, e));
  std::sort(names.begin(), names.end());
  return names;
}

// Creates one directory with mode 0700; an existing directory is fine.
Result<std::string> mkdir0700(std::string path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Kept because stat overwrites errno. When a plain file holds the name, the caller thus gets
    // mkdir's own error.
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    return Fail(pathError("mkdir", path, e));
  }
  return path;
}

// Covers owner write (0200) and all group and other bits (0077). What passes is 07500: 0755
// becomes 0500, 0644 becomes 0400, and 04755 becomes 04500.
constexpr mode_t kProtectMask = 0277;

// Takes write and group/other permissions from every entry below the open directory `fd`
// (already changed itself), directories before their contents, entries in name order.
Result<void> protectTree(int fd, const std::string& path) {
  auto names = listNames(fd, path);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(pathError("lstat", child, errno));
    }
    if (S_ISLNK(st.st_mode)) continue;
    // st_mode also holds the file type, which 07777 cuts off before the permission mask is
    // applied.
    const mode_t mode = (st.st_mode & 07777) & ~kProtectMask;
    if (!S_ISDIR(st.st_mode)) {
      if (::fchmodat(fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == EOPNOTSUPP) continue;  // replaced by a link meanwhile
        return Fail(pathError("chmod", child, errno));
      }
      continue;
    }
    // Opened before the change, so a directory without owner write stays listable.
    int sub = openDirNoFollow(fd, name.c_str());
    if (sub < 0) {
      if (errno == ELOOP || errno == ENOTDIR) continue;  // replaced by a link meanwhile
      return Fail(pathError("open", child, errno));
    }
    // Held in a variable so that `sub` is closed on success and failure alike. The change goes
    // through the descriptor and so hits the directory that was opened, whatever the name refers
    // to by then.
    Result<void> r;
    if (::fchmod(sub, mode) != 0) {
      r = Fail(pathError("chmod", child, errno));
    } else {
      r = protectTree(sub, child);
    }
    ::close(sub);
    if (!r) return r;
  }
  return {};
}

// Gives directories 0700 and other entries 0600 below the open directory `fd`, ignoring
// failures and skipping links and unreadable entries.
void unprotectTree(int fd, const std::string& path) {
  auto names = listNames(fd, path);
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat st {};
    // Skipping is enough here: an entry that really blocks the removal makes remove_all in
    // CloseAndRemove report an error.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      (void)::fchmodat(fd, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
      continue;
    }
    // Made searchable and readable first, so it can be opened and listed.
    (void)::fchmodat(fd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    int sub = openDirNoFollow(fd, name.c_str());
    if (sub < 0) continue;
    (void)::fchmod(sub, 0700);
    unprotectTree(sub, path + "/" + name);
    ::close(sub);
  }
}

}  // namespace

Result<sourcebundle::Bundle> workingDir::ExtractSourceBundleArchive(slug::Reader& archive) const {
  return sourcebundle::ExtractArchive(archive, SourceBundleRootDir());
}

std::string workingDir::buildPath(std::initializer_list<std::string_view> parts) const {
  return joinSubPath(baseDir_, std::vector<std::string>(parts.begin(), parts.end()));
}

Result<std::string> workingDir::makeDirectory(std::initializer_list<std::string_view> parts) const {
  return mkdir0700(buildPath(parts));
}

// mkdir creates only the last path component, so "ephemeral" must already exist, as it does after
// newTempWorkingDir.
Result<std::string> workingDir::makeEphemeralDir(
    std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> all{"ephemeral"};
  all.insert(all.end(), parts.begin(), parts.end());
  return mkdir0700(joinSubPath(baseDir_, all));
}

// The base is made 0700 first so that both roots can be reached through it; tmp is not visited and
// stays writable. A missing root is an error, and entries changed before a failure keep their new
// mode.
Result<void> workingDir::ProtectForUserCode() const {
  if (::chmod(baseDir_.c_str(), 0700) != 0) return Fail(pathError("chmod", baseDir_, errno));
  int base = openDirNoFollow(AT_FDCWD, baseDir_.c_str());
  if (base < 0) return Fail(pathError("open", baseDir_, errno));
  Result<void> r;
  for (const char* root : {"src", "ephemeral"}) {
    const std::string path = baseDir_ + "/" + root;
    struct stat st {};
    int fd = openDirNoFollow(base, root);
    if (fd < 0) {
      r = Fail(pathError("open", path, errno));
      break;
    }
    // Mode and change both go through the open descriptor. A root made with 0700 ends as 0500,
    // still listable by protectTree.
    if (::fstat(fd, &st) != 0) {
      r = Fail(pathError("lstat", path, errno));
    } else if (::fchmod(fd, (st.st_mode & 07777) & ~kProtectMask) != 0) {
      r = Fail(pathError("chmod", path, errno));
    } else {
      r = protectTree(fd, path);
    }
    ::close(fd);
    if (!r) break;
  }
  ::close(base);
  return r;
}

// Entries can be unlinked only from directories with write and search permission, so the modes set
// by ProtectForUserCode have to be undone before the removal.
Result<void> workingDir::CloseAndRemove() const {
  if (baseDir_.empty()) return {};
  (void)::chmod(baseDir_.c_str(), 0700);
  // A base that is already gone fails to open and skips the walk; remove_all treats a missing path
  // as success, so a second call succeeds too.
  if (int base = openDirNoFollow(AT_FDCWD, baseDir_.c_str()); base >= 0) {
    unprotectTree(base, baseDir_);
    ::close(base);
  }
  std::error_code ec;
  std::filesystem::remove_all(baseDir_, ec);
  if (ec) return Fail(Error(fmt::format("unlinkat {}: {}", baseDir_, ec.message())));
  return {};
}

Result<workingDir> newTempWorkingDir(std::string_view parent, std::string_view prefix) {
  // One generator per thread, seeded on first use, needs no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = pathx::Join({parent, fmt::format("{}{}", prefix, rng())});
    // mkdir tests and claims the name in one step, so two callers drawing the same number cannot
    // both get the directory.
    if (::mkdir(path.c_str(), 0700) == 0) break;
    int e = errno;
    // Only a taken name is retried, up to 10001 tries in all (attempts 0 to 10000). Another error,
    // such as a missing parent, fails at once.
    if (e != EEXIST || attempt >= 10000) {
      return Fail(Errorf("creating temporary directory: {}", pathError("mkdir", path, e)));
    }
  }
  workingDir dir(path);
  struct Step {
    const char* name;
    const char* context;
  };
  for (Step s :
       {Step{"src", "creating source bundle dir"}, Step{"ephemeral", "creating ephemeral dir"},
        Step{"tmp", "creating temporary dir"}}) {
    // The result of the cleanup is dropped so that the caller sees the error that caused it.
    if (auto made = dir.makeDirectory({s.name}); !made) {
      (void)dir.CloseAndRemove();
      return Fail(Wrap(s.context, made.error()));
    }
  }
  return dir;
}

}  // namespace zvk::stacks
