// The builder: resolves registry and component versions, fetches and prepares remote packages,
// stores each distinct package content once under its content address, asks the finders what
// every package needs, and writes the manifest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/internal/ignorefiles/ignorefiles.h"
#include "lib/slug/sourcebundle/internal.h"
#include "lib/slug/sourcebundle/manifest.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::sourcebundle {

namespace {

// The unit of analysis: one source address paired with the finder that is to read it. Both parts
// count for equality, and finders are compared through Equals rather than by pointer, so two equal
// finder objects on the same source are one piece of work while a different finder gets a run of
// its own. depFinder must not be null, since comparing and hashing dereference it.
struct remoteArtifact {
  RemoteSource sourceAddr;
  DependencyFinderPtr depFinder;
  bool operator==(const remoteArtifact& o) const {
    return sourceAddr == o.sourceAddr && depFinder->Equals(*o.depFinder);
  }
};
struct remoteArtifactHash {
  // Must agree with operator==: finders that Equals calls equal have to return the same Hash, or
  // the analyzed set would miss a pair it already holds and run its finder again.
  size_t operator()(const remoteArtifact& a) const {
    return std::hash<RemoteSource>()(a.sourceAddr) * 31 + a.depFinder->Hash();
  }
};

// A source still waiting for a version. Once an address is found, the finder moves on into a
// remoteArtifact and the version set is dropped.
template <class Src>
struct versionedArtifact {
  Src sourceAddr;
  semver::Set versions;
  DependencyFinderPtr depFinder;
};
using registryArtifact = versionedArtifact<RegistrySource>;
using componentArtifact = versionedArtifact<ComponentSource>;

template <class Pkg>
struct packageVersion {
  Pkg pkg;
  semver::Version version;
  bool operator==(const packageVersion&) const = default;
};
template <class Pkg>
struct packageVersionHash {
  size_t operator()(const packageVersion<Pkg>& k) const {
    return std::hash<Pkg>()(k.pkg) * 31 + std::hash<semver::Version>()(k.version);
  }
};
using registryPackageVersion = packageVersion<ModulePackage>;
using componentPackageVersion = packageVersion<ComponentPackage>;

template <class Pkg, class V>
using versionMap = std::unordered_map<packageVersion<Pkg>, V, packageVersionHash<Pkg>>;

// The context a Start hook gives, or `ctx` when the hook is absent or gives none.
template <class Hook, class... Args>
Context startContext(const Hook& hook, const Context& ctx, const Args&... args) {
  if (!hook) return ctx;
  // The chosen context goes to the request and then to the matching Success or Failure hook, so
  // what a Start hook puts in it reaches both.
  std::optional<Context> c = hook(ctx, args...);
  return c ? *c : ctx;
}

// Sorts a copy and leaves infos in the order the registry sent, because the deprecation lookup
// takes the first entry of equal precedence from that original order.
template <class Info>
VersionList versionList(const std::vector<Info>& infos) {
  VersionList out;
  for (const Info& i : infos) out.push_back(i.Version);
  semver::Sort(out);
  return out;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

}  // namespace

std::optional<semver::Version> SelectVersion(const VersionList& sorted,
                                             const semver::Set& allowed) {
  static const semver::Version zero;
  std::optional<semver::Version> best;
  for (const semver::Version& v : sorted) {
    if (!allowed.Has(v) || semver::Compare(v, zero) <= 0) continue;
    // With >= rather than >, the later of two versions of equal precedence wins: for 1.0.0+a
    // followed by 1.0.0+b the result is 1.0.0+b, and with the two swapped it is 1.0.0+a.
    if (!best || semver::Compare(v, *best) >= 0) best = v;
  }
  return best;
}

// State shared by the Add calls and Close. Work moves from the two registry queues to
// pendingRemote and ends in analyzed; the maps remember answers, and several of them later supply
// the manifest.
struct Builder::Impl {
  // Absolute path of the bundle directory. Empty means closed, whether by Close or by an error,
  // and the Add calls, resolvePending and Close test it under mu before doing work.
  std::string targetDir;
  std::shared_ptr<PackageFetcher> fetcher;
  std::shared_ptr<RegistryClient> registryClient;
  // The pending vectors are used as stacks: the item queued last is taken first, which fixes the
  // order of requests, trace events and diagnostics.
  std::vector<remoteArtifact> pendingRemote;
  std::unordered_set<remoteArtifact, remoteArtifactHash> analyzed;
  // Directory names relative to targetDir, by package. Two packages with identical content have
  // separate entries here with the same name.
  std::unordered_map<RemotePackage, std::string> remotePackageDirs;
  std::unordered_map<RemotePackage, std::shared_ptr<const PackageMeta>> remotePackageMeta;
  std::vector<registryArtifact> pendingRegistry;
  versionMap<ModulePackage, RemoteSource> resolvedRegistry;
  versionMap<ModulePackage, std::shared_ptr<const RegistryVersionDeprecation>>
      packageVersionDeprecations;
  std::unordered_map<ModulePackage, std::vector<ModulePackageInfo>> registryPackageVersions;
  std::vector<componentArtifact> pendingComponent;
  versionMap<ComponentPackage, RemoteSource> resolvedComponent;
  std::unordered_map<ComponentPackage, std::vector<ComponentPackageInfo>> componentPackageVersions;
  // Held for the whole of resolvePending, fetches and finder runs included. A finder must
  // therefore not call an Add method or Close on the same builder, because the mutex is not
  // recursive.
  std::mutex mu;

