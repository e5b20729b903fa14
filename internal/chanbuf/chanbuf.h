// A writer that cuts bytes into chunks of at most ChunkSize and delivers them on a queue: at
// once when a chunk is full, and every Interval for what has gathered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/retryhttp/io.h"

namespace zvk::chanbuf {

struct WriterOptions {
  int64_t ChunkSize = 0;
  std::chrono::nanoseconds Interval{0};
  std::optional<Chan<std::string>> OutputCh;  // owned by the caller; never closed here
};

class Writer final : public retryhttp::Writer, public retryhttp::Closer {
 public:
  ~Writer() override;

  // Takes the bytes; delivers full chunks at once (waiting while the queue is full). Bytes
  // written after Close are discarded.
  Result<size_t> Write(std::string_view bytes) override;
  void Flush();
  // Stops the timer, delivers what is left and ends the flush task; later calls do nothing.
  Result<void> Close() override;

 private:
  friend Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts);
  Writer(size_t chunk, Chan<std::string> out);
  void DeliverLocked();

  const size_t chunkSize_;
  Chan<std::string> outputCh_;
  std::mutex l_;
  std::string buf_;
  std::mutex closeLock_;
  bool closed_ = false;
  Context closeCtx_;
  CancelFunc closeCh_;
  std::jthread flushTask_;
};

[[nodiscard]] Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts);

}  // namespace zvk::chanbuf
