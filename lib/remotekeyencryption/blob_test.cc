/*
 * Tests the blob format from both ends: content is encrypted and decrypted with varied write and
 * read sizes, and the results are checked against sizes, header bytes and error texts worked out
 * here by hand. Most tests go through Encrypt and Decrypt, or through ReadBlob where it matters
 * whether opening or reading failed. Sources come in two kinds, in memory and pulled in short
 * reads, because the reader may treat them differently. Damaged, cut and extended blobs must end
 * in an error, and a Python script checks the format independently in both directions.
 */
#include "lib/remotekeyencryption/blob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace zvk::remotekeyencryption {
namespace {

using retryhttp::BytesReader;
using retryhttp::StringWriter;

// Has to equal the segment size NewStreamWriter uses, because the expected segment counts and cut
// positions are built on it. The first segment then holds 1048576 - 40 - 16 = 1048520 bytes of
// plaintext.
constexpr size_t kSegment = 1 << 20;
// Plaintext that fills the first segment: it shares its bytes with the 40-byte stream header.
constexpr size_t kFirstSegmentPlain = kSegment - 40 - 16;

const std::string kKey(32, 'k');
const std::string kAD = "state-version-42";

// The same seed gives the same bytes in each run, so a failing case can be repeated; the blobs
// still differ from run to run, as their keys and nonces are random.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Encrypts `plain` through writes of random sizes, some larger than a segment.
std::string Encrypt(std::string_view plain, std::string_view key = kKey, std::string_view ad = kAD,
                    uint32_t seed = 1) {
  StringWriter out;
  auto w = NewStreamWriter(key, ad, out);
  EXPECT_TRUE(w.has_value()) << w.error().Message();
  // Asked before the first Write, since a caller may need the blob's length before sending it;
  // compared with the real output after Close.
  const uint64_t expected_size = (*w)->EncryptedSize(plain.size());
  std::mt19937 rng(seed);
  while (!plain.empty()) {
    const size_t n = std::min<size_t>(plain.size(), rng() % 2500000 + 1);
    auto r = (*w)->Write(plain.substr(0, n));
    EXPECT_TRUE(r.has_value());
    plain.remove_prefix(n);
  }
  EXPECT_TRUE((*w)->Close().has_value());
  EXPECT_EQ(out.out.size(), expected_size);
  return out.out;
}

// A source that pulls its bytes in short reads of random sizes, as a network body does; unlike
// an in-memory reader, it cannot hand out its bytes without copying them.
class PulledReader final : public retryhttp::Reader {
 public:
  explicit PulledReader(std::string data) : src_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Asks for 1 to 300000 bytes but no more than fit. The + 1 matters: a read of zero bytes would
    // look like the end of the source.
    return src_.Read(buf.first(std::min<size_t>(buf.size(), rng_() % 300000 + 1)));
  }

 private:
  BytesReader src_;
  std::mt19937 rng_{3};
};

// Both kinds of source over `blob`.
std::unique_ptr<retryhttp::Reader> Source(std::string blob, bool pulled) {
  if (pulled) return std::make_unique<PulledReader>(std::move(blob));
  return std::make_unique<BytesReader>(std::move(blob));
}

