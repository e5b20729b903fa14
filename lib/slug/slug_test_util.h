// Helpers shared by the slug tests: temporary trees, tree snapshots and running tools.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace zvk::slug::slugtest {

namespace fs = std::filesystem;

// Owns one uniquely named directory and deletes it with its contents on destruction. Keep one
// object per directory, since each destructor removes the path it holds.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "slug-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the data is on file before the
  // mode or a later time is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  // Set explicitly because the umask would trim a creation mode, and writing can clear a
  // set-user-id bit.
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void SetMtime(const std::string& path, time_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  // Changes a link's own time, which also works when its target is missing.
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// One line per object below `root`: kind, permission bits, mtime (when asked) and content or
// link target. Two trees are equal when their snapshots are.
inline std::map<std::string, std::string> Snapshot(const std::string& root, bool dir_times = true) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string p = it->path().string();
    struct stat st;
    lstat(p.c_str(), &st);
    std::string rel = fs::relative(it->path(), root).string();
    std::string desc;
    if (S_ISDIR(st.st_mode)) {
      // The mask keeps the set-user-id, set-group-id and sticky bits, so 4755 and 755 compare as
      // different.
      desc = fmt::format("dir {:o}", st.st_mode & 07777);
      if (dir_times) desc += fmt::format(" {}", st.st_mtim.tv_sec);
    } else if (S_ISLNK(st.st_mode)) {
      desc = "link -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      desc = fmt::format("file {:o} {} {}", st.st_mode & 07777, st.st_mtim.tv_sec, ReadFile(p));
    } else {
      desc = "other";
    }
    out[rel] = desc;
  }
  return out;
}

struct RunResult {
  int status;
  std::string out;
};

// The command goes through the shell. The status is the raw one from pclose, where 0 is success
// but an exit code of 1 shows as 256.
inline RunResult RunCmd(const std::string& cmd) {
  RunResult r{0, ""};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// A single quote inside closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace zvk::slug::slugtest
