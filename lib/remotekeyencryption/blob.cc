/*
 * Builds and opens encrypted blobs. On the way out, a random stream key is packed into a
 * serialized keyset, sealed under the data key and held as a header that goes to the destination
 * ahead of the encrypted stream. On the way back, NewStreamReader takes the length field, the JSON
 * and the keyset in that order, then passes the same source, now at the first stream byte, to the
 * decrypting reader. Each step supplies what the next one needs, so the order is fixed. The
 * encoding and decoding helpers mirror each other and have to change together.
 */
#include "lib/remotekeyencryption/blob.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <array>
#include <cstring>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "proto/keyset/keyset.pb.h"

namespace zvk::remotekeyencryption {
namespace {

constexpr std::string_view kStreamingKeyTypeURL =
    "type.googleapis.com/google.crypto.tink.AesGcmHkdfStreamingKey";
// Twelve bytes is the IV length OpenSSL assumes for GCM, so neither direction sets one; another
// value here would also need an EVP_CTRL_GCM_SET_IVLEN call.
constexpr size_t kKeysetNonceSize = 12;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kLengthFieldSize = 8;

std::string EncodeBase64(std::string_view in) {
  // Rounds up to whole groups of three: 12 bytes give 4 * (14 / 3) = 16 characters.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard Base64 with "=" fill.
Result<std::string> DecodeBase64(std::string_view in, std::string_view field) {
  auto bad = [&] { return Fail(fmt::format("illegal base64 data in \"{}\"", field)); };
  if (in.size() % 4 != 0) return bad();
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return bad();
  // EVP_DecodeBlock counts fill as zero bytes, so its result is a multiple of three. For "AAA=" it
  // returns 3, and pad = 1 leaves 2 real bytes.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  if (static_cast<size_t>(n) != out.size()) return bad();
  out.resize(out.size() - pad);
  // Strict: blanks, misplaced fill and stray bits in the last character do not pass, so every
  // change to the text is a change to the bytes.
  if (EncodeBase64(out) != in) return bad();
  return out;
}

// AES-GCM under the data key: the AES key sizes 16, 24 and 32 bytes.
const EVP_CIPHER* KeysetCipher(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// Frees the context on every return path of the two GCM functions. Copying is deleted because two
// owners would free the same context twice; freeing null after a failed allocation does nothing.
struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct SealedKeyset {
  std::string nonce;
  std::string sealed;
};

Result<SealedKeyset> gcmEncryptKeyset(std::string_view data_key, std::string_view ad,
                                      std::string_view keyset) {
  const EVP_CIPHER* cipher = KeysetCipher(data_key);
  if (cipher == nullptr) {
    return Fail(Errorf("failed creating block cipher: {}",
                       Error(fmt::format("invalid key size {}", data_key.size()))));
  }
  CipherCtx c;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr) != 1) {
    return Fail(Errorf("failed creating gcm cipher: {}", Error("cipher initialisation failed")));
  }
  SealedKeyset out;
  out.nonce.resize(kKeysetNonceSize);
  // A nonce must not repeat under one key in GCM, and the caller may use the data key for more
  // than one blob, so each call draws a new one.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.nonce.data()), kKeysetNonceSize) != 1) {
    return Fail(Errorf("failed generating nonce: {}", Error("random source failed")));
  }
  out.sealed.resize(keyset.size() + kGcmTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.sealed.data());
  int n = 0;
  int total = 0;
  // The chain stops at the first call that fails. The associated data goes in ahead of the keyset
  // with a null output pointer, which makes OpenSSL authenticate it without producing ciphertext.
  bool ok = EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, U(data_key), U(out.nonce)) == 1 &&
            (ad.empty() ||
             EVP_EncryptUpdate(c.ctx, nullptr, &n, U(ad), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(c.ctx, dst, &n, U(keyset), static_cast<int>(keyset.size())) == 1;
  total = n;
  // The final call adds no bytes in GCM, but the tag can be fetched only after it. The tag goes
  // right behind the ciphertext: a 100-byte keyset fills bytes 0 to 99 and the tag bytes 100 to
  // 115.
  ok = ok && EVP_EncryptFinal_ex(c.ctx, dst + total, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, dst + keyset.size()) == 1;
  if (!ok) return Fail("sealing failed");
  return out;
}

Result<std::string> gcmDecryptKeyset(std::string_view data_key, std::string_view ad,
                                     std::string_view nonce, std::string_view sealed) {
  const EVP_CIPHER* cipher = KeysetCipher(data_key);
  if (cipher == nullptr) {
    return Fail(Errorf("failed creating aes cipher: {}",
                       Error(fmt::format("invalid key size {}", data_key.size()))));
  }
  CipherCtx c;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr) != 1) {
    return Fail(
        Errorf("failed creating gcm block cipher: {}", Error("cipher initialisation failed")));
  }
  const Error auth_failed("message authentication failed");
  // Input too short to hold a tag gets the same message as a failed tag check, and the subtraction
  // below cannot wrap around.
  if (sealed.size() < kGcmTagSize) return Fail(Errorf("failed decrypting keyset: {}", auth_failed));
  const size_t body = sealed.size() - kGcmTagSize;
  std::string out(body, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  std::array<unsigned char, kGcmTagSize> tag;
  std::memcpy(tag.data(), sealed.data() + body, kGcmTagSize);
  // The nonce's length is not checked here; the caller has to pass 12 bytes. The expected tag must
  // be set before the final call, which does the comparison. Until that succeeds the bytes in
  // `out` are unverified, so a failure returns an error and no plaintext.
  const bool ok =
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, U(data_key), U(nonce)) == 1 &&
      (ad.empty() ||
       EVP_DecryptUpdate(c.ctx, nullptr, &n, U(ad), static_cast<int>(ad.size())) == 1) &&
      (body == 0 || EVP_DecryptUpdate(c.ctx, dst, &n, U(sealed), static_cast<int>(body)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, dst + body, &n) == 1;
  if (!ok) return Fail(Errorf("failed decrypting keyset: {}", auth_failed));
  return out;
}

// A keyset of one fresh streaming key with the parameters of `p` (main key included).
Result<std::string> serializeKeyset(const StreamingParams& p) {
  keyset::AesGcmHkdfStreamingKey key;
  key.set_version(0);
  key.set_key_value(p.main_key);
  auto* params = key.mutable_params();
  params->set_ciphertext_segment_size(p.segment_size);
  params->set_derived_key_size(static_cast<uint32_t>(p.derived_key_size));
  params->set_hkdf_hash_type(keyset::SHA256);
  // Zero is drawn again, so the key id is nonzero. The same id goes into the keyset and its key,
  // because deserializeKeyset compares the two.
  uint32_t id = 0;
  while (id == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
      return Fail("random source failed");
    }
  }
  keyset::Keyset ks;
  ks.set_primary_key_id(id);
  auto* k = ks.add_key();
  k->set_key_id(id);
  k->set_status(keyset::ENABLED);
  k->set_output_prefix_type(keyset::RAW);
  auto* data = k->mutable_key_data();
  data->set_type_url(std::string(kStreamingKeyTypeURL));
  data->set_key_material_type(keyset::SYMMETRIC);
  if (!key.SerializeToString(data->mutable_value())) return Fail("failed encoding key");
  std::string out;
  if (!ks.SerializeToString(&out)) return Fail("failed encoding keyset");
  return out;
}

