// Version-selected addresses, relative resolution and file names.
#include <re2/re2.h>

#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/sourceaddrs/internal.h"

namespace zvk::sourceaddrs {

using internal::Make;

namespace {

// Group 1 is the package address, group 2 the version, group 4 the sub-path.
const RE2& finalRegistrySourcePattern() {
  static const RE2* re = new RE2("^(.+)@([^/]+)(//(.+))?$");
  return *re;
}
const RE2& finalComponentSourcePattern() {
  static const RE2* re = new RE2(
      R"(^((?:[a-zA-Z0-9_.-]+(?:\.[a-zA-Z]{2,})?/)?[a-zA-Z0-9_-]+/[a-zA-Z0-9_-]+)@([^/]+)(//(.+))?$)");
  return *re;
}

struct FinalParts {
  std::string address;  // package address, "//" and the sub-path
  std::string version;
};

// The parts of a final address text, or empty parts when the pattern does not match.
FinalParts MatchFinal(const RE2& re, std::string_view given) {
  std::string pkg, version, sub;
  // The nullptr skips group 3, which is the sub-path together with its "//". When that group takes
  // no part in the match, sub is left empty.
  if (!RE2::FullMatch(given, re, &pkg, &version, nullptr, &sub)) return {};
  return {pkg + "//" + sub, version};
}

bool looksLikeFinalRegistrySource(std::string_view given) {
  // Only the address is tried here, not the version. A good address with a bad version therefore
  // still counts as a registry source, and ParseFinalRegistrySource can then report the version
  // itself.
  return zvaddr::ParseModuleSource(MatchFinal(finalRegistrySourcePattern(), given).address)
      .has_value();
}

bool looksLikeFinalComponentSource(std::string_view given) {
  return zvaddr::ParseComponentSource(MatchFinal(finalComponentSourcePattern(), given).address)
      .has_value();
}

std::string WithVersion(std::string pkg, const semver::Version& v, const std::string& sub) {
  pkg += '@';
  pkg += v.String();
  if (!sub.empty()) {
    pkg += "//";
    pkg += sub;
  }
  return pkg;
}

RemoteSource FinalAddr(const std::string& subPath, const RemoteSource& realSource) {
  // The real source may itself point below its package root. With "modules" there and "vpc" here
  // the result is "modules/vpc"; if either side is empty, the other one is used alone.
  if (subPath.empty()) return realSource;
  if (!realSource.SubPath().empty()) {
    return Make::WithSubPath(realSource, pathx::Clean(realSource.SubPath() + "/" + subPath));
  }
  return Make::WithSubPath(realSource, subPath);
}

// A relative path joined onto another, in the canonical form of local sources.
LocalSource JoinLocal(const LocalSource& a, const LocalSource& b) {
  // Unlike a sub-path, a local path has no root to climb above, so this cannot fail: "./a" with
  // "../../b" gives "../b".
  return Make::Local(internal::CanonicalLocalPath(a.RelativePath() + "/" + b.RelativePath()));
}

// `a` with the relative path of `b` joined onto its sub-path.
template <class S>
Result<S> JoinOnto(const S& a, const std::string& what, const LocalSource& b) {
  Result<std::string> sub = internal::joinSubPath(a.SubPath(), b.RelativePath());
  // The caller passes in the printed base address as `what`, so that the message names the whole
  // address and not just its sub-path.
  if (!sub) return Fail(Errorf("invalid traversal from {}: {}", what, sub.error()));
  return Make::WithSubPath(a, std::move(*sub));
}

template <class Final>
Result<Final> JoinOntoFinal(const Final& a, const LocalSource& b) {
  // The join works on the source without its version, and WithSrc then puts the result into a copy
  // of `a`, which keeps the selected version. The error text still shows the versioned address.
  auto src = JoinOnto(a.Unversioned(), a.String(), b);
  if (!src) return Fail(src.error());
  return Make::WithSrc(a, std::move(*src));
}

}  // namespace

RegistrySourceFinal RegistrySource::Versioned(semver::Version v) const {
  RegistrySourceFinal f;
  f.src_ = *this;
  f.version_ = std::move(v);
  return f;
}

ComponentSourceFinal ComponentSource::Versioned(semver::Version v) const {
  ComponentSourceFinal f;
  f.src_ = *this;
  f.version_ = std::move(v);
  return f;
}

RemoteSource RegistrySource::FinalSourceAddr(const RemoteSource& realSource) const {
  // Of this address only the sub-path counts here; the package comes entirely from realSource.
  return FinalAddr(subPath_, realSource);
}

RemoteSource ComponentSource::FinalSourceAddr(const RemoteSource& realSource) const {
  return FinalAddr(subPath_, realSource);
}

std::string RegistrySourceFinal::String() const {
  return WithVersion(Package().String(), version_, SubPath());
}

std::string ComponentSourceFinal::String() const {
  return WithVersion(Package().String(), version_, SubPath());
}

std::string String(const FinalSource& s) {
  return std::visit([](const auto& v) -> std::string { return v.String(); }, s);
}

namespace {

// The final form of a registry kind: the pattern's version, then the address with its sub-path.
template <class Src>
auto ParseFinalKind(const RE2& pattern, std::string_view given,
                    Result<Src> (*parse)(std::string_view), std::string_view what)
    -> Result<decltype(std::declval<Src>().Versioned(semver::Version{}))> {
  FinalParts parts = MatchFinal(pattern, given);
  Result<semver::Version> v = semver::ParseVersion(parts.version);
  if (!v) return Fail(Errorf("invalid version: {}", v.error()));
  Result<Src> src = parse(parts.address);
  if (!src) return Fail(Errorf("invalid {} source: {}", what, src.error()));
  return src->Versioned(std::move(*v));
}

}  // namespace

Result<RegistrySourceFinal> ParseFinalRegistrySource(std::string_view given) {
  // The version is checked before the address, so when both are wrong only the version is
  // reported.
  return ParseFinalKind(finalRegistrySourcePattern(), given, &ParseRegistrySource, "registry");
}

Result<ComponentSourceFinal> ParseFinalComponentSource(std::string_view given) {
  return ParseFinalKind(finalComponentSourcePattern(), given, &ParseComponentSource, "component");
}

Result<FinalSource> ParseFinalSource(std::string_view given) {
  if (Result<void> ok = internal::CheckAddressText(given); !ok) return Fail(ok.error());
  if (internal::LooksLocal(given)) {
    Result<LocalSource> s = ParseLocalSource(given);
    if (!s) return Fail(Errorf("invalid local source address {}: {}", Quote(given), s.error()));
    return *s;
  }
  if (looksLikeFinalRegistrySource(given)) {
    Result<RegistrySourceFinal> s = ParseFinalRegistrySource(given);
    if (!s) {
      return Fail(Errorf("invalid module registry source address {}: {}", Quote(given), s.error()));
    }
    return *s;
  }
  if (looksLikeFinalComponentSource(given)) {
    Result<ComponentSourceFinal> s = ParseFinalComponentSource(given);
    if (!s) {
      return Fail(
          Errorf("invalid component registry source address {}: {}", Quote(given), s.error()));
    }
    return *s;
  }
  // Whatever is left goes to the remote parser, including registry addresses written without a
  // version. It refuses texts that have no URL scheme.
  Result<RemoteSource> s = ParseRemoteSource(given);
  if (!s) return Fail(Errorf("invalid remote source address {}: {}", Quote(given), s.error()));
  return *s;
}

Result<Source> ResolveRelativeSource(const Source& a, const Source& b) {
  const auto* rel = std::get_if<LocalSource>(&b);
  // An address that is not local stands on its own, so it is returned unchanged and the base is
  // not looked at.
  if (rel == nullptr) return b;
  return std::visit(
      [&](const auto& base) -> Result<Source> {
        using T = std::decay_t<decltype(base)>;
        if constexpr (std::is_same_v<T, LocalSource>) {
          return JoinLocal(base, *rel);
        } else {
          // Fails when the relative path climbs above the package root, which the local case above
          // cannot do.
          auto joined = JoinOnto(base, base.String(), *rel);
          if (!joined) return Fail(joined.error());
          return *joined;
        }
      },
      a);
}

Result<FinalSource> ResolveRelativeFinalSource(const FinalSource& a, const FinalSource& b) {
  const auto* rel = std::get_if<LocalSource>(&b);
  if (rel == nullptr) return b;
  return std::visit(
      [&](const auto& base) -> Result<FinalSource> {
        using T = std::decay_t<decltype(base)>;
        if constexpr (std::is_same_v<T, LocalSource>) {
          return JoinLocal(base, *rel);
        } else if constexpr (std::is_same_v<T, RemoteSource>) {
          // A remote source carries no version, so it is joined directly; the registry kinds below
          // go through JoinOntoFinal to keep theirs.
          auto joined = JoinOnto(base, base.String(), *rel);
          if (!joined) return Fail(joined.error());
          return *joined;
        } else {
          auto joined = JoinOntoFinal(base, *rel);
          if (!joined) return Fail(joined.error());
          return *joined;
        }
      },
      a);
}

std::string FinalSourceFilename(const FinalSource& addr) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, LocalSource>) {
          return pathx::Base(v.RelativePath());
        } else {
          // Only the sub-path is used, so neither the package name nor the version shows up in the
          // file name.
          return pathx::Base(v.SubPath());
        }
      },
      addr);
}

}  // namespace zvk::sourceaddrs
