/*
 * Compresses and decompresses gzip data with zlib, on the calling thread or on threads of its own.
 * In ParallelGzipWriter a block is filled as cur_, goes to a worker over jobs_ while in_flight_
 * keeps its place in the input order, and returns to spare_ once written; tail_ carries the
 * dictionary from one block to the next. GzipReader walks through concatenated members, and
 * InflatePipe runs it on a thread that trades buffers with the consumer over full_ and free_.
 * Where there is an Init or Open, it must succeed before data moves, and both writers need Close
 * to complete the stream.
 */
#include "lib/slug/gzip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace zvk::slug::internal {
namespace {

constexpr size_t kBufSize = 256 * 1024;

Error ZlibError(const z_stream& zs, int rc) {
  return Error(fmt::format("gzip: {}", zs.msg ? zs.msg : zError(rc)));
}

}  // namespace

GzipWriter::~GzipWriter() {
  if (init_) deflateEnd(&zs_);
}

Result<void> GzipWriter::Init(int level) {
  // Window bits 15 + 16 asks for a gzip wrapper; zlib's default header carries no name, comment
  // or time stamp.
  int rc = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail(ZlibError(zs_, rc));
  init_ = true;
  out_.resize(kBufSize);
  return {};
}

// Calls deflate until it has nothing more to give. A completely filled out_ may mean that more
// output is pending, so without Z_FINISH the loop ends only when the input is used up and out_ has
// room left; with Z_FINISH only Z_STREAM_END ends it. Z_BUF_ERROR just means that no progress was
// possible and is not treated as a failure.
Result<void> GzipWriter::Pump(int flush) {
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return Fail(ZlibError(zs_, rc));
    size_t have = out_.size() - zs_.avail_out;
    if (have > 0) {
      if (auto r = w_.Write(std::span<const char>(out_.data(), have)); !r) return r;
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
      return {};
    }
  }
}

Result<void> GzipWriter::Write(std::span<const char> data) {
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  return Pump(Z_NO_FLUSH);
}

Result<void> GzipWriter::Close() {
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  return Pump(Z_FINISH);
}

namespace {
constexpr size_t kWindow = 32 * 1024;
}  // namespace

// With 4 workers, 8 blocks may be in flight, so each worker can have one waiting while it
// compresses another; 0 workers count as one and give 2.
ParallelGzipWriter::ParallelGzipWriter(Writer& w, int level, size_t workers, size_t block_size)
    : w_(w),
      level_(level),
      block_size_(block_size),
      max_in_flight_(2 * std::max<size_t>(workers, 1)),
      jobs_(max_in_flight_) {
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
    workers_.emplace_back([this] { Work(); });
  }
}

ParallelGzipWriter::~ParallelGzipWriter() {
  // Blocks not yet written are dropped here; only Close writes them and the trailer.
  jobs_.Close();
  // Workers finish the blocks already handed to them; the jthreads join before the blocks go.
  for (auto& t : workers_) t.join();
}