  Diagnostics closedDiagnostics(std::string_view op) const {
    return {NewInternalDiagnostic(
        DiagError, "Source bundle builder is closed",
        fmt::format("{} was called on a source bundle builder that is already closed.", op))};
  }

  Diagnostics resolvePending(const Context& ctx, std::string_view op);
  Result<RemoteSource> findRegistryPackageSource(const Context& ctx, const BuildTracer& trace,
                                                 const RegistrySource& src,
                                                 const semver::Set& allowed);
  Result<RemoteSource> findComponentPackageSource(const Context& ctx, const ComponentSource& src,
                                                  const semver::Set& allowed);
  Result<std::string> ensureRemotePackage(const Context& ctx, const BuildTracer& trace,
                                          const RemotePackage& pkg);
  Result<std::string> installRemotePackage(const Context& ctx, const RemotePackage& pkg);
  Result<void> writeManifest(const std::string& path);
};

Builder::Builder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Builder::~Builder() = default;

Result<std::unique_ptr<Builder>> NewBuilder(std::string_view targetDir,
                                            std::shared_ptr<PackageFetcher> fetcher,
                                            std::shared_ptr<RegistryClient> client) {
  // Made absolute once, so a later change of working directory does not move the bundle. The
  // directory is not created here and must exist by the first install, as mkdtemp makes no
  // parents.
  Result<std::string> abs = escapingfs::Abs(targetDir);
  if (!abs) return Fail(Errorf("invalid target directory: {}", abs.error()));
  auto impl = std::make_unique<Builder::Impl>();
  impl->targetDir = std::move(*abs);
  impl->fetcher = std::move(fetcher);
  impl->registryClient = std::move(client);
  return std::unique_ptr<Builder>(new Builder(std::move(impl)));
}

Diagnostics Builder::AddRemoteSource(const Context& ctx, const RemoteSource& src,
                                     DependencyFinderPtr finder) {
  {
    // The lock covers just the check and the push and is released at the end of this block, since
    // resolvePending takes the same mutex. In between, another caller may get the lock first and
    // resolve this source as part of its own loop.
    std::lock_guard lock(impl_->mu);
    if (impl_->targetDir.empty()) return impl_->closedDiagnostics("AddRemoteSource");
    remoteArtifact a{src, std::move(finder)};
    // A known pair needs no new resolution. The registry and component variants have no such
    // shortcut, because their remote address is unknown until the registry has answered.
    if (impl_->analyzed.contains(a)) return {};
    impl_->pendingRemote.push_back(std::move(a));
  }
  return impl_->resolvePending(ctx, "AddRemoteSource");
}

Diagnostics Builder::AddRegistrySource(const Context& ctx, const RegistrySource& src,
                                       const semver::Set& allowed, DependencyFinderPtr finder) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->targetDir.empty()) return impl_->closedDiagnostics("AddRegistrySource");
    impl_->pendingRegistry.push_back({src, allowed, std::move(finder)});
  }
  return impl_->resolvePending(ctx, "AddRegistrySource");
}

Diagnostics Builder::AddComponentSource(const Context& ctx, const ComponentSource& src,
                                        const semver::Set& allowed, DependencyFinderPtr finder) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->targetDir.empty()) return impl_->closedDiagnostics("AddComponentSource");
    impl_->pendingComponent.push_back({src, allowed, std::move(finder)});
  }
  return impl_->resolvePending(ctx, "AddComponentSource");
}

