// Remote source types (git repositories, HTTPS archives) and the rules of sub-paths.
#include <utf8proc.h>

#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/sourceaddrs/internal.h"

namespace zvk::sourceaddrs::internal {

Result<void> PrepareGitURL(const url::URL& u) {
  // The comparison is case-sensitive; ParseRemoteSource has already lower-cased the scheme.
  if (u.Scheme != "https" && u.Scheme != "ssh") {
    return Fail("a Git repository URL must use either the https or ssh scheme");
  }
  // A syntax error in the query is not looked at here, since ParseRemoteSource refuses it
  // beforehand. "?ref=" passes, "?ref=a&ref=b" does not.
  for (const auto& [key, values] : url::ParseQuery(u.RawQuery).values) {
    if (key != "ref") {
      return Fail("a Git repository URL's query string may include only the argument 'ref'");
    }
    if (values.size() > 1) {
      return Fail("a Git repository URL's query string may include only one 'ref' argument");
    }
  }
  return {};
}

Result<void> PrepareHTTPURL(url::URL& u) {
  if (u.Scheme == "http") return Fail("source package addresses may not use unencrypted HTTP");
  if (u.Scheme != "https") {
    return Fail(fmt::format("invalid scheme {} for https source type", Quote(u.Scheme)));
  }
  url::Values query = url::ParseQuery(u.RawQuery).values;
  if (auto archive = query.find("archive"); archive != query.end()) {
    if (archive->second.size() > 1) {
      return Fail("a HTTPS URL's query string may include only one 'archive' argument");
    }
    const std::string& value = archive->second.front();
    if (value != "tar.gz" && value != "tgz") {
      return Fail("the special 'archive' query string argument must be set to 'tgz' if present");
    }
    // Both spellings are stored as "tgz", so addresses that differ only in this value compare
    // equal. The query text has to be rebuilt for the change to reach the URL.
    archive->second.front() = "tgz";
    u.RawQuery = query.Encode();
  } else {
    std::string path = u.EscapedPath();
    if (!path.ends_with(".tar.gz") && !path.ends_with(".tgz")) {
      return Fail("a HTTPS URL's path must end with either .tar.gz or .tgz");
    }
  }
  // Checked after both branches, so it holds with and without an "archive" argument.
  if (query.Has("checksum")) {
    return Fail("a HTTPS URL's query string must not include 'checksum' argument");
  }
  return {};
}

std::pair<std::string, std::string> splitSubPath(std::string_view src) {
  return zvaddr::sourceDirSubdir(src);
}

namespace {

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // utf8proc_iterate gives a negative count for an invalid sequence; otherwise n is the length
    // of the code point and moves the loop on.
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// A non-empty sub-path: valid UTF-8, every slash-separated element non-empty and neither "." nor
// "..".
bool ValidSubPath(std::string_view s) {
  if (s.empty() || !ValidUTF8(s)) return false;
  for (size_t start = 0;;) {
    size_t at = s.find('/', start);
    std::string_view elem = s.substr(start, at == std::string_view::npos ? at : at - start);
    // An empty element means a leading, trailing or doubled slash, so "/a", "a/" and "a//b" are
    // all refused.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (at == std::string_view::npos) return true;
    start = at + 1;
  }
}

}  // namespace

Result<std::string> normalizeSubpath(std::string_view given) {
  if (given.empty()) return std::string();
  if (!ValidSubPath(given)) {
    return Fail("must be slash-separated relative path without any .. or . segments");
  }
  return std::string(given);
}

Result<std::string> joinSubPath(std::string_view subPath, std::string_view rel) {
  std::string joined = pathx::Join({subPath, rel});
  // A path that climbs exactly to the package root becomes the empty sub-path. "a/b" with "../c"
  // gives "a/c", while "a" with "../../c" leaves "../c", which ValidSubPath refuses for its "..".
  if (joined == ".") return std::string();
  if (ValidSubPath(joined)) return joined;
  return Fail(fmt::format("relative path {} traverses up too many levels from source path {}", rel,
                          subPath));
}

std::string trimSubpath(const std::vector<std::string_view>& parts) {
  // Only one leading empty part is dropped: {"", "a", "b"} gives "a/b". Empty parts further on
  // stay and show up as doubled slashes.
  size_t first = !parts.empty() && parts[0].empty() ? 1 : 0;
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += '/';
    out += parts[i];
  }
  return out;
}

std::string CanonicalLocalPath(std::string_view path) {
  std::string clean = pathx::Clean(path);
  // The two bare directories are the only results that end in a slash; "a/" becomes "./a" and
  // "../../" becomes "../..".
  if (clean == ".") return "./";
  if (clean == "..") return "../";
  if (!clean.starts_with("./") && !clean.starts_with("../")) clean = "./" + clean;
  return clean;
}

}  // namespace zvk::sourceaddrs::internal
