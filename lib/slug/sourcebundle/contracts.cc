// The contracts between the builder and its collaborators: diagnostics, the read-only package
// view handed to finders, the Dependencies record and the tracer carried by a context.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/slug/sourceaddrs/internal.h"
#include "lib/slug/sourcebundle/internal.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::sourcebundle {

// An empty list has no errors, and severities other than DiagError do not count.
bool Diagnostics::HasErrors() const {
  return std::any_of(begin(), end(), [](const auto& d) { return d->Severity() == DiagError; });
}

namespace {

// A diagnostic made of text alone. It has no place in a source file and no extra value, so Source
// returns null ranges and ExtraInfo an empty any.
class internalDiagnostic final : public Diagnostic {
 public:
  internalDiagnostic(DiagSeverity severity, std::string summary, std::string detail)
      : severity_(severity), summary_(std::move(summary)), detail_(std::move(detail)) {}
  DiagDescription Description() const override { return {summary_, detail_}; }
  std::any ExtraInfo() const override { return {}; }
  DiagSeverity Severity() const override { return severity_; }
  DiagSource Source() const override { return {}; }

 private:
  DiagSeverity severity_;
  std::string summary_;
  std::string detail_;
};

// Wraps a diagnostic and forwards everything but its source ranges, whose file names are turned
// into addresses within pkg_. The rewriting happens on each call of Source, so the wrapped
// diagnostic stays as it was.
class diagnosticInSourcePackage final : public Diagnostic {
 public:
  diagnosticInSourcePackage(std::shared_ptr<const Diagnostic> wrapped, RemotePackage pkg)
      : wrapped_(std::move(wrapped)), pkg_(std::move(pkg)) {}
  DiagDescription Description() const override { return wrapped_->Description(); }
  std::any ExtraInfo() const override { return wrapped_->ExtraInfo(); }
  DiagSeverity Severity() const override { return wrapped_->Severity(); }
  DiagSource Source() const override {
    DiagSource src = wrapped_->Source();
    src.Subject = place(std::move(src.Subject));
    src.Context = place(std::move(src.Context));
    return src;
  }

 private:
  // A copy of `rng` whose file name is the package's address with that file as sub-path; the
  // range itself when it is absent or its file name is not a valid sub-path.
  std::shared_ptr<const SourceRange> place(std::shared_ptr<const SourceRange> rng) const {
    if (!rng) return rng;
    // Names such as "/abs/a.zv", "../a.zv" and "./a.zv" fail here and keep their range unchanged,
    // since they cannot be expressed as a path inside the package.
    Result<std::string> sub = sourceaddrs::internal::normalizeSubpath(rng->Filename);
    if (!sub) return rng;
    auto copy = std::make_shared<SourceRange>(*rng);
    copy->Filename = pkg_.SourceAddr(*sub).String();
    return copy;
  }

  std::shared_ptr<const Diagnostic> wrapped_;
  RemotePackage pkg_;
};

}  // namespace

std::shared_ptr<const Diagnostic> NewInternalDiagnostic(DiagSeverity severity, std::string summary,
                                                        std::string detail) {
  return std::make_shared<internalDiagnostic>(severity, std::move(summary), std::move(detail));
}

// The diagnostic must not be null: the wrapper's methods call through it without a check.
std::shared_ptr<const Diagnostic> DiagnosticInSourcePackage(std::shared_ptr<const Diagnostic> d,
                                                            RemotePackage pkg) {
  return std::make_shared<diagnosticInSourcePackage>(std::move(d), std::move(pkg));
}

std::shared_ptr<const PackageMeta> PackageMetaWithGitMetadata(std::string commitID,
                                                              std::string commitMessage) {
  auto m = std::make_shared<PackageMeta>();
  m->gitCommitID_ = std::move(commitID);
  m->gitCommitMessage_ = std::move(commitMessage);
  return m;
}

// ---------------------------------------------------------------------------------------------
// FS

namespace {

// A relative "/"-separated name without empty, "." or ".." parts, or "." alone.
bool validName(std::string_view name) {
  // The empty name is refused before normalizeSubpath is asked, and "." is accepted before it, so
  // that the package's root can be named.
  return name == "." || (!name.empty() && sourceaddrs::internal::normalizeSubpath(name));
}

// 1 GiB, or 1073741824 bytes. ReadFile holds the whole content in memory, and a larger file is an
// error and not a shortened result.
constexpr size_t kMaxFileSize = size_t{1} << 30;

}  // namespace

// The opened root is held by a shared pointer, so copies of the FS work on the same root.
Result<FS> FS::Open(const std::string& dir) {
  Result<escapingfs::Root> root = escapingfs::Root::Open(dir);
  if (!root) return Fail(root.error());
  return FS(std::make_shared<const escapingfs::Root>(std::move(*root)));
}

// Refuses a malformed name with EINVAL before any file is opened. ReadFile, ReadDir and Stat all
// call this first.
Result<void> FS::checkName(std::string_view op, std::string_view name) const {
  if (!validName(name)) return Fail(escapingfs::MakePathError(op, name, EINVAL));
  return {};
}