void ParallelGzipWriter::Work() {
  z_stream zs{};
  // Raw deflate: the gzip header and trailer are written around the blocks.
  const bool ready = deflateInit2(&zs, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  // A thread whose compressor failed to start still takes jobs and marks them failed and done;
  // otherwise WriteOldest would wait for them forever.
  while (auto job = jobs_.Receive()) {
    Block& b = **job;
    if (ready) {
      Deflate(zs, b);
    } else {
      b.err = Error("gzip: cannot initialise the compressor");
    }
    {
      // Setting done under mu_ keeps WriteOldest from missing the notification between its check
      // and its wait. From here on the block may be written and reused, so the worker must not
      // touch it again.
      std::lock_guard lock(mu_);
      b.done = true;
    }
    cv_.notify_all();
  }
  if (ready) deflateEnd(&zs);
}

void ParallelGzipWriter::Deflate(z_stream& zs, Block& b) {
  // The reset keeps level and window size but forgets the previous block. The dictionary must be
  // set after it and before the first deflate call; the checksum covers only the block's own
  // input.
  deflateReset(&zs);
  if (!b.dict.empty()) {
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(b.dict.data()),
                         static_cast<uInt>(b.dict.size()));
  }
  b.crc = crc32(0, reinterpret_cast<const Bytef*>(b.in.data()), static_cast<uInt>(b.in_n));
  zs.next_in = reinterpret_cast<Bytef*>(b.in.data());
  zs.avail_in = static_cast<uInt>(b.in_n);
  // Room for the worst case and the empty block that ends a flushed block on a byte boundary.
  const size_t bound = deflateBound(&zs, b.in_n) + 16;
  if (b.out.size() < bound) b.out.resize(bound);
  b.out_n = 0;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(b.out.data() + b.out_n);
    zs.avail_out = static_cast<uInt>(b.out.size() - b.out_n);
    const int rc = deflate(&zs, b.last ? Z_FINISH : Z_SYNC_FLUSH);
    b.out_n = b.out.size() - zs.avail_out;
    if (rc == Z_STREAM_ERROR) {
      b.err = ZlibError(zs, rc);
      return;
    }
    // A sync flush is complete only when deflate leaves output space unused, so a full buffer
    // means another round with a larger one; out_n keeps what has been made so far.
    if (b.last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return;
    b.out.resize(b.out.size() * 2);
  }
}

Result<void> ParallelGzipWriter::WriteRaw(std::span<const char> data) {
  if (auto r = w_.Write(data); !r) {
    err_ = r.error();
    return r;
  }
  return {};
}

Result<void> ParallelGzipWriter::WriteOldest() {
  // Takes blocks in the order of submission, not of completion: a later block that is done first
  // waits its turn.
  std::unique_ptr<Block> b = std::move(in_flight_.front());
  in_flight_.pop_front();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return b->done; });
  }
  if (b->err) {
    err_ = b->err;
    return Fail(*err_);
  }
  // The header waits for the first compressed block, so a failure in compressing that block leaves
  // the output untouched.
  if (!header_written_) {
    // As zlib writes it: no name, comment or time stamp; the extra flags say "fastest" for
    // level 1; the system is Unix.
    const char header[10] = {
        '\x1f', '\x8b', 8, 0, 0, 0, 0, 0, static_cast<char>(level_ == 1 ? 4 : 0), 3};
    if (auto r = WriteRaw(header); !r) return r;
    header_written_ = true;
  }
  if (auto r = WriteRaw(std::span<const char>(b->out.data(), b->out_n)); !r) return r;
  // Given the checksum of the data so far, that of this block and the block's length, this yields
  // the checksum of both joined, without reading the input again. It depends on the blocks coming
  // in input order.
  crc_ = crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->in_n));
  // Wraps on purpose, since gzip stores the size modulo 2^32: 5 GiB of input is recorded as 1 GiB.
  isize_ += static_cast<uint32_t>(b->in_n);
  // Must be cleared before reuse, or the next wait on this block would end before it is
  // compressed. No worker holds the block now, so mu_ is not needed.
  b->done = false;
  spare_.push_back(std::move(b));
  return {};
}

Result<void> ParallelGzipWriter::Submit(bool last) {
  if (!cur_) {
    cur_ = std::make_unique<Block>();
    cur_->in.resize(block_size_);
  }
  Block& b = *cur_;
  b.last = last;
  b.err.reset();
  // Copied before tail_ is updated, as the dictionary is the input before this block, not the
  // block itself.
  b.dict.assign(tail_.begin(), tail_.end());
  // The next block's dictionary: the last 32 KiB of the input so far.
  if (b.in_n >= kWindow) {
    tail_.assign(b.in.begin() + static_cast<ptrdiff_t>(b.in_n - kWindow),
                 b.in.begin() + static_cast<ptrdiff_t>(b.in_n));
  } else {
    // A short block extends the old tail: 20 KiB kept plus 20 KiB new make 40 KiB, of which the
    // oldest 8 KiB are dropped.
    tail_.insert(tail_.end(), b.in.begin(), b.in.begin() + static_cast<ptrdiff_t>(b.in_n));
    if (tail_.size() > kWindow) {
      tail_.erase(tail_.begin(), tail_.end() - static_cast<ptrdiff_t>(kWindow));
    }
  }
  Block* job = cur_.get();
  in_flight_.push_back(std::move(cur_));
  if (!jobs_.Send(job)) return Fail(*(err_ = Error("gzip: compression stopped")));
  // This is what bounds memory: the caller waits for the oldest block whenever the limit is
  // reached.
  while (in_flight_.size() >= max_in_flight_) {
    if (auto r = WriteOldest(); !r) return r;
  }
  return {};
}

