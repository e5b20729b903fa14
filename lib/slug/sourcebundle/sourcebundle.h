// Source bundles: a directory holding every source package a stack configuration needs, each
// package once under a directory named by its content address, with the manifest
// "zorvane-sources.json" saying which address lives where.
//
// The Builder makes such a directory. It does no network or configuration work of its own: the
// caller's PackageFetcher downloads packages, the caller's RegistryClient answers registry
// questions and the caller's DependencyFinders read each package and report what it needs. The
// Bundle is the read-only view of an opened bundle.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/semver/semver.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/slug/slug.h"
#include "lib/slug/sourceaddrs/sourceaddrs.h"
#include "lib/url/url.h"
#include "lib/zvaddr/zvaddr.h"

namespace zvk::sourcebundle {

using sourceaddrs::ComponentSource;
using sourceaddrs::ComponentSourceFinal;
using sourceaddrs::FinalSource;
using sourceaddrs::LocalSource;
using sourceaddrs::RegistrySource;
using sourceaddrs::RegistrySourceFinal;
using sourceaddrs::RemotePackage;
using sourceaddrs::RemoteSource;
using zvaddr::ComponentPackage;
using zvaddr::ModulePackage;

// ---------------------------------------------------------------------------------------------
// Diagnostics

// A letter code: 'E' an error, 'W' a warning; any other value is neither.
using DiagSeverity = int32_t;
inline constexpr DiagSeverity DiagError = 'E';
inline constexpr DiagSeverity DiagWarning = 'W';

struct DiagDescription {
  std::string Summary;
  std::string Detail;
};

struct SourcePos {
  int64_t Line = 0;
  int64_t Column = 0;
  int64_t Byte = 0;  // offset in the file
  bool operator==(const SourcePos&) const = default;
};

struct SourceRange {
  std::string Filename;
  SourcePos Start;
  SourcePos End;
  bool operator==(const SourceRange&) const = default;
};

struct DiagSource {
  std::shared_ptr<const SourceRange> Subject;  // the offending range, or none
  std::shared_ptr<const SourceRange> Context;  // a wider range around it, or none
};

class Diagnostic {
 public:
  virtual ~Diagnostic() = default;
  virtual DiagDescription Description() const = 0;
  // Whatever the producer attaches (empty when nothing).
  virtual std::any ExtraInfo() const = 0;
  virtual DiagSeverity Severity() const = 0;
  virtual DiagSource Source() const = 0;
};

// Diagnostics in the order produced.
class Diagnostics : public std::vector<std::shared_ptr<const Diagnostic>> {
 public:
  using vector::vector;
  bool HasErrors() const;
};

// A diagnostic without a source range or extra information, as the builder reports its own.
std::shared_ptr<const Diagnostic> NewInternalDiagnostic(DiagSeverity severity, std::string summary,
                                                        std::string detail);

// A finder's diagnostic placed in package `pkg`: source ranges whose file name is a valid
// sub-path are renamed to the package's address with that sub-path.
std::shared_ptr<const Diagnostic> DiagnosticInSourcePackage(std::shared_ptr<const Diagnostic> d,
                                                            RemotePackage pkg);

// ---------------------------------------------------------------------------------------------
// What the fetcher reported about a package, and registry deprecations, as the manifest keeps them

class PackageMeta {
 public:
  const std::string& GitCommitID() const { return gitCommitID_; }
  const std::string& GitCommitMessage() const { return gitCommitMessage_; }