// Decrypts through reads of random sizes, some with room for a whole segment.
Result<std::string> Decrypt(std::string blob, std::string_view key = kKey,
                            std::string_view ad = kAD, uint32_t seed = 2, bool pulled = false) {
  auto src = Source(std::move(blob), pulled);
  auto r = NewStreamReader(key, ad, *src);
  if (!r) return Fail(r.error());
  std::mt19937 rng(seed);
  std::string out;
  std::string buf(1200000, '\0');
  for (;;) {
    // About half the reads offer the full 1200000 bytes, more than a 1048576-byte segment; the
    // others offer from 1 byte up to that size, so reads also end inside segments.
    auto n =
        (*r)->Read(std::span<char>(buf.data(), rng() % 2 ? buf.size() : rng() % buf.size() + 1));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

size_t HeaderEnd(std::string_view blob) {
  uint64_t n = 0;
  // Decodes the length without the code under test. Bytes 0xc8 0x01 give 72 + 128 = 200, so the
  // stream starts at offset 208. The blob must have at least 8 bytes.
  for (size_t i = 0; i < 8; ++i) {
    n |= static_cast<uint64_t>(static_cast<unsigned char>(blob[i]) & 0x7f) << (7 * i);
    if ((static_cast<unsigned char>(blob[i]) & 0x80) == 0) break;
  }
  return 8 + n;
}

TEST(Blob, RoundTripsAcrossSegmentBoundaries) {
  struct Case {
    size_t size;
    size_t segments;
  };
  // Sizes sit on both sides of each boundary. Segments after the first hold kSegment - 16 bytes of
  // plaintext, so kFirstSegmentPlain + kSegment - 16 fills two exactly and one more byte opens a
  // third. Empty content still takes one segment, which holds only a tag.
  for (const Case& c : std::initializer_list<Case>{{0, 1},
                                                   {1, 1},
                                                   {kFirstSegmentPlain - 1, 1},
                                                   {kFirstSegmentPlain, 1},
                                                   {kFirstSegmentPlain + 1, 2},
                                                   {kFirstSegmentPlain + kSegment - 16, 2},
                                                   {kFirstSegmentPlain + kSegment - 15, 3},
                                                   {2 * kSegment + 12345, 3}}) {
    SCOPED_TRACE(c.size);
    const std::string plain = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    const std::string blob = Encrypt(plain, kKey, kAD, static_cast<uint32_t>(c.size));
    // Behind the JSON header come the 40-byte stream header, the content at its own length and one
    // 16-byte tag per segment.
    EXPECT_EQ(blob.size() - HeaderEnd(blob), 40 + c.size + 16 * c.segments);
    for (bool pulled : {false, true}) {
      auto back = Decrypt(blob, kKey, kAD, 2, pulled);
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      EXPECT_TRUE(*back == plain) << pulled;
    }
  }
}

TEST(Blob, HeaderIsLengthPrefixedJSONInFieldOrder) {
  const std::string blob = Encrypt("hello");
  const size_t end = HeaderEnd(blob);
  const size_t n = end - 8;
  // The keyset alone makes the header longer than one LEB128 byte holds.
  ASSERT_GT(n, 127u);
  ASSERT_LT(n, 16384u);
  // A length from 128 to 16383 takes two bytes: the low seven bits with the top bit set, then the
  // rest. The asserts above keep n in that range.
  EXPECT_EQ(static_cast<unsigned char>(blob[0]), (n & 0x7f) | 0x80);
  EXPECT_EQ(static_cast<unsigned char>(blob[1]), n >> 7);
  EXPECT_EQ(blob.substr(2, 6), std::string(6, '\0'));
  const std::string json = blob.substr(8, n);
  EXPECT_THAT(json, testing::MatchesRegex(R"(\{"Version":"1","KeySetNonce":"[A-Za-z0-9+/]{16})"
                                          R"(","EncryptedKeySet":"[A-Za-z0-9+/=]+"\})"));
  // The stream follows the JSON with no gap, and its first byte gives the length of its own
  // header.
  EXPECT_EQ(static_cast<unsigned char>(blob[end]), 40);
}

TEST(Blob, UnusedWriterWritesAnEmptyBlob) {
  StringWriter out;
  auto w = NewStreamWriter(kKey, kAD, out);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(out.out.empty());  // nothing before the first write or Close
  // With no Write before it, Close has to send the header and the single empty segment itself.
  ASSERT_TRUE((*w)->Close().has_value());
  auto back = Decrypt(out.out);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, "");
}

TEST(Blob, AcceptsEveryAESKeySizeForTheDataKey) {
  for (size_t size : {16, 24, 32}) {
    const std::string key(size, 'd');
    auto back = Decrypt(Encrypt("content", key), key);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, "content");
  }
  // The key size is checked while the keyset is sealed, so the error comes from NewStreamWriter
  // and not from the first Write.
  StringWriter out;
  auto w = NewStreamWriter("short", kAD, out);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "failed encrypting keyset: failed creating block cipher: invalid key size 5");
}

