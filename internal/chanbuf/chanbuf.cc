/*
 * Gathers written bytes in buf_ and sends them on in chunks from Write, the timed task or Close.
 * Sends happen with l_ held, so a full queue also holds up other writers. closed_ is set under
 * both locks, so holding either is enough to read it.
 */
#include "internal/chanbuf/chanbuf.h"

#include "lib/base/timer.h"

namespace zvk::chanbuf {

Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts) {
  if (opts.ChunkSize <= 0) return Fail("ChunkSize must be non-zero");
  if (opts.Interval.count() <= 0) return Fail("Interval must be non-zero");
  if (!opts.OutputCh) return Fail("OutputCh must be non-nil");
  std::unique_ptr<Writer> w(new Writer(static_cast<size_t>(opts.ChunkSize), *opts.OutputCh));
  Writer* self = w.get();
  w->flushTask_ = std::jthread([self, ctx = w->closeCtx_, every = opts.Interval] {
    while (SleepFor(ctx, every)) self->Flush();
  });
  return w;
}

Writer::Writer(size_t chunk, Chan<std::string> out) : chunkSize_(chunk), outputCh_(std::move(out)) {
  auto [ctx, cancel] = WithCancel(Background());
  closeCtx_ = ctx;
  closeCh_ = cancel;
}

Writer::~Writer() { (void)Close(); }

void Writer::DeliverLocked() {
  std::string_view rest = buf_;
  // Strictly greater, so the last piece holds 1 to chunkSize_ bytes: a buffer of exactly one chunk
  // is a single send.
  while (rest.size() > chunkSize_) {
    outputCh_.Send(std::string(rest.substr(0, chunkSize_)));
    rest.remove_prefix(chunkSize_);
  }
  if (!rest.empty()) outputCh_.Send(std::string(rest));
  buf_.clear();
}

Result<size_t> Writer::Write(std::string_view bytes) {
  std::lock_guard lock(l_);
  if (closed_) return bytes.size();
  buf_.append(bytes);
  if (buf_.size() >= chunkSize_) DeliverLocked();
  return bytes.size();
}

void Writer::Flush() {
  std::lock_guard lock(l_);
  if (!buf_.empty()) DeliverLocked();
}

Result<void> Writer::Close() {
  std::lock_guard lock(closeLock_);
  if (closed_) return {};
  closeCh_();
  // Joined without holding l_, because a Flush still running in the task needs that lock to
  // finish.
  if (flushTask_.joinable()) flushTask_.join();
  Flush();
  std::lock_guard buf_lock(l_);
  closed_ = true;
  return {};
}

}  // namespace zvk::chanbuf