 private:
  friend std::shared_ptr<const PackageMeta> PackageMetaWithGitMetadata(std::string, std::string);
  std::string gitCommitID_;
  std::string gitCommitMessage_;
};

std::shared_ptr<const PackageMeta> PackageMetaWithGitMetadata(std::string commitID,
                                                              std::string commitMessage);

struct RegistryVersionDeprecation {
  std::string Version;
  std::string Reason;
  std::string Link;
  bool operator==(const RegistryVersionDeprecation&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Contracts with the builder's collaborators

// A read-only view of one package directory. Names are relative and "/"-separated, without "."
// or ".." parts; "." alone names the root. Symbolic links are followed only while they stay
// beneath the package directory.
class FS {
 public:
  struct DirEntry {
    std::string Name;
    bool IsDir = false;
    bool IsSymlink = false;
  };
  struct FileInfo {
    std::string Name;  // last part of the name ("." for the root)
    int64_t Size = 0;
    bool IsDir = false;
    bool IsRegular = false;
    uint32_t Mode = 0;  // permission bits
  };

  explicit FS(std::shared_ptr<const escapingfs::Root> root) : root_(std::move(root)) {}
  // Opens a package directory as a view.
  static Result<FS> Open(const std::string& dir);

  Result<std::string> ReadFile(std::string_view name) const;
  // Entries sorted by name.
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) const;
  // Information on what the name leads to, links followed.
  Result<FileInfo> Stat(std::string_view name) const;

 private:
  Result<void> checkName(std::string_view op, std::string_view name) const;
  std::shared_ptr<const escapingfs::Root> root_;
};

class Dependencies;

// Reads one fetched package and reports the sources it depends on. A finder is part of the key
// of what the builder has analysed: it compares by its kind and value, and two equal finders
// count as one. Derive from ComparableFinder to get both from the type's operator==.
class DependencyFinder {
 public:
  virtual ~DependencyFinder() = default;
  virtual Diagnostics FindDependencies(const FS& fsys, std::string_view subPath,
                                       Dependencies& deps) const = 0;
  virtual bool Equals(const DependencyFinder& other) const = 0;
  virtual size_t Hash() const = 0;
};
using DependencyFinderPtr = std::shared_ptr<const DependencyFinder>;

// Equality by kind (the dynamic type) and value (the type's operator==); the hash is the kind's,
// unless Self supplies `size_t HashValue() const`.
template <class Self>
class ComparableFinder : public DependencyFinder {
 public:
  bool Equals(const DependencyFinder& other) const final {
    if (typeid(other) != typeid(Self)) return false;
    return static_cast<const Self&>(*this) == static_cast<const Self&>(other);
  }
  size_t Hash() const final {
    size_t h = typeid(Self).hash_code();
    if constexpr (requires(const Self& s) { s.HashValue(); }) {
      h ^= static_cast<const Self&>(*this).HashValue() + 0x9e3779b97f4a7c15ULL + (h << 6);
    }
    return h;
  }
};

// The record a finder receives: its operations queue what the package needs. They work only
// while the finder's FindDependencies runs.
class Dependencies {
 public:
  struct Callbacks {
    std::function<void(RemoteSource, DependencyFinderPtr)> remote;
    std::function<void(RegistrySource, semver::Set, DependencyFinderPtr)> registry;
    std::function<void(ComponentSource, semver::Set, DependencyFinderPtr)> component;
    std::function<void(Error)> localResolveErr;
  };
  Dependencies(RemoteSource baseAddr, Callbacks cbs)
      : baseAddr_(std::move(baseAddr)), cbs_(std::move(cbs)) {}

  const RemoteSource& BaseAddr() const { return baseAddr_; }
  void AddRemoteSource(RemoteSource src, DependencyFinderPtr finder);
  void AddRegistrySource(RegistrySource src, semver::Set allowed, DependencyFinderPtr finder);
  void AddComponentSource(ComponentSource src, semver::Set allowed, DependencyFinderPtr finder);
  // Resolves `src` against the base address and queues the remote source it gives.
  void AddLocalSource(LocalSource src, DependencyFinderPtr finder);
  // Ends the record's life: any later operation stops the process.
  void disable() { enabled_ = false; }