// A header of `json` in front of the stream of a real blob.
std::string WithHeader(std::string_view json, std::string_view stream = {}) {
  std::string out(8, '\0');
  uint64_t n = json.size();
  // The i == 0 condition lets a zero length still take one byte. For 300, byte 0 is 44 | 0x80 =
  // 0xac and byte 1 is 2.
  for (size_t i = 0; n > 0 || i == 0; ++i) {
    out[i] = static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    n >>= 7;
  }
  out += json;
  out += stream;
  return out;
}

TEST(Blob, ReaderRefusesBadHeaders) {
  const std::string nonce12 = "AAAAAAAAAAAAAAAA";
  struct Case {
    std::string name, blob, error;
  };
  // Each blob fails while being opened, so no stream is needed behind the header. The bytes 0x81
  // 0x20 encode 4097, one above the limit, and 0x64 promises 100 bytes of JSON where 10 follow.
  // Literals with zero bytes are given an explicit length, as they would otherwise end at the
  // first zero. "AAAA" decodes to 3 bytes, too few for a nonce.
  for (const Case& c : std::vector<Case>{
           {"empty", "", "bad header size: 0/8 bytes: EOF\n"},
           {"short", "abc", "bad header size: 3/8 bytes: unexpected EOF\n"},
           {"no length end", std::string(8, '\xff'), "unexpected EOF"},
           {"too big", std::string("\x81\x20\0\0\0\0\0\0", 8), "header too big: 4097\n"},
           {"short json", std::string("\x64\0\0\0\0\0\0\0", 8) + "{\"Version\"",
            "bad header size: 10/8 bytes: unexpected EOF\n"},
           {"newer",
            WithHeader(R"({"Version":"2","KeySetNonce":")" + nonce12 +
                       R"(","EncryptedKeySet":"AAAA"})"),
            "file was encrypted with a newer version than this agent supports, please update your "
            "agent"},
           {"no keyset", WithHeader(R"({"Version":"1","KeySetNonce":")" + nonce12 + R"("})"),
            "encryption keyset invalid"},
           {"short nonce",
            WithHeader(R"({"Version":"1","KeySetNonce":"AAAA","EncryptedKeySet":"AAAA"})"),
            "encryption nonce invalid"},
           {"bad base64",
            WithHeader(R"({"Version":"1","KeySetNonce":"A A=","EncryptedKeySet":"AAAA"})"),
            R"(illegal base64 data in "KeySetNonce")"},
           {"not a string", WithHeader(R"({"Version":1})"),
            R"(json: cannot unmarshal number into header field "Version" of type string)"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Decrypt(c.blob);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(Blob, ReaderMatchesHeaderKeysWithoutCaseAndSkipsUnknownOnes) {
  const std::string blob = Encrypt("payload");
  const size_t end = HeaderEnd(blob);
  std::string json = blob.substr(8, end - 8);
  // Changes only the key names and adds a nested member the reader does not know; the values stay
  // as they were, so the keyset still opens. The JSON grows, which is why WithHeader has to write
  // a new length.
  for (auto [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
           {"\"Version\"", "\"extra\":{\"a\":[1]},\"VERSION\""},
           {"\"KeySetNonce\"", "\"keysetnonce\""},
           {"\"EncryptedKeySet\"", "\"encryptedKEYSET\""}}) {
    json.replace(json.find(from), from.size(), to);
  }
  auto back = Decrypt(WithHeader(json, std::string_view(blob).substr(end)));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, "payload");
}

TEST(Blob, WrongKeyOrAssociatedDataFailsOnTheKeyset) {
  const std::string blob = Encrypt("secret state");
  // One tag covers both the key and the associated data, so the two mistakes cannot be told apart
  // and share this text.
  const std::string want =
      "failed decrypting keyset: failed decrypting keyset: message authentication failed";
  auto other_key = Decrypt(blob, std::string(32, 'x'));
  ASSERT_FALSE(other_key.has_value());
  EXPECT_EQ(other_key.error().Message(), want);
  auto other_ad = Decrypt(blob, kKey, "state-version-43");
  ASSERT_FALSE(other_ad.has_value());
  EXPECT_EQ(other_ad.error().Message(), want);
}

// Reads a blob and records how much plaintext came out before the failure.
struct Outcome {
  bool opened = false;
  std::string plain;
  std::optional<Error> err;
};
Outcome ReadBlob(std::string blob, bool pulled = false) {
  Outcome o;
  auto src = Source(std::move(blob), pulled);
  auto r = NewStreamReader(kKey, kAD, *src);
  if (!r) {
    o.err = r.error();
    return o;
  }
  // Set once the header and keyset have been accepted, which separates a failure on opening from
  // one in the stream.
  o.opened = true;
  auto all = retryhttp::ReadAll(**r);
  if (!all) {
    o.err = all.error();
  } else {
    // Filled only when the whole blob was read; after a failure it stays empty.
    o.plain = *all;
  }
  return o;
}

TEST(Blob, TamperingAnywhereFails) {
  // 300 bytes keep the blob to one short segment, so each byte can be altered in turn at little
  // cost.
  const std::string plain = RandomBytes(300, 7);
  const std::string blob = Encrypt(plain);
  const size_t end = HeaderEnd(blob);
  for (size_t i = 0; i < blob.size(); ++i) {
    // Bytes 2..7 are the length field's fill (the length takes two bytes): not content.
    if (i >= 2 && i < 8) continue;
    std::string bad = blob;
    // The lowest bit is flipped because it turns a letter into a different one. Flipping 0x20
    // would only change the case, and the reader accepts header names in either case.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    for (bool pulled : {false, true}) {
      const Outcome o = ReadBlob(bad, pulled);
      ASSERT_TRUE(o.err.has_value()) << "byte " << i;
      EXPECT_TRUE(o.plain.empty());
      // The header and keyset fail on opening; the stream fails on reading.
      EXPECT_EQ(o.opened, i >= end) << "byte " << i << ": " << o.err->Message();
    }
  }
  // The last byte belongs to the tag of the only segment, so the error has to name segment 0.
  const Outcome o = ReadBlob(blob.substr(0, blob.size() - 1) + char(blob.back() ^ 0x80));
  EXPECT_EQ(o.err->Message(), "failed decrypting segment 0: message authentication failed");
}