// The streaming parameters of a keyset holding exactly one enabled, primary, raw-prefix key of
// the streaming type.
Result<StreamingParams> deserializeKeyset(std::string_view bytes) {
  keyset::Keyset ks;
  if (!ks.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail(Errorf("failed deserializing keyset: {}", Error("invalid keyset record")));
  }
  auto bad = [](std::string_view why) {
    return Fail(Errorf("failed creating streaming aead: {}", Error(std::string(why))));
  };
  if (ks.key_size() != 1) return bad("keyset must hold exactly one key");
  const auto& k = ks.key(0);
  if (k.key_id() != ks.primary_key_id()) return bad("keyset has no primary key");
  if (k.status() != keyset::ENABLED) return bad("primary key is not enabled");
  if (k.output_prefix_type() != keyset::RAW) return bad("primary key has no raw output prefix");
  // Checked before the value is parsed: protobuf bytes do not say which message they hold, so the
  // record of another key type might parse as this one.
  if (k.key_data().type_url() != kStreamingKeyTypeURL) {
    return bad(fmt::format("unsupported key type {}", k.key_data().type_url()));
  }
  keyset::AesGcmHkdfStreamingKey key;
  if (!key.ParseFromString(k.key_data().value())) return bad("invalid streaming key record");
  if (key.version() != 0) return bad(fmt::format("unsupported key version {}", key.version()));
  StreamingParams p;
  p.main_key = key.key_value();
  p.derived_key_size = key.params().derived_key_size();
  p.segment_size = key.params().ciphertext_segment_size();
  switch (key.params().hkdf_hash_type()) {
    case keyset::SHA1:
      p.hash = HkdfHash::kSHA1;
      break;
    case keyset::SHA256:
      p.hash = HkdfHash::kSHA256;
      break;
    case keyset::SHA512:
      p.hash = HkdfHash::kSHA512;
      break;
    default:
      return bad("unsupported HKDF hash");
  }
  // The sizes come from the blob, so they are validated before a stream is set up with them;
  // NewStreamWriter makes the same check on its side.
  if (auto v = p.Validate(); !v) return bad(v.error().Message());
  return p;
}

