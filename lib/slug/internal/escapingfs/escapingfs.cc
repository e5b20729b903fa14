/*
 * Resolves names through directory descriptors, so that later steps need not look up earlier path
 * parts again. Walk is the core: it opens a name part by part, expands symbolic links itself and
 * keeps a stack of descriptors. Root's operations run a confined Walk and then act on the
 * descriptors it leaves, except MkdirAll, which has its own stricter loop. ResolveAll runs an
 * unconfined Walk and hands its top descriptors to a Resolved, from which OpenForReading makes a
 * readable one. Operating-system failures travel as PathError payloads with an errno.
 */
#include "lib/slug/internal/escapingfs/escapingfs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "lib/pathx/pathx.h"

namespace zvk::escapingfs {
namespace {

// Counts the links followed during one whole Run, not per part: the 255th is still followed, the
// 256th gives ELOOP.
constexpr int kMaxLinks = 255;

// EXDEV is the mark by which ErrnoOf lets a caller recognise an escape; the text is fixed and does
// not come from strerror.
Error EscapeError(std::string_view op, std::string_view name) {
  return Error::Typed(PathError{std::string(op), std::string(name), EXDEV},
                      fmt::format("{} {}: path escapes from parent", op, name));
}

// Reads a link's target; on failure returns nullopt and leaves errno set.
std::optional<std::string> ReadLinkAt(int dirfd, const char* name) {
  // readlinkat cuts a long target without an error, so a completely filled buffer may mean
  // truncation. A 256-byte target fills the first buffer, and the second try with 512 bytes
  // returns 256, which proves it complete.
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

}  // namespace

// Closes the descriptor held so far and drops any error from that; use Close where the failure
// matters. The self check keeps a self-move from closing the descriptor it is meant to keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Fd::Close(std::string_view path) {
  // Ownership is given up before close(2), so the destructor does not close the number again even
  // when closing fails. A second Close does nothing and succeeds.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(MakePathError("close", path, errno));
  return {};
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // A text that starts with two capitals, as an acronym does, is left as it is; "No such file or
  // directory" becomes "no such file or directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error MakePathError(std::string_view op, std::string_view path, int err) {
  return Error::Typed(PathError{std::string(op), std::string(path), err},
                      fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

int ErrnoOf(const Error& e) {
  const PathError* p = e.As<PathError>();
  return p ? p->err : 0;
}

bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

// ---- Lexical paths -----------------------------------------------------------------------------

std::string Clean(std::string_view path) { return pathx::Clean(path); }

std::string Join(std::string_view a, std::string_view b) { return pathx::Join({a, b}); }

std::string Dir(std::string_view path) { return pathx::Dir(path); }

std::string Base(std::string_view path) { return pathx::Base(path); }

bool IsAbs(std::string_view path) { return pathx::IsAbs(path); }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return Fail(MakePathError("getwd", ".", errno));
  return Join(buf, path);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  return pathx::Rel(basepath, targpath);
}

// ".." is kept as a part, so callers must deal with it, and a leading slash leaves no trace:
// "/a//./b/" gives "a" and "b". Callers that care must test IsAbs first.
std::vector<std::string> SplitParts(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view p = path.substr(i, j - i);
    if (!p.empty() && p != ".") parts.emplace_back(p);
    i = j + 1;
  }
  return parts;
}

Result<bool> TargetWithinRoot(std::string_view root, std::string_view target) {
  if (root.empty() || target.empty()) return false;
  auto rel = Rel(Clean(root), Clean(target));
  if (!rel) return Fail(Errorf("couldn't find relative path: {}", rel.error()));
  // Whole parts are compared, not string prefixes. For root "/r", target "/r2/x" gives "../r2/x"
  // and is outside, while "/r/..x" gives "..x", an ordinary name inside.
  for (const std::string& part : SplitParts(Clean(*rel))) {
    if (part == "..") return false;
  }
  return true;
}

// ---- Descriptor walks --------------------------------------------------------------------------

// Resolves a name one component at a time from a start directory, keeping a descriptor for every
// directory on the way. In confined mode (`beneath`) the walk may not climb above the start nor
// follow an absolute link; otherwise an absolute link restarts at "/" and ".." above a relative
// start climbs into the start's parent.
class Walk {
 public:
  // The start descriptor is borrowed and must stay open as long as the walk is used. Run does not
  // reset the stacks or flags, so a Walk serves for one Run.
  Walk(int start, bool beneath) : start_(start), beneath_(beneath) {}

