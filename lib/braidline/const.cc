/*
 * Packs and prints the 12-byte frame header, supplies the default stderr writer and line logger,
 * and builds and checks session configurations. DefaultConfig fills in LogOutput alone, and
 * VerifyConfig wants exactly one of Logger and LogOutput, so a caller who puts a Logger on a
 * default record must also clear LogOutput. StdLogger formats a message, then passes the finished
 * line to its Writer.
 */
#include "lib/braidline/const.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace zvk::braidline {

void header::encode(uint8_t msg_type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  b[0] = kProtoVersion;
  b[1] = msg_type;
  b[2] = static_cast<uint8_t>(flags >> 8);
  b[3] = static_cast<uint8_t>(flags);
  // Each pass stores one byte of both fields, highest first, with shifts of 24, 16, 8 and 0:
  // length 0x01020304 puts 1, 2, 3, 4 in b[8] to b[11].
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(stream_id >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
}

std::string header::String() const {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", Version(), MsgType(), Flags(),
                     StreamID(), Length());
}

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // A single write may take part of the data, so the loop resumes at `done`; on failure the result
  // still counts the bytes that went out earlier.
  IOResult Write(std::span<const char> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        // An interrupted call wrote nothing, so the same range is tried again.
        if (errno == EINTR) continue;
        return {done, zvk::Error(fmt::format("write: {}", std::strerror(errno)))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }

 private:
  int fd_;
};

class StdLogger : public Logger {
 public:
  explicit StdLogger(std::shared_ptr<Writer> out) : out_(std::move(out)) {}
  void Print(std::string_view message) override {
    // A plain line writer has no level to filter by: it shows warnings and errors only.
    if (message.starts_with(kDebugTag)) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form fills a local record, because this runs before the lock and several
    // threads may print at once.
    localtime_r(&now, &tm);
    std::string line =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // Held for the whole Write, so a line that needs several system calls is not mixed with
    // another line of this logger.
    std::lock_guard lock(mu_);
    (void)out_->Write(line);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> out_;
};

}  // namespace

std::shared_ptr<Writer> StderrWriter() { return std::make_shared<FdWriter>(STDERR_FILENO); }

std::shared_ptr<Logger> NewStdLogger(std::shared_ptr<Writer> out) {
  return std::make_shared<StdLogger>(std::move(out));
}

std::shared_ptr<Config> DefaultConfig() {
  auto c = std::make_shared<Config>();
  c->LogOutput = StderrWriter();
  return c;
}

Result<void> VerifyConfig(const Config& config) {
  if (config.AcceptBacklog <= 0) return Fail("backlog must be positive");
  // Applies even when EnableKeepAlive is false.
  if (config.KeepAliveInterval <= std::chrono::nanoseconds::zero()) {
    return Fail("keep-alive interval must be positive");
  }
  // Equality passes: 262144 is accepted, 262143 is not.
  if (config.MaxStreamWindowSize < kInitialStreamWindow) {
    return Fail(fmt::format("MaxStreamWindowSize must be larger than {}", kInitialStreamWindow));
  }
  if (config.LogOutput && config.Logger) {
    return Fail("both Logger and LogOutput may not be set, select one");
  }
  if (!config.LogOutput && !config.Logger) {
    return Fail("one of Logger or LogOutput must be set, select one");
  }
  return {};
}

}  // namespace zvk::braidline