// Works the three queues until all are empty. Finders run by the remote loop may refill any of
// them, hence the outer loop; packages that depend on each other still come to an end because
// analyzed stops a source and finder pair from running twice. Failures are collected instead of
// ending the loop, so one call can report several problems at once.
Diagnostics Builder::Impl::resolvePending(const Context& ctx, std::string_view op) {
  std::lock_guard lock(mu);
  if (targetDir.empty()) {
    // Another caller's resolution closed the builder after this call queued its source.
    pendingRemote.clear();
    pendingRegistry.clear();
    pendingComponent.clear();
    return closedDiagnostics(op);
  }
  const std::shared_ptr<const BuildTracer> trace = buildTraceFromContext(ctx);
  Diagnostics diags;

  while (!pendingRegistry.empty() || !pendingComponent.empty() || !pendingRemote.empty()) {
    // Resolves every waiting registry or component source to the remote source it names.
    auto resolveAll = [&](auto& pending, std::string_view kind, auto find) {
      while (!pending.empty()) {
        auto a = std::move(pending.back());
        pending.pop_back();
        Result<RemoteSource> real = find(a);
        if (!real) {
          diags.push_back(NewInternalDiagnostic(
              DiagError, fmt::format("Cannot resolve {} registry package", kind),
              fmt::format("Error resolving {} registry source {}: {}.", kind, a.sourceAddr.String(),
                          real.error().Message())));
          continue;
        }
        pendingRemote.push_back({std::move(*real), std::move(a.depFinder)});
      }
    };
    resolveAll(pendingRegistry, "module", [&](const registryArtifact& a) {
      return findRegistryPackageSource(ctx, *trace, a.sourceAddr, a.versions);
    });
    resolveAll(pendingComponent, "component", [&](const componentArtifact& a) {
      return findComponentPackageSource(ctx, a.sourceAddr, a.versions);
    });
    while (!pendingRemote.empty()) {
      // Moved out before the finder runs: its callbacks push onto this same vector, and a
      // reallocation would leave a reference to the element dangling.
      remoteArtifact a = std::move(pendingRemote.back());
      pendingRemote.pop_back();
      const RemotePackage& pkg = a.sourceAddr.Package();
      Result<std::string> dir = ensureRemotePackage(ctx, *trace, pkg);
      Result<FS> fsys = dir ? FS::Open(joinPath(targetDir, *dir)) : Fail(dir.error());
      if (!fsys) {
        diags.push_back(NewInternalDiagnostic(
            DiagError, "Cannot install source package",
            fmt::format("Error installing {}: {}.", pkg.String(), fsys.error().Message())));
        continue;
      }
      // The same pair can be queued several times before its first run, so the test belongs here,
      // at the point of use. Coming after ensureRemotePackage, it still lets a repeat produce the
      // download-already event.
      if (analyzed.contains(a)) continue;

      const RemoteSource& base = a.sourceAddr;
      // The callbacks just queue what the finder names. Registry and component entries wait for
      // the next pass of the outer loop, while remote ones are taken up by the loop now running.
      Dependencies deps(
          base, Dependencies::Callbacks{
                    .remote =
                        [this](RemoteSource s, DependencyFinderPtr f) {
                          pendingRemote.push_back({std::move(s), std::move(f)});
                        },
                    .registry =
                        [this](RegistrySource s, semver::Set v, DependencyFinderPtr f) {
                          pendingRegistry.push_back({std::move(s), std::move(v), std::move(f)});
                        },
                    .component =
                        [this](ComponentSource s, semver::Set v, DependencyFinderPtr f) {
                          pendingComponent.push_back({std::move(s), std::move(v), std::move(f)});
                        },
                    .localResolveErr =
                        [&diags, &base](Error err) {
                          diags.push_back(NewInternalDiagnostic(
                              DiagError, "Invalid relative source address",
                              fmt::format("Invalid relative path from {}: {}.", base.String(),
                                          err.Message())));
                        },
                });
      Diagnostics found = a.depFinder->FindDependencies(*fsys, base.SubPath(), deps);
      // The callbacks refer to diags and to base, and base ends with this iteration, so deps must
      // not be used once the finder has returned.
      deps.disable();
      analyzed.insert(a);
      if (!found.empty()) {
        Diagnostics placed;
        // Rewrites file names relative to the package into full source addresses: main.zv in a
        // package becomes the package address followed by //main.zv. The tracer and the caller get
        // the same rewritten diagnostics.
        for (auto& d : found) placed.push_back(DiagnosticInSourcePackage(std::move(d), pkg));
        if (trace->Diagnostics) trace->Diagnostics(ctx, placed);
        diags.insert(diags.end(), placed.begin(), placed.end());
      }
    }
  }

  // One error closes the builder for good, so that Close cannot write a manifest for an incomplete
  // bundle; warnings leave it open. Directories already installed stay on disk.
  if (diags.HasErrors()) targetDir.clear();
  return diags;
}