 private:
  void requireEnabled(std::string_view op) const;
  RemoteSource baseAddr_;
  Callbacks cbs_;
  bool enabled_ = true;
};

struct FetchSourcePackageResponse {
  std::shared_ptr<const sourcebundle::PackageMeta> PackageMeta;
};

// Downloads one remote package into `targetDir`, which exists and is empty. The URL is the
// fetcher's own copy.
class PackageFetcher {
 public:
  virtual ~PackageFetcher() = default;
  virtual Result<FetchSourcePackageResponse> FetchSourcePackage(const Context& ctx,
                                                                std::string_view sourceType,
                                                                url::URL u,
                                                                const std::string& targetDir) = 0;
};

struct ModulePackageVersionDeprecation {
  std::string Reason;
  std::string Link;
};
struct ModulePackageInfo {
  semver::Version Version;
  std::shared_ptr<const ModulePackageVersionDeprecation> Deprecation;
};
struct ModulePackageVersionsResponse {
  std::vector<ModulePackageInfo> Versions;
};
struct ModulePackageSourceAddrResponse {
  RemoteSource SourceAddr;
};
struct ComponentPackageInfo {
  semver::Version Version;
};
struct ComponentPackageVersionsResponse {
  std::vector<ComponentPackageInfo> Versions;
};
struct ComponentPackageSourceAddrResponse {
  RemoteSource SourceAddr;
};

// Answers module and component registry questions. Version lists may come in any order, be empty
// and repeat versions.
class RegistryClient {
 public:
  virtual ~RegistryClient() = default;
  virtual Result<ComponentPackageSourceAddrResponse> ComponentPackageSourceAddr(
      const Context& ctx, const ComponentPackage& pkg, const semver::Version& v) = 0;
  virtual Result<ComponentPackageVersionsResponse> ComponentPackageVersions(
      const Context& ctx, const ComponentPackage& pkg) = 0;
  virtual Result<ModulePackageSourceAddrResponse> ModulePackageSourceAddr(
      const Context& ctx, const ModulePackage& pkg, const semver::Version& v) = 0;
  virtual Result<ModulePackageVersionsResponse> ModulePackageVersions(const Context& ctx,
                                                                      const ModulePackage& pkg) = 0;
};

using VersionList = std::vector<semver::Version>;

// Progress hooks, each optional. A Start hook returns the context for the request that follows
// and its Success or Failure hook; none means the context passed in.
struct BuildTracer {
  std::function<std::optional<Context>(const Context&, const ModulePackage&)>
      RegistryPackageVersionsStart;
  std::function<void(const Context&, const ModulePackage&, const VersionList&)>
      RegistryPackageVersionsSuccess;
  std::function<void(const Context&, const ModulePackage&, const Error&)>
      RegistryPackageVersionsFailure;
  std::function<void(const Context&, const ModulePackage&, const VersionList&)>
      RegistryPackageVersionsAlready;
  std::function<std::optional<Context>(const Context&, const ModulePackage&,
                                       const semver::Version&)>
      RegistryPackageSourceStart;
  std::function<void(const Context&, const ModulePackage&, const semver::Version&,
                     const RemoteSource&)>
      RegistryPackageSourceSuccess;
  std::function<void(const Context&, const ModulePackage&, const semver::Version&, const Error&)>
      RegistryPackageSourceFailure;
  std::function<void(const Context&, const ModulePackage&, const semver::Version&,
                     const RemoteSource&)>
      RegistryPackageSourceAlready;
  std::function<std::optional<Context>(const Context&, const RemotePackage&)>
      RemotePackageDownloadStart;
  std::function<void(const Context&, const RemotePackage&)> RemotePackageDownloadSuccess;
  std::function<void(const Context&, const RemotePackage&, const Error&)>
      RemotePackageDownloadFailure;
  std::function<void(const Context&, const RemotePackage&)> RemotePackageDownloadAlready;
  std::function<void(const Context&, const Diagnostics&)> Diagnostics;

  // A context derived from `ctx` that carries this tracer.
  Context OnContext(const Context& ctx) const;
};

// The tracer `ctx` carries, or one without hooks.
std::shared_ptr<const BuildTracer> buildTraceFromContext(const Context& ctx);

// ---------------------------------------------------------------------------------------------
// The opened bundle

// The file name of the manifest at the bundle's root.
inline constexpr std::string_view kManifestFilename = "zorvane-sources.json";

// A read-only view of an opened bundle; never changes after OpenDir, so any number of threads
// may read it at once.
class Bundle {
 public:
  const std::string& RootDir() const { return rootDir_; }

  Result<std::string> LocalPathForSource(const FinalSource& addr) const;
  Result<std::string> LocalPathForRemoteSource(const RemoteSource& addr) const;
  Result<std::string> LocalPathForRegistrySource(const RegistrySource& addr,
                                                 const semver::Version& v) const;
  Result<std::string> LocalPathForFinalRegistrySource(const RegistrySourceFinal& addr) const;
  Result<std::string> LocalPathForComponentSource(const ComponentSource& addr,
                                                  const semver::Version& v) const;
  Result<std::string> LocalPathForFinalComponentSource(const ComponentSourceFinal& addr) const;

  // The remote source that a path inside the bundle belongs to.
  Result<FinalSource> SourceForLocalPath(std::string_view path) const;

