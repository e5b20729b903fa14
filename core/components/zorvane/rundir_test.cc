#include "core/components/zorvane/rundir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;

// The highest descriptor number open in this process.
int HighestOpenDescriptor() {
  int highest = 2;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 1024;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
  }
  ::closedir(d);
  return highest;
}

// A run that failed because the process ran out of descriptors still has its directory removed,
// however deep it is and whatever it holds: a child process fills every descriptor it may open,
// then removes the tree.
TEST(RemoveBeneath, RemovesADeepRunDirectoryWhenTheProcessIsOutOfDescriptors) {
  char tmpl[] = "/tmp/zvk-rundir-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path runs = root / "runs";
  fs::path deep = runs / "run-1";
  for (const char* part : {"config", "a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
    deep /= part;
    fs::create_directories(deep);
    std::ofstream(deep / "token") << "secret";
  }
  // A chain of long names whose path beneath the run directory is longer than a path may be.
  {
    int dir = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const std::string name(250, 'n');
    for (int level = 0; level < 20; ++level) {
      ASSERT_EQ(::mkdirat(dir, name.c_str(), 0700), 0) << level;
      const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      ASSERT_GE(next, 0) << level;
      dir = next;
    }
    const int token = ::openat(dir, "token", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(token, 0);
    ::close(token);
    ::close(dir);
  }
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "keep") << "kept";
  fs::create_directory_symlink(root / "outside", runs / "run-1" / "config" / "link");
  ASSERT_EQ(::chmod((runs / "run-1" / "config" / "a" / "b").c_str(), 0), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t limit = static_cast<rlim_t>(HighestOpenDescriptor()) + 16;
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(2);
    reserveCleanupDescriptors();
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    if (errno != EMFILE) ::_exit(3);
    ::_exit(removeBeneath(runs.string(), "run-1") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(runs / "run-1"));
  EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
  std::error_code ec;
  fs::permissions(runs / "run-1" / "config" / "a" / "b", fs::perms::owner_all, ec);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zvk::zorvane