// The length field and the JSON, as one text.
std::string EncodeHeader(const RemoteKeyEncryptionHeader& h) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("Version").String(h.Version);
  w.Key("KeySetNonce").String(EncodeBase64(h.KeySetNonce));
  w.Key("EncryptedKeySet").String(EncodeBase64(h.EncryptedKeySet));
  w.EndObject();
  std::string out(kLengthFieldSize, '\0');
  uint64_t n = body.size();
  // Seven bits per byte, lowest first, with the top bit set while more follow. A length of 200
  // gives 0x48 with 1 left over, so byte 0 becomes 0xc8, byte 1 is 0x01, and the other six stay
  // zero.
  for (size_t i = 0; i < kLengthFieldSize; ++i) {
    out[i] = static_cast<char>(n & 0x7f);
    n >>= 7;
    if (n == 0) break;
    out[i] = static_cast<char>(out[i] | 0x80);
  }
  out += body;
  return out;
}

// Stops at the first byte whose top bit is clear and ignores the fill behind it: 0x81 0x20 gives 1
// + (32 << 7) = 4097. If all eight bytes have the top bit set, the number has no end and the call
// fails. The largest shift is 49, so no bits are lost.
Result<uint64_t> DecodeLength(std::string_view field) {
  uint64_t v = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto b = static_cast<unsigned char>(field[i]);
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return Fail("unexpected EOF");
}

// Reads up to `n` bytes; the count read, and the cause when fewer came.
std::pair<size_t, std::optional<Error>> ReadFull(retryhttp::Reader& r, char* buf, size_t n) {
  size_t got = 0;
  // A read may bring less than asked for, hence the loop; a count of zero is the end of the
  // source. "EOF" means nothing came at all, "unexpected EOF" that the data broke off part way.
  while (got < n) {
    auto k = r.Read(std::span<char>(buf + got, n - got));
    if (!k) return {got, k.error()};
    if (*k == 0) return {got, Error(got == 0 ? "EOF" : "unexpected EOF")};
    got += *k;
  }
  return {got, std::nullopt};
}

// Serves both reads in NewStreamReader. The 8 is fixed text, so 10 bytes of a 100-byte JSON header
// are reported as 10/8 bytes.
Error BadHeaderSize(size_t got, const Error& cause) {
  return Errorf("bad header size: {}/8 bytes: {}\n", got, cause);
}

Result<RemoteKeyEncryptionHeader> ParseHeader(std::string_view text) {
  auto doc = json::Document::ParseView(text, json::ReadLimits{.max_depth = 32});
  if (!doc) return Fail(doc.error());
  const json::Value root = doc->root();
  if (!root.IsObject()) {
    return Fail(fmt::format("json: cannot unmarshal {} into the encryption header",
                            json::KindName(root.kind())));
  }
  RemoteKeyEncryptionHeader h;
  // Holds the Base64 text until the loop is done. A field that does not appear stays empty,
  // decodes to nothing, and is refused by NewStreamReader rather than here.
  std::string nonce_text, keyset_text;
  struct Field {
    std::string_view name;
    std::string* dst;
  };
  const Field fields[] = {
      {"Version", &h.Version}, {"KeySetNonce", &nonce_text}, {"EncryptedKeySet", &keyset_text}};
  for (const auto& m : root.members()) {
    for (const Field& f : fields) {
      // strncasecmp compares only the given count of characters, so the lengths must agree first;
      // otherwise "VersionX" would pass for "Version".
      if (m.key.size() != f.name.size() ||
          strncasecmp(m.key.data(), f.name.data(), f.name.size()) != 0) {
        continue;
      }
      // A null counts as absent and leaves the field as it was, while a later string under the
      // same name overwrites an earlier one.
      if (m.value.IsNull()) break;
      if (!m.value.IsString()) {
        return Fail(fmt::format("json: cannot unmarshal {} into header field \"{}\" of type string",
                                json::KindName(m.value.kind()), f.name));
      }
      *f.dst = std::string(m.value.AsString());
      break;
    }
  }
  auto nonce = DecodeBase64(nonce_text, "KeySetNonce");
  if (!nonce) return Fail(nonce.error());
  auto sealed = DecodeBase64(keyset_text, "EncryptedKeySet");
  if (!sealed) return Fail(sealed.error());
  h.KeySetNonce = std::move(*nonce);
  h.EncryptedKeySet = std::move(*sealed);
  return h;
}

}  // namespace

