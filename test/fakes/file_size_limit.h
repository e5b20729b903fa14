// A local write failure on demand: while a FileSizeLimit lives, no regular file of the process
// may grow past `bytes`, and a write that would fails with EFBIG (SIGXFSZ is ignored meanwhile).
// Unlike a read-only directory, this holds for root as well. The limit is process-wide: keep it
// around the one call under test.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>

namespace zvk::fakes {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) std::abort();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &saved_action_) != 0) std::abort();
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) std::abort();
  }
  ~FileSizeLimit() {
    (void)::setrlimit(RLIMIT_FSIZE, &saved_);
    (void)::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

}  // namespace zvk::fakes