Result<void> ParallelGzipWriter::Write(std::span<const char> data) {
  if (err_) return Fail(*err_);
  while (!data.empty()) {
    if (!cur_) {
      if (!spare_.empty()) {
        cur_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        cur_ = std::make_unique<Block>();
        cur_->in.resize(block_size_);
      }
      cur_->in_n = 0;
    }
    const size_t n = std::min(data.size(), block_size_ - cur_->in_n);
    std::memcpy(cur_->in.data() + cur_->in_n, data.data(), n);
    cur_->in_n += n;
    data = data.subspan(n);
    if (cur_->in_n == block_size_) {
      if (auto r = Submit(false); !r) return r;
    }
  }
  return {};
}

Result<void> ParallelGzipWriter::Close() {
  if (err_) return Fail(*err_);
  if (closed_) return {};
  closed_ = true;
  // cur_ is empty when the input ended exactly on a block boundary, or when there was none. An
  // empty last block is still needed, because only Z_FINISH ends the deflate data: 512 KiB in 256
  // KiB blocks gives two full blocks and an empty third.
  if (cur_ == nullptr && !spare_.empty()) {
    cur_ = std::move(spare_.back());
    spare_.pop_back();
    cur_->in_n = 0;
  }
  if (auto r = Submit(true); !r) return r;
  while (!in_flight_.empty()) {
    if (auto r = WriteOldest(); !r) return r;
  }
  char trailer[8];
  // Both values are stored lowest byte first whatever the host's byte order: 0x12345678 becomes 78
  // 56 34 12.
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
    trailer[4 + i] = static_cast<char>((isize_ >> (8 * i)) & 0xff);
  }
  return WriteRaw(trailer);
}

GzipReader::~GzipReader() {
  if (init_) inflateEnd(&zs_);
}

// Appends to the unread input, so a header split across two reads becomes contiguous. Callers come
// with fewer than ten bytes left, which leaves room to read into.
Result<bool> GzipReader::Fill() {
  // Keep any unread input at the front of the buffer.
  size_t keep = zs_.avail_in;
  if (keep > 0 && zs_.next_in != reinterpret_cast<Bytef*>(in_.data())) {
    std::memmove(in_.data(), zs_.next_in, keep);
  }
  for (;;) {
    auto n = r_.Read(std::span<char>(in_.data() + keep, in_.size() - keep));
    if (!n) return Fail(n.error());
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(keep + *n);
    if (*n > 0) return true;
    return false;
  }
}

Result<void> GzipReader::Open() {
  in_.resize(kBufSize);
  int rc = inflateInit2(&zs_, 15 + 16);
  if (rc != Z_OK) return Fail(ZlibError(zs_, rc));
  init_ = true;
  // The fixed part of the header: magic, method and flags.
  while (zs_.avail_in < 10) {
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail(zs_.avail_in == 0 ? "EOF" : "unexpected EOF");
  }
  // Only looks at the bytes without consuming them; inflate parses the same header again in Read.
  const auto* p = zs_.next_in;
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) {
    return Fail(MakeCorruptSlugError(Error("gzip: invalid header")));
  }
  return {};
}