Result<std::unique_ptr<CryptoStreamWriter>> NewStreamWriter(std::string_view data_key,
                                                            std::string_view ad,
                                                            retryhttp::Writer& dst) {
  StreamingParams p;
  p.main_key.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(p.main_key.data()), 32) != 1) {
    return Fail(Errorf("failed creating keyset: {}", Error("random source failed")));
  }
  auto ks = serializeKeyset(p);
  if (!ks) return Fail(Errorf("failed to serialize keyset: {}", ks.error()));
  auto sealed = gcmEncryptKeyset(data_key, ad, *ks);
  if (!sealed) return Fail(Errorf("failed encrypting keyset: {}", sealed.error()));
  RemoteKeyEncryptionHeader header{"1", std::move(sealed->nonce), std::move(sealed->sealed)};
  if (auto v = p.Validate(); !v)
    return Fail(Errorf("failed creating streaming aead: {}", v.error()));
  return std::make_unique<CryptoStreamWriter>(dst, std::move(p), std::string(ad),
                                              std::move(header));
}

Result<size_t> CryptoStreamWriter::Write(std::string_view bytes) {
  // err_ records a failure to write the header or to create the encrypting writer. Once it is set,
  // Write and Close both return it and send nothing more to dst_.
  if (err_) return Fail(*err_);
  if (!wrote_header_) {
    // Set before the attempt, so the header is not sent a second time whatever the outcome.
    wrote_header_ = true;
    if (auto w = dst_->Write(EncodeHeader(header_)); !w) {
      // Sticky: a blob without its header must not get a stream behind it.
      err_ = Errorf("failed writing remote key encryption header: {}", w.error());
      return Fail(*err_);
    }
  }
  // Created only after the header is out, so whatever it puts into dst_ lands behind the header. A
  // non-null enc_w_ therefore also tells Close that the header was written.
  if (!enc_w_) {
    auto e = EncryptingWriter::New(aead_, ad_, *dst_);
    if (!e) {
      err_ = Errorf("failed creating aead writer: {}", e.error());
      return Fail(*err_);
    }
    enc_w_ = std::move(*e);
  }
  return enc_w_->Write(bytes);
}

uint64_t CryptoStreamWriter::EncryptedSize(uint64_t plaintext_size) const {
  // header_ does not change after construction, so the answer is the same before and after the
  // first Write.
  return EncodeHeader(header_).size() + aead_.CiphertextSize(plaintext_size);
}

Result<void> CryptoStreamWriter::Close() {
  if (err_) return Fail(*err_);
  // An unused writer still writes a complete blob, so empty content reads back as empty.
  if (!enc_w_) {
    // The empty Write sends the header and creates enc_w_, which the return below dereferences.
    if (auto w = Write({}); !w) return Fail(w.error());
  }
  return enc_w_->Close();
}

Result<std::unique_ptr<retryhttp::Reader>> NewStreamReader(std::string_view data_key,
                                                           std::string_view ad,
                                                           retryhttp::Reader& src) {
  char field[kLengthFieldSize];
  if (auto [got, err] = ReadFull(src, field, sizeof field); err) {
    return Fail(BadHeaderSize(got, *err));
  }
  auto n = DecodeLength(std::string_view(field, sizeof field));
  if (!n) return Fail(n.error());
  // Checked before the allocation, since the length comes straight from the source and could be as
  // large as 2^56 - 1.
  if (*n > kMaxHeaderSize) return Fail(fmt::format("header too big: {}\n", *n));
  std::string text(*n, '\0');
  if (auto [got, err] = ReadFull(src, text.data(), text.size()); err) {
    return Fail(BadHeaderSize(got, *err));
  }
  auto h = ParseHeader(text);
  if (!h) return Fail(h.error());
  // A header without a Version gets this message too. The check precedes those on the keyset, so a
  // blob of another version is reported as such and not as a damaged keyset.
  if (h->Version != "1") {
    return Fail(
        "file was encrypted with a newer version than this agent supports, please update your "
        "agent");
  }
  if (h->EncryptedKeySet.empty()) return Fail("encryption keyset invalid");
  // gcmDecryptKeyset takes 12 bytes from the nonce without looking at its length, so a shorter one
  // must not get past this line.
  if (h->KeySetNonce.size() != kKeysetNonceSize) return Fail("encryption nonce invalid");
  // A wrong data key, different associated data and an altered keyset all fail here, before
  // decryption of the stream begins. The function and the wrapper below add the same prefix, so it
  // appears twice in the message.
  auto ks = gcmDecryptKeyset(data_key, ad, h->KeySetNonce, h->EncryptedKeySet);
  if (!ks) return Fail(Errorf("failed decrypting keyset: {}", ks.error()));
  auto p = deserializeKeyset(*ks);
  if (!p) return Fail(p.error());
  auto r = DecryptingReader::New(*p, ad, src);
  if (!r) return Fail(Errorf("failed creating decrypting reader: {}", r.error()));
  return std::unique_ptr<retryhttp::Reader>(std::move(*r));
}

}  // namespace zvk::remotekeyencryption