TEST(Blob, TruncationFails) {
  // The 1000 bytes past the first segment make a second one of 1016 bytes with its tag.
  const std::string plain = RandomBytes(kFirstSegmentPlain + 1000, 9);
  const std::string blob = Encrypt(plain);
  const size_t end = HeaderEnd(blob);
  // Inside the header, inside the stream header, at the end of the first segment (which then
  // looks like the last one), inside the last segment, and one byte short.
  for (size_t len :
       {size_t{5}, end - 1, end, end + 20, end + kSegment, end + kSegment + 10, blob.size() - 1}) {
    SCOPED_TRACE(len);
    for (bool pulled : {false, true}) {
      const Outcome o = ReadBlob(blob.substr(0, len), pulled);
      ASSERT_TRUE(o.err.has_value());
      // The first segment is whole in the last two cases and was verified before the failure.
      EXPECT_TRUE(o.plain.empty() || len > end + kSegment);
    }
  }
  for (bool pulled : {false, true}) EXPECT_TRUE(ReadBlob(blob + "x", pulled).err.has_value());
}

// Reads of one fixed size: smaller than a segment's plaintext, just its plaintext, just its
// ciphertext (read in place) and larger, each on a whole, a truncated and an extended blob, from
// an in-memory and from a pulled source.
TEST(Blob, FixedReadSizesAroundASegment) {
  // Makes three segments: the second takes kSegment - 16 bytes, which leaves 516 for the last.
  // Both cuts below therefore remove whole segments as well.
  const std::string plain = RandomBytes(kFirstSegmentPlain + kSegment + 500, 11);
  const std::string blob = Encrypt(plain);
  const size_t end = HeaderEnd(blob);
  auto read = [](std::string b, size_t size, bool pulled) -> Result<std::string> {
    auto src = Source(std::move(b), pulled);
    auto r = NewStreamReader(kKey, kAD, *src);
    if (!r) return Fail(r.error());
    std::string out, buf(size, '\0');
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  };
  for (bool pulled : {false, true}) {
    // kSegment - 16 is the plaintext of a full segment after the first and kSegment its
    // ciphertext; the sizes next to them catch off-by-one errors in choosing how to read.
    for (size_t size : {size_t{4096}, kSegment - 16, kSegment - 1, kSegment, kSegment + 1}) {
      SCOPED_TRACE(testing::Message() << size << (pulled ? " pulled" : " in memory"));
      auto whole = read(blob, size, pulled);
      ASSERT_TRUE(whole.has_value()) << whole.error().Message();
      EXPECT_TRUE(*whole == plain);
      // Cut after the first segment, which then looks like the last one; cut inside the
      // second; one byte too many.
      for (const std::string& bad :
           {blob.substr(0, end + kSegment), blob.substr(0, end + kSegment + 30), blob + "x"}) {
        auto r = read(bad, size, pulled);
        ASSERT_FALSE(r.has_value());
        // Damage has to surface as a failed tag and not as a shorter text that seems complete.
        EXPECT_THAT(r.error().Message(), testing::HasSubstr("message authentication failed"));
      }
    }
  }
}

