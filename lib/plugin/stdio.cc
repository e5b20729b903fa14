/*
 * Routes a program's output through two swappable descriptors. Each write loads its descriptor
 * from a shared atomic, so writers already handed out follow a later SetStdio. Logf bypasses both
 * and writes to descriptor 2.
 */
#include "lib/plugin/stdio.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace zvk::plugin {
namespace {

std::atomic<int> g_out{1};
std::atomic<int> g_err{2};

Result<size_t> WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A short write resumes at the offset: 10 bytes with 4 taken leaves 6 from offset 4.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(fmt::format("write: {}", std::strerror(errno))));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

class HandleWriter : public mvlog::Writer, public mvlog::FdBacked {
 public:
  explicit HandleWriter(std::atomic<int>* fd) : fd_(fd) {}
  // The descriptor is loaded once per call, so a redirect midway doesn't split these bytes between
  // two targets.
  Result<size_t> Write(std::string_view bytes) override { return WriteAll(fd_->load(), bytes); }
  int Fd() const override { return fd_->load(); }

 private:
  std::atomic<int>* fd_;
};

}  // namespace

std::shared_ptr<mvlog::Writer> Stdout() {
  static const auto w = std::make_shared<HandleWriter>(&g_out);
  return w;
}

std::shared_ptr<mvlog::Writer> Stderr() {
  static const auto w = std::make_shared<HandleWriter>(&g_err);
  return w;
}

namespace internal {

std::pair<int, int> SetStdio(int out, int err) {
  // Each exchange is atomic, the pair is not: a concurrent writer can see the new output with the
  // old error handle.
  return {g_out.exchange(out), g_err.exchange(err)};
}

void Logf(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm counts years from 1900 and months from 0: 124 and 2 print as 2024/03.
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, line);
  if (out.empty() || out.back() != '\n') out += '\n';
  (void)WriteAll(2, out);
}

}  // namespace internal
}  // namespace zvk::plugin
