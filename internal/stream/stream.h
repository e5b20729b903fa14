// Carries a job's log to a pre-signed URL while the job runs: writes are cut into chunks and
// appended with one PATCH each (about once a second), and at Close the whole log is sent once
// more with a PUT, so the service holds a complete copy even when streaming was refused or
// failed. Writes only copy into memory; they never wait for the network.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/chanbuf/chanbuf.h"
#include "internal/serialio/serialio.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/mvlog/logger.h"
#include "lib/retryhttp/client.h"

namespace zvk::stream {

struct StreamOptions {
  // The caller's logger (standing in for its telemetry scope); the stream logs as
  // "output_stream" and the output lines at trace level as "cli". May be absent.
  mvlog::LoggerPtr Telemetry;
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

  // Always takes the whole write.
  Result<size_t> Write(std::string_view bytes) override;
  void WriteSystemMessageText(std::string_view message) override;
  // Flushes, lets the streaming task upload what is queued and the full log, and waits for it.
  // A second call does nothing.
  Result<void> Close() override;

  // Chunks not sent because streaming was refused or the sink failed.
  int64_t SkippedChunks() const { return skipped_.load(); }

 private:
  friend Result<std::shared_ptr<Stream>> New(StreamOptions options);
  Stream() = default;
  void Run();
  void HandleChunk(const std::string& chunk);
  Result<void> UploadChunk(const std::string& chunk);
  Result<void> UploadFull();

  std::shared_ptr<serialio::SerialIO> w_;
  StreamOptions options_;
  mvlog::LoggerPtr telemetry_;
  mvlog::LoggerPtr cli_;
  Chan<std::string> queue_{1024};
  Context stop_ctx_;
  CancelFunc stopCh_;
  Context done_ctx_;
  CancelFunc doneCh_;
  std::once_flag close_once_;
  std::jthread task_;
  // (streaming task)
  int fd_ = -1;
  bool refused_ = false;
  bool sink_failed_ = false;
  std::atomic<int64_t> skipped_{0};
};

[[nodiscard]] Result<std::shared_ptr<Stream>> New(StreamOptions options);

}  // namespace zvk::stream