Result<std::string> FS::ReadFile(std::string_view name) const {
  if (auto ok = checkName("open", name); !ok) return Fail(ok.error());
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. Going through
  // root_ is what confines links: one that leads out of the package fails here.
  Result<escapingfs::Fd> fd = root_->OpenFile(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (!fd) return Fail(fd.error());
  return internal::ReadAll(fd->get(), name, kMaxFileSize);
}

Result<std::vector<FS::DirEntry>> FS::ReadDir(std::string_view name) const {
  if (auto ok = checkName("open", name); !ok) return Fail(ok.error());
  Result<escapingfs::Fd> fd = root_->OpenDir(name);
  if (!fd) return Fail(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (d == nullptr) return Fail(escapingfs::MakePathError("readdirent", name, errno));
  // From here the directory stream owns the descriptor and closedir closes it, so the Fd must let
  // go. If fdopendir failed, the Fd still owns it. The number in dfd stays usable for fstatat
  // until closedir.
  int dfd = fd->release();
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The status is that of the entry itself, so a link to a directory is recorded as a link and
    // not as a directory.
    out.push_back({std::string(n), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(escapingfs::MakePathError("readdirent", name, err));
  // readdir gives no fixed order; sorting makes the result the same on every run.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Result<FS::FileInfo> FS::Stat(std::string_view name) const {
  if (auto ok = checkName("stat", name); !ok) return Fail(ok.error());
  // O_PATH yields a descriptor that serves for fstat without needing permission to read the file.
  // Links are followed within the root, so the result describes the target.
  Result<escapingfs::Fd> fd = root_->OpenFile(name, O_PATH | O_CLOEXEC, 0);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(escapingfs::MakePathError("stat", name, errno));
  FileInfo fi;
  // The name is taken from the path asked for, "a.zv" for "dir/a.zv", even where that is a link to
  // a file of another name.
  fi.Name = name == "." ? "." : escapingfs::Base(name);
  fi.Size = st.st_size;
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.IsRegular = S_ISREG(st.st_mode);
  // Keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the file type, which
  // IsDir and IsRegular report.
  fi.Mode = st.st_mode & 07777;
  return fi;
}

// ---------------------------------------------------------------------------------------------
// Dependencies

void Dependencies::requireEnabled(std::string_view op) const {
  // A late call is a mistake in the calling finder, so it ends the process and does not return an
  // error. The Add methods check this before they touch their callbacks.
  if (enabled_) return;
  // A string_view need not end in a zero byte, so its length is passed along; the format wants
  // that length as an int.
  std::fprintf(stderr, "%.*s called on Dependencies after FindDependencies returned\n",
               static_cast<int>(op.size()), op.data());
  std::abort();
}

// Nothing is stored here: the source and its finder are handed straight to the callback. The
// registry and component variants do the same and also pass on the set of allowed versions.
void Dependencies::AddRemoteSource(RemoteSource src, DependencyFinderPtr finder) {
  requireEnabled("AddRemoteSource");
  cbs_.remote(std::move(src), std::move(finder));
}

void Dependencies::AddRegistrySource(RegistrySource src, semver::Set allowed,
                                     DependencyFinderPtr finder) {
  requireEnabled("AddRegistrySource");
  cbs_.registry(std::move(src), std::move(allowed), std::move(finder));
}

void Dependencies::AddComponentSource(ComponentSource src, semver::Set allowed,
                                      DependencyFinderPtr finder) {
  requireEnabled("AddComponentSource");
  cbs_.component(std::move(src), std::move(allowed), std::move(finder));
}

void Dependencies::AddLocalSource(LocalSource src, DependencyFinderPtr finder) {
  requireEnabled("AddLocalSource");
  // The local path is relative to baseAddr_, the remote address of the code that names it. Once
  // resolved, it goes through the same callback as AddRemoteSource.
  Result<sourceaddrs::Source> resolved =
      sourceaddrs::ResolveRelativeSource(sourceaddrs::Source(baseAddr_), sourceaddrs::Source(src));
  if (!resolved) {
    // The method returns nothing, so a path that cannot be resolved is reported through its own
    // callback, and the finder is dropped.
    cbs_.localResolveErr(resolved.error());
    return;
  }
  const auto* remote = std::get_if<RemoteSource>(&*resolved);
  // baseAddr_ is remote, so the resolved address must be remote as well. Another kind means that
  // this rule is broken, and the process stops.
  if (remote == nullptr) {
    std::fprintf(stderr, "local source resolved against a remote source is not remote\n");
    std::abort();
  }
  cbs_.remote(*remote, std::move(finder));
}

// ---------------------------------------------------------------------------------------------
// Tracer

namespace {
const ContextKey<BuildTracer> buildTraceKey("sourcebundle build trace");
// Has no callbacks set. It stands in when a context carries no tracer, so callers get a non-null
// pointer and need to test just the callback they want to call.
const auto noopBuildTrace = std::make_shared<const BuildTracer>();
}  // namespace

// Returns a new context and leaves ctx as it is, so the tracer is seen only by code that is given
// the result.
Context BuildTracer::OnContext(const Context& ctx) const {
  return WithValue(ctx, buildTraceKey, *this);
}

std::shared_ptr<const BuildTracer> buildTraceFromContext(const Context& ctx) {
  std::shared_ptr<const BuildTracer> t = ctx.Value(buildTraceKey);
  return t ? t : noopBuildTrace;
}

}  // namespace zvk::sourcebundle