// Resolves in two cached steps: package to version list, then package and version to address. The
// constraint is applied afresh for each source, so two sources of one package may share the
// version list and still end on different versions.
Result<RemoteSource> Builder::Impl::findRegistryPackageSource(const Context& ctx,
                                                              const BuildTracer& trace,
                                                              const RegistrySource& src,
                                                              const semver::Set& allowed) {
  const ModulePackage& pkg = src.Package();
  VersionList versions;
  if (auto it = registryPackageVersions.find(pkg); it != registryPackageVersions.end()) {
    versions = versionList(it->second);
    if (trace.RegistryPackageVersionsAlready) {
      trace.RegistryPackageVersionsAlready(ctx, pkg, versions);
    }
  } else {
    Context reqCtx = startContext(trace.RegistryPackageVersionsStart, ctx, pkg);
    Result<ModulePackageVersionsResponse> resp = registryClient->ModulePackageVersions(reqCtx, pkg);
    if (!resp) {
      if (trace.RegistryPackageVersionsFailure) {
        trace.RegistryPackageVersionsFailure(reqCtx, pkg, resp.error());
      }
      return Fail(
          Errorf("failed to query available versions for {}: {}", pkg.String(), resp.error()));
    }
    auto& kept = registryPackageVersions[pkg] = std::move(resp->Versions);
    versions = versionList(kept);
    if (trace.RegistryPackageVersionsSuccess) {
      trace.RegistryPackageVersionsSuccess(reqCtx, pkg, versions);
    }
  }

  std::optional<semver::Version> selected = SelectVersion(versions, allowed);
  if (!selected) {
    return Fail(Errorf("no available version of {} matches the specified version constraint",
                       pkg.String()));
  }
  registryPackageVersion key{pkg, *selected};
  RemoteSource real;
  if (auto it = resolvedRegistry.find(key); it != resolvedRegistry.end()) {
    real = it->second;
    if (trace.RegistryPackageSourceAlready) {
      trace.RegistryPackageSourceAlready(ctx, pkg, *selected, real);
    }
  } else {
    Context reqCtx = startContext(trace.RegistryPackageSourceStart, ctx, pkg, *selected);
    Result<ModulePackageSourceAddrResponse> resp =
        registryClient->ModulePackageSourceAddr(reqCtx, pkg, *selected);
    if (!resp) {
      if (trace.RegistryPackageSourceFailure) {
        trace.RegistryPackageSourceFailure(reqCtx, pkg, *selected, resp.error());
      }
      return Fail(Errorf("failed to find real source address for {} {}: {}", pkg.String(),
                         selected->String(), resp.error()));
    }
    real = resp->SourceAddr;
    resolvedRegistry[key] = real;
    std::shared_ptr<const RegistryVersionDeprecation> deprecation;
    for (const ModulePackageInfo& info : registryPackageVersions[pkg]) {
      // Compare treats build metadata as equal, so the entry found may differ from the selected
      // one in that part. With the list 1.2.0+b, 1.2.0+a and 1.2.0+a selected, the notice is taken
      // from 1.2.0+b but recorded under the text 1.2.0+a.
      if (semver::Compare(info.Version, *selected) != 0) continue;
      if (info.Deprecation) {
        deprecation = std::make_shared<const RegistryVersionDeprecation>(RegistryVersionDeprecation{
            selected->String(), info.Deprecation->Reason, info.Deprecation->Link});
      }
      // The first entry of equal precedence decides, even when it has no notice and a later one
      // does.
      break;
    }
    packageVersionDeprecations[key] = std::move(deprecation);
    if (trace.RegistryPackageSourceSuccess) {
      trace.RegistryPackageSourceSuccess(reqCtx, pkg, *selected, real);
    }
  }
  // Adds the sub-path of the request to the registry's address: a request for //x answered with
  // //modules/net gives //modules/net/x. The cached address stays without it, so requests for
  // other sub-paths can share it.
  return src.FinalSourceAddr(real);
}

