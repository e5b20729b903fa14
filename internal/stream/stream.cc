#include "internal/stream/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/timer.h"
#include "lib/url/url.h"

namespace zvk::stream {
namespace {

constexpr int64_t kChunkSize = 16384;
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr auto kDrainLimit = std::chrono::seconds(60);

// The banner after colour markup: bright magenta (95) and bright white (97), with the reset
// appended after the template's last line feed.
constexpr std::string_view kBannerHead =
    "\n\x1b[95m------------ System Message ------------\n\x1b[97m";
constexpr std::string_view kBannerTail =
    "\n\x1b[95m----------------------------------------\n\x1b[0m";

// Records a timer when the upload returns, whatever its outcome.
struct RecordOnExit {
  metrics::Timer timer;
  ~RecordOnExit() { timer.Record(); }
};

Error Errno(std::string_view op) { return Error(fmt::format("{}: {}", op, std::strerror(errno))); }

}  // namespace

Result<std::shared_ptr<Stream>> New(StreamOptions options) {
  std::shared_ptr<Stream> s(new Stream());
  auto chunker = chanbuf::NewWriter(
      {.ChunkSize = kChunkSize, .Interval = kFlushInterval, .OutputCh = s->queue_});
  if (!chunker) return Fail(chunker.error());
  s->w_ = serialio::New(std::shared_ptr<retryhttp::Writer>(std::move(*chunker)));
  s->options_ = std::move(options);
  s->telemetry_ = s->options_.Telemetry.NewChild("output_stream");
  s->cli_ = s->telemetry_.NewChild("cli");
  std::tie(s->stop_ctx_, s->stopCh_) = WithCancel(Background());
  std::tie(s->done_ctx_, s->doneCh_) = WithCancel(Background());
  Stream* self = s.get();
  s->task_ = std::jthread([self] {
    (void)self->telemetry_.Trace(self->options_.TraceDescription, [self]() -> Result<void> {
      self->Run();
      return {};
    });
    // Nobody takes chunks any more: writers racing the end must not wait on a full queue.
    self->queue_.Close();
    self->doneCh_();
  });
  return s;
}

Stream::~Stream() { (void)Close(); }

// The log passes the URL redactor a whole line at a time, so that an address split between two
// writes is still recognised: what follows the last line end waits for the next write.
Result<size_t> Stream::Write(std::string_view bytes) {
  std::lock_guard lock(line_mu_);
  const std::string text = lines_.Take(bytes);
  if (!text.empty()) (void)w_->Write(text);
  return bytes.size();
}

void Stream::WriteSystemMessageText(std::string_view message) {
  std::lock_guard lock(line_mu_);
  // A message ends the line that waits before it.
  std::string text = lines_.Rest();
  text.append(url::RedactText(std::string(kBannerHead).append(message).append(kBannerTail)));
  (void)w_->Write(text);
}

Result<void> Stream::Close() {
  Result<void> result;
  std::call_once(close_once_, [&] {
    {
      std::lock_guard lock(line_mu_);
      if (const std::string rest = lines_.Rest(); !rest.empty()) (void)w_->Write(rest);
    }
    result = w_->Close();
    stopped_at_.store(std::chrono::steady_clock::now());
    stopCh_();
    done_ctx_.Wait();
    if (task_.joinable()) task_.join();
    telemetry_.LogDebug("Output stream has stopped");
  });
  return result;
}

void Stream::Run() {
  const std::string path = options_.TempDir + "/output-buffer";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    // Keep taking chunks (and streaming them) so writers never wait for ever; only the full
    // upload at the end is lost.
    telemetry_.LogError("Failed setting up temp log file", "error", Errno("open " + path));
  }
  std::jthread uploader([this] { Upload(); });

  HandleChunk(std::string(1, '\x02'));
  std::optional<std::chrono::steady_clock::time_point> completed;
  for (;;) {
    if (auto c = queue_.Receive(stop_ctx_)) {
      HandleChunk(*c);
      continue;
    }
    if (auto c = queue_.TryReceive()) {
      HandleChunk(*c);
      continue;
    }
    // Ending rule: chunks that keep arriving after the stop are taken for at most 60 s.
    const auto now = std::chrono::steady_clock::now();
    const bool queued = queue_.Len() > 0;
    if (!completed) {
      completed = now;
      if (queued) telemetry_.LogWarn("Output buffer is not empty", "delay", kDrainLimit);
    }
    if (!queued) break;
    if (now - *completed > kDrainLimit) {
      telemetry_.LogWarn("Non-empty output stream was terminated", "elapsed",
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now - *completed));
      break;
    }
  }

  HandleChunk(std::string(1, '\x03'));
  uploads_.Close();
  uploader.join();
  if (fd_ >= 0) {
    if (::lseek(fd_, 0, SEEK_SET) < 0) {
      telemetry_.LogError("Failed to seek log file", "error", Errno("seek"));
    } else if (auto r = telemetry_.Trace("Upload full output", [this] { return UploadFull(); });
               !r) {
      telemetry_.LogError("Failed uploading full output", "error", r.error());
    }
    ::close(fd_);
    ::unlink(path.c_str());
  }
}