Result<bool> GzipReader::NextMember() {
  // Another member starts with the gzip magic; zero bytes are padding up to the end.
  while (zs_.avail_in < 2) {
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  if (zs_.avail_in == 0) return false;
  if (zs_.avail_in >= 2 && zs_.next_in[0] == 0x1f && zs_.next_in[1] == 0x8b) {
    inflateReset(&zs_);
    return true;
  }
  for (;;) {
    // Once padding has begun, only zeros may follow: even a valid member after a zero byte ends
    // the data and sets trailing_.
    for (uInt i = 0; i < zs_.avail_in; ++i) {
      if (zs_.next_in[i] != 0) {
        trailing_ = MakeCorruptSlugError(Error("gzip: invalid header after the last member"));
        return false;
      }
    }
    zs_.avail_in = 0;
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) return false;
  }
}

Result<size_t> GzipReader::Read(std::span<char> buf) {
  if (done_ || buf.empty()) return 0;
  zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
  zs_.avail_out = static_cast<uInt>(buf.size());
  // Goes on until at least one byte is produced, because a result of 0 means the end. An empty
  // member in the middle therefore leads on to the next one, and a read that meets a member's end
  // may return less than was asked for.
  while (zs_.avail_out == buf.size()) {
    if (zs_.avail_in == 0) {
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail("unexpected EOF");
    }
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      auto next = NextMember();
      if (!next) return Fail(next.error());
      if (!*next) {
        done_ = true;
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR) continue;  // Needs more input.
    // Data errors (a check sum included) are the data's own; anything else is zlib's state.
    if (rc == Z_DATA_ERROR) return Fail(MakeCorruptSlugError(ZlibError(zs_, rc)));
    if (rc != Z_OK) return Fail(ZlibError(zs_, rc));
  }
  return buf.size() - zs_.avail_out;
}

InflatePipe::InflatePipe(Reader& r, size_t chunk_size, size_t chunks)
    : gz_(r), chunk_size_(chunk_size), chunks_(chunks), free_(chunks), full_(chunks) {}

InflatePipe::~InflatePipe() {
  // Set before the channels close, so that a buffer still received from free_ does not start
  // another read.
  stop_ = true;
  free_.Close();
  full_.Close();
  // The thread finishes at most the read it is in; the jthread member joins it.
}

Result<void> InflatePipe::Open() {
  if (auto o = gz_.Open(); !o) return o;
  thread_ = std::jthread([this] { Run(); });
  return {};
}

void InflatePipe::Run() {
  for (;;) {
    // Buffers are made as they are first needed, so a small slug never allocates them all.
    auto buf = free_.TryReceive();
    if (!buf && made_ < chunks_) {
      buf.emplace(chunk_size_);
      ++made_;
    }
    // All chunks_ buffers are in use, so the thread waits here until Next gives one back.
    if (!buf) buf = free_.Receive();
    if (!buf || stop_) return;
    Chunk c;
    c.buf = std::move(*buf);
    auto n = gz_.Read(std::span<char>(c.buf.data(), c.buf.size()));
    const bool last = !n || *n == 0;
    if (!n) {
      c.failed = true;
      c.err = n.error();
    } else if (*n == 0) {
      c.end = true;
      // Copied into the chunk so that the consumer never reads gz_ while this thread owns it.
      if (gz_.Trailing()) {
        c.failed = true;
        c.err = *gz_.Trailing();
      }
    } else {
      c.n = *n;
    }
    if (!full_.Send(std::move(c)) || last) return;
  }
}

Result<std::span<const char>> InflatePipe::Next() {
  if (err_) return Fail(*err_);
  if (end_) return std::span<const char>();
  // The previous buffer goes back before the wait on full_: with a single chunk the thread has no
  // other buffer to fill, and both sides would wait for each other.
  if (held_) {
    (void)free_.Send(std::move(*held_));
    held_.reset();
  }
  auto c = full_.Receive();
  if (!c) return Fail(*(err_ = Error("gzip: decompression stopped")));
  // Checked before failed, because bytes after the last member do not make Next fail; the caller
  // finds them through Trailing.
  if (c->end) {
    end_ = true;
    if (c->failed) trailing_ = c->err;
    return std::span<const char>();
  }
  if (c->failed) return Fail(*(err_ = c->err));
  held_ = std::move(c->buf);
  return std::span<const char>(held_->data(), c->n);
}

}  // namespace zvk::slug::internal
