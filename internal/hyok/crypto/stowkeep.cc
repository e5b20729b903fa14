/*
 * Moves blobs between readers or writers and a storage service over HTTP, encrypting on upload and
 * decrypting on download. Uploads end in put, which accepts only status 200. A source that can be
 * rewound, or that was first staged in a nameless temporary file, can be sent again on a retry; an
 * encrypted upload of known size streams directly and gets one attempt. Downloads run through a
 * chain of readers: response body, optional gzip, decryption, then the destination. Transfer
 * results pair a byte count with an optional error, and the count can be set even when the
 * transfer failed.
 */
#include "internal/hyok/crypto/stowkeep.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "lib/base/gofmt.h"
#include "lib/remotekeyencryption/blob.h"
#include "lib/url/url.h"

namespace zvk::hyok::crypto {
namespace {

// Also the size of GzipReader's input buffer, which must hold at least the 10 header bytes that
// its New collects.
constexpr size_t kCopyBufferSize = 256 * 1024;
// Most bytes of a failed download's body quoted in its error.
constexpr size_t kErrorBodyLimit = 4096;

// An open descriptor of a temporary file without a name: O_TMPFILE where the file system has
// it, else a fresh name made with O_EXCL|O_NOFOLLOW and removed at once. Either way nothing is
// left behind, whatever happens later.
Result<int> OpenTempFile(const std::string& dir_opt) {
  std::string dir = dir_opt;
  if (dir.empty()) {
    // The error_code overload reports a missing temporary directory without throwing; /tmp is then
    // the fallback.
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
  }
  // Together with O_TMPFILE, O_EXCL means that the file cannot be linked to a name later.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These three codes are how a kernel or file system without O_TMPFILE answers. Other errors,
  // such as a lack of permission, are reported at once and do not lead to the named attempt.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Fail(fmt::format("failed creating temporary file in {}: {}", dir, std::strerror(errno)));
  }
  // Each attempt draws 8 random bytes, which make 16 hex digits. Only a name that already exists
  // is worth another draw; a different error leaves the loop with errno still set for the message
  // below.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1) return Fail("failed creating temporary file: no randomness");
    std::string name = dir + "/.stowkeep-";
    for (unsigned char c : r) name += fmt::format("{:02x}", c);
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return Fail(fmt::format("failed creating temporary file in {}: {}", dir, std::strerror(errno)));
}

// Appends to a descriptor it does not own.
class FdWriter final : public retryhttp::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // write may take fewer bytes than offered or be interrupted by a signal, so the loop goes on
  // until everything is written. The result is therefore the full size or an error, not a short
  // count.
  Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("failed writing temporary file: {}", std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// Copies `r` into `w` (and `tee` when given) until r ends; the count written to `w` comes with
// the first error.
TransferResult CopyCounted(retryhttp::Writer& w, retryhttp::Reader& r,
                           retryhttp::Writer* tee = nullptr) {
  TransferResult out;
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    // A read of zero bytes is the end of the source; the buffer is never empty, so zero has no
    // other meaning.
    if (*n == 0) return out;
    const std::string_view chunk(buf.data(), *n);
    // The tee comes first, so when `w` fails the tee already holds a chunk that out.n does not
    // count.
    if (tee) {
      if (auto t = tee->Write(chunk); !t) {
        out.err = t.error();
        return out;
      }
    }
    if (auto k = w.Write(chunk); !k) {
      out.err = k.error();
      return out;
    }
    out.n += static_cast<int64_t>(*n);
  }
}

// Counts what the upload reads; seeking back to the start (a retry) starts the count again.
class AccountingReader final : public retryhttp::ReadSeeker, public retryhttp::LenReader {
 public:
  AccountingReader(retryhttp::ReadSeeker& r, retryhttp::LenReader& len) : r_(&r), len_(&len) {}

  // Only successful reads are counted.
  Result<size_t> Read(std::span<char> buf) override {
    auto k = r_->Read(buf);
    if (k) n += static_cast<int64_t>(*k);
    return k;
  }
  Result<int64_t> Seek(int64_t offset, retryhttp::Whence whence) override {
    auto at = r_->Seek(offset, whence);
    // The count follows the position. After 100 bytes, a rewind to 0 and a full resend of 100, n
    // is 100 and not 200.
    if (at) n = *at;
    return at;
  }
  size_t Len() const override { return len_->Len(); }

  int64_t n = 0;

