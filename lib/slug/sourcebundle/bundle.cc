// Opening a bundle directory, mapping addresses to local paths and back, and the bundle as one
// slug archive.
#include <fcntl.h>

#include <algorithm>
#include <variant>

#include "lib/base/gofmt.h"
#include "lib/json/writer.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/sourceaddrs/internal.h"
#include "lib/slug/sourcebundle/internal.h"
#include "lib/slug/sourcebundle/manifest.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::sourcebundle {

namespace {

// Passed to ReadAll as the size limit for the manifest: 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr size_t kMaxManifestSize = size_t{64} << 20;

// One path element: not empty, ".", or "..", without "/", valid UTF-8.
bool validDirName(std::string_view name) {
  // The name is later joined onto the bundle root and compared with the first element of a path,
  // so it has to be exactly one element. A name such as "a/b" would never equal that first
  // element, and ".." would lead out of the root.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return false;
  }
  // Bytes below 0x80 are complete characters and are stepped over singly. Any other byte must
  // start a valid sequence, whose length moves the index on, so a two-byte character advances it
  // by 2; a length of 0 marks invalid input and also has to end the loop, which would otherwise
  // never advance.
  for (size_t i = 0; i < name.size();) {
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = json::ValidUTF8Sequence(name, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Adds the versions of one registry or component manifest element to `sources` (and to
// `deprecations` when given); `kind` names the kind in messages ("registry" or "component").
template <class Pkg>
Result<void> addVersions(
    const manifestRegistryMeta& meta, std::string_view kind,
    std::unordered_map<semver::Version, RemoteSource>& sources,
    std::unordered_map<semver::Version, std::shared_ptr<const RegistryVersionDeprecation>>*
        deprecations) {
  // Stops at the first bad entry and leaves the maps partly filled. That is harmless because
  // OpenDir then returns the error and drops the whole bundle. Two texts that parse to equal
  // versions share one entry, and the one visited later replaces the earlier.
  for (const auto& [text, rv] : meta.Versions) {
    Result<semver::Version> v = semver::ParseVersion(text);
    if (!v) {
      return Fail(Errorf("invalid {} package version {}: {}", kind, Quote(text), v.error()));
    }
    if (deprecations != nullptr) (*deprecations)[*v] = rv.Deprecation;
    Result<RemoteSource> src = sourceaddrs::ParseRemoteSource(rv.SourceAddr);
    if (!src) {
      return Fail(Errorf("invalid {} package source address {}: {}", kind, Quote(rv.SourceAddr),
                         src.error()));
    }
    sources[*v] = std::move(*src);
  }
  return {};
}

// Copies the keys and orders them by their String() text, so that a listing does not depend on the
// iteration order of the map.
template <class Map>
auto sortedKeys(const Map& m) {
  std::vector<typename Map::key_type> out;
  for (const auto& [k, v] : m) out.push_back(k);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.String() < b.String(); });
  return out;
}

VersionList sortedVersions(const std::unordered_map<semver::Version, RemoteSource>& m) {
  VersionList out;
  for (const auto& [v, src] : m) out.push_back(v);
  semver::Sort(out);
  return out;
}

}  // namespace

// Builds the bundle from the manifest alone. Any failure returns an error instead of a partly
// loaded bundle. The package directories named in the manifest are not looked at here, so a
// successful open does not prove that they exist.
Result<Bundle> OpenDir(std::string_view dir) {
  Result<std::string> abs = escapingfs::Abs(dir);
  if (!abs) return Fail(Errorf("cannot resolve base directory: {}", abs.error()));
  Result<escapingfs::Root> root = escapingfs::Root::Open(*abs);
  if (!root) {
    return Fail(Errorf("cannot open bundle root directory {}: {}", Quote(*abs), root.error()));
  }
  // The lambda lets a failed open and a failed read share the single "cannot read manifest"
  // message below.
  Result<std::string> data = [&]() -> Result<std::string> {
    // O_NONBLOCK matters if the name turns out to be a FIFO: a plain read-only open would wait
    // there until some process opened it for writing.
    Result<escapingfs::Fd> fd =
        root->OpenFile(kManifestFilename, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (!fd) return Fail(fd.error());
    return internal::ReadAll(fd->get(), kManifestFilename, kMaxManifestSize);
  }();
  if (!data) return Fail(Errorf("cannot read manifest: {}", data.error()));

  Bundle b;
  b.rootDir_ = *abs;
  // Taken over the raw bytes before parsing, so a change of whitespace alone gives a different
  // checksum.
  b.manifestChecksum_ = internal::Sha256Hex(*data);
  Result<manifestRoot> m = unmarshalManifest(*data);
  if (!m) return Fail(Errorf("invalid manifest: {}", m.error()));
  // Checked before any entry is interpreted, since the loops below read the entries by the rules
  // of format 1.
  if (m->FormatVersion != 1) {
    return Fail(Errorf("invalid manifest: unsupported format version {}", m->FormatVersion));
  }

  for (const manifestRemotePackage& p : m->Packages) {
    if (!validDirName(p.LocalDir)) {
      return Fail(Errorf("invalid package directory name {}", Quote(p.LocalDir)));
    }
    Result<RemotePackage> pkg = sourceaddrs::ParseRemotePackage(p.SourceAddr);
    if (!pkg) {
      return Fail(
          Errorf("invalid remote package address {}: {}", Quote(p.SourceAddr), pkg.error()));
    }
    // The address is the key, so when it is listed twice the later directory wins. The reverse is
    // not unique: several addresses may name the same directory, and SourceForLocalPath has to
    // choose among them.
    b.remotePackageDirs_[*pkg] = p.LocalDir;
    // The commit ID decides whether metadata is kept at all; a commit message without an ID is
    // dropped, and RemotePackageMeta then returns null.
    if (!p.Meta.GitCommitID.empty()) {
      b.remotePackageMeta_[*pkg] =
          PackageMetaWithGitMetadata(p.Meta.GitCommitID, p.Meta.GitCommitMessage);
    }
  }
  for (const manifestRegistryMeta& r : m->RegistryMeta) {
    Result<ModulePackage> pkg = sourceaddrs::ParseRegistryPackage(r.SourceAddr);
    if (!pkg) {
      return Fail(
          Errorf("invalid registry package address {}: {}", Quote(r.SourceAddr), pkg.error()));
    }
    // Indexing with [] creates the inner maps even when the element has no versions, so such a
    // package still appears in RegistryPackages with an empty version list. Repeated elements for
    // one package add to the same maps.
    auto ok = addVersions<ModulePackage>(r, "registry", b.registryPackageSources_[*pkg],
                                         &b.registryPackageVersionDeprecations_[*pkg]);
    if (!ok) return Fail(ok.error());
  }
  for (const manifestComponentMeta& c : m->ComponentMeta) {
    Result<ComponentPackage> pkg = sourceaddrs::ParseComponentPackage(c.SourceAddr);
    if (!pkg) {
      return Fail(
          Errorf("invalid component package address {}: {}", Quote(c.SourceAddr), pkg.error()));
    }
    // Null because no deprecations are kept for component packages.
    auto ok =
        addVersions<ComponentPackage>(c, "component", b.componentPackageSources_[*pkg], nullptr);
    if (!ok) return Fail(ok.error());
  }
  return b;
}

// Unpacks first, because OpenDir needs the manifest on disk. If OpenDir then rejects the bundle,
// the error is returned and nothing here removes the unpacked files.
Result<Bundle> ExtractArchive(slug::Reader& r, const std::string& dir) {
  if (auto ok = slug::Unpack(r, dir); !ok) return Fail(ok.error());
  return OpenDir(dir);
}

// Packs the directory as it is on disk at the time of the call, not the state parsed by OpenDir,
// so later changes to the files go into the archive. The metadata returned by the packer is used
// only to detect failure.
Result<void> Bundle::WriteArchive(slug::Writer& w) const {
  // Links are packed as links: one that leads outside the bundle is refused by the packer rather
  // than replaced by the content of whatever it points to on this machine.
  Result<slug::Packer> packer = slug::NewPacker();
  if (!packer) return Fail(Errorf("can't instantiate archive packer: {}", packer.error()));
  Result<slug::Meta> meta = packer->Pack(rootDir_, w);
  if (!meta) return Fail(meta.error());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Local paths

Result<std::string> Bundle::LocalPathForSource(const FinalSource& addr) const {
  // A local source yields its relative path as it stands, without the bundle root, so the caller
  // has to resolve it. The other kinds yield a path under the root, or an error when the bundle
  // does not list them.
  return std::visit(
      [&](const auto& a) -> Result<std::string> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, LocalSource>) {
          return a.RelativePath();
        } else if constexpr (std::is_same_v<T, RemoteSource>) {
          return LocalPathForRemoteSource(a);
        } else if constexpr (std::is_same_v<T, RegistrySourceFinal>) {
          return LocalPathForFinalRegistrySource(a);
        } else {
          return LocalPathForFinalComponentSource(a);
        }
      },
      addr);
}

// Looks up the package without its sub-path, then appends that sub-path. With root /b, directory
// d1 and sub-path modules/x the result is /b/d1/modules/x. Whether that path exists is not
// checked.
Result<std::string> Bundle::LocalPathForRemoteSource(const RemoteSource& addr) const {
  auto it = remotePackageDirs_.find(addr.Package());
  if (it == remotePackageDirs_.end()) {
    return Fail(Errorf("source bundle does not include {}", addr.Package().String()));
  }
  return pathx::Join({rootDir_, it->second, addr.SubPath()});
}

namespace {

// Resolves a versioned address to the remote source recorded for it, with separate errors for an
// unknown package and an unknown version. The address itself then derives the final source from
// the recorded one.
template <class Src, class Map>
Result<RemoteSource> realSource(const Map& table, const Src& addr, const semver::Version& v) {
  auto pkg = table.find(addr.Package());
  if (pkg == table.end()) {
    return Fail(Errorf("source bundle does not include {}", addr.Package().String()));
  }
  auto ver = pkg->second.find(v);
  if (ver == pkg->second.end()) {
    return Fail(
        Errorf("source bundle does not include {} v{}", addr.Package().String(), v.String()));
  }
  return addr.FinalSourceAddr(ver->second);
}

}  // namespace

// Two lookups have to succeed: the version must have a recorded source, and the remote package of
// that source must have a directory. A version listed in the manifest can therefore still fail
// here, with an error that names the remote package.
Result<std::string> Bundle::LocalPathForRegistrySource(const RegistrySource& addr,
                                                       const semver::Version& v) const {
  Result<RemoteSource> real = realSource(registryPackageSources_, addr, v);
  if (!real) return Fail(real.error());
  return LocalPathForRemoteSource(*real);
}

Result<std::string> Bundle::LocalPathForFinalRegistrySource(const RegistrySourceFinal& addr) const {
  return LocalPathForRegistrySource(addr.Unversioned(), addr.SelectedVersion());
}

// Same two steps as for registry sources, but over the component table, so the versions of a
// registry package are not found here.
Result<std::string> Bundle::LocalPathForComponentSource(const ComponentSource& addr,
                                                        const semver::Version& v) const {
  Result<RemoteSource> real = realSource(componentPackageSources_, addr, v);
  if (!real) return Fail(real.error());
  return LocalPathForRemoteSource(*real);
}

Result<std::string> Bundle::LocalPathForFinalComponentSource(
    const ComponentSourceFinal& addr) const {
  return LocalPathForComponentSource(addr.Unversioned(), addr.SelectedVersion());
}

// Reverses LocalPathForRemoteSource: with root /b, the path /b/d1/modules/x splits into directory
// d1 and sub-path modules/x. The answer is built from a remote package, so a path obtained from a
// registry or component address does not come back as that address.
Result<FinalSource> Bundle::SourceForLocalPath(std::string_view path) const {
  Result<std::string> abs = escapingfs::Abs(path);
  if (!abs) {
    return Fail(Errorf("can't determine absolute path for {}: {}", Quote(path), abs.error()));
  }
  auto notOurs = [&] {
    return Fail(Errorf("path {} does not belong to the source bundle", Quote(*abs)));
  };
  Result<std::string> rel = pathx::Rel(rootDir_, *abs);
  if (!rel) return notOurs();
  std::string cleaned = pathx::Clean(*rel);
  // "." is the bundle root itself, which belongs to no package. The IsLocal test turns away
  // results such as "../other", which lie outside the root.
  if (cleaned == "." || !pathx::IsLocal(cleaned)) return notOurs();
  // Without a slash, as in "d1", substr takes the whole text as the directory and the sub-path
  // stays empty, meaning the package root.
  size_t slash = cleaned.find('/');
  std::string dir = cleaned.substr(0, slash);
  std::string sub = slash == std::string::npos ? "" : cleaned.substr(slash + 1);

  const RemotePackage* best = nullptr;
  size_t bestLen = 0;
  // When several packages share the directory, the one with the shortest address text is chosen.
  // The pointer refers to a key inside the map, which stays valid because this method does not
  // modify the map.
  for (const auto& [pkg, d] : remotePackageDirs_) {
    if (d != dir) continue;
    size_t len = pkg.String().size();
    if (best == nullptr || len < bestLen) {
      best = &pkg;
      bestLen = len;
    }
  }
  if (best == nullptr) return notOurs();
  // A file name that no address can carry (invalid UTF-8) does not map to a source.
  Result<std::string> norm = sourceaddrs::internal::normalizeSubpath(sub);
  if (!norm) return notOurs();
  return FinalSource(best->SourceAddr(*norm));
}

// ---------------------------------------------------------------------------------------------
// Listings

std::vector<RemotePackage> Bundle::RemotePackages() const { return sortedKeys(remotePackageDirs_); }

// Null covers both a package the bundle does not list and a listed one without a recorded commit
// ID.
std::shared_ptr<const PackageMeta> Bundle::RemotePackageMeta(const RemotePackage& pkg) const {
  auto it = remotePackageMeta_.find(pkg);
  return it == remotePackageMeta_.end() ? nullptr : it->second;
}

std::vector<ModulePackage> Bundle::RegistryPackages() const {
  return sortedKeys(registryPackageSources_);
}

// An unknown package gives an empty list rather than an error, the same result as a known package
// without versions.
VersionList Bundle::RegistryPackageVersions(const ModulePackage& pkg) const {
  auto it = registryPackageSources_.find(pkg);
  return it == registryPackageSources_.end() ? VersionList{} : sortedVersions(it->second);
}

// Uses find at both levels, since [] would insert entries and cannot be used in a const method. An
// unknown package and an unknown version both give null.
std::shared_ptr<const RegistryVersionDeprecation> Bundle::RegistryPackageVersionDeprecation(
    const ModulePackage& pkg, const semver::Version& v) const {
  auto it = registryPackageVersionDeprecations_.find(pkg);
  if (it == registryPackageVersionDeprecations_.end()) return nullptr;
  auto d = it->second.find(v);
  return d == it->second.end() ? nullptr : d->second;
}

namespace {

// Unlike realSource, this returns the recorded address unchanged and reports a miss through the
// flag instead of an error. On a miss the address is only a default-constructed value, so callers
// must test the flag first.
template <class Map, class Pkg>
std::pair<RemoteSource, bool> sourceAddr(const Map& table, const Pkg& pkg,
                                         const semver::Version& v) {
  auto it = table.find(pkg);
  if (it == table.end()) return {};
  auto s = it->second.find(v);
  if (s == it->second.end()) return {};
  return {s->second, true};
}

}  // namespace

std::pair<RemoteSource, bool> Bundle::RegistryPackageSourceAddr(const ModulePackage& pkg,
                                                                const semver::Version& v) const {
  return sourceAddr(registryPackageSources_, pkg, v);
}

// Includes packages whose manifest element has no versions, because OpenDir creates their entry
// anyway.
std::vector<ComponentPackage> Bundle::ComponentPackages() const {
  return sortedKeys(componentPackageSources_);
}

VersionList Bundle::ComponentPackageVersions(const ComponentPackage& pkg) const {
  auto it = componentPackageSources_.find(pkg);
  return it == componentPackageSources_.end() ? VersionList{} : sortedVersions(it->second);
}

std::pair<RemoteSource, bool> Bundle::ComponentPackageSourceAddr(const ComponentPackage& pkg,
                                                                 const semver::Version& v) const {
  return sourceAddr(componentPackageSources_, pkg, v);
}

}  // namespace zvk::sourcebundle
