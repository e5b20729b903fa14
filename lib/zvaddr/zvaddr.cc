/*
 * Turns written registry addresses into packages with a sub-directory, and prints and hashes those
 * packages. Both public parsers pass their KindRules to ParseCommon, which splits off the
 * sub-directory, settles the host and checks the namespace; each parser then checks its remaining
 * segments. The first failed check returns, so the order of the checks decides which message a
 * caller sees. A query string has no step of its own: it ends up on the last segment, whose
 * pattern refuses it.
 */
#include "lib/zvaddr/zvaddr.h"

#include <re2/re2.h>

#include <boost/container_hash/hash.hpp>
#include <vector>

#include "buildsettings/buildsettings.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"

namespace zvk::zvaddr {
namespace {

// A pattern that does not compile ends the program, since patterns are constants in the code and
// not input. The callers keep the reference in a function-level static, so each pattern is
// compiled once, on first use.
const RE2& Compiled(const char* pattern) {
  // Leaked on purpose: the patterns live as long as the program.
  const RE2* re = new RE2(pattern);
  if (!re->ok()) {
    fmt::print(stderr, "zvaddr: bad pattern {}: {}\n", pattern, re->error());
    std::abort();
  }
  return *re;
}

const RE2& moduleRegistryNamePattern() {
  // One character, then optionally up to 62 more and a closing one, which gives 1 to 64 in total.
  // The optional group lets a single letter pass, and the last class keeps dashes and underscores
  // off the end.
  static const RE2& re = Compiled("^[0-9A-Za-z](?:[0-9A-Za-z-_]{0,62}[0-9A-Za-z])?$");
  return re;
}

const RE2& moduleRegistryTargetSystemPattern() {
  // Upper-case letters, dashes and the empty string do not match, so "AWS" is refused.
  static const RE2& re = Compiled("^[0-9a-z]{1,64}$");
  return re;
}

Result<std::string> parseModuleRegistryName(std::string_view given) {
  if (RE2::FullMatch(given, moduleRegistryNamePattern())) return std::string(given);
  return Fail(
      "must be between one and 64 characters, including ASCII letters, digits, dashes, and "
      "underscores, where dashes and underscores may not be the prefix or suffix");
}

Result<std::string> parseModuleRegistryTargetSystem(std::string_view given) {
  if (RE2::FullMatch(given, moduleRegistryTargetSystemPattern())) return std::string(given);
  return Fail("must be between one and 64 ASCII letters or digits");
}

// sourceDirSubdir with the sub-directory cleaned lexically; an empty one stays empty.
std::pair<std::string, std::string> splitPackageSubdir(std::string_view given) {
  auto [pkg, sub] = sourceDirSubdir(given);
  if (!sub.empty()) sub = pathx::Clean(sub);
  return {std::move(pkg), std::move(sub)};
}

// A cleaned sub-directory that climbs out of its package: ".." alone or a leading "../".
bool LeavesPackage(std::string_view subdir) { return subdir == ".." || subdir.starts_with("../"); }

// Keeps empty segments: "ns/name/" gives "ns", "name" and "", and an empty text gives one empty
// segment, so the result always has a first element. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find('/', start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The registry host of a written address; `kind` is "module" or "component".
Result<svchost::Hostname> ParseRegistryHost(std::string_view given, std::string_view kind) {
  Result<svchost::Hostname> host = svchost::ForComparison(given);
  if (!host) {
    // The "--" only selects the clearer message; the host has already been refused.
    if (given.find("--") != std::string_view::npos) {
      return Fail(fmt::format(
          "invalid {} registry hostname {}; internationalized domain names must be given as "
          "direct unicode characters, not in punycode",
          kind, Quote(given)));
    }
    return Fail(fmt::format("invalid {} registry hostname {}", kind, Quote(given)));
  }
  // A single word such as "localhost" can be a valid host name, but not a registry host.
  if (host->String().find('.') == std::string::npos) {
    return Fail(fmt::format("invalid {} registry hostname: must contain at least one dot", kind));
  }
  return host;
}

// A template because the two package types share no base. The default is recognised by the
// comparison form of the host, not by its display form.
template <class Package>
std::string DisplayWithoutDefaultHost(const Package& p) {
  if (p.Host.String() == buildsettings::kDefaultRegistryHost) return p.ForRegistryProtocol();
  return p.String();
}

}  // namespace

std::pair<std::string, std::string> sourceDirSubdir(std::string_view src) {
  // The search stops at the query, so the "//" in "x.tgz?a=b//c" is not taken for a marker.
  size_t stop = src.find('?');
  if (stop == std::string_view::npos) stop = src.size();
  size_t start = 0;
  if (size_t scheme = src.substr(0, stop).find("://"); scheme != std::string_view::npos) {
    // Skips the slashes of "://", which would otherwise be found as the marker.
    start = scheme + 3;
  }
  size_t marker = src.substr(0, stop).find("//", start);
  if (marker == std::string_view::npos) return {std::string(src), std::string()};
  std::string pkg(src.substr(0, marker));
  std::string_view sub = src.substr(marker + 2);
  if (size_t q = sub.find('?'); q != std::string_view::npos) {
    // The query must be copied before the next line cuts it off. For "a/b/c//sub?x=1" the package
    // grows from "a/b/c" to "a/b/c?x=1" and the sub-directory shrinks to "sub".
    pkg += sub.substr(q);
    sub = sub.substr(0, q);
  }
  return {std::move(pkg), std::string(sub)};
}

namespace {

// What differs between module and component addresses in their shared first steps.
struct KindRules {
  std::string_view kind;  // "module" or "component"
  size_t segments;        // after the host
  std::string_view count_error;
  // Used when the namespace is invalid and holds a dot, the sign of a host followed by too few
  // segments.
  std::string_view dotted_namespace_error;
  bool reserve_code_host2;
};

struct CommonParts {
  svchost::Hostname host;
  std::string subdir;
  std::string ns;
  // Holds segments - 1 entries, 2 for modules and 1 for components; the parsers index it without
  // checking.
  std::vector<std::string> rest;  // the segments after the namespace
};

// The steps both parsers share: the sub-directory, the host (written or the default), the
// reserved code-hosting hosts and the namespace.
Result<CommonParts> ParseCommon(std::string_view raw, const KindRules& rules) {
  auto [pkg, subdir] = splitPackageSubdir(raw);
  // This test relies on the path being cleaned: "a/../.." becomes ".." and is caught, though it
  // does not start with "../" as written.
  if (LeavesPackage(subdir)) {
    return Fail(fmt::format("subdirectory path {} leads outside of the {} package", Quote(subdir),
                            rules.kind));
  }
  // These views point into pkg, so pkg must stay unchanged until the segments are copied into out.
  std::vector<std::string_view> parts = SplitSlash(pkg);
  CommonParts out;
  out.subdir = std::move(subdir);
  if (parts.size() == rules.segments) {
    out.host = svchost::Hostname(std::string(buildsettings::kDefaultRegistryHost));
  } else if (parts.size() == rules.segments + 1) {
    Result<svchost::Hostname> host = ParseRegistryHost(parts[0], rules.kind);
    if (!host) return Fail(host.error());
    out.host = std::move(*host);
    // With the host removed, parts[0] is the namespace in both cases.
    parts.erase(parts.begin());
  } else {
    return Fail(std::string(rules.count_error));
  }
  const std::string& h = out.host.String();
  // The comparison uses the normalised host, so a written ":443" or upper-case letters make no
  // difference.
  if (h == buildsettings::kCodeHost1 || h == buildsettings::kCodeHost3 ||
      (rules.reserve_code_host2 && h == buildsettings::kCodeHost2)) {
    return Fail(
        fmt::format("can't use {} as a {} registry host, because it's reserved for "
                    "installing directly from version control repositories",
                    Quote(h), rules.kind));
  }
  Result<std::string> ns = parseModuleRegistryName(parts[0]);
  if (!ns) {
    // "app.test/ns/name" has three segments, the right number for a module without a host, so
    // "app.test" arrives here as the namespace.
    if (parts[0].find('.') != std::string_view::npos) {
      return Fail(std::string(rules.dotted_namespace_error));
    }
    return Fail(fmt::format("invalid namespace {}: {}", Quote(parts[0]), ns.error().Message()));
  }
  out.ns = std::move(*ns);
  out.rest.assign(parts.begin() + 1, parts.end());
  return out;
}

}  // namespace

Result<Module> ParseModuleSource(std::string_view raw) {
  static constexpr KindRules kRules{
      "module", 3,
      "a module registry source address must have either three or four slash-separated "
      "components",
      "source address must have three more components after the hostname: the namespace, the "
      "name, and the target system",
      false};
  Result<CommonParts> c = ParseCommon(raw, kRules);
  if (!c) return Fail(c.error());
  const std::string& name_text = c->rest[0];
  Result<std::string> name = parseModuleRegistryName(name_text);
  if (!name) {
    return Fail(
        fmt::format("invalid module name {}: {}", Quote(name_text), name.error().Message()));
  }
  const std::string& system_text = c->rest[1];
  Result<std::string> system = parseModuleRegistryTargetSystem(system_text);
  if (!system) {
    // Catches both "ns/name/sys?ref=1" and "ns/name/sys//sub?ref=1", because the split moves the
    // second query back onto the target system.
    if (system_text.find('?') != std::string::npos) {
      return Fail("module registry addresses may not include a query string portion");
    }
    return Fail(
        fmt::format("invalid target system {}: {}", Quote(system_text), system.error().Message()));
  }
  // Values are matched to fields by position, and three of them are plain strings, so a swapped
  // pair would still compile.
  return Module{{std::move(c->host), std::move(c->ns), std::move(*name), std::move(*system)},
                std::move(c->subdir)};
}

Result<Component> ParseComponentSource(std::string_view raw) {
  static constexpr KindRules kRules{
      "component", 2,
      "a component registry source address must have either two or three slash-separated "
      "segments",
      "source address must have two more components after the hostname: the namespace and the "
      "name",
      true};
  Result<CommonParts> c = ParseCommon(raw, kRules);
  if (!c) return Fail(c.error());
  const std::string& name_text = c->rest[0];
  Result<std::string> name = parseModuleRegistryName(name_text);
  if (!name) {
    // The name is the last segment of a component address, so this is where a query lands.
    if (name_text.find('?') != std::string::npos) {
      return Fail("component registry addresses may not include a query string portion");
    }
    return Fail(
        fmt::format("invalid component name {}: {}", Quote(name_text), name.error().Message()));
  }
  return Component{{std::move(c->host), std::move(c->ns), std::move(*name)}, std::move(c->subdir)};
}

std::string ModulePackage::ForRegistryProtocol() const {
  return Namespace + "/" + Name + "/" + TargetSystem;
}
std::string ModulePackage::String() const {
  return Host.ForDisplay() + "/" + ForRegistryProtocol();
}
std::string ModulePackage::ForDisplay() const { return DisplayWithoutDefaultHost(*this); }

std::string ComponentPackage::ForRegistryProtocol() const { return Namespace + "/" + Name; }
std::string ComponentPackage::String() const {
  return Host.ForDisplay() + "/" + ForRegistryProtocol();
}
std::string ComponentPackage::ForDisplay() const { return DisplayWithoutDefaultHost(*this); }

}  // namespace zvk::zvaddr

// Mixes in the same four fields that the defaulted equality compares, so equal packages hash
// alike. The loop takes addresses to avoid copying the strings.
size_t std::hash<zvk::zvaddr::ModulePackage>::operator()(
    const zvk::zvaddr::ModulePackage& p) const noexcept {
  size_t seed = 0;
  for (const std::string* s : {&p.Host.String(), &p.Namespace, &p.Name, &p.TargetSystem}) {
    boost::hash_combine(seed, *s);
  }
  return seed;
}

// As for modules, over the three fields a component package has.
size_t std::hash<zvk::zvaddr::ComponentPackage>::operator()(
    const zvk::zvaddr::ComponentPackage& p) const noexcept {
  size_t seed = 0;
  for (const std::string* s : {&p.Host.String(), &p.Namespace, &p.Name}) {
    boost::hash_combine(seed, *s);
  }
  return seed;
}