  std::vector<RemotePackage> RemotePackages() const;
  std::shared_ptr<const PackageMeta> RemotePackageMeta(const RemotePackage& pkg) const;
  std::vector<ModulePackage> RegistryPackages() const;
  VersionList RegistryPackageVersions(const ModulePackage& pkg) const;
  std::shared_ptr<const RegistryVersionDeprecation> RegistryPackageVersionDeprecation(
      const ModulePackage& pkg, const semver::Version& v) const;
  std::pair<RemoteSource, bool> RegistryPackageSourceAddr(const ModulePackage& pkg,
                                                          const semver::Version& v) const;
  std::vector<ComponentPackage> ComponentPackages() const;
  VersionList ComponentPackageVersions(const ComponentPackage& pkg) const;
  std::pair<RemoteSource, bool> ComponentPackageSourceAddr(const ComponentPackage& pkg,
                                                           const semver::Version& v) const;

  // Packs the whole bundle directory as a slug. Symbolic links are kept as links; one that leads
  // outside the bundle fails with the packer's IllegalSlugError.
  Result<void> WriteArchive(slug::Writer& w) const;
  // "h1:" and the manifest's SHA-256 in lowercase hexadecimal.
  std::string ChecksumV1() const { return "h1:" + manifestChecksum_; }

 private:
  friend Result<Bundle> OpenDir(std::string_view dir);
  using VersionSources = std::unordered_map<semver::Version, RemoteSource>;
  using VersionDeprecations =
      std::unordered_map<semver::Version, std::shared_ptr<const RegistryVersionDeprecation>>;

  std::string rootDir_;
  std::string manifestChecksum_;
  std::unordered_map<RemotePackage, std::string> remotePackageDirs_;
  std::unordered_map<RemotePackage, std::shared_ptr<const PackageMeta>> remotePackageMeta_;
  std::map<ModulePackage, VersionSources> registryPackageSources_;
  std::map<ModulePackage, VersionDeprecations> registryPackageVersionDeprecations_;
  std::map<ComponentPackage, VersionSources> componentPackageSources_;
};

[[nodiscard]] Result<Bundle> OpenDir(std::string_view dir);
// Unpacks a slug into the existing directory `dir`, then opens it.
[[nodiscard]] Result<Bundle> ExtractArchive(slug::Reader& r, const std::string& dir);

// ---------------------------------------------------------------------------------------------
// The builder

// Builds one bundle directory. Add calls and Close may come from several threads; one lock is
// held for the whole of each resolution, so the fetcher, finders, registry client and tracer
// hooks run under it and must not call the builder. A Close, or an Add call whose diagnostics
// hold an error, closes the builder for good.
class Builder {
 public:
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Diagnostics AddRemoteSource(const Context& ctx, const RemoteSource& src,
                              DependencyFinderPtr finder);
  Diagnostics AddRegistrySource(const Context& ctx, const RegistrySource& src,
                                const semver::Set& allowed, DependencyFinderPtr finder);
  Diagnostics AddComponentSource(const Context& ctx, const ComponentSource& src,
                                 const semver::Set& allowed, DependencyFinderPtr finder);
  // Writes the manifest and opens the bundle.
  Result<Bundle> Close();

  struct Impl;

 private:
  friend Result<std::unique_ptr<Builder>> NewBuilder(std::string_view targetDir,
                                                     std::shared_ptr<PackageFetcher> fetcher,
                                                     std::shared_ptr<RegistryClient> client);
  explicit Builder(std::unique_ptr<Impl> impl);

 public:
  ~Builder();

 private:
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Result<std::unique_ptr<Builder>> NewBuilder(std::string_view targetDir,
                                                          std::shared_ptr<PackageFetcher> fetcher,
                                                          std::shared_ptr<RegistryClient> client);

// Picks the newest version of `sorted` (ascending precedence, registry order among equals) that
// `allowed` holds and that is newer than 0.0.0; among equal precedence the later one wins.
std::optional<semver::Version> SelectVersion(const VersionList& sorted, const semver::Set& allowed);

// The "h1:" directory digest: SHA-256 over "<sha256 hex>  <name>\n" of every non-directory entry,
// sorted by name, as standard base64.
[[nodiscard]] Result<std::string> HashDir(const std::string& dir);

}  // namespace zvk::sourcebundle
