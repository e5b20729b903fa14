// One data directory, one agent: an exclusive lock (flock) on a file in the data directory,
// taken before anything in it is read and held for the life of the process.
//
// The launcher takes it and leaves its descriptor open in the core it starts: the core finds that
// descriptor and shares the launcher's lock (one lock, released once both have ended, so that an
// agent started after a killed launcher waits for its core's last pushes), and keeps it from the
// programs it starts in turn. A core started without such a descriptor takes the lock itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::config {

// The lock file in the data directory (0600, empty).
inline constexpr std::string_view kDataDirLockFile = "agent.lock";

// Typed payload of the error when another agent holds the data directory's lock.
struct DataDirInUse {
  std::string Dir;
};

// The held lock; released when the last holder in this process lets it go.
class DataDirLock {
 public:
  DataDirLock(int fd, dev_t dev, ino_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  int fd_;
  dev_t dev_;
  ino_t ino_;
};

// Takes the lock of `dir` (made 0700 when missing) for this process. Within one process every
// call for the same directory shares one lock. `for_children`: the descriptor stays open in
// programs this process starts (the launcher's core), else it is closed there. Another agent
// holding it fails with a DataDirInUse payload and a text naming the directory and -data-dir.
[[nodiscard]] Result<std::shared_ptr<DataDirLock>> LockDataDir(const std::string& dir,
                                                               bool for_children);

}  // namespace zvk::config
