#include "lib/remotekeyencryption/streaming.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace zvk::remotekeyencryption {
namespace {

const char* DigestName(HkdfHash h) {
  switch (h) {
    case HkdfHash::kSHA1:
      return "SHA1";
    case HkdfHash::kSHA512:
      return "SHA512";
    case HkdfHash::kSHA256:
      break;
  }
  return "SHA256";
}

Result<std::string> DeriveKey(const StreamingParams& p, std::string_view salt,
                              std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail("HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail("failed creating HKDF context");
  static const char kEmpty[1] = {0};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(DigestName(p.hash)),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(p.main_key.data()),
                                        p.main_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, const_cast<char*>(info.empty() ? kEmpty : info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(p.derived_key_size, '\0');
  const int ok =
      EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Fail("failed deriving segment key");
  return out;
}

// One AES-GCM context, keyed once and reused for every segment with a fresh nonce.
class SegmentCipher {
 public:
  SegmentCipher() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~SegmentCipher() { EVP_CIPHER_CTX_free(ctx_); }
  SegmentCipher(const SegmentCipher&) = delete;
  SegmentCipher& operator=(const SegmentCipher&) = delete;

  Result<void> Init(std::string_view key, std::string_view nonce_prefix, bool encrypt) {
    if (ctx_ == nullptr) return Fail("failed creating cipher context");
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx_, c, nullptr, k, nullptr)
                           : EVP_DecryptInit_ex(ctx_, c, nullptr, k, nullptr);
    if (ok != 1) return Fail("failed initialising segment cipher");
    std::memcpy(nonce_, nonce_prefix.data(), kNoncePrefixSize);
    return {};
  }

  // Encrypts `len` bytes at `in` into `out` (which may be `in`) and appends the tag there.
  bool Seal(uint32_t segment, bool last, const unsigned char* in, unsigned char* out, size_t len) {
    SetNonce(segment, last);
    int n = 0;
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_) != 1) return false;
    if (len > 0 && EVP_EncryptUpdate(ctx_, out, &n, in, static_cast<int>(len)) != 1) {
      return false;
    }
    if (EVP_EncryptFinal_ex(ctx_, out + len, &n) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, out + len) == 1;
  }

  // Decrypts `len` bytes (tag included) at `in` into `out` (which may be `in`); false when they
  // do not verify, and then `out` holds nothing usable.
  bool Open(uint32_t segment, bool last, const unsigned char* in, unsigned char* out, size_t len) {
    SetNonce(segment, last);
    const size_t body = len - kTagSize;
    unsigned char tag[kTagSize];
    std::memcpy(tag, in + body, kTagSize);
    int n = 0;
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_) != 1) return false;
    if (body > 0 && EVP_DecryptUpdate(ctx_, out, &n, in, static_cast<int>(body)) != 1) {
      return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) return false;
    return EVP_DecryptFinal_ex(ctx_, out + body, &n) == 1;
  }

 private:
  void SetNonce(uint32_t segment, bool last) {
    nonce_[7] = static_cast<unsigned char>(segment >> 24);
    nonce_[8] = static_cast<unsigned char>(segment >> 16);
    nonce_[9] = static_cast<unsigned char>(segment >> 8);
    nonce_[10] = static_cast<unsigned char>(segment);
    nonce_[11] = last ? 1 : 0;
  }

  EVP_CIPHER_CTX* ctx_;
  unsigned char nonce_[12] = {};
};

