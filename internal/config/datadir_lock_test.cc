#include "internal/config/datadir_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test/fakes/scoped_env.h"

namespace zvk::config {
namespace {

// Whether another process (flock(1)) can take the lock of `dir` at once.
bool OthersCanLock(const std::string& dir) {
  const std::string cmd = "flock -n '" + dir + "/agent.lock' true";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DataDirLock, HeldAgainstOtherProcessesSharedWithinOne) {
  fakes::TempDir tmp;
  const std::string dir = tmp.path() + "/data/dir";  // made when missing
  {
    auto first = LockDataDir(dir, false);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_FALSE(OthersCanLock(dir));
    // A second holder in the same process shares the lock.
    auto second = LockDataDir(dir, true);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    EXPECT_EQ(first->get(), second->get());
  }
  EXPECT_TRUE(OthersCanLock(dir));
}

TEST(DataDirLock, AnotherAgentsLockIsRefusedNamingTheDirectory) {
  fakes::TempDir tmp;
  // flock(1) holds the lock until its standard input closes.
  const std::string ready = tmp.path() + "/ready";
  const std::string cmd = "mkdir -p '" + tmp.path() + "' && flock '" + tmp.path() +
                          "/agent.lock' sh -c 'touch " + ready + "; read x'";
  FILE* holder = ::popen(cmd.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  // Until the holder has the lock (a generous bound, not the event).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::access(ready.c_str(), F_OK) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    ::usleep(10000);
  }
  auto lock = LockDataDir(tmp.path(), false);
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error().As<DataDirInUse>(), nullptr);
  EXPECT_EQ(lock.error().Message(),
            "the data directory \"" + tmp.path() +
                "\" is in use by another agent: give each agent a data directory of its own "
                "(-data-dir)");
  ::pclose(holder);
  EXPECT_TRUE(LockDataDir(tmp.path(), false).has_value());
}

}  // namespace
}  // namespace zvk::config
