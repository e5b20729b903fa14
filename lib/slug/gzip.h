// The gzip layer of a slug: a level-1 compressor without name or time stamp in its header (one
// that compresses on worker threads as well), and a decompressor that accepts concatenated
// members.
#pragma once

#include <locale.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/error.h"
#include "lib/slug/slug.h"

namespace zvk::slug::internal {

// Switches the calling thread to a UTF-8 character type for its lifetime, so that the tar
// library passes names through as the bytes they are instead of converting them from the
// process's (often ASCII) locale.
class Utf8Locale {
 public:
  Utf8Locale() {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc_ != static_cast<locale_t>(0)) prev_ = uselocale(loc_);
  }
  ~Utf8Locale() {
    if (loc_ != static_cast<locale_t>(0)) {
      uselocale(prev_);
      freelocale(loc_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t loc_;
  locale_t prev_ = static_cast<locale_t>(0);
};

class GzipWriter {
 public:
  explicit GzipWriter(Writer& w) : w_(w) {}
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Result<void> Init(int level);
  Result<void> Write(std::span<const char> data);
  // Ends the stream and writes what remains.
  Result<void> Close();

 private:
  Result<void> Pump(int flush);
  Writer& w_;
  z_stream zs_{};
  bool init_ = false;
  std::vector<char> out_;
};

// Writes one gzip member whose deflate data is made on worker threads: the input is cut into
// blocks, each deflated on its own (primed with the 32 KiB before it, so that matches reach back
// as in one stream) and ended on a byte boundary, and the results are written in order. Packing
// then overlaps with compressing, and compressing spreads over cores. `w` is called only from the
// thread that calls Write and Close. At most twice as many blocks as workers are in flight.
class ParallelGzipWriter {
 public:
  ParallelGzipWriter(Writer& w, int level, size_t workers, size_t block_size = 256 * 1024);
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  Result<void> Write(std::span<const char> data);
  // Ends the stream and writes what remains; nothing is written after a failure.
  Result<void> Close();

 private:
  struct Block {
    std::vector<char> in, dict, out;
    size_t in_n = 0, out_n = 0;
    uLong crc = 0;
    bool last = false;
    bool done = false;  // under mu_
    std::optional<Error> err;
  };
  void Work();
  static void Deflate(z_stream& zs, Block& b);
  // Hands the current block to the workers; writes finished blocks while too many are in flight.
  Result<void> Submit(bool last);
  // Waits for the oldest block in flight and writes its output.
  Result<void> WriteOldest();
  Result<void> WriteRaw(std::span<const char> data);

  Writer& w_;
  int level_;
  size_t block_size_;
  size_t max_in_flight_;
  std::unique_ptr<Block> cur_;
  std::vector<std::unique_ptr<Block>> spare_;
  std::deque<std::unique_ptr<Block>> in_flight_;  // oldest first
  std::vector<char> tail_;  // the last 32 KiB of input handed out, the next block's dictionary
  uLong crc_ = 0;
  uint32_t isize_ = 0;
  bool header_written_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
  std::mutex mu_;
  std::condition_variable cv_;
  Chan<Block*> jobs_;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes away
};

class GzipReader {
 public:
  explicit GzipReader(Reader& r) : r_(r) {}
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads and checks the start of the first member's header.
  Result<void> Open();
  // Decompressed bytes; 0 at the end of the last member. Zero bytes after the last member are
  // padding and are skipped; anything else there ends the data as well and is reported by
  // Trailing(), so that a reader of the data can finish what is intact before failing.
  Result<size_t> Read(std::span<char> buf);
  // Set once Read has returned 0 when bytes other than padding followed the last member.
  const std::optional<Error>& Trailing() const { return trailing_; }

 private:
  Result<bool> Fill();  // False at the end of the input.
  // At the end of a member: true when another member follows (the inflater is reset for it),
  // false at the end of the input or of the data.
  Result<bool> NextMember();
  Reader& r_;
  z_stream zs_{};
  bool init_ = false;
  bool done_ = false;
  std::vector<char> in_;
  std::optional<Error> trailing_;
};

// Decompresses on a thread of its own, ahead of the consumer, through a bounded set of buffers,
// so that inflating overlaps with what the consumer does with the data. The source reader is
// used only by that thread once Open has succeeded, and never after the pipe is destroyed.
class InflatePipe {
 public:
  InflatePipe(Reader& r, size_t chunk_size, size_t chunks);
  ~InflatePipe();
  InflatePipe(const InflatePipe&) = delete;
  InflatePipe& operator=(const InflatePipe&) = delete;

  // Checks the gzip header on the calling thread, then starts decompressing.
  Result<void> Open();
  // The next decompressed bytes, valid until the next call; empty at the end. An error is
  // returned again by every later call.
  Result<std::span<const char>> Next();
  // After Next has returned the end: what followed the last member, as GzipReader::Trailing.
  const std::optional<Error>& Trailing() const { return trailing_; }

 private:
  // Data (n > 0), the end (n == 0; `err` is what followed the last member when `failed`), or a
  // failure of decompression (`failed` with n == 0 before the end).
  struct Chunk {
    std::vector<char> buf;
    size_t n = 0;
    bool end = false;
    bool failed = false;
    Error err{std::string()};
  };
  void Run();

  GzipReader gz_;
  size_t chunk_size_;
  size_t chunks_;
  size_t made_ = 0;  // buffers allocated so far (decompressing thread only)
  Chan<std::vector<char>> free_;
  Chan<Chunk> full_;
  std::atomic<bool> stop_{false};
  std::optional<std::vector<char>> held_;  // the buffer the consumer is reading
  std::optional<Error> err_;
  std::optional<Error> trailing_;
  bool end_ = false;
  std::jthread thread_;  // last: joined before the channels go away
};

}  // namespace zvk::slug::internal