 private:
  retryhttp::ReadSeeker* r_;
  retryhttp::LenReader* len_;
};

// The upload body of a blob whose length is known up front: encrypts its source as the transfer
// reads it, holding at most one chunk of plaintext and the segment it completes. The source must
// yield exactly the announced number of bytes; otherwise reading fails, which aborts the
// transfer before the blob's last byte.
class EncryptingBodyReader final : public retryhttp::Reader, public retryhttp::LenReader {
 public:
  static Result<std::shared_ptr<EncryptingBodyReader>> New(retryhttp::Reader& src,
                                                           uint64_t plain_size,
                                                           std::string_view data_key,
                                                           std::string_view object_id,
                                                           retryhttp::Writer* copy_buf) {
    // The object is created on the heap before its writer because the writer puts its output into
    // the object's own spool_, which must stay at one address.
    std::shared_ptr<EncryptingBodyReader> r(new EncryptingBodyReader(src, plain_size, copy_buf));
    auto w = remotekeyencryption::NewStreamWriter(data_key, object_id, r->spool_);
    if (!w) return Fail(w.error());
    // The encrypted size is computed from the plain size, so Len can announce the body's length
    // before a byte has been encrypted.
    r->total_ = (*w)->EncryptedSize(plain_size);
    r->w_ = std::move(*w);
    return r;
  }

  // Hands out what is spooled and calls fill only when the spool is used up. With 100 spooled
  // bytes and a 64-byte buffer, the first call returns 64, the second 36, and the third starts a
  // new fill.
  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return Fail(*err_);
    // A loop, because a fill may leave the spool empty; returning zero at that point would look
    // like the end of the body.
    while (off_ == spool_.out.size()) {
      spool_.out.clear();
      off_ = 0;
      // Checked only after the spool has drained, so the bytes that closing the writer produced
      // still go out before the end is signalled.
      if (closed_ || buf.empty()) return size_t{0};
      if (auto f = fill(); !f) {
        // The error is kept: further reads fail the same way, and encryptStreaming can report it
        // as the cause.
        err_ = f.error();
        return Fail(*err_);
      }
    }
    const size_t k = std::min(buf.size(), spool_.out.size() - off_);
    std::memcpy(buf.data(), spool_.out.data() + off_, k);
    off_ += k;
    sent_ += k;
    return k;
  }
  // Counts what is still to be sent: with a total of 1000 and 300 handed out it returns 700.
  size_t Len() const override { return static_cast<size_t>(total_ - sent_); }

  // Hands the body to the first attempt only: its bytes cannot be made again.
  Result<std::shared_ptr<retryhttp::Reader>> Attempt(
      const std::shared_ptr<EncryptingBodyReader>& self) {
    // sent_ alone would not do: source bytes may have been consumed, or the source may have
    // failed, before anything was handed out.
    if (sent_ == 0 && plain_read_ == 0 && !err_) return std::shared_ptr<retryhttp::Reader>(self);
    replay_refused_ = true;
    if (err_) return Fail(*err_);
    return Fail("the encrypted upload streams from its source and cannot be sent again");
  }

  uint64_t sent() const { return sent_; }
  const std::optional<Error>& err() const { return err_; }
  bool replay_refused() const { return replay_refused_; }

 private:
  EncryptingBodyReader(retryhttp::Reader& src, uint64_t plain_size, retryhttp::Writer* copy_buf)
      : src_(&src), copy_(copy_buf), plain_size_(plain_size), in_(kCopyBufferSize) {}

  // Encrypts the next chunk of the source, or finishes the blob at its end.
  Result<void> fill() {
    auto n = src_->Read(in_);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      // The check comes before Close, so a source that ends early does not produce the blob's
      // closing bytes.
      if (plain_read_ != plain_size_) {
        return Fail(
            fmt::format("content ended after {} of its {} bytes", plain_read_, plain_size_));
      }
      if (auto c = w_->Close(); !c) return Fail(c.error());
      closed_ = true;
      return {};
    }
    plain_read_ += *n;
    // An excess chunk is refused before it is copied or encrypted. With a size of 10 and chunks of
    // 8 and 4, the sum of 12 fails and the last 4 bytes go nowhere.
    if (plain_read_ > plain_size_) {
      return Fail(fmt::format("content is longer than its {} bytes", plain_size_));
    }
    const std::string_view chunk(in_.data(), *n);
    // The copy receives plaintext.
    if (copy_ != nullptr) {
      if (auto t = copy_->Write(chunk); !t) return Fail(t.error());
    }
    if (auto k = w_->Write(chunk); !k) return Fail(k.error());
    return {};
  }

  retryhttp::Reader* src_;
  retryhttp::Writer* copy_;
  uint64_t plain_size_;
  std::vector<char> in_;
  retryhttp::StringWriter spool_;  // encrypted bytes not handed out yet, from off_
  size_t off_ = 0;
  std::unique_ptr<remotekeyencryption::CryptoStreamWriter> w_;
  uint64_t total_ = 0;
  uint64_t sent_ = 0;
  uint64_t plain_read_ = 0;
  bool closed_ = false;
  bool replay_refused_ = false;
  std::optional<Error> err_;
};