// Follows the same two cached steps as the module variant, but calls no trace hooks and records no
// deprecation.
Result<RemoteSource> Builder::Impl::findComponentPackageSource(const Context& ctx,
                                                               const ComponentSource& src,
                                                               const semver::Set& allowed) {
  const ComponentPackage& pkg = src.Package();
  auto it = componentPackageVersions.find(pkg);
  if (it == componentPackageVersions.end()) {
    Result<ComponentPackageVersionsResponse> resp =
        registryClient->ComponentPackageVersions(ctx, pkg);
    if (!resp) {
      return Fail(
          Errorf("failed to query available versions for {}: {}", pkg.String(), resp.error()));
    }
    it = componentPackageVersions.emplace(pkg, std::move(resp->Versions)).first;
  }
  std::optional<semver::Version> selected = SelectVersion(versionList(it->second), allowed);
  if (!selected) {
    return Fail(Errorf("no available version of {} matches the given constraints", pkg.String()));
  }
  componentPackageVersion key{pkg, *selected};
  auto real = resolvedComponent.find(key);
  if (real == resolvedComponent.end()) {
    Result<ComponentPackageSourceAddrResponse> resp =
        registryClient->ComponentPackageSourceAddr(ctx, pkg, *selected);
    if (!resp) {
      return Fail(Errorf("failed to find real source address for {} {}: {}", pkg.String(),
                         selected->String(), resp.error()));
    }
    real = resolvedComponent.emplace(key, resp->SourceAddr).first;
  }
  return src.FinalSourceAddr(real->second);
}

// Returns the directory name relative to targetDir, installing the package on first use. A package
// is looked up without its sub-path, so several sources in one package lead to a single fetch.
Result<std::string> Builder::Impl::ensureRemotePackage(const Context& ctx, const BuildTracer& trace,
                                                       const RemotePackage& pkg) {
  if (auto it = remotePackageDirs.find(pkg); it != remotePackageDirs.end()) {
    if (trace.RemotePackageDownloadAlready) trace.RemotePackageDownloadAlready(ctx, pkg);
    return it->second;
  }
  Context reqCtx = startContext(trace.RemotePackageDownloadStart, ctx, pkg);
  Result<std::string> dir = installRemotePackage(reqCtx, pkg);
  if (!dir) {
    if (trace.RemotePackageDownloadFailure) {
      trace.RemotePackageDownloadFailure(reqCtx, pkg, dir.error());
    }
  } else if (trace.RemotePackageDownloadSuccess) {
    trace.RemotePackageDownloadSuccess(reqCtx, pkg);
  }
  return dir;
}

namespace {

// Removes what the ignore rules exclude and checks that every kept path, links resolved, stays
// inside the package and is a regular file or a directory.
class packagePrepareWalk {
 public:
  packagePrepareWalk(std::string root, const ignorefiles::Ruleset& rules)
      : root_(std::move(root)), rules_(rules) {}

  Result<void> run() { return walkDir(root_, ""); }

 private:
  // Visits entries depth first. relDir is the slash-separated path from the package root without a
  // leading slash, the form in which the ignore rules and the error messages see paths.
  Result<void> walkDir(const std::string& dir, const std::string& relDir) {
    Result<std::vector<std::string>> names = internal::ListDir(dir);
    if (!names) return Fail(names.error());
    for (const std::string& n : *names) {
      std::string path = joinPath(dir, n);
      std::string rel = relDir.empty() ? n : relDir + "/" + n;
      struct stat st {};
      // lstat describes a link itself, so a link to a directory does not count as one and is not
      // descended into; this also keeps link cycles from trapping the walk.
      if (::lstat(path.c_str(), &st) != 0) {
        return Fail(escapingfs::MakePathError("lstat", path, errno));
      }
      bool isDir = S_ISDIR(st.st_mode);
      Result<bool> excluded = excludes(rel);
      // A directory gets a second try with a trailing slash, because a rule such as ignored/ may
      // match that form and not the bare name.
      if (excluded && !*excluded && isDir) excluded = excludes(rel + "/");
      if (!excluded) return Fail(excluded.error());
      if (*excluded) {
        std::error_code ec;
        // Removal comes before checkReal, so an excluded link that points out of the package does
        // not fail the install. remove_all deletes a link and not its target.
        std::filesystem::remove_all(path, ec);
        if (ec) return Fail(fmt::format("failed to remove ignored file {}: {}", rel, ec.message()));
        continue;
      }
      if (auto ok = checkReal(rel); !ok) return ok;
      if (isDir) {
        if (auto ok = walkDir(path, rel); !ok) return ok;
      }
    }
    return {};
  }

