#include "core/components/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace zvk::components {
namespace fs = std::filesystem;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::optional<UntrustedFile>> UntrustedFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<UntrustedFile>();
    // ELOOP: a symbolic link; ENXIO: a socket (or a FIFO opened for writing elsewhere).
    if (err == ELOOP || err == ENXIO) return Fail(Errorf("{}: {}", path, kErrNotRegularFile));
    return Fail(fmt::format("open {}: {}", path, ErrnoText(err)));
  }
  UntrustedFile f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: {}", path, kErrNotRegularFile));
  return std::optional<UntrustedFile>(std::move(f));
}

UntrustedFile::UntrustedFile(UntrustedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

UntrustedFile& UntrustedFile::operator=(UntrustedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

UntrustedFile::~UntrustedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> UntrustedFile::ReadAll(size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", path_, ErrnoText(errno)));
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Fail(fmt::format("{} is larger than {} bytes", path_, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<void> UntrustedFile::ForEachLine(
    size_t max_line,
    const std::function<bool(std::string_view line, int number, bool too_long)>& fn) {
  std::string line;
  bool too_long = false;
  int number = 1;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", path_, ErrnoText(errno)));
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      // What goes beyond the bound is counted, never kept.
      if (!too_long) {
        const size_t room = max_line - line.size();
        line.append(part.substr(0, room));
        too_long = part.size() > room;
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!fn(line, number++, too_long)) return {};
      line.clear();
      too_long = false;
    }
  }
  if (!line.empty() || too_long) (void)fn(line, number, too_long);
  return {};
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