TEST(Blob, HeaderWriteFailureSticks) {
  struct FailingWriter : retryhttp::Writer {
    Result<size_t> Write(std::string_view) override { return Fail("disk full"); }
  } dst;
  auto w = NewStreamWriter(kKey, kAD, dst);
  ASSERT_TRUE(w.has_value());
  auto first = (*w)->Write("abc");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "failed writing remote key encryption header: disk full");
  // Both later calls must return the stored error; a stream without its header could not be
  // opened.
  EXPECT_FALSE((*w)->Write("def").has_value());
  EXPECT_FALSE((*w)->Close().has_value());
}

// The independent implementation in testdata/blobcheck.py agrees in both directions.
class PythonCrossCheck : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before dir_ is set, and TearDown still runs, which is why it
    // tests for an empty path before removing anything.
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-cryptography is not installed (scripts/install-deps)";
    }
    // The process id and the test name keep runs in parallel out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("blobcheck-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    const char* root = std::getenv("ZVK_SOURCE_DIR");
    script_ = std::string(root ? root : ".") + "/lib/remotekeyencryption/testdata/blobcheck.py";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Run(const std::string& mode, const std::string& in) {
    const auto src = dir_ / "in";
    const auto dst = dir_ / "out";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the script starts.
    std::ofstream(src, std::ios::binary) << in;
    std::string hex;
    // The key is passed as two hex digits per byte, so 'k' becomes 6b and the 32-byte key 64
    // characters.
    for (unsigned char c : kKey) hex += fmt::format("{:02x}", c);
    const std::string cmd = fmt::format("python3 '{}' {} {} '{}' '{}' '{}'", script_, mode, hex,
                                        kAD, src.string(), dst.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(dst, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string script_;
};

TEST_F(PythonCrossCheck, BothDirections) {
  // Covers empty content, a single partial segment, and 5 bytes that spill into a second segment.
  for (size_t size : {size_t{0}, size_t{1000}, kFirstSegmentPlain + 5}) {
    SCOPED_TRACE(size);
    const std::string plain = RandomBytes(size, 11);
    EXPECT_TRUE(Run("decrypt", Encrypt(plain)) == plain);
    auto back = Decrypt(Run("encrypt", plain));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_TRUE(*back == plain);
  }
}

}  // namespace
}  // namespace zvk::remotekeyencryption
