/*
 * Resolves slash-separated paths as plain text. Clean is the base of the rest: Join, Rel, Dir and
 * IsLocal pass their paths through it. Rel and IsLocal then depend on its normal form, where a
 * ".." that could not be resolved stands only at the front of a relative path.
 */
#include "lib/pathx/pathx.h"

#include <algorithm>

namespace zvk::pathx {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  // `out` is written in place of the input; `dotdot` marks where backtracking must stop (after
  // the root, or after ".." elements that a relative path cannot drop).
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // This branch also takes a final dot, so the test for ".." below reads path[r + 1] only
      // where it exists.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // The slash before the element goes with it: "a/b" is cut at index 1 to "a". For "/a" the
        // scan stops at `dotdot`, 1, which keeps the root.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moving the mark past this ".." keeps the next one from removing it, so "../.." stays
        // whole.
        dotdot = out.size();
      }
    } else {
      // The root already ends in a slash, so the first element of a rooted path gets no separator.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

template <class Range>
std::string JoinRange(const Range& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    // A separator after an empty first element would turn {"", "b"} into the absolute "/b".
    if (std::string_view(e).empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // Clean would make "." of an empty string.
  if (!any) return "";
  return Clean(joined);
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }
std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  // Equal paths must leave here, because the loop below ends only at a difference.
  if (targ == base) return ".";
  // The current directory has no element to climb out of, so "." to "a/b" gives "a/b".
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return Fail(fmt::format("Rel: can't make {} relative to {}", targpath, basepath));
  };
  if (base_slashed != targ_slashed) return cannot();

  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const std::string_view b(base), t(targ);
  const size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    // Whole elements are compared, so "a/b" and "a/bc" share only "a".
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Going back down from above would need a directory name that the text does not hold.
  if (b.substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Base elements are left: go up past each of them before going down into the target.
    const auto seps = std::count(b.begin() + static_cast<std::ptrdiff_t>(b0), b.end(), '/');
    // One ".." for the first element left and one per slash: from "a/b/c" to "a/d/e", "b/c" is
    // left, which gives "../.." and then "/d/e".
    std::string rel = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) rel += "/..";
    if (t0 != tl) {
      rel.push_back('/');
      rel += t.substr(t0);
    }
    return rel;
  }
  return std::string(t.substr(t0));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t i = path.rfind('/');
  // The slash is kept so that "/a" gives "/" and not the "." of an empty path.
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  // Stopping at a slash keeps a directory's dot out: "a.b/c" has no extension.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t i = path.rfind('/');
  const size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

bool IsLocal(std::string_view path) {
  if (IsAbs(path) || path.empty()) return false;
  const std::string cleaned = Clean(path);
  // Comparing with "../" rather than ".." lets a name such as "..a" pass.
  return cleaned != ".." && !cleaned.starts_with("../");
}

}  // namespace zvk::pathx
