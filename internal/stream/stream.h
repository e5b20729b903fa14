// Carries a job's log to a pre-signed URL while the job runs: writes are cut into chunks and
// appended with one PATCH each (about once a second), and at Close the whole log is sent once
// more with a PUT, so the service holds a complete copy even when streaming was refused or
// failed. Writes only copy into memory; they never wait for the network: the streaming task
// keeps the buffer file and hands chunks to an uploader task through a bounded queue, and drops
// (and counts) chunks when a slow or dead sink has let that queue fill up.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/chanbuf/chanbuf.h"
#include "internal/serialio/serialio.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/retryhttp/client.h"
#include "lib/url/url.h"

namespace zvk::stream {

struct StreamOptions {
  // The caller's scope; the stream works in its child "output_stream" (logs, the timers
  // "upload_chunk" and "upload_full", the values "upload_chunk.bytes" and "upload_full.bytes",
  // the counter "upload_chunk.skipped" and its spans) and logs output lines at trace level on
  // that scope's child "cli".
  telemetry::Telemetry Telemetry;
  std::shared_ptr<retryhttp::Client> HttpClient;
  std::string Url;      // target of the chunk PATCHes and of the final PUT
  std::string TempDir;  // receives the buffer file; one directory per stream
  std::string TraceDescription;
};

class StreamWriter : public retryhttp::Writer {
 public:
  virtual Result<void> Close() = 0;
  virtual void WriteSystemMessageText(std::string_view message) = 0;

  // Writes the formatted message inside a coloured banner.
  template <class... A>
  void WriteSystemMessage(fmt::format_string<A...> f, A&&... args) {
    WriteSystemMessageText(fmt::format(f, std::forward<A>(args)...));
  }
};

class Stream final : public StreamWriter {
 public:
  ~Stream() override;

  // Always takes the whole write. Every URL of the log loses its user information and query
  // (url::RedactText); a line is redacted once it has ended (or grown past 16 KiB).
  Result<size_t> Write(std::string_view bytes) override;
  void WriteSystemMessageText(std::string_view message) override;
  // Flushes, lets the streaming task upload what is queued and the full log, and waits for it.
  // A second call does nothing.
  Result<void> Close() override;

  // Chunks not sent: streaming was refused, or the upload queue was full.
  int64_t SkippedChunks() const { return skipped_.load(); }

  // Chunks waiting for the uploader at most; more are dropped (the full log still has them).
  static constexpr size_t kUploadQueueSize = 1024;

 private:
  friend Result<std::shared_ptr<Stream>> New(StreamOptions options);
  Stream() = default;
  void Run();
  void Upload();
  void HandleChunk(const std::string& chunk);
  void Skip();
  Result<void> UploadChunk(const std::string& chunk);
  Result<void> UploadFull();

  std::shared_ptr<serialio::SerialIO> w_;
  // Holds the written line that has not ended yet (under line_mu_, taken before w_'s lock).
  std::mutex line_mu_;
  url::LineRedactor lines_;
  StreamOptions options_;
  telemetry::Telemetry telemetry_;
  telemetry::Telemetry cli_;
  Chan<std::string> queue_{1024};
  // From the streaming task to the uploader; closed when the streaming task has handed over the
  // end marker.
  Chan<std::string> uploads_{kUploadQueueSize};
  Context stop_ctx_;
  CancelFunc stopCh_;
  Context done_ctx_;
  CancelFunc doneCh_;
  std::once_flag close_once_;
  std::jthread task_;
  // (streaming task)
  int fd_ = -1;
  // When Close asked the streaming task to stop; the epoch until then.
  std::atomic<std::chrono::steady_clock::time_point> stopped_at_{};
  // (uploader task)
  bool refused_ = false;
  std::atomic<int64_t> skipped_{0};
};

[[nodiscard]] Result<std::shared_ptr<Stream>> New(StreamOptions options);

}  // namespace zvk::stream