  Result<bool> excludes(const std::string& rel) const {
    auto [res, err] = rules_.Excludes(rel);
    if (err) return Fail(Errorf("invalid .zorvaneignore rules: {}", *err));
    return res.Excluded;
  }

  // Resolves the root as well as the entry, since the root may itself lie below a link; comparing
  // a resolved path with an unresolved one would make inner files look foreign.
  Result<void> checkReal(const std::string& rel) const {
    Result<std::string> rootAbs = escapingfs::Abs(root_);
    Result<escapingfs::Resolved> rootReal =
        rootAbs ? escapingfs::ResolveAll(*rootAbs) : Fail(rootAbs.error());
    if (!rootReal) {
      return Fail(Errorf("failed to get absolute path for root directory {}: {}", Quote(root_),
                         rootReal.error()));
    }
    Result<escapingfs::Resolved> real = escapingfs::ResolveAll(joinPath(rootReal->path, rel));
    if (!real) {
      return Fail(Errorf("failed to get real path for sub-path {}: {}", Quote(rel), real.error()));
    }
    Result<std::string> realRel = pathx::Rel(rootReal->path, real->path);
    if (!realRel) {
      return Fail(Errorf("failed to get real relative path for sub-path {}: {}", Quote(rel),
                         realRel.error()));
    }
    // A target outside the root gives a relative path that starts with .., which is not local.
    if (!pathx::IsLocal(*realRel)) {
      return Fail(fmt::format(
          "module package path {} is symlink traversing out of the package root", Quote(rel)));
    }
    // Tests the resolved target, so a link to a pipe or device is refused like the thing itself.
    if (!S_ISREG(real->st.st_mode) && !S_ISDIR(real->st.st_mode)) {
      return Fail(
          fmt::format("module package path {} is not a regular file or directory", Quote(rel)));
    }
    return {};
  }

  std::string root_;
  const ignorefiles::Ruleset& rules_;
};

}  // namespace

// Fetches into a temporary directory, strips and checks it, hashes what is left and places it
// under the hash. The order matters: hashing after the ignore rules keeps excluded files out of
// the content address, and placing last means the final name does not appear for a package that
// failed a check.
Result<std::string> Builder::Impl::installRemotePackage(const Context& ctx,
                                                        const RemotePackage& pkg) {
  // Made inside targetDir so that the final rename stays on one file system. mkdtemp replaces the
  // X characters in this string, which is why tmp below refers to it, and creates the directory
  // with mode 0700, which the rename keeps.
  std::string pattern = joinPath(targetDir, ".tmp-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("failed to create new package directory: {}",
                       escapingfs::MakePathError("mkdtemp", pattern, errno)));
  }
  const std::string& tmp = pattern;

  Result<FetchSourcePackageResponse> resp =
      fetcher->FetchSourcePackage(ctx, pkg.SourceType(), pkg.URL(), tmp);
  if (!resp) return Fail(Errorf("failed to fetch package: {}", resp.error()));
  if (resp->PackageMeta) remotePackageMeta[pkg] = resp->PackageMeta;

  Result<ignorefiles::Ruleset> rules = ignorefiles::LoadPackageIgnoreRules(tmp);
  if (!rules) return Fail(Errorf("invalid .zorvaneignore file: {}", rules.error()));
  if (auto ok = packagePrepareWalk(tmp, *rules).run(); !ok) {
    return Fail(Errorf("failed to prepare package directory: {}", ok.error()));
  }
  Result<std::string> digest = HashDir(tmp);
  if (!digest) return Fail(Errorf("failed to calculate package checksum: {}", digest.error()));

  std::string_view text = *digest;
  if (text.size() > 2 && text.starts_with("h1:")) text.remove_prefix(3);
  Result<std::string> raw = internal::DecodeBase64Std(text);
  if (!raw) return Fail(Errorf("package has invalid checksum: {}", raw.error()));
  // Standard base64 may contain a slash, which cannot stand in a file name, so the bytes are
  // encoded again with the URL alphabet and no padding. The 32 bytes of a SHA-256 digest give a
  // name of 43 characters.
  std::string name = internal::Base64URLRaw(*raw);
  remotePackageDirs[pkg] = name;

  std::string final = joinPath(targetDir, name);
  struct stat st {};
  if (::lstat(final.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A package with identical content is already in place.
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    if (ec) {
      return Fail(Errorf("failed to clean temporary directory: {}",
                         Error(fmt::format("unlinkat {}: {}", tmp, ec.message()))));
    }
    return name;
  }
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    return Fail(Errorf("failed to place final package directory: {}",
                       escapingfs::MakePathError("rename", tmp + " " + final, errno)));
  }
  return name;
}