// Reads until `want` bytes are in `buf` or the source ends; returns the count read.
Result<size_t> ReadUpTo(retryhttp::Reader& src, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    auto n = src.Read(std::span<char>(buf + got, want - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace

Result<void> StreamingParams::Validate() const {
  if (derived_key_size != 16 && derived_key_size != 32) {
    return Fail(fmt::format("invalid derived key size {}", derived_key_size));
  }
  if (main_key.size() < derived_key_size) {
    return Fail(fmt::format("main key of {} bytes is shorter than the derived key size {}",
                            main_key.size(), derived_key_size));
  }
  if (segment_size <= HeaderSize() + kTagSize || segment_size > kMaxSegmentSize) {
    return Fail(fmt::format("invalid ciphertext segment size {}", segment_size));
  }
  return {};
}

uint64_t StreamingParams::CiphertextSize(uint64_t plaintext_size) const {
  // The first segment holds less plaintext, as it shares its bytes with the header; a segment
  // is sealed as the last one only at the end, so a full last segment needs no empty one after.
  const uint64_t first = segment_size - kTagSize - HeaderSize();
  const uint64_t rest = segment_size - kTagSize;
  uint64_t segments = 1;
  if (plaintext_size > first) segments += (plaintext_size - first + rest - 1) / rest;
  return HeaderSize() + plaintext_size + segments * kTagSize;
}

// ---- EncryptingWriter ----

struct EncryptingWriter::State {
  SegmentCipher cipher;
  retryhttp::Writer* dst = nullptr;
  std::unique_ptr<unsigned char[]> buf;  // one segment: plaintext, then sealed in place
  size_t used = 0;                       // plaintext bytes in buf
  size_t first_capacity = 0;
  size_t capacity = 0;
  uint32_t segment = 0;
  bool closed = false;
  std::optional<Error> err;

  size_t Capacity() const { return segment == 0 ? first_capacity : capacity; }

  // Seals the buffered plaintext, or `direct` (a whole segment's worth) when given, and writes
  // the segment out.
  Result<void> Flush(bool last, const unsigned char* direct = nullptr) {
    const unsigned char* in = direct != nullptr ? direct : buf.get();
    if (direct != nullptr) used = Capacity();
    if (!cipher.Seal(segment, last, in, buf.get(), used)) {
      err = Error("failed encrypting segment");
      return Fail(*err);
    }
    auto w =
        dst->Write(std::string_view(reinterpret_cast<const char*>(buf.get()), used + kTagSize));
    if (!w) {
      err = w.error();
      return Fail(*err);
    }
    used = 0;
    if (!last) {
      if (segment == UINT32_MAX) {
        err = Error("too many segments");
        return Fail(*err);
      }
      ++segment;
    }
    return {};
  }
};

EncryptingWriter::EncryptingWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
EncryptingWriter::~EncryptingWriter() = default;

Result<std::unique_ptr<EncryptingWriter>> EncryptingWriter::New(const StreamingParams& p,
                                                                std::string_view ad,
                                                                retryhttp::Writer& dst) {
  if (auto v = p.Validate(); !v) return Fail(v.error());
  std::string header(p.HeaderSize(), '\0');
  header[0] = static_cast<char>(p.HeaderSize());
  if (RAND_bytes(reinterpret_cast<unsigned char*>(header.data() + 1),
                 static_cast<int>(header.size() - 1)) != 1) {
    return Fail("failed generating stream salt and nonce prefix");
  }
  const std::string_view salt = std::string_view(header).substr(1, p.derived_key_size);
  const std::string_view prefix = std::string_view(header).substr(1 + p.derived_key_size);
  auto key = DeriveKey(p, salt, ad);
  if (!key) return Fail(key.error());
  auto s = std::make_unique<State>();
  if (auto i = s->cipher.Init(*key, prefix, true); !i) return Fail(i.error());
  s->dst = &dst;
  s->buf.reset(new unsigned char[p.segment_size]);
  s->capacity = p.segment_size - kTagSize;
  s->first_capacity = s->capacity - p.HeaderSize();
  if (auto w = dst.Write(header); !w) return Fail(w.error());
  return std::unique_ptr<EncryptingWriter>(new EncryptingWriter(std::move(s)));
}

Result<size_t> EncryptingWriter::Write(std::string_view bytes) {
  State& s = *s_;
  if (s.err) return Fail(*s.err);
  if (s.closed) return Fail("write to a closed stream");
  const size_t total = bytes.size();
  while (!bytes.empty()) {
    // A full segment is sealed only once more data follows: the last one is sealed by Close.
    if (s.used == s.Capacity()) {
      if (auto f = s.Flush(false); !f) return Fail(f.error());
    }
    // A whole segment that more data follows is sealed straight from the caller's bytes.
    if (s.used == 0 && bytes.size() > s.Capacity()) {
      const size_t take = s.Capacity();
      if (auto f = s.Flush(false, reinterpret_cast<const unsigned char*>(bytes.data())); !f) {
        return Fail(f.error());
      }
      bytes.remove_prefix(take);
      continue;
    }
    const size_t take = std::min(s.Capacity() - s.used, bytes.size());
    std::memcpy(s.buf.get() + s.used, bytes.data(), take);
    s.used += take;
    bytes.remove_prefix(take);
  }
  return total;
}

Result<void> EncryptingWriter::Close() {
  State& s = *s_;
  if (s.err) return Fail(*s.err);
  if (s.closed) return {};
  s.closed = true;
  return s.Flush(true);
}

// ---- DecryptingReader ----

struct DecryptingReader::State {
  SegmentCipher cipher;
  StreamingParams params;
  std::string ad;
  retryhttp::Reader* src = nullptr;
  retryhttp::BytesReader* mem = nullptr;  // `src` when it holds its bytes in memory
  bool started = false;
  bool last_seen = false;
  std::unique_ptr<char[]> buf;  // one ciphertext segment and the byte after it
  std::optional<char> carry;
  size_t out_pos = 0;
  size_t out_end = 0;
  uint32_t segment = 0;
  std::optional<Error> err;

  Result<void> Start() {
    std::string header(params.HeaderSize(), '\0');
    auto n = ReadUpTo(*src, header.data(), header.size());
    if (!n) return Fail(n.error());
    if (*n < header.size()) return Fail("ciphertext too short: incomplete stream header");
    if (static_cast<unsigned char>(header[0]) != params.HeaderSize()) {
      return Fail("invalid stream header length");
    }
    const std::string_view salt = std::string_view(header).substr(1, params.derived_key_size);
    const std::string_view prefix = std::string_view(header).substr(1 + params.derived_key_size);
    auto key = DeriveKey(params, salt, ad);
    if (!key) return Fail(key.error());
    if (auto i = cipher.Init(*key, prefix, false); !i) return Fail(i.error());
    buf.reset(new char[params.segment_size + 1]);
    started = true;
    return {};
  }

  // The most plaintext the next segment can hold.
  size_t NextCapacity() const { return NextWant() - kTagSize; }

  // The ciphertext size of the next segment, tag included, when it is not the last.
  size_t NextWant() const {
    return segment == 0 ? params.segment_size - params.HeaderSize() : params.segment_size;
  }

  // One segment's ciphertext, tag included, and whether it is the stream's last.
  struct Sealed {
    const char* data;
    size_t len;
    bool last;
  };

  // Takes the next segment straight out of an in-memory source, without copying it.
  Result<Sealed> FetchFromMemory(size_t want) {
    const size_t avail = mem->Len();
    const Sealed s{mem->Data()->data() + mem->Pos(), std::min(avail, want), avail <= want};
    if (auto k = mem->Seek(static_cast<int64_t>(s.len), retryhttp::Whence::kCurrent); !k) {
      return Fail(k.error());
    }
    return s;
  }

  // Reads the next segment into `seg` (room for `room` >= want bytes) and learns whether it is
  // the last from the byte after it, kept in `carry` (read on its own when `seg` has no room).
  Result<Sealed> Fetch(size_t want, char* seg, size_t room) {
    size_t have = 0;
    if (carry) seg[have++] = *carry;
    carry.reset();
    const size_t ask = std::min(room, want + 1);
    auto n = ReadUpTo(*src, seg + have, ask - have);
    if (!n) return Fail(n.error());
    have += *n;
    if (have > want) {
      carry = seg[want];
    } else if (have == want && ask == want) {
      char ahead = 0;
      auto m = ReadUpTo(*src, &ahead, 1);
      if (!m) return Fail(m.error());
      if (*m == 1) carry = ahead;
    }
    return Sealed{seg, std::min(have, want), !carry};
  }

  // Reads and opens the next segment. With `direct` (room for NextCapacity bytes) the plaintext
  // goes there, else into `buf`. The ciphertext is opened where it lies: in an in-memory
  // source's own bytes, or read straight into `direct` when that holds a whole segment, so it
  // passes through `buf` only when neither is possible. Returns the plaintext size.
  Result<size_t> NextSegment(char* direct, size_t direct_size) {
    const size_t want = NextWant();
    Result<Sealed> got = mem != nullptr && !carry ? FetchFromMemory(want)
                         : direct != nullptr && direct_size >= want
                             ? Fetch(want, direct, direct_size)
                             : Fetch(want, buf.get(), params.segment_size + 1);
    if (!got) return Fail(got.error());
    const auto [data, len, last] = *got;
    if (last && len < kTagSize) {
      return Fail(fmt::format("ciphertext segment {} is truncated", segment));
    }
    auto* out = reinterpret_cast<unsigned char*>(direct != nullptr ? direct : buf.get());
    if (!cipher.Open(segment, last, reinterpret_cast<const unsigned char*>(data), out, len)) {
      return Fail(
          fmt::format("failed decrypting segment {}: message authentication failed", segment));
    }
    out_pos = 0;
    out_end = direct != nullptr ? 0 : len - kTagSize;
    if (last) {
      last_seen = true;
    } else {
      if (segment == UINT32_MAX) return Fail("too many segments");
      ++segment;
    }
    return len - kTagSize;
  }
};

DecryptingReader::DecryptingReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
DecryptingReader::~DecryptingReader() = default;

Result<std::unique_ptr<DecryptingReader>> DecryptingReader::New(const StreamingParams& p,
                                                                std::string_view ad,
                                                                retryhttp::Reader& src) {
  if (auto v = p.Validate(); !v) return Fail(v.error());
  auto s = std::make_unique<State>();
  s->params = p;
  s->ad = std::string(ad);
  s->src = &src;
  s->mem = dynamic_cast<retryhttp::BytesReader*>(&src);
  return std::unique_ptr<DecryptingReader>(new DecryptingReader(std::move(s)));
}

Result<size_t> DecryptingReader::Read(std::span<char> out) {
  State& s = *s_;
  if (s.err) return Fail(*s.err);
  if (out.empty()) return size_t{0};
  while (s.out_pos == s.out_end) {
    if (s.last_seen) return size_t{0};
    if (!s.started) {
      if (auto r = s.Start(); !r) {
        s.err = r.error();
        return Fail(*s.err);
      }
      continue;
    }
    // A buffer that holds a whole segment gets the plaintext directly, saving a copy.
    char* direct = out.size() >= s.NextCapacity() ? out.data() : nullptr;
    auto r = s.NextSegment(direct, out.size());
    if (!r) {
      s.err = r.error();
      return Fail(*s.err);
    }
    if (direct != nullptr && (*r > 0 || s.last_seen)) return *r;
  }
  const size_t n = std::min(out.size(), s.out_end - s.out_pos);
  std::memcpy(out.data(), s.buf.get() + s.out_pos, n);
  s.out_pos += n;
  return n;
}

}  // namespace zvk::remotekeyencryption