Error StowkeepStatusError(int status) {
  return Error(fmt::format(
      "bad status code received from stowkeep while persisting encrypted files, expected 200 "
      "but was: {}",
      status));
}

// Parses a storage URL; the error shows the URL without its query, where pre-signed URLs carry
// their signature.
Result<url::URL> ParseStorageURL(std::string_view raw) {
  auto u = url::Parse(raw);
  if (u) return u;
  // The parse error's own text can quote the URL, so a new error is built from the stripped URL
  // and the underlying cause.
  const Error* cause = u.error().Cause();
  return Fail(url::MakeError("parse", url::StripForLog(raw), cause ? *cause : u.error()));
}

Result<url::URL> ParseDestination(std::string_view raw) {
  auto u = ParseStorageURL(raw);
  if (!u) return Fail(Errorf("specified URL was not valid: {}", u.error()));
  return u;
}

// A response body for an error text: escaped as in a quoted string, without the quotes, so
// control characters cannot break the error's line.
std::string EscapeControls(std::string_view s) {
  // Quote puts one quotation mark at each end, so the result has at least two characters and the
  // subtraction cannot wrap.
  const std::string q = Quote(s);
  return q.substr(1, q.size() - 2);
}

// Decompresses gzip data (one or more members). New reads and checks the first member's header.
class GzipReader final : public retryhttp::Reader {
 public:
  static Result<std::unique_ptr<GzipReader>> New(retryhttp::Reader& src) {
    std::unique_ptr<GzipReader> g(new GzipReader(src));
    size_t got = 0;
    // 10 bytes is the fixed part of a gzip header. The source may deliver it in pieces, hence the
    // loop; more than 10 may arrive and is kept.
    while (got < 10) {
      auto n = src.Read(std::span<char>(g->in_.data() + got, g->in_.size() - got));
      if (!n) return Fail(n.error());
      // A wholly empty source is told apart from one that breaks off inside the header.
      if (*n == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF");
      got += *n;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(g->in_.data());
    if (b[0] != 0x1f || b[1] != 0x8b || b[2] != 8) return Fail("gzip: invalid header");
    // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its trailer as well.
    if (inflateInit2(&g->z_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: out of memory");
    // Set only after a successful inflateInit2, so the destructor does not end a stream that was
    // never set up.
    g->init_ = true;
    // The bytes read for the check go back in as the first input, since zlib parses the header
    // itself.
    g->z_.next_in = reinterpret_cast<Bytef*>(g->in_.data());
    g->z_.avail_in = static_cast<uInt>(got);
    return g;
  }
  ~GzipReader() override {
    if (init_) inflateEnd(&z_);
  }
  // A copy would end the same zlib state twice, and its next_in would point into the other
  // object's buffer.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Result<size_t> Read(std::span<char> out) override {
    if (done_ || out.empty()) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    const auto room = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
    z_.avail_out = room;
    // Runs until at least one byte has come out, because a result of zero tells the caller that
    // the data has ended.
    while (z_.avail_out == room) {
      if (z_.avail_in == 0 && !src_eof_) {
        auto n = src_->Read(in_);
        if (!n) return Fail(n.error());
        if (*n == 0) {
          src_eof_ = true;
        } else {
          z_.next_in = reinterpret_cast<Bytef*>(in_.data());
          z_.avail_in = static_cast<uInt>(*n);
        }
      }
      // The source may end only between members. An end inside one means truncated data and is an
      // error.
      if (z_.avail_in == 0 && src_eof_) {
        if (!member_done_) return Fail("unexpected EOF");
        done_ = true;
        break;
      }
      if (member_done_) {
        // Another member follows.
        inflateReset(&z_);
        member_done_ = false;
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // The end of a member is not yet the end of the data: the next pass looks for more input and
      // either starts another member or finishes. Z_BUF_ERROR only says that no progress was
      // possible with the present input, so the loop fetches more.
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(fmt::format("gzip: {}", z_.msg ? z_.msg : "invalid data"));
      }
    }
    return out.size() - z_.avail_out;
  }

 private:
  explicit GzipReader(retryhttp::Reader& src) : src_(&src), in_(kCopyBufferSize) {}

  retryhttp::Reader* src_;
  std::vector<char> in_;
  z_stream z_{};
  bool init_ = false;
  bool src_eof_ = false;
  bool member_done_ = false;
  bool done_ = false;
};

// Reads up to `limit` bytes.
std::string ReadPrefix(retryhttp::Reader& r, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    auto n = r.Read(std::span<char>(out.data() + got, limit - got));
    // A read error simply ends the prefix. The text serves an error message, where a shorter
    // quotation is better than losing the status.
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

StowkeepReaderWriter InitStowkeepReaderWriter(telemetry::Telemetry tel,
                                              std::shared_ptr<retryhttp::Client> client) {
  StowkeepReaderWriter arw;
  arw.telemetry = std::move(tel);
  arw.client = std::move(client);
  return arw;
}

// The last step of each upload. The response is drained and closed before the status is judged, so
// this happens on a failure too. Success is exactly 200; a 201 or 204 is reported as an error.
Result<void> StowkeepReaderWriter::put(const url::URL& u, retryhttp::Body body) const {
  auto req = retryhttp::NewRequest("PUT", u.String(), std::move(body));
  if (!req) return Fail(req.error());
  req->http().Header.Set("Content-Type", "application/octet-stream");
  auto resp = client->Do(*req);
  if (!resp) return Fail(resp.error());
  const int status = (*resp)->StatusCode;
  (void)retryhttp::DrainAndClose(**resp, retryhttp::kRespReadLimit);
  if (status != 200) return Fail(StowkeepStatusError(status));
  return {};
}

TransferResult StowkeepReaderWriter::upload(const url::URL& u, retryhttp::ReadSeeker& body,
                                            retryhttp::LenReader& len) const {
  // Shared with the request body so that the count can be read after put returns, on failure as
  // well. `body` and `len` are only borrowed and must outlive the call.
  auto counted = std::make_shared<AccountingReader>(body, len);
  auto sent = put(u, retryhttp::Body(std::shared_ptr<retryhttp::ReadSeeker>(counted)));
  return {counted->n, sent ? std::nullopt : std::optional<Error>(sent.error())};
}

TransferResult StowkeepReaderWriter::encryptStreaming(retryhttp::Reader& src, uint64_t plain_size,
                                                      std::string_view data_key,
                                                      std::string_view object_id,
                                                      const url::URL& dest,
                                                      retryhttp::Writer* copy_buf) const {
  auto body = EncryptingBodyReader::New(src, plain_size, data_key, object_id, copy_buf);
  if (!body) return {0, body.error()};
  std::shared_ptr<EncryptingBodyReader> r = *body;
  // The function is asked for a body at each attempt; the first gets the reader, a later one gets
  // an error that ends the retries. The lambda's own reference keeps the reader alive as long as
  // the request holds it.
  auto sent = put(dest, retryhttp::Body(retryhttp::ReaderFunc([r] { return r->Attempt(r); })));
  // Counts encrypted bytes handed to the transfer, also when it failed.
  const auto n = static_cast<int64_t>(r->sent());
  if (sent) return {n, std::nullopt};
  // The source's own failure explains the upload's best.
  if (r->err()) return {n, *r->err()};
  // A retry was refused: the storage's answer to the one attempt is what failed.
  if (r->replay_refused()) {
    if (const auto* last = sent.error().As<retryhttp::ResponseWithError>();
        last != nullptr && last->Response) {
      return {n, StowkeepStatusError(last->Response->StatusCode)};
    }
  }
  return {n, sent.error()};
}

TransferResult StowkeepReaderWriter::Write(std::string_view raw_url, retryhttp::Reader& r) const {
  auto u = ParseDestination(raw_url);
  if (!u) return {0, u.error()};
  // A reader that can go back to its start is sent as it is; any other is staged first.
  auto* seeker = dynamic_cast<retryhttp::ReadSeeker*>(&r);
  auto* len = dynamic_cast<retryhttp::LenReader*>(&r);
  if (seeker && len) {
    // The position must be 0: a retry rewinds to the start, and a reader already partly consumed
    // would then send bytes that the caller had skipped.
    if (auto at = seeker->Seek(0, retryhttp::Whence::kCurrent); at && *at == 0) {
      return upload(*u, *seeker, *len);
    }
  }
  auto fd = OpenTempFile(temp_dir);
  if (!fd) return {0, fd.error()};
  // This object owns the descriptor, while FdWriter below only borrows it. Both move the same file
  // offset.
  retryhttp::FileReader file(*fd);
  FdWriter spool(*fd);
  TransferResult staged = CopyCounted(spool, r);
  if (!staged.ok()) return staged;
  // Writing left the offset at the end of the file; without the rewind the upload would find
  // nothing to read.
  if (auto at = file.Seek(0, retryhttp::Whence::kStart); !at) return {staged.n, at.error()};
  TransferResult sent = upload(*u, file, file);
  // Reports the size of the content, even if the upload broke off earlier.
  sent.n = staged.n;
  return sent;
}

TransferResult StowkeepReaderWriter::EncryptAndWrite(retryhttp::Reader& src,
                                                     std::string_view data_key,
                                                     std::string_view object_id,
                                                     std::string_view dest_url,
                                                     retryhttp::Writer* copy_buf,
                                                     std::optional<uint64_t> plain_size) const {
  auto u = ParseDestination(dest_url);
  if (!u) return {0, u.error()};
  // With a known size the length can be announced up front and nothing touches the disk. Otherwise
  // the encrypted form is staged first, which yields a length and allows retries.
  if (plain_size) return encryptStreaming(src, *plain_size, data_key, object_id, *u, copy_buf);
  auto fd = OpenTempFile(temp_dir);
  if (!fd) return {0, fd.error()};
  retryhttp::FileReader file(*fd);  // closing it removes the file
  FdWriter staged(*fd);
  auto w = remotekeyencryption::NewStreamWriter(data_key, object_id, staged);
  if (!w) return {0, w.error()};
  // The count here is plaintext bytes, whereas the result counts encrypted ones, so a failure
  // before the upload returns 0.
  if (TransferResult copied = CopyCounted(**w, src, copy_buf); !copied.ok()) {
    return {0, copied.err};
  }
  // Close writes the end of the blob into the file, so it has to come before the rewind.
  if (auto c = (*w)->Close(); !c) return {0, c.error()};
  if (auto at = file.Seek(0, retryhttp::Whence::kStart); !at) return {0, at.error()};
  return upload(*u, file, file);
}

// Only builds the request; nothing is sent until Do is called. `dst` must live until then.
DecryptionRequest StowkeepReaderWriter::ReadAndDecrypt(retryhttp::Writer& dst, std::string data_key,
                                                       std::string object_id,
                                                       std::string source_url) const {
  return DecryptionRequest(*this, dst, std::move(data_key), std::move(object_id),
                           std::move(source_url));
}

TransferResult DecryptionRequest::Do() {
  auto u = ParseStorageURL(sourceURL_);
  if (!u) return {0, u.error()};
  auto req = retryhttp::NewRequest("GET", u->String());
  if (!req) return {0, req.error()};
  // Replaces the whole header set of the request and does not merge with it.
  if (headers_) req->http().Header = *headers_;
  auto resp = arw_.client->Do(*req);
  if (!resp) return {0, resp.error()};
  retryhttp::HttpResponse& r = **resp;
  // Closes the body on each return path. It is declared before the gzip and decrypting readers, so
  // it is destroyed after them, while they may still refer to the body.
  struct CloseBody {
    retryhttp::HttpResponse& r;
    ~CloseBody() {
      if (r.Body) (void)r.Body->Close();
    }
  } close_body{r};

  if (r.StatusCode != 200) {
    const std::string body = ReadPrefix(*r.Body, kErrorBodyLimit);
    return {0,
            Error(fmt::format(
                "unexpected status code received when attempting download: {}. response body: {}",
                r.StatusCode, EscapeControls(body)))};
  }
  retryhttp::Reader* src = r.Body.get();
  std::unique_ptr<GzipReader> gz;
  // Compression lies outside the encryption, so it is removed first and the decrypting reader sees
  // the blob's own bytes.
  if (requestGzip_) {
    auto g = GzipReader::New(*src);
    if (!g) {
      arw_.telemetry.LogDebug("failed to decompress stowkeep response", "err", g.error());
      return {0, g.error()};
    }
    gz = std::move(*g);
    src = gz.get();
  }
  auto plain = remotekeyencryption::NewStreamReader(dataKey_, objectId_, *src);
  if (!plain) {
    arw_.telemetry.LogDebug("failed decrypting byte stream", "err", plain.error());
    return {0, plain.error()};
  }
  // Plaintext reaches the destination chunk by chunk. If a later part fails to decrypt, earlier
  // parts have already been written, so the caller must check the error before using them.
  return CopyCounted(*dst_, **plain);
}

}  // namespace zvk::hyok::crypto