  struct Options {
    bool follow_last = true;
    bool allow_missing_last = false;
    bool show_partial = false;  // Errors name the partial path instead of the whole name.
    std::string_view op = "openat";
  };

  Result<void> Run(std::string_view name, const Options& opt) {
    // Kept as a view for error texts, so the caller's string must outlive the walk.
    name_ = name;
    opt_ = opt;
    // Parts still to be resolved. A link's target is put in front of them, so chains need no
    // recursion.
    std::deque<std::string> queue;
    for (auto& p : SplitRaw(name)) queue.push_back(std::move(p));
    if (IsAbs(name)) {
      if (beneath_) return Fail(EscapeError(opt.op, name));
      if (auto r = ResetToSlash(); !r) return r;
    }
    int links = 0;
    while (!queue.empty()) {
      std::string comp = std::move(queue.front());
      queue.pop_front();
      if (comp.empty() || comp == ".") continue;
      if (comp == "..") {
        // Stepping back uses the descriptor already held instead of opening "..", so it returns to
        // the directory the walk came through. A ".." on the stack cannot be cancelled this way:
        // "../.." has to climb twice. At the top of an absolute walk neither branch below applies,
        // since ".." of "/" is "/" itself.
        if (!comps_.empty() && comps_.back() != "..") {
          comps_.pop_back();
          fds_.pop_back();
        } else if (beneath_) {
          return Fail(EscapeError(opt.op, name));
        } else if (!absolute_) {
          int fd = openat(top(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
          if (fd < 0) return Fail(MakePathError(opt.op, Display(".."), errno));
          fds_.emplace_back(fd);
          comps_.push_back("..");
        }
        continue;
      }
      // A "." still in the queue counts as a further part: with follow_last off, "x/." opens x and
      // follows it if it is a link, while "x" stops here unopened.
      const bool is_last = queue.empty();
      if (is_last && !opt.follow_last) {
        last_ = comp;
        return {};
      }
      // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the type test below
      // looks at the very object that was opened.
      int fd = openat(top(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        // on_stack_ stays false, so parent() is the directory in which the name is missing. A
        // dangling link in last place also ends here, with its target's last name, which lets a
        // create land at the target.
        if (err == ENOENT && is_last && opt.allow_missing_last) {
          last_ = comp;
          return {};
        }
        return Fail(MakePathError(opt.op, Display(comp), err));
      }
      Fd f(fd);
      struct stat st;
      if (fstat(fd, &st) != 0) return Fail(MakePathError(opt.op, Display(comp), errno));
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return Fail(MakePathError(opt.op, Display(comp), ELOOP));
        auto target = ReadLinkAt(fd, "");
        if (!target) return Fail(MakePathError("readlink", Display(comp), errno));
        // An empty target names nothing; without this test the link would vanish from the walk and
        // its directory would be taken as the result.
        if (target->empty()) return Fail(MakePathError(opt.op, Display(comp), ENOENT));
        if (IsAbs(*target)) {
          if (beneath_) return Fail(EscapeError(opt.op, name));
          if (auto r = ResetToSlash(); !r) return r;
        }
        auto parts = SplitRaw(*target);
        // Pushed in reverse so that the first part ends up in front: target "../s/x" with "y"
        // waiting gives "..", "s", "x", "y". The link itself was not put on the stack, so a
        // relative target starts from the directory holding the link.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) queue.push_front(std::move(*it));
        continue;
      }
      fds_.push_back(std::move(f));
      comps_.push_back(comp);
      st_ = st;
    }
    // The whole name was consumed: the object is the top of the stack.
    last_ = (!comps_.empty() && comps_.back() != "..") ? comps_.back() : std::string();
    on_stack_ = true;
    // Needed because ".." may have popped the last object opened: after "a/b/.." st_ still
    // describes b, while the result is a.
    if (fstat(top(), &st_) != 0) return Fail(MakePathError(opt.op, Display(""), errno));
    return {};
  }

  // The directory that holds last(): the top of the stack, or the one below it when the object
  // itself was pushed.
  int parent() const {
    if (!on_stack_) return top();
    if (fds_.size() >= 2) return fds_[fds_.size() - 2].get();
    return start();
  }
  // The object's name in parent(); empty when the object is the start directory or was reached
  // through "..".
  const std::string& last() const { return last_; }
  // True when the last part was opened (follow_last and it exists): top() is the object.
  bool on_stack() const { return on_stack_; }
  int top() const { return fds_.empty() ? start() : fds_.back().get(); }
  const struct stat& st() const { return st_; }

  std::string Path() const {
    std::string p = absolute_ ? "/" : "";
    for (size_t i = 0; i < comps_.size(); ++i) {
      if (i) p.push_back('/');
      p += comps_[i];
    }
    // When the last part was not opened it is missing from comps_ and has to be added here.
    if (!on_stack_ && !last_.empty()) p = Join(p, last_);
    return p.empty() ? "." : Clean(p);
  }

  // Moves out the top descriptor and the one under it (for Resolved).
  void TakeTop(Fd* object, Fd* parent) {
    // The object is the start directory itself. It is duplicated because the start descriptor
    // belongs to someone else, and *parent stays as it was.
    if (fds_.empty()) {
      *object = Fd(fcntl(start(), F_DUPFD_CLOEXEC, 0));
      return;
    }
    *object = std::move(fds_.back());
    fds_.pop_back();
    if (!fds_.empty()) {
      *parent = std::move(fds_.back());
    } else {
      *parent = Fd(fcntl(start(), F_DUPFD_CLOEXEC, 0));
    }
  }

  // Must be set before Run: it decides whether ".." at the start is a no-op or a climb, and
  // whether paths are shown with a leading "/".
  void SetAbsoluteStart(bool abs) { absolute_ = abs; }

 private:
  // Unlike SplitParts this keeps ".", because Run's test for the last part depends on it.
  static std::vector<std::string> SplitRaw(std::string_view s) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      if (j > i) parts.emplace_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  }

  Result<void> ResetToSlash() {
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(MakePathError(opt_.op, "/", errno));
    // Nothing gathered so far lies on the new path, so both stacks go. own_start_ takes the place
    // of the borrowed start from here on and is closed with the walk.
    fds_.clear();
    comps_.clear();
    own_start_ = Fd(fd);
    absolute_ = true;
    return {};
  }

  int start() const { return own_start_.valid() ? own_start_.get() : start_; }

  std::string Display(std::string_view comp) const {
    if (!opt_.show_partial) return std::string(name_);
    // Shows the links already resolved: a missing part below a link is reported under the link's
    // target, and parts after the failing one are left out.
    std::string p = absolute_ ? "/" : "";
    for (const auto& c : comps_) {
      if (!p.empty() && p.back() != '/') p.push_back('/');
      p += c;
    }
    if (!comp.empty()) {
      if (!p.empty() && p.back() != '/') p.push_back('/');
      p += comp;
    }
    return p;
  }

  int start_;
  Fd own_start_;
  bool beneath_;
  bool absolute_ = false;
  bool on_stack_ = false;
  // Runs parallel to comps_ during Run: fds_[i] is the descriptor of comps_[i], and both are
  // pushed and popped together.
  std::vector<Fd> fds_;
  std::vector<std::string> comps_;
  std::string last_;
  std::string_view name_;
  Options opt_;
  struct stat st_ {};
};

// ---- Root --------------------------------------------------------------------------------------

Result<Root> Root::Open(const std::string& path) {
  // Links in the root's own path are followed, as there is no O_NOFOLLOW; confinement starts from
  // the directory reached.
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  return Root(path, Fd(fd));
}

Result<Fd> Root::OpenFile(std::string_view name, int flags, mode_t mode) const {
  if (flags & O_CREAT) {
    // Creating is the common case: walk to the parent, then open or create the last part without
    // following it. Only a last part that is a symbolic link (ELOOP) needs the full walk below,
    // and a failed walk is repeated there for its error.
    Walk p(fd_.get(), true);
    if (p.Run(name, {.follow_last = false, .op = "openat"}) && !p.last().empty()) {
      int fd = openat(p.top(), p.last().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) return Fd(fd);
      if (errno != ELOOP) return Fail(MakePathError("openat", name, errno));
    }
  }
  Walk w(fd_.get(), true);
  if (auto r = w.Run(
          name,
          {.follow_last = true, .allow_missing_last = (flags & O_CREAT) != 0, .op = "openat"});
      !r) {
    return Fail(r.error());
  }
  int fd;
  // In a confined walk an empty last name means the root itself. It exists, so O_CREAT is removed
  // and "." is opened through the descriptor.
  if (w.last().empty()) {
    fd = openat(w.top(), ".", (flags & ~O_CREAT) | O_CLOEXEC, mode);
  } else {
    // The part is looked up by name once more; O_NOFOLLOW makes this fail if a link has taken its
    // place since the walk.
    fd = openat(w.parent(), w.last().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (fd < 0) return Fail(MakePathError("openat", name, errno));
  return Fd(fd);
}

Result<Fd> Root::OpenDir(std::string_view name) const {
  return OpenFile(name, O_RDONLY | O_DIRECTORY, 0);
}

Result<void> Root::MkdirAll(std::string_view name, mode_t mode) const {
  if (IsAbs(name)) return Fail(EscapeError("mkdirat", name));
  Fd cur;
  for (const std::string& part : SplitParts(name)) {
    // Refused even where it would stay inside, as in "a/../b".
    if (part == "..") return Fail(EscapeError("mkdirat", name));
    int dir = cur.valid() ? cur.get() : fd_.get();
    int fd = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because another process may have made the entry in the meantime; the
      // open below then checks that it is a directory. The mode applies to newly made directories
      // and passes through the umask.
      if (mkdirat(dir, part.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(MakePathError("mkdirat", name, errno));
      }
      fd = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // A link in the way may be reported as ELOOP; callers see ENOTDIR for it.
      int err = errno == ELOOP ? ENOTDIR : errno;
      return Fail(MakePathError("mkdirat", name, err));
    }
    // Closes the previous step's descriptor, so at most two are held besides the root's.
    cur = Fd(fd);
  }
  return {};
}

Result<void> Root::Symlink(std::string_view target, std::string_view name) const {
  Walk w(fd_.get(), true);
  if (auto r = w.Run(name, {.follow_last = false, .op = "symlinkat"}); !r) return Fail(r.error());
  // The name leads to the root itself, which exists. The link's target is not checked here;
  // confinement applies when a walk follows the link.
  if (w.last().empty()) return Fail(MakePathError("symlinkat", name, EEXIST));
  std::string t(target);
  if (symlinkat(t.c_str(), w.parent(), w.last().c_str()) != 0) {
    return Fail(MakePathError("symlinkat", name, errno));
  }
  return {};
}

Result<void> Root::Chmod(std::string_view name, mode_t mode) const {
  Walk w(fd_.get(), true);
  if (auto r = w.Run(name, {.follow_last = true, .op = "chmodat"}); !r) return Fail(r.error());
  // The walk holds a descriptor of the very object it resolved; changing the mode through its
  // /proc entry leaves no window in which the name could be swapped.
  std::string proc = fmt::format("/proc/self/fd/{}", w.top());
  if (chmod(proc.c_str(), mode & 07777) != 0) return Fail(MakePathError("chmodat", name, errno));
  return {};
}

Result<void> Root::Chtimes(std::string_view name, std::optional<timespec> atime,
                           std::optional<timespec> mtime) const {
  Walk w(fd_.get(), true);
  if (auto r = w.Run(name, {.follow_last = false, .op = "utimensat"}); !r) return Fail(r.error());
  timespec ts[2];
  // UTIME_OMIT in the nanoseconds field tells the kernel to leave that time alone; the seconds are
  // then ignored.
  ts[0] = atime.value_or(timespec{0, UTIME_OMIT});
  ts[1] = mtime.value_or(timespec{0, UTIME_OMIT});
  int rc;
  if (w.last().empty()) {
    // The root has no name beneath itself, so it is reached through /proc. The flags must be 0
    // here, since the /proc entry is a link that has to be followed.
    std::string proc = fmt::format("/proc/self/fd/{}", w.top());
    rc = utimensat(AT_FDCWD, proc.c_str(), ts, 0);
  } else {
    rc = utimensat(w.parent(), w.last().c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  if (rc != 0) return Fail(MakePathError("utimensat", name, errno));
  return {};
}

Result<struct stat> Root::Lstat(std::string_view name) const {
  Walk w(fd_.get(), true);
  if (auto r = w.Run(name, {.follow_last = false, .op = "fstatat"}); !r) return Fail(r.error());
  struct stat st;
  int rc = w.last().empty() ? fstat(w.top(), &st)
                            : fstatat(w.parent(), w.last().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return Fail(MakePathError("fstatat", name, errno));
  return st;
}

// ---- ResolveAll --------------------------------------------------------------------------------

Result<Resolved> ResolveAll(std::string_view path) {
  if (path.empty()) return Fail(MakePathError("lstat", path, ENOENT));
  const bool abs = IsAbs(path);
  int start = open(abs ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) return Fail(MakePathError("lstat", abs ? "/" : ".", errno));
  Fd start_fd(start);
  Walk w(start, false);
  w.SetAbsoluteStart(abs);
  if (auto r = w.Run(path, {.follow_last = true, .show_partial = true, .op = "lstat"}); !r) {
    return Fail(r.error());
  }
  Resolved out;
  out.path = w.Path();
  out.st = w.st();
  out.base_ = w.last();
  // Start descriptors are duplicated in there, so the result stays valid after start_fd closes on
  // return.
  w.TakeTop(&out.object, &out.parent_);
  return out;
}

Result<Fd> Resolved::OpenForReading() const {
  if (S_ISDIR(st.st_mode)) {
    // An O_PATH descriptor cannot list entries; opening "." relative to it gives a readable one
    // for the same directory without using its name.
    int fd = openat(object.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(MakePathError("open", path, errno));
    return Fd(fd);
  }
  if (!parent_.valid() || base_.empty()) return Fail(MakePathError("open", path, EINVAL));
  // O_NONBLOCK keeps the open from hanging if the name now leads to a FIFO without a writer; it is
  // cleared again once the object is known to be the expected one.
  int fd = openat(parent_.get(), base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  Fd f(fd);
  struct stat now;
  if (fstat(fd, &now) != 0) return Fail(MakePathError("open", path, errno));
  // Device and inode together identify the object. If the name was given to another file after
  // ResolveAll, the pair differs and the open ends in ESTALE instead of reading the wrong file.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return Fail(Error::Typed(PathError{"open", path, ESTALE},
                             fmt::format("open {}: file changed while it was being opened", path)));
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

}  // namespace zvk::escapingfs
