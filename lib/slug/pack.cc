// Packing: a depth-first walk in lexical order that writes one tar entry per kept object.

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "lib/base/gofmt.h"
#include "lib/mvlog/logger.h"
#include "lib/slug/gzip.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/slug/internal/ignorefiles/ignorefiles.h"
#include "lib/slug/slug.h"

namespace zvk::slug {

namespace efs = escapingfs;

namespace {

// Size of the one read buffer that a walk reuses for each file body.
constexpr size_t kCopyBuf = 256 * 1024;
// Ends the search when links point at each other in a circle.
constexpr int kMaxLinkHops = 255;

// libarchive's copy functions store their own copy of the string, so the caller's may go out of
// scope.
void SetPath(archive_entry* e, const std::string& name) {
  archive_entry_copy_pathname(e, name.c_str());
}

void SetLink(archive_entry* e, const std::string& target) {
  archive_entry_copy_symlink(e, target.c_str());
}

// Rounds to the nearest whole second, halves up.
time_t RoundedSeconds(const timespec& ts) { return ts.tv_sec + (ts.tv_nsec >= 500000000 ? 1 : 0); }

// readlinkat cuts a long target without saying so, so a result that fills the buffer is read again
// with twice the room: a target of 300 bytes fills 256 and then fits into 512. On failure errno is
// left for the caller's message.
std::optional<std::string> ReadLink(int dirfd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Reads a directory's names, sorted bytewise.
Result<std::vector<std::string>> ReadNames(int dirfd, const std::string& path) {
  // fdopendir takes over its descriptor and closedir closes it, while the caller still needs dirfd
  // for its children. The duplicate shares its read position with dirfd, so dirfd must be freshly
  // opened.
  int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(efs::MakePathError("open", path, errno));
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(dup);
    return Fail(efs::MakePathError("open", path, err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* de = readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return Fail(efs::MakePathError("readdirent", path, err));
  // Makes the order of entries independent of the order in which the filesystem lists them.
  std::sort(names.begin(), names.end());
  return names;
}

// The tar writer's sink: everything goes through the gzip writer.
struct Sink {
  internal::ParallelGzipWriter* gz;
  // Keeps the original error, since libarchive itself carries only a code and a text.
  std::optional<Error> err;
};

// Called by libarchive with finished tar bytes. It reports the whole block as taken, or -1, which
// makes the libarchive call under way fail.
la_ssize_t SinkWrite(archive* a, void* client, const void* buf, size_t n) {
  auto* s = static_cast<Sink*>(client);
  if (auto r = s->gz->Write(std::span<const char>(static_cast<const char*>(buf), n)); !r) {
    s->err = r.error();
    archive_set_error(a, EIO, "%s", r.error().Message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

}  // namespace

// One Pack call: the tar writer, the Meta being built, and the directories currently open, which
// a dereferenced link may not lead back into.
class PackWalk {
 public:
  // The archive, sink and rules are borrowed and must outlive the walk; only the entry is owned.
  // Null rules mean that nothing is left out by pattern.
  PackWalk(const Packer& p, archive* a, Sink* sink, const ignorefiles::Ruleset* rules,
           std::string root)
      : p_(p),
        a_(a),
        sink_(sink),
        rules_(rules),
        root_(std::move(root)),
        entry_(archive_entry_new()),
        buf_(kCopyBuf) {}
  ~PackWalk() { archive_entry_free(entry_); }

  // Walks the tree at `base` (an absolute path): entry names start with `name_base` and ignore
  // rules see paths relative to `base`.
  Result<void> WalkBase(const std::string& base, const std::string& name_base) {
    struct stat st;
    if (lstat(base.c_str(), &st) != 0) return Fail(efs::MakePathError("lstat", base, errno));
    // A base that is not a directory yields no entries and no error.
    if (!S_ISDIR(st.st_mode)) return {};
    // O_NOFOLLOW makes the open fail if the directory was replaced by a link after the lstat.
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(efs::MakePathError("open", base, errno));
    efs::Fd dir(fd);
    open_dirs_.emplace_back(st.st_dev, st.st_ino);
    // The rule path starts empty at each base. For a followed link "l", a file "a.log" in its
    // target is stored as "l/a.log" but matched against the rules as "a.log".
    auto r = WalkChildren(dir.get(), base, name_base, "");
    open_dirs_.pop_back();
    return r;
  }

  Meta meta;

 private:
  // Carries three spellings of each object: the filesystem path for messages and link resolution,
  // the name stored in the archive, and the path the rules see. They drift apart once a link has
  // been followed.
  Result<void> WalkChildren(int dirfd, const std::string& path, const std::string& name_prefix,
                            const std::string& rel_prefix) {
    auto names = ReadNames(dirfd, path);
    if (!names) return Fail(names.error());
    for (const std::string& n : *names) {
      // Avoids a double slash when the source is the root directory.
      const std::string child = path == "/" ? "/" + n : path + "/" + n;
      const std::string name = name_prefix.empty() ? n : name_prefix + "/" + n;
      const std::string rel = rel_prefix.empty() ? n : rel_prefix + "/" + n;
      struct stat st;
      // Looks the name up relative to the open directory and reports a link as a link.
      if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(efs::MakePathError("lstat", child, errno));
      }
      if (auto r = Visit(dirfd, n, child, name, rel, st); !r) return r;
    }
    return {};
  }

  // Only the verdict is used; it remains valid when some rule does not compile.
  bool Excluded(const std::string& rel) const {
    return rules_ && rules_->Excludes(rel).first.Excluded;
  }

  // Opens the child through its parent's descriptor and keeps it open during the recursion, so
  // each level of depth holds one descriptor. The directory is taken off open_dirs_ on failure as
  // well, since the result is returned only afterwards.
  Result<void> Descend(int dirfd, const std::string& n, const std::string& path,
                       const std::string& name, const std::string& rel, const struct stat& st) {
    int fd = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(efs::MakePathError("open", path, errno));
    efs::Fd dir(fd);
    open_dirs_.emplace_back(st.st_dev, st.st_ino);
    auto r = WalkChildren(dir.get(), path, name, rel);
    open_dirs_.pop_back();
    return r;
  }

  // Handles one object in a fixed order: rules, header, body, then children. Directories are put
  // to the rules twice, first as "out" and then as "out/".
  Result<void> Visit(int dirfd, const std::string& n, const std::string& path,
                     const std::string& name, const std::string& rel, const struct stat& st) {
    const bool is_dir = S_ISDIR(st.st_mode);
    if (rules_) {
      // An excluded directory loses its own entry but is still walked, because its children are
      // judged by their own paths. With "*.log", a directory "x.log" is left out while "x.log/a"
      // does not match and is kept.
      if (Excluded(rel)) return is_dir ? Descend(dirfd, n, path, name, rel, st) : Result<void>();
      if (is_dir) {
        // Patterns ending in a slash match only this form: "out/" compiles to an expression that
        // needs the slash after "out".
        auto [res, err] = rules_->Excludes(rel + "/");
        if (res.Excluded) {
          // No later negation can bring anything back, so the subtree is not even opened.
          // Otherwise it is walked to find children that a negation keeps.
          if (res.Dominating) return {};
          return Descend(dirfd, n, path, name, rel, st);
        }
      }
    }

    // The entry object is reused for the whole walk; without clearing, a link target from an
    // earlier object would carry over.
    archive_entry_clear(entry_);
    archive_entry_set_mtime(entry_, RoundedSeconds(st.st_mtim), 0);
    // Set-id and sticky bits do not go into the archive.
    archive_entry_set_perm(entry_, st.st_mode & 0777);
    std::string entry_name = name;
    // For a regular body: the file to read and its expected length.
    bool body = false;
    bool follow_body = false;
    int64_t size = 0;

    if (is_dir) {
      entry_name += "/";
      archive_entry_set_filetype(entry_, AE_IFDIR);
    } else if (S_ISREG(st.st_mode)) {
      archive_entry_set_filetype(entry_, AE_IFREG);
      // The header precedes the body and must state its length, so the size is fixed here and
      // CopyBody holds the file to it.
      size = st.st_size;
      body = true;
    } else if (S_ISLNK(st.st_mode)) {
      auto target = ReadLink(dirfd, n.c_str());
      if (!target) {
        return Fail(Errorf("failed to read symlink {}: {}", Quote(path),
                           efs::MakePathError("readlink", path, errno)));
      }
      // An accepted link is stored as a link with its target text unchanged. For a refused one,
      // dereference_ chooses between failing with the reason and storing what the link leads to.
      auto valid = p_.validSymlink(root_, path, *target);
      if (valid) {
        archive_entry_set_filetype(entry_, AE_IFLNK);
        SetLink(entry_, *target);
      } else if (!p_.dereference_) {
        return Fail(valid.error());
      } else {
        auto ext = ResolveExternalLink(path);
        if (!ext) return Fail(ext.error());
        const struct stat& fst = ext->info;
        // Returns before any header is written, so a followed directory gets entries for its
        // content but none for the link's own name.
        if (S_ISDIR(fst.st_mode)) {
          // Compares device and inode, not paths, as a directory can be reached by several
          // spellings. Without this check a link to a containing directory would be walked again
          // and again.
          if (std::find(open_dirs_.begin(), open_dirs_.end(),
                        std::make_pair(fst.st_dev, fst.st_ino)) != open_dirs_.end()) {
            return Fail(fmt::format(
                "failed to follow symlink {}: it leads back into a directory that contains it",
                Quote(path)));
          }
          // The target directory's content is stored below the link's name.
          return WalkBaseWithRules(ext->absTarget, name);
        }
        if (!S_ISREG(fst.st_mode)) return {};  // Devices, pipes and sockets are left out.
        archive_entry_set_filetype(entry_, AE_IFREG);
        // Replaces the link's own time and mode, set above, with those of the file it leads to.
        archive_entry_set_mtime(entry_, RoundedSeconds(fst.st_mtim), 0);
        archive_entry_set_perm(entry_, fst.st_mode & 0777);
        size = fst.st_size;
        body = true;
        follow_body = true;
      }
    } else {
      return {};  // Devices, pipes, sockets and anything irregular are left out.
    }

    SetPath(entry_, entry_name);
    archive_entry_set_size(entry_, body ? size : 0);
    // libarchive's codes fall with severity, so anything below ARCHIVE_WARN is a real failure
    // while a mere warning lets the entry through.
    if (archive_write_header(a_, entry_) < ARCHIVE_WARN) {
      return Fail(
          Errorf("failed writing archive header for file {}: {}", Quote(path), ArchiveError()));
    }
    // Recorded only once the header is written; directory names keep their trailing slash.
    meta.Files.push_back(entry_name);

    // The body has to follow its own header before another header is written.
    if (body) {
      if (auto r = CopyBody(dirfd, n, path, size, follow_body); !r) return r;
    }
    // Comes last because visiting the children overwrites the shared entry object.
    if (is_dir) return Descend(dirfd, n, path, name, rel, st);
    return {};
  }

  Result<void> WalkBaseWithRules(const std::string& base, const std::string& name_base) {
    return WalkBase(base, name_base);
  }

  Result<void> CopyBody(int dirfd, const std::string& n, const std::string& path, int64_t size,
                        bool follow) {
    // A link being followed is opened by its own name and resolved by the system. Otherwise
    // O_NOFOLLOW refuses a file that turned into a link since it was examined.
    int flags = O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = openat(dirfd, n.c_str(), flags);
    if (fd < 0) {
      return Fail(Errorf("failed opening file {} for archiving: {}", Quote(path),
                         efs::MakePathError("open", path, errno)));
    }
    efs::Fd file(fd);
    int64_t copied = 0;
    for (;;) {
      ssize_t got = read(fd, buf_.data(), buf_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("failed copying file {} to archive: {}", Quote(path),
                           efs::MakePathError("read", path, errno)));
      }
      if (got == 0) break;
      // Tested before writing: with 10 bytes announced, a read that brings the total to 12 fails
      // and its data is not passed on.
      if (copied + got > size) {
        return Fail(Errorf("failed copying file {} to archive: {}", Quote(path),
                           Error("file grew while it was being archived")));
      }
      if (archive_write_data(a_, buf_.data(), static_cast<size_t>(got)) < 0) {
        return Fail(Errorf("failed copying file {} to archive: {}", Quote(path), ArchiveError()));
      }
      copied += got;
    }
    // The header has already promised the full size, so a shorter body must not pass as complete.
    if (copied != size) {
      return Fail(Errorf("failed copying file {} to archive: {}", Quote(path),
                         Error("file shrank while it was being archived")));
    }
    // Counts uncompressed body bytes only; headers, links and directories add nothing.
    meta.Size += copied;
    return {};
  }

  // Result of following a link: the final path, the target text of the last hop, and the lstat
  // data of the object found there.
  struct ExternalSymlink {
    std::string absTarget;
    std::string target;
    struct stat info;
  };

  // Follows a chain of links from `path` to the first object that is not a link.
  Result<ExternalSymlink> ResolveExternalLink(std::string path) {
    // Takes one link per round and resolves it against the directory of the link just read.
    // "/src/l" pointing to "../a/m" leads to "/a/m"; if that is a link to "n", the next stop is
    // "/a/n".
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
      auto target = ReadLink(AT_FDCWD, path.c_str());
      if (!target) {
        return Fail(Errorf("failed to read symlink {}: {}", Quote(path),
                           efs::MakePathError("readlink", path, errno)));
      }
      std::string abs =
          efs::IsAbs(*target) ? efs::Clean(*target) : efs::Join(efs::Dir(path), *target);
      if (!efs::IsAbs(abs)) abs = efs::Join(root_, abs);
      struct stat st;
      // lstat keeps the system from following further links in the last part, so each hop is
      // counted here.
      if (lstat(abs.c_str(), &st) != 0) {
        return Fail(Errorf("failed to get file info from file {}: {}", Quote(*target),
                           efs::MakePathError("lstat", abs, errno)));
      }
      if (!S_ISLNK(st.st_mode)) return ExternalSymlink{abs, *target, st};
      path = abs;
    }
    return Fail(fmt::format("failed to resolve symlink {}: too many levels of symbolic links",
                            Quote(path)));
  }

  // Prefers the error saved by SinkWrite, the actual cause when output failed, over libarchive's
  // text, which may be null.
  Error ArchiveError() const {
    if (sink_->err) return *sink_->err;
    const char* msg = archive_error_string(a_);
    return Error(msg ? msg : "unknown archive error");
  }

  const Packer& p_;
  archive* a_;
  Sink* sink_;
  const ignorefiles::Ruleset* rules_;
  // Absolute source directory, against which symbolic links are validated even below a followed
  // link.
  std::string root_;
  archive_entry* entry_;
  std::vector<char> buf_;
  // Device and inode of each directory from the source down to the current one, including followed
  // link targets; used as a stack.
  std::vector<std::pair<dev_t, ino_t>> open_dirs_;
};

namespace {

// The packer's ignore rules: the defaults whenever the directory or its file cannot be read.
ignorefiles::Ruleset parseIgnoreFile(const std::string& dir) {
  // Unlike LoadPackageIgnoreRules, a failure here only logs a warning, so an unreadable ignore
  // file does not stop packing.
  auto root = efs::Root::Open(dir);
  if (!root) {
    mvlog::Default()->Warn(
        fmt::format("Error opening root directory {}, default exclusions will apply: {}",
                    Quote(dir), root.error().Message()));
    return ignorefiles::DefaultRuleset();
  }
  auto fd = root->OpenFile(".zorvaneignore", O_RDONLY, 0);
  if (!fd) {
    // A missing ignore file is the ordinary case and is not worth a warning.
    if (!efs::IsNotExist(fd.error())) {
      mvlog::Default()->Warn(fmt::format(
          "Error reading .zorvaneignore, default exclusions will apply: {}", fd.error().Message()));
    }
    return ignorefiles::DefaultRuleset();
  }
  auto rules = ignorefiles::ReadRulesFromFd(fd->get());
  if (!rules) {
    mvlog::Default()->Warn(
        fmt::format("Error reading .zorvaneignore, default exclusions will apply: {}",
                    rules.error().Message()));
    return ignorefiles::DefaultRuleset();
  }
  return std::move(*rules);
}

}  // namespace

// Chains the writers: the walk feeds libarchive, libarchive calls SinkWrite, and that passes the
// tar bytes to the gzip writer on top of w. On failure w may already have received part of an
// archive.
Result<Meta> Packer::Pack(const std::string& src_in, Writer& w) const {
  // libarchive converts entry names according to the current locale, so this stays in scope for
  // the whole call.
  internal::Utf8Locale locale;
  // Compression is the bulk of the work: it runs on up to four cores beside the walk.
  internal::ParallelGzipWriter gz(w, 1, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  Sink sink{&gz, std::nullopt};
  archive* a = archive_write_new();
  // Freeing an unfinished archive can still flush through SinkWrite. Being declared after gz and
  // sink, this guard is destroyed before them, while both are still usable.
  struct Closer {
    archive* a;
    ~Closer() { archive_write_free(a); }
  } closer{a};
  archive_write_set_format_pax_restricted(a);
  // Zero turns off libarchive's regrouping of output into fixed-size blocks.
  archive_write_set_bytes_per_block(a, 0);
  if (archive_write_open(a, &sink, nullptr, SinkWrite, nullptr) != ARCHIVE_OK) {
    return Fail(Error(archive_error_string(a) ? archive_error_string(a) : "archive open failed"));
  }

  std::string src = src_in;
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return Fail(efs::MakePathError("lstat", src, errno));
  // WalkBase does not follow a link and would write no entries for one, so a source that is a link
  // is replaced by its target first. A relative target counts from the link's directory.
  if (S_ISLNK(st.st_mode)) {
    auto target = ReadLink(AT_FDCWD, src.c_str());
    if (!target) return Fail(efs::MakePathError("readlink", src, errno));
    src = efs::IsAbs(*target) ? *target : efs::Join(efs::Dir(src), *target);
  }

  std::optional<ignorefiles::Ruleset> rules;
  // Read after the link is resolved, so the ignore file comes from the directory that is packed.
  if (applyZorvaneIgnore_) rules = parseIgnoreFile(src);

  auto abs = efs::Abs(src);
  if (!abs) return Fail(Errorf("failed to read absolute path for source: {}", abs.error()));

  PackWalk walk(*this, a, &sink, rules ? &*rules : nullptr, *abs);
  if (auto r = walk.WalkBase(*abs, ""); !r) return Fail(r.error());

  // Closing the tar archive writes its end marker through the gzip writer, so it has to come
  // before gz.Close.
  if (archive_write_close(a) != ARCHIVE_OK) {
    Error cause = sink.err ? *sink.err : Error(archive_error_string(a));
    return Fail(Errorf("failed to close the tar archive: {}", cause));
  }
  if (auto r = gz.Close(); !r)
    return Fail(Errorf("failed to close the gzip writer: {}", r.error()));
  // Handed out only after both writers closed without error, so a returned Meta describes a
  // finished archive.
  return std::move(walk.meta);
}

}  // namespace zvk::slug
