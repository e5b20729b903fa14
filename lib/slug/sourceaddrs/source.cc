// Source addresses: local, remote, module registry and component registry.
#include <re2/re2.h>
#include <utf8proc.h>

#include <boost/container_hash/hash.hpp>
#include <cstdlib>
#include <optional>

#include "buildsettings/buildsettings.h"
#include "lib/base/gofmt.h"
#include "lib/slug/sourceaddrs/internal.h"

namespace zvk::sourceaddrs {

using internal::Make;

namespace {

const RE2& remoteSourceTypePattern() {
  static const RE2* re = new RE2("^([A-Za-z0-9]+)::(.+)$");
  return *re;
}

// Unicode white space: the ASCII controls \t to \r, NEL, and the separators (Zs, Zl, Zp).
bool IsSpace(utf8proc_int32_t c) {
  if ((c >= '\t' && c <= '\r') || c == 0x85) return true;
  utf8proc_category_t cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The code point encoded at s[i..], or -1 when the bytes there are not valid UTF-8.
utf8proc_int32_t DecodeAt(std::string_view s, size_t i) {
  utf8proc_int32_t c = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  // For -1 utf8proc reports an unassigned category, so IsSpace answers false and broken bytes at
  // either end do not count as white space.
  return n > 0 ? c : -1;
}

bool HasOuterSpace(std::string_view s) {
  if (s.empty()) return false;
  if (IsSpace(DecodeAt(s, 0))) return true;
  size_t last = s.size() - 1;
  // Steps back over at most three continuation bytes (10xxxxxx) to the first byte of the last code
  // point. For a text ending in U+3000, encoded E3 80 80, it moves two bytes back to E3.
  while (last > 0 && s.size() - last < 4 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) {
    --last;
  }
  return IsSpace(DecodeAt(s, last));
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find('/', start);
    // Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part.
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A shorthand for repositories of a code-hosting service: host/org/repo[/sub/dir][?query] stands
// for git::https://host/org/repo.git[//sub/dir][?query].
Result<std::optional<std::string>> shorthand(std::string_view given, std::string_view host,
                                             std::string_view display_name) {
  // The slash is required so that a longer host name that merely begins with this one is not taken
  // for it. A text that is just the host yields an empty substr and does not match either.
  if (!given.starts_with(host) || given.substr(host.size(), 1) != "/") {
    // An empty optional means that the text is no shorthand of this host, which is different from
    // an error: the caller goes on to the next rule.
    return std::optional<std::string>();
  }
  std::string_view addr = given;
  std::string query;
  // The query is cut off before the split, so slashes inside it do not become path parts. A lone
  // "?" at the end is dropped.
  if (size_t q = given.find('?'); q != std::string_view::npos) {
    addr = given.substr(0, q);
    if (q + 1 < given.size()) query = std::string(given.substr(q));
  }
  std::vector<std::string_view> parts = SplitSlash(addr);
  if (parts.size() < 3) {
    return Fail(fmt::format("{} shorthand addresses must start with {}/organization/repository",
                            display_name, host));
  }
  std::string u = fmt::format("https://{}/{}/{}", parts[0], parts[1], parts[2]);
  if (!u.ends_with("git")) u += ".git";
  if (parts.size() > 3) {
    // trimSubpath drops the empty part that "repo//sub" leaves behind, so "host/org/repo/sub" and
    // "host/org/repo//sub" both end in "//sub".
    u += "//" + internal::trimSubpath({parts.begin() + 3, parts.end()});
  }
  return std::optional<std::string>("git::" + u + query);
}

std::string AsciiLower(std::string s) {
  // Only A to Z are changed, whatever the locale, and other bytes stay as they are.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Result<RemoteSource> makeRemoteSource(std::string sourceType, url::URL u, std::string subPath) {
  Result<void> prepared;
  if (sourceType == "git") {
    prepared = internal::PrepareGitURL(u);
  } else if (sourceType == "http" || sourceType == "https") {
    prepared = internal::PrepareHTTPURL(u);
  } else if (sourceType == u.Scheme) {
    return Fail(fmt::format("unsupported URL scheme {}", Quote(u.Scheme)));
  } else {
    return Fail(fmt::format("unsupported package source type {}", Quote(sourceType)));
  }
  if (!prepared) return Fail(prepared.error());
  // The URL is moved only after the checks, since PrepareHTTPURL may have rewritten its query.
  return Make::Remote(std::move(sourceType), std::move(u), std::move(subPath));
}

// Lets the hash functions at the end of the file call std::hash without spelling out each type.
template <class T>
size_t HashOf(const T& v) {
  return std::hash<T>{}(v);
}

}  // namespace

namespace internal {

bool LooksLocal(std::string_view s) {
  // A dot alone is not enough: ".a/b" is not local. The bare "." and ".." are recognised so that
  // ParseLocalSource can refuse them with the canonical spelling in its message.
  return s.starts_with("./") || s.starts_with("../") || s == "." || s == "..";
}

Result<void> CheckAddressText(std::string_view given) {
  // HasOuterSpace is false for an empty text, which therefore gets the second message, while a
  // single space gets this one.
  if (HasOuterSpace(given)) return Fail("source address must not have leading or trailing spaces");
  if (given.empty()) return Fail("a valid source address is required");
  return {};
}

}  // namespace internal

using internal::LooksLocal;

// ---- text forms

std::string RemotePackage::String() const {
  std::string u = url_.String();
  if (url_.Scheme != sourceType_) return sourceType_ + "::" + u;
  return u;
}

std::string RemotePackage::subPathString(std::string_view subPath) const {
  if (subPath.empty()) return String();
  // "//" goes onto the end of the path, then the sub-path as written, then any query and
  // fragment, so that splitting the text again gives back the same package and sub-path. With
  // an empty host and path the URL keeps its "//" authority marker ("https:////sub").
  url::URL base = url_;
  base.RawQuery.clear();
  base.ForceQuery = false;
  base.Fragment.clear();
  base.RawFragment.clear();
  const std::string suffix = url_.String().substr(base.String().size());
  std::string head;
  if (base.Opaque.empty()) {
    // EscapedPath must be read before Path changes, and both fields get the same "//", so that
    // they go on describing one path and the original escaping is kept.
    base.RawPath = base.EscapedPath() + "//";
    base.Path += "//";
    head = base.String();
  } else {
    // An opaque URL has no path to extend, so the separator is added to its printed text.
    head = base.String() + "//";
  }
  std::string out = url_.Scheme != sourceType_ ? sourceType_ + "::" : "";
  out += head;
  // The sub-path is added unescaped, because ParseRemoteSource splits it off before the URL is
  // parsed and so never unescapes it.
  out += subPath;
  out += suffix;
  return out;
}

RemoteSource RemotePackage::SourceAddr(std::string_view subPath) const {
  Result<std::string> norm = internal::normalizeSubpath(subPath);
  // The caller must pass a valid sub-path: a bad one stops the program here, whereas
  // ParseRemoteSource returns an error for it.
  if (!norm) {
    fmt::print(stderr, "invalid subPath: {}\n", subPath);
    std::abort();
  }
  return Make::Remote(sourceType_, url_, std::move(*norm));
}

std::string RegistrySource::String() const {
  if (subPath_.empty()) return pkg_.String();
  return pkg_.String() + "//" + subPath_;
}

std::string ComponentSource::String() const {
  if (subPath_.empty()) return pkg_.String();
  return pkg_.String() + "//" + subPath_;
}

std::string String(const Source& s) {
  return std::visit([](const auto& v) -> std::string { return v.String(); }, s);
}

bool SupportsVersionConstraints(const Source& s) {
  return std::visit([](const auto& v) { return v.SupportsVersionConstraints(); }, s);
}

// ---- parsers

Result<Source> ParseSource(std::string_view given) {
  if (Result<void> ok = internal::CheckAddressText(given); !ok) return Fail(ok.error());
  if (LooksLocal(given)) {
    Result<LocalSource> s = ParseLocalSource(given);
    if (!s) return Fail(Errorf("invalid local source address {}: {}", Quote(given), s.error()));
    return *s;
  }
  // This parse only decides the kind, and ParseRegistrySource then does the work. If that fails,
  // for instance on a sub-path normalizeSubpath refuses, the error is final and no other kind is
  // tried. A text that both registry parsers accept counts as a module source.
  if (zvaddr::ParseModuleSource(given)) {
    Result<RegistrySource> s = ParseRegistrySource(given);
    if (!s) {
      return Fail(Errorf("invalid module registry source address {}: {}", Quote(given), s.error()));
    }
    return *s;
  }
  // The remote form comes last, so its error is the one shown for a text that fits no kind at all.
  if (!zvaddr::ParseComponentSource(given)) {
    Result<RemoteSource> s = ParseRemoteSource(given);
    if (!s) return Fail(Errorf("invalid remote source address {}: {}", Quote(given), s.error()));
    return *s;
  }
  Result<ComponentSource> s = ParseComponentSource(given);
  if (!s) {
    return Fail(
        Errorf("invalid component registry source address {}: {}", Quote(given), s.error()));
  }
  return *s;
}

Result<LocalSource> ParseLocalSource(std::string_view given) {
  // Checked before the prefix, so "./a:b" is refused although it starts like a local path.
  if (given.find_first_of(":\\") != std::string_view::npos) {
    return Fail(
        "must be a relative path using forward-slash separators between segments, like in a "
        "relative URL");
  }
  if (!LooksLocal(given)) return Fail("must start with either ./ or ../ to indicate a local path");
  std::string canon = internal::CanonicalLocalPath(given);
  // Other spellings are refused and not rewritten, so each accepted path equals its stored text.
  // "./a/../b" fails with the hint "./b", and "." with the hint "./".
  if (given != canon) {
    return Fail(fmt::format("relative path must be written in canonical form {}", Quote(canon)));
  }
  return Make::Local(std::string(given));
}

Result<RemoteSource> ParseRemoteSource(std::string_view given) {
  std::string text(given);
  const std::pair<std::string_view, std::string_view> rules[] = {
      {buildsettings::kCodeHost1, buildsettings::kCodeHost1Name},
      {buildsettings::kCodeHost2, buildsettings::kCodeHost2Name}};
  for (const auto& [host, name] : rules) {
    Result<std::optional<std::string>> r = shorthand(given, host, name);
    if (!r) return Fail(r.error());
    if (*r) {
      // The expanded text runs through all the steps below like a written one, so the rules for
      // Git URLs hold for shorthands too. At most one rule is applied.
      text = std::move(**r);
      break;
    }
  }

  // The sub-path has to come off before the URL is parsed, or it would end up in the URL's path.
  auto [pkg_text, raw_sub] = internal::splitSubPath(text);
  Result<std::string> sub = internal::normalizeSubpath(raw_sub);
  if (!sub) return Fail(Errorf("invalid sub-path: {}", sub.error()));

  std::string source_type;
  std::string url_text;
  if (!RE2::FullMatch(pkg_text, remoteSourceTypePattern(), &source_type, &url_text)) {
    // Without a type prefix the whole package text is the URL, and its scheme serves as the type
    // further down.
    source_type.clear();
    url_text = pkg_text;
  }
  Result<url::URL> u = url::Parse(url_text);
  if (!u) return Fail(Errorf("invalid URL syntax in {}: {}", Quote(url_text), u.error()));
  if (u->Scheme.empty()) return Fail("must contain an absolute URL with a scheme");
  if (u->User) return Fail("must not use username or password in URL portion");
  u->Scheme = AsciiLower(u->Scheme);
  if (source_type.empty()) {
    source_type = u->Scheme;
  } else {
    source_type = AsciiLower(source_type);
    if (source_type == u->Scheme) {
      return Fail(fmt::format("don't specify redundant {} source type for {} URL",
                              Quote(source_type), Quote(u->Scheme)));
    }
  }
  // The query must be checked here, because PrepareGitURL and PrepareHTTPURL read only the parsed
  // values and ignore the parser's error.
  if (url::ParsedQuery q = url::ParseQuery(u->RawQuery); q.error) {
    return Fail(Errorf("invalid URL query string syntax in {}: {}", Quote(url_text), *q.error));
  }
  return makeRemoteSource(std::move(source_type), std::move(*u), std::move(*sub));
}

namespace {

// A registry source of either kind: the sub-path is split off and normalised first, then the
// package text goes to the package parser, whose own sub-directory is then always empty.
template <class Src, class Parsed, class MakeFn>
Result<Src> ParseRegistryKind(std::string_view given, Result<Parsed> (*parse)(std::string_view),
                              MakeFn make) {
  auto [pkg_text, raw_sub] = internal::splitSubPath(given);
  Result<std::string> sub = internal::normalizeSubpath(raw_sub);
  if (!sub) return Fail(Errorf("invalid sub-path: {}", sub.error()));
  Result<Parsed> parsed = parse(pkg_text);
  if (!parsed) return Fail(parsed.error());
  // Keeps the split and the package parser in agreement: a sub-directory found only by the latter
  // would otherwise be lost without notice, so the program stops.
  if (!parsed->Subdir.empty()) {
    fmt::print(stderr, "post-split registry address still has subdir\n");
    std::abort();
  }
  return make(std::move(parsed->Package), std::move(*sub));
}

// The package of a source that must not have a sub-path.
template <class Src>
auto PackageOnly(Result<Src> s, std::string_view error)
    -> Result<std::decay_t<decltype(s->Package())>> {
  if (!s) return Fail(s.error());
  // The package parsers reuse the full source parsers, so all their rules apply, and add just this
  // refusal.
  if (!s->SubPath().empty()) return Fail(std::string(error));
  return s->Package();
}

}  // namespace

Result<RemotePackage> ParseRemotePackage(std::string_view given) {
  return PackageOnly(ParseRemoteSource(given), "remote package address may not have a sub-path");
}

Result<RegistrySource> ParseRegistrySource(std::string_view given) {
  return ParseRegistryKind<RegistrySource>(given, &zvaddr::ParseModuleSource, &Make::Registry);
}

Result<zvaddr::ModulePackage> ParseRegistryPackage(std::string_view given) {
  return PackageOnly(ParseRegistrySource(given),
                     "registry module package address may not have a sub-path");
}

Result<ComponentSource> ParseComponentSource(std::string_view given) {
  return ParseRegistryKind<ComponentSource>(given, &zvaddr::ParseComponentSource, &Make::Component);
}

Result<zvaddr::ComponentPackage> ParseComponentPackage(std::string_view given) {
  return PackageOnly(ParseComponentSource(given),
                     "registry component package address may not have a sub-path");
}

}  // namespace zvk::sourceaddrs

// ---- hashing, consistent with the field-by-field equality of each kind

using namespace zvk::sourceaddrs;  // NOLINT: keeps the definitions below readable

size_t std::hash<LocalSource>::operator()(const LocalSource& v) const noexcept {
  return std::hash<std::string>{}(v.RelativePath());
}
size_t std::hash<RemotePackage>::operator()(const RemotePackage& v) const noexcept {
  size_t seed = 0;
  boost::hash_combine(seed, v.SourceType());
  // The URL is hashed through its printed text. Equal URLs print alike and so hash alike;
  // different ones that happen to print alike merely collide, which a hash may do.
  boost::hash_combine(seed, v.URL().String());
  return seed;
}
size_t std::hash<RemoteSource>::operator()(const RemoteSource& v) const noexcept {
  size_t seed = HashOf(v.Package());
  // hash_combine depends on the order of its calls, so equal values must be mixed in the same
  // order: package first, then sub-path.
  boost::hash_combine(seed, v.SubPath());
  return seed;
}
size_t std::hash<RegistrySource>::operator()(const RegistrySource& v) const noexcept {
  size_t seed = HashOf(v.Package());
  boost::hash_combine(seed, v.SubPath());
  return seed;
}
size_t std::hash<ComponentSource>::operator()(const ComponentSource& v) const noexcept {
  size_t seed = HashOf(v.Package());
  boost::hash_combine(seed, v.SubPath());
  return seed;
}
size_t std::hash<RegistrySourceFinal>::operator()(const RegistrySourceFinal& v) const noexcept {
  size_t seed = HashOf(v.Unversioned());
  // The version is hashed with std::hash first and only the number is mixed in, so hash_combine
  // needs no Boost hash for the version type.
  boost::hash_combine(seed, HashOf(v.SelectedVersion()));
  return seed;
}
size_t std::hash<ComponentSourceFinal>::operator()(const ComponentSourceFinal& v) const noexcept {
  // Builds on the hash of the unversioned source, so a change to that one carries over to this
  // one.
  size_t seed = HashOf(v.Unversioned());
  boost::hash_combine(seed, HashOf(v.SelectedVersion()));
  return seed;
}