void Stream::HandleChunk(const std::string& chunk) {
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view piece = rest.substr(0, nl);
    if (!(piece.size() == 1 && (piece[0] == '\x02' || piece[0] == '\x03'))) {
      if (nl != std::string_view::npos || !piece.empty()) cli_.LogTrace(piece);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (fd_ >= 0) {
    size_t off = 0;
    while (off < chunk.size()) {
      const ssize_t n = ::write(fd_, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        telemetry_.LogError("Failed writing output file", "error", Errno("write"));
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  // A slow or dead sink must not hold the writers: when the uploader is that far behind, the
  // chunk is left to the full upload at the end.
  if (!uploads_.TrySend(chunk)) {
    if (skipped_.load() == 0) {
      telemetry_.LogWarn("Output stream uploads are behind; dropping chunks until they catch up");
    }
    Skip();
  }
}

void Stream::Skip() {
  ++skipped_;
  telemetry_.IncrementCounter("upload_chunk.skipped", 1);
}

void Stream::Upload() {
  bool give_up = false;
  while (auto chunk = uploads_.Receive()) {
    if (refused_ || give_up) {
      Skip();
      continue;
    }
    auto r = telemetry_.Trace("Upload output chunk", [&] { return UploadChunk(*chunk); });
    if (!r) {
      // The client has retried already; streaming goes on with the next chunk. A sink that still
      // fails long after the stream was closed would make Close wait for every queued chunk's
      // retries: past the drain limit, the full upload carries what is left.
      telemetry_.LogError("Failed uploading output stream chunk", "error", r.error());
      const auto stopped = stopped_at_.load();
      give_up = stopped != std::chrono::steady_clock::time_point() &&
                std::chrono::steady_clock::now() - stopped > kDrainLimit;
    }
  }
}

Result<void> Stream::UploadChunk(const std::string& chunk) {
  const RecordOnExit timer{telemetry_.StartTimer("upload_chunk")};
  telemetry_.TraceDebug("bytes", static_cast<int64_t>(chunk.size()));
  telemetry_.RecordValue("upload_chunk.bytes", static_cast<int64_t>(chunk.size()));
  auto req = retryhttp::NewRequest("PATCH", options_.Url, retryhttp::Body(chunk));
  if (!req) return Fail(Errorf("failed creating upload request: {}", req.error()));
  auto resp = options_.HttpClient->Do(*req);
  if (!resp) return Fail(Errorf("failed uploading output: {}", resp.error()));
  (void)(*resp)->Body->Close();
  const int code = (*resp)->StatusCode;
  if (code == 413) {
    refused_ = true;
    telemetry_.LogWarn("Output log too large for streaming");
  } else if (code < 200 || code > 299) {
    telemetry_.LogWarn("Unexpected response uploading output stream chunk", "status", code);
  }
  return {};
}

Result<void> Stream::UploadFull() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    telemetry_.LogError("Failed to stat log file", "error", Errno("stat"));
  } else {
    telemetry_.TraceDebug("bytes", static_cast<int64_t>(st.st_size));
    telemetry_.RecordValue("upload_full.bytes", static_cast<int64_t>(st.st_size));
  }
  const RecordOnExit timer{telemetry_.StartTimer("upload_full")};
  auto file = std::make_shared<retryhttp::FileReader>(::dup(fd_));
  auto req = retryhttp::NewRequest("PUT", options_.Url,
                                   retryhttp::Body(std::shared_ptr<retryhttp::ReadSeeker>(file)));
  if (!req) return Fail(Errorf("failed creating upload request: {}", req.error()));
  auto resp = options_.HttpClient->Do(*req);
  if (!resp) return Fail(Errorf("failed uploading full output: {}", resp.error()));
  (void)(*resp)->Body->Close();
  const int code = (*resp)->StatusCode;
  if (code < 200 || code > 299) {
    telemetry_.LogError("Unexpected response uploading full output", "status", code);
  }
  return {};
}

}  // namespace zvk::stream
