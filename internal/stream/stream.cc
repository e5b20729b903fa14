#include "internal/stream/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/timer.h"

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

Error Errno(std::string_view op) { return Error(fmt::format("{}: {}", op, std::strerror(errno))); }

}  // namespace

Result<std::shared_ptr<Stream>> New(StreamOptions options) {
  std::shared_ptr<Stream> s(new Stream());
  auto chunker = chanbuf::NewWriter(
      {.ChunkSize = kChunkSize, .Interval = kFlushInterval, .OutputCh = s->queue_});
  if (!chunker) return Fail(chunker.error());
  s->w_ = serialio::New(std::shared_ptr<retryhttp::Writer>(std::move(*chunker)));
  s->options_ = std::move(options);
  if (s->options_.Telemetry) {
    s->telemetry_ = s->options_.Telemetry->ResetNamed("output_stream");
    s->cli_ = s->telemetry_->ResetNamed("cli");
  }
  std::tie(s->stop_ctx_, s->stopCh_) = WithCancel(Background());
  std::tie(s->done_ctx_, s->doneCh_) = WithCancel(Background());
  Stream* self = s.get();
  s->task_ = std::jthread([self] { self->Run(); });
  return s;
}

Stream::~Stream() { (void)Close(); }

Result<size_t> Stream::Write(std::string_view bytes) {
  (void)w_->Write(bytes);
  return bytes.size();
}

void Stream::WriteSystemMessageText(std::string_view message) {
  std::string text;
  text.reserve(kBannerHead.size() + message.size() + kBannerTail.size());
  text.append(kBannerHead).append(message).append(kBannerTail);
  (void)Write(text);
}

Result<void> Stream::Close() {
  Result<void> result;
  std::call_once(close_once_, [&] {
    result = w_->Close();
    stopCh_();
    done_ctx_.Wait();
    if (task_.joinable()) task_.join();
    if (telemetry_) telemetry_->Debug("Output stream has stopped");
  });
  return result;
}

void Stream::Run() {
  const std::string path = options_.TempDir + "/output-buffer";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0 && telemetry_) {
    // Keep taking chunks (and streaming them) so writers never wait for ever; only the full
    // upload at the end is lost.
    telemetry_->Error("Failed setting up temp log file", "error", Errno("open " + path));
  }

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
      if (queued && telemetry_)
        telemetry_->Warn("Output buffer is not empty", "delay", kDrainLimit);
    }
    if (!queued) break;
    if (now - *completed > kDrainLimit) {
      if (telemetry_) {
        telemetry_->Warn("Non-empty output stream was terminated", "elapsed",
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now - *completed));
      }
      break;
    }
  }

  HandleChunk(std::string(1, '\x03'));
  if (fd_ >= 0) {
    if (::lseek(fd_, 0, SEEK_SET) < 0) {
      if (telemetry_) telemetry_->Error("Failed to seek log file", "error", Errno("seek"));
    } else if (auto r = UploadFull(); !r && telemetry_) {
      telemetry_->Error("Failed uploading full output", "error", r.error());
    }
    ::close(fd_);
    ::unlink(path.c_str());
  }
  // Nobody takes chunks any more: writers racing the end must not wait on a full queue.
  queue_.Close();
  doneCh_();
}

void Stream::HandleChunk(const std::string& chunk) {
  if (cli_) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      if (!(piece.size() == 1 && (piece[0] == '\x02' || piece[0] == '\x03'))) {
        if (nl != std::string_view::npos || !piece.empty()) cli_->Trace(piece);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (fd_ >= 0) {
    size_t off = 0;
    while (off < chunk.size()) {
      const ssize_t n = ::write(fd_, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (telemetry_) telemetry_->Error("Failed writing output file", "error", Errno("write"));
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  if (refused_ || sink_failed_) {
    ++skipped_;
    return;
  }
  if (auto r = UploadChunk(chunk); !r) {
    // The client has retried already; a sink that still fails would hold every later chunk
    // (and so the writers) for minutes each. Stop streaming; the full log still follows.
    sink_failed_ = true;
    if (telemetry_) telemetry_->Error("Failed uploading output stream chunk", "error", r.error());
  }
}

Result<void> Stream::UploadChunk(const std::string& chunk) {
  auto req = retryhttp::NewRequest("PATCH", options_.Url, retryhttp::Body(chunk));
  if (!req) return Fail(Errorf("failed creating upload request: {}", req.error()));
  auto resp = options_.HttpClient->Do(*req);
  if (!resp) return Fail(Errorf("failed uploading output: {}", resp.error()));
  (void)(*resp)->Body->Close();
  const int code = (*resp)->StatusCode;
  if (code == 413) {
    refused_ = true;
    if (telemetry_) telemetry_->Warn("Output log too large for streaming");
  } else if ((code < 200 || code > 299) && telemetry_) {
    telemetry_->Warn("Unexpected response uploading output stream chunk", "status", code);
  }
  return {};
}

Result<void> Stream::UploadFull() {
  auto file = std::make_shared<retryhttp::FileReader>(::dup(fd_));
  auto req = retryhttp::NewRequest("PUT", options_.Url,
                                   retryhttp::Body(std::shared_ptr<retryhttp::ReadSeeker>(file)));
  if (!req) return Fail(Errorf("failed creating upload request: {}", req.error()));
  auto resp = options_.HttpClient->Do(*req);
  if (!resp) return Fail(Errorf("failed uploading full output: {}", resp.error()));
  (void)(*resp)->Body->Close();
  const int code = (*resp)->StatusCode;
  if ((code < 200 || code > 299) && telemetry_) {
    telemetry_->Error("Unexpected response uploading full output", "status", code);
  }
  return {};
}

}  // namespace zvk::stream