Result<Bundle> Builder::Close() {
  std::string dir;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->targetDir.empty()) return Fail("Close on already-closed sourcebundle.Builder");
    // Empties targetDir under the lock, which closes the builder at once. writeManifest can then
    // read the maps without the lock, because later Add calls stop before touching them. The
    // builder stays closed even if writing fails.
    dir = std::exchange(impl_->targetDir, std::string());
  }
  if (auto ok = impl_->writeManifest(joinPath(dir, kManifestFilename)); !ok) {
    return Fail(Errorf("failed to generate source bundle manifest: {}", ok.error()));
  }
  Result<Bundle> b = OpenDir(dir);
  if (!b) return Fail(Errorf("failed to open bundle after Close: {}", b.error()));
  return b;
}

Result<void> Builder::Impl::writeManifest(const std::string& path) {
  std::string dir = pathx::Dir(path);
  Result<escapingfs::Root> root = escapingfs::Root::Open(dir);
  if (!root) return Fail(Errorf("cannot open target directory {}: {}", Quote(dir), root.error()));

  manifestRoot m;
  m.FormatVersion = 1;
  for (const auto& [pkg, local] : remotePackageDirs) {
    manifestRemotePackage p{pkg.String(), local, {}};
    if (auto it = remotePackageMeta.find(pkg); it != remotePackageMeta.end() && it->second) {
      p.Meta = {it->second->GitCommitID(), it->second->GitCommitMessage()};
    }
    m.Packages.push_back(std::move(p));
  }
  // The maps have no defined iteration order; sorting by address makes equal bundles give the same
  // package list.
  std::sort(m.Packages.begin(), m.Packages.end(),
            [](const auto& a, const auto& b) { return a.SourceAddr < b.SourceAddr; });

  std::map<std::string, manifestRegistryMeta> registry;
  for (const auto& [key, real] : resolvedRegistry) {
    manifestRegistryMeta& r = registry[key.pkg.String()];
    r.SourceAddr = key.pkg.String();
    auto dep = packageVersionDeprecations.find(key);
    r.Versions[key.version.String()] = {
        real.String(), dep == packageVersionDeprecations.end() ? nullptr : dep->second};
  }
  for (auto& [name, r] : registry) m.RegistryMeta.push_back(std::move(r));
  std::map<std::string, manifestComponentMeta> components;
  for (const auto& [key, real] : resolvedComponent) {
    manifestComponentMeta& c = components[key.pkg.String()];
    c.SourceAddr = key.pkg.String();
    c.Versions[key.version.String()] = {real.String(), nullptr};
  }
  for (auto& [name, c] : components) m.ComponentMeta.push_back(std::move(c));

  Result<std::string> data = marshalManifest(m);
  if (!data) return Fail(Errorf("failed to serialize to JSON: {}", data.error()));
  Result<escapingfs::Fd> fd =
      root->OpenFile(pathx::Base(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (!fd) return Fail(Errorf("failed to write file: {}", fd.error()));
  std::string_view rest = *data;
  // write may accept part of the data; rest shrinks by what was taken until nothing is left. A
  // call interrupted by a signal before writing anything is repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(
          Errorf("failed to write file: {}", escapingfs::MakePathError("write", path, errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Checked because some file systems report a failed write as late as close.
  if (auto ok = fd->Close(path); !ok) return Fail(Errorf("failed to write file: {}", ok.error()));
  return {};
}

}  // namespace zvk::sourcebundle
