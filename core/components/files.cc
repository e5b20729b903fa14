#include "core/components/files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace zvk::components {
namespace fs = std::filesystem;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<void> MkdirAll(const fs::path& dir) {
  // Each missing directory is made here, from the top down, so that every one of them (not only
  // the last) is set to 0700, whatever the umask.
  fs::path path;
  for (const fs::path& part : dir.lexically_normal()) {
    if (part.empty()) continue;
    path /= part;
    if (::mkdir(path.c_str(), 0700) == 0) {
      if (::chmod(path.c_str(), 0700) != 0) {
        return Fail(fmt::format("chmod {}: {}", path.string(), ErrnoText(errno)));
      }
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(fmt::format("mkdir {}: {}", dir.string(), ErrnoText(err)));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(fmt::format("chmod {}: {}", dir.string(), ErrnoText(errno)));
  }
  return {};
}

Result<void> RemoveAll(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Fail(fmt::format("unlinkat {}: {}", dir.string(), ErrnoText(ec.value())));
  return {};
}

namespace {

// A character that may continue a path name (so "/a/clone2" is not "/a/clone" followed by "2").
bool PathChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '~' || c == '+' || c == '@';
}

// Rewrites the paths that start with `dir` in `text`: `dir` itself becomes `self` ("." or ".."),
// a path below it that name after "self/" ("" for ".").
std::string Relativize(std::string_view text, std::string_view dir, std::string_view self) {
  const std::string below = self == "." ? "" : std::string(self) + "/";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(dir); at != std::string_view::npos; at = text.find(dir, at + 1)) {
    if (at < from) continue;
    // Only a path that starts here: not the tail of a longer one.
    if (at > 0 && (text[at - 1] == '/' || PathChar(text[at - 1]))) continue;
    const size_t end = at + dir.size();
    if (end < text.size() && text[end] == '/') {
      out.append(text.substr(from, at - from));
      from = end + 1;
      // "<dir>/" followed by no name is the directory itself.
      out += from >= text.size() || !PathChar(text[from]) ? std::string(self) : below;
    } else if (end == text.size() || !PathChar(text[end])) {
      out.append(text.substr(from, at - from));
      out += self;
      from = end;
    }
  }
  out.append(text.substr(from));
  return out;
}

// Rewrites each path that starts with `root` in `text` (`root` itself included) as its last
// element.
std::string LastElements(std::string_view text, std::string_view root) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(root); at != std::string_view::npos; at = text.find(root, at + 1)) {
    if (at < from) continue;
    if (at > 0 && (text[at - 1] == '/' || PathChar(text[at - 1]))) continue;
    size_t end = at + root.size();
    if (end < text.size() && text[end] != '/' && PathChar(text[end])) continue;
    while (end < text.size() && (text[end] == '/' || PathChar(text[end]))) ++end;
    fs::path path = fs::path(text.substr(at, end - at)).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    out.append(text.substr(from, at - from));
    out += path.filename().string();
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// The forms of `dir` as given and as resolved, without trailing slashes; only absolute ones.
std::vector<std::string> DirForms(const fs::path& dir) {
  std::vector<std::string> out;
  auto add = [&](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() < 2 || s.front() != '/') return;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  add(dir);
  std::error_code ec;
  if (auto resolved = fs::weakly_canonical(dir, ec); !ec) add(resolved);
  // A path that holds a double quote or a backslash appears escaped inside quoted texts (quoted
  // error arguments, JSON strings), once or, quoted again, twice.
  const size_t plain = out.size();
  for (size_t i = 0; i < plain; ++i) {
    std::string form = out[i];
    for (int level = 0; level < 2 && form.find_first_of("\"\\") != std::string::npos; ++level) {
      std::string escaped;
      for (const char c : form) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
      }
      form = std::move(escaped);
      if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(form);
    }
  }
  return out;
}

bool Longer(const std::string& a, const std::string& b) { return a.size() > b.size(); }

}  // namespace

std::string RelativePaths(std::string_view text, const std::filesystem::path& dir,
                          const std::filesystem::path& agent_dir) {
  // Each form of the directory with "." and its parent with "..", the longest first, so that a
  // form inside another one is not cut short.
  std::vector<std::pair<std::string, std::string_view>> forms;
  if (!dir.empty()) {
    for (const std::string& s : DirForms(dir)) {
      const std::string parent = fs::path(s).parent_path().string();
      for (auto [form, self] : {std::pair<std::string, std::string_view>{s, "."},
                                std::pair<std::string, std::string_view>{parent, ".."}}) {
        if (form.size() < 2) continue;
        if (std::none_of(forms.begin(), forms.end(),
                         [&](const auto& f) { return f.first == form; })) {
          forms.emplace_back(form, self);
        }
      }
    }
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const auto& a, const auto& b) { return Longer(a.first, b.first); });
  std::string out(text);
  for (const auto& [form, self] : forms) out = Relativize(out, form, self);
  if (agent_dir.empty()) return out;
  std::vector<std::string> roots = DirForms(agent_dir);
  std::stable_sort(roots.begin(), roots.end(), Longer);
  for (const std::string& root : roots) out = LastElements(out, root);
  return out;
}

}  // namespace zvk::components
