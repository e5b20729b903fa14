/*
 * Turns caller-supplied names and mount paths into escaped URL path text, or refuses them. Both
 * public functions run CheckSegment before escaping: a name is checked as a single segment, a
 * mount path once for each piece between slashes. Errors quote the whole argument, not just the
 * segment.
 */
#include "lib/cellarix/api/sys_internal.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"
#include "lib/url/url.h"

namespace zvk::cellarix::api::internal {
namespace {

Result<void> CheckSegment(std::string_view seg, std::string_view whole) {
  for (unsigned char c : whole) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(fmt::format("invalid path argument {}: control characters are not allowed",
                              Quote(whole)));
    }
  }
  if (seg == "." || seg == "..") {
    return Fail(fmt::format("invalid path argument {}: \".\" and \"..\" segments are not allowed",
                            Quote(whole)));
  }
  return {};
}

}  // namespace

Result<std::string> EscapeName(std::string_view name) {
  if (auto c = CheckSegment(name, name); !c) return Fail(c.error());
  return url::PathEscape(name);
}

Result<std::string> EscapeMountPath(std::string_view path) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    // Cuts at each slash and puts it back unescaped: "a b/c/" yields "a b", "c" and an empty last
    // segment, giving "a%20b/c/".
    std::size_t end = path.find('/', at);
    const std::string_view seg =
        path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (auto c = CheckSegment(seg, path); !c) return Fail(c.error());
    out += url::PathEscape(seg);
    if (end == std::string_view::npos) break;
    out += '/';
    at = end + 1;
  }
  return out;
}

}  // namespace zvk::cellarix::api::internal
