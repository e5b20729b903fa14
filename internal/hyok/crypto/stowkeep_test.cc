/*
 * Runs uploads and downloads against a fake blob store and checks the requests it records, the
 * content that comes back and the error each failure gives. Every test gets its own store, a
 * client limited to three attempts with waits of a few milliseconds, a staging directory and a
 * captured log. A test queues scripted answers, makes a transfer, then reads back the recorded
 * requests. Scripted answers are used up one per request, after which the store serves normally,
 * so they must be queued before the transfer they are meant for.
 */
#include "internal/hyok/crypto/stowkeep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>

#include "lib/remotekeyencryption/blob.h"
#include "test/fakes/blob_store.h"

namespace zvk::hyok::crypto {
namespace {

using testing::HasSubstr;

// 32 bytes, a length the encryption accepts; UploadFailures uses a five-byte key to get the
// rejection.
const std::string kKey(32, 'k');
const std::string kObject = "sv-0123456789";

// The same size and seed give the same bytes on every run, because the standard fixes the output
// sequence of mt19937. Only the low byte of each number is kept.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Collects log output in memory. Tests must hold `mu` while they read `text`, since Write may be
// called from another thread.
class CaptureLog : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard l(mu);
    text.append(bytes);
    return bytes.size();
  }
  std::mutex mu;
  std::string text;
};

class StowkeepTest : public testing::Test {
 protected:
  // An ASSERT that fails here skips the test body, but TearDown still runs; with tmp_ still empty,
  // its remove_all has nothing to delete.
  void SetUp() override {
    auto store = fakes::BlobStore::Start();
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
    // The process id and test name keep test processes that run side by side out of each other's
    // directory. ExpectNoTempFiles needs that, as it would count another test's staged file as a
    // leftover.
    tmp_ = std::filesystem::temp_directory_path() /
           ("stowkeep-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(tmp_);
    auto client = retryhttp::NewClient();
    client->Logger = std::monostate{};
    // Short waits keep the tests that go through retries fast.
    client->RetryWaitMin = std::chrono::milliseconds(1);
    client->RetryWaitMax = std::chrono::milliseconds(5);
    // Two retries after the first try make three attempts. The scripts of two failures, the
    // scripts of three, and the "3 attempt(s)" message all depend on this number.
    client->RetryMax = 2;
    auto tel = telemetry::New(
        {.Name = "", .LogLevel = "debug", .LogJSON = false, .OpenTelemetry = std::nullopt}, "test");
    ASSERT_TRUE(tel.has_value());
    tel->SetLogOutput(log_);
    arw_ = InitStowkeepReaderWriter(*tel, client);
    arw_.temp_dir = tmp_.string();
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // No staged upload outlives its transfer.
  void ExpectNoTempFiles() {
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "temporary files left in " << tmp_;
  }

  // The PUT requests so far.
  std::vector<fakes::RecordedRequest> Puts() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : store_->Requests()) {
      if (r.Method == "PUT") out.push_back(r);
    }
    return out;
  }
  // Queues one answer per status for PUTs to `path`. With {500, 503} the first two attempts fail
  // and the third reaches the store's normal handling.
  void ScriptPuts(const std::string& path, std::initializer_list<int> statuses) {
    for (int status : statuses) store_->Script("PUT", path, {.Status = status});
  }

  // Downloads `path`, from a store answering gzip-compressed when `gz`.
  TransferResult Download(const std::string& path, std::string& out, bool gz = false,
                          const std::string& object = kObject) {
    retryhttp::StringWriter w;
    // Declared outside the `if` so that the second store is still running when Do sends its
    // request.
    std::unique_ptr<fakes::BlobStore> zipped;
    std::string url = store_->URL(path);
    if (gz) {
      zipped = fakes::BlobStore::Start({.TLS = false, .Gzip = true}).value();
      // The object is copied as stored, still encrypted; the second store only adds the gzip
      // layer, which Decompress has to remove before decryption.
      if (auto o = store_->Object(path)) zipped->Put(path, *o);
      url = zipped->URL(path);
    }
    auto req = arw_.ReadAndDecrypt(w, kKey, object, url);
    if (gz) req.Decompress();
    TransferResult r = req.Do();
    // Set on failure too, so a test can check how much plaintext was written before the error.
    out = w.out;
    return r;
  }

  std::filesystem::path tmp_;
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  // Members are destroyed in reverse order, so arw_ and its hold on the client go before the store
  // does.
  std::unique_ptr<fakes::BlobStore> store_;
  StowkeepReaderWriter arw_;
};

// Covers the staged path, as no plain size is given. The first segment holds (1 << 20) - 56 =
// 1048520 bytes of content, so the second size spills 6 bytes into another segment.
TEST_F(StowkeepTest, EncryptedUploadDownloadsAndDecrypts) {
  // Empty content, and content just past the first segment.
  for (size_t size : {size_t{0}, size_t{(1 << 20) - 50}}) {
    SCOPED_TRACE(size);
    const std::string plain = RandomBytes(size, 3);
    retryhttp::BytesReader src(plain);
    retryhttp::StringWriter copy;
    const TransferResult up =
        arw_.EncryptAndWrite(src, kKey, kObject, store_->URL("/blob?sig=abc"), &copy);
    ASSERT_TRUE(up.ok()) << up.err->Message();
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both megabyte-long
    // binary strings on a mismatch.
    EXPECT_TRUE(copy.out == plain);
    const auto puts = Puts();
    ASSERT_FALSE(puts.empty());
    // The store keeps the requests of earlier rounds too, so the last PUT is the one made in this
    // round.
    const fakes::RecordedRequest& put = puts.back();
    // The count is of encrypted bytes, so it matches the request body and not `size`; even empty
    // content gives a blob that is not empty.
    EXPECT_EQ(up.n, static_cast<int64_t>(put.Body.size()));
    EXPECT_EQ(put.Header("Content-Length"), std::to_string(put.Body.size()));
    EXPECT_EQ(put.Header("Content-Type"), "application/octet-stream");
    ExpectNoTempFiles();

    for (bool gz : {false, true}) {
      std::string got;
      const TransferResult down = Download("/blob", got, gz);
      ASSERT_TRUE(down.ok()) << down.err->Message();
      EXPECT_EQ(down.n, static_cast<int64_t>(size));
      EXPECT_TRUE(got == plain);
    }
  }
}

TEST_F(StowkeepTest, RetriedUploadSendsTheSameBytesAgain) {
  ScriptPuts("/blob", {500, 503});
  const std::string plain = RandomBytes(200000, 5);
  retryhttp::BytesReader src(plain);
  const TransferResult up = arw_.EncryptAndWrite(src, kKey, kObject, store_->URL("/blob"));
  ASSERT_TRUE(up.ok()) << up.err->Message();
  const auto puts = Puts();
  // The 500, the 503 and the attempt that succeeded.
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& p : puts) {
    EXPECT_TRUE(p.Body == puts[0].Body);
    EXPECT_EQ(p.Header("Content-Length"), std::to_string(puts[0].Body.size()));
  }
  EXPECT_EQ(up.n, static_cast<int64_t>(puts[0].Body.size()));
  ExpectNoTempFiles();
}

// A reader that can neither seek nor tell its length.
class StreamOnly : public retryhttp::Reader {
 public:
  explicit StreamOnly(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Hands out at most 1000 bytes per call, so callers must cope with short reads: 12345 bytes
    // take at least thirteen reads. At the end n is 0, which tells the caller there is no more.
    const size_t n = std::min(buf.size(), std::min<size_t>(data_.size() - pos_, 1000));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST_F(StowkeepTest, WriteStagesReadersThatCannotSeekAndCountsWhatItRead) {
  const std::string blob = RandomBytes(12345, 8);
  // One failure per path forces a second attempt, which can only match if the body was kept
  // somewhere it can be read from again.
  ScriptPuts("/a", {502});
  StreamOnly stream(blob);
  const TransferResult a = arw_.Write(store_->URL("/a"), stream);
  ASSERT_TRUE(a.ok()) << a.err->Message();
  EXPECT_EQ(a.n, 12345);
  ScriptPuts("/b", {502});
  retryhttp::BytesReader seekable(blob);
  const TransferResult b = arw_.Write(store_->URL("/b"), seekable);
  ASSERT_TRUE(b.ok()) << b.err->Message();
  EXPECT_EQ(b.n, 12345);
  const auto puts = Puts();
  // Two uploads with two attempts each.
  ASSERT_EQ(puts.size(), 4u);
  for (const auto& p : puts) {
    EXPECT_TRUE(p.Body == blob);
    EXPECT_EQ(p.Header("Content-Length"), "12345");
  }
  ExpectNoTempFiles();
}

TEST_F(StowkeepTest, UploadFailures) {
  retryhttp::BytesReader src(std::string("state"));
  // Queued once: if a 201 were retried, the second attempt would meet the store's normal answer
  // and the upload would succeed.
  ScriptPuts("/x", {201});
  const TransferResult created = arw_.EncryptAndWrite(src, kKey, kObject, store_->URL("/x"));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.err->Message(),
            "bad status code received from stowkeep while persisting encrypted files, expected "
            "200 but was: 201");
  // The count is reported although the upload failed, since the blob had been produced and sent.
  EXPECT_GT(created.n, 0);

  ScriptPuts("/x", {500, 500, 500});
  const TransferResult gave_up =
      arw_.EncryptAndWrite(src, kKey, kObject, store_->URL("/x?X-Signature=secret"));
  ASSERT_FALSE(gave_up.ok());
  EXPECT_THAT(gave_up.err->Message(), HasSubstr("giving up after 3 attempt(s)"));
  // The query of a pre-signed URL grants access to the blob, so it must stay out of error
  // messages.
  EXPECT_THAT(gave_up.err->Message(), testing::Not(HasSubstr("secret")));

  // The missing "]" makes the host invalid, so parsing fails before any request, and the parse
  // error must not quote the signature either.
  const TransferResult bad_url =
      arw_.EncryptAndWrite(src, kKey, kObject, "http://[::1/blob?X-Signature=secret");
  ASSERT_FALSE(bad_url.ok());
  EXPECT_THAT(bad_url.err->Message(), testing::StartsWith("specified URL was not valid: parse "));
  EXPECT_THAT(bad_url.err->Message(), testing::Not(HasSubstr("secret")));

  const TransferResult bad_key = arw_.EncryptAndWrite(src, "short", kObject, store_->URL("/x"));
  ASSERT_FALSE(bad_key.ok());
  EXPECT_THAT(bad_key.err->Message(), testing::StartsWith("failed encrypting keyset: "));

  struct Broken : retryhttp::Reader {
    Result<size_t> Read(std::span<char>) override { return Fail("disk read failed"); }
  } broken;
  const TransferResult read_failed = arw_.EncryptAndWrite(broken, kKey, kObject, store_->URL("/x"));
  ASSERT_FALSE(read_failed.ok());
  // The source's own error comes through unchanged, without the "failed encrypting keyset" prefix
  // that the bad key gets.
  EXPECT_EQ(read_failed.err->Message(), "disk read failed");
  EXPECT_EQ(Puts().size(), 4u);  // the 201 and three 500s; nothing for the failures after
  ExpectNoTempFiles();
}

// StreamOnly cannot rewind, so the content has to reach the request in a single pass.
TEST_F(StowkeepTest, SizedUploadStreamsTheBlobWithoutStaging) {
  // Staging would fail: the temporary directory does not exist.
  arw_.temp_dir = (tmp_ / "missing").string();
  // Empty content, content that fills the first segment exactly, and several segments.
  for (size_t size : {size_t{0}, size_t{(1 << 20) - 56}, size_t{(5 << 20) / 2}}) {
    SCOPED_TRACE(size);
    const std::string plain = RandomBytes(size, 9);
    StreamOnly src(plain);
    retryhttp::StringWriter copy;
    const TransferResult up =
        arw_.EncryptAndWrite(src, kKey, kObject, store_->URL("/s?sig=1"), &copy, size);
    ASSERT_TRUE(up.ok()) << up.err->Message();
    EXPECT_TRUE(copy.out == plain);
    // A copy, because the vector returned by Puts is gone at the end of this statement and a
    // reference into it would dangle.
    const fakes::RecordedRequest put = Puts().back();
    EXPECT_EQ(up.n, static_cast<int64_t>(put.Body.size()));
    EXPECT_EQ(put.Header("Content-Length"), std::to_string(put.Body.size()));
    EXPECT_EQ(put.Header("Content-Type"), "application/octet-stream");
    std::string got;
    const TransferResult down = Download("/s", got, true);
    ASSERT_TRUE(down.ok()) << down.err->Message();
    EXPECT_TRUE(got == plain);
  }
}

TEST_F(StowkeepTest, SizedUploadFailsWithoutStoringAnything) {
  struct Case {
    std::string name, content;
    uint64_t announced;
    int status;  // of the storage's one answer; 0: none scripted
    std::string error;
  };
  // At 3 MiB the content spans several segments, so an announced size one byte larger is only
  // found wrong after earlier segments have been handed on.
  const std::string big = RandomBytes(3 << 20, 4);
  for (const Case& c : std::initializer_list<Case>{
           {"short", "state", 10, 0, "content ended after 5 of its 10 bytes"},
           {"short after segments", big, big.size() + 1, 0,
            fmt::format("content ended after {} of its {} bytes", big.size(), big.size() + 1)},
           {"long", "state", 3, 0, "content is longer than its 3 bytes"},
           {"refused", "state", 5, 403,
            "bad status code received from stowkeep while persisting encrypted files, expected "
            "200 but was: 403"},
           // A retry would need the body again; the one answer is reported.
           {"unavailable", "state", 5, 503,
            "bad status code received from stowkeep while persisting encrypted files, expected "
            "200 but was: 503"}}) {
    SCOPED_TRACE(c.name);
    // The status and announced size together differ in every case, for example "/f-0-10" and
    // "/f-503-5", so no case sees another's script or object.
    const std::string path = "/f-" + std::to_string(c.status) + "-" + std::to_string(c.announced);
    if (c.status != 0) ScriptPuts(path, {c.status});
    const size_t puts_before = Puts().size();
    StreamOnly src(c.content);
    const TransferResult up =
        arw_.EncryptAndWrite(src, kKey, kObject, store_->URL(path), nullptr, c.announced);
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.err->Message(), c.error);
    EXPECT_FALSE(store_->Object(path).has_value());
    // An aborted body leaves no recorded PUT. A scripted refusal leaves exactly one, even for 503,
    // which a staged upload would have retried.
    EXPECT_EQ(Puts().size() - puts_before, c.status != 0 ? 1u : 0u);
  }
}

TEST_F(StowkeepTest, DownloadFailures) {
  retryhttp::BytesReader src(std::string("plan json"));
  ASSERT_TRUE(arw_.EncryptAndWrite(src, kKey, kObject, store_->URL("/p")).ok());
  std::string got;

  // Scripted once, so a retry would have fetched the real object and succeeded. The line break in
  // the body must appear escaped, which keeps the message on one line.
  store_->Script("GET", "/p", {.Status = 403, .Body = "access\ndenied"});
  TransferResult r = Download("/p", got);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(),
            "unexpected status code received when attempting download: 403. response body: "
            "access\\ndenied");

  // Only the first 4096 of the 10000 bytes may end up in the message.
  store_->Script("GET", "/p", {.Status = 404, .Body = std::string(10000, 'x')});
  r = Download("/p", got);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err->Message(), testing::EndsWith("response body: " + std::string(4096, 'x')));

  // A body that is not gzip data, downloaded with Decompress.
  retryhttp::StringWriter plain_out;
  // The scripts are used up, so the store returns the encrypted blob as it is, and its first bytes
  // are not a gzip header.
  r = arw_.ReadAndDecrypt(plain_out, kKey, kObject, store_->URL("/p")).Decompress().Do();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "gzip: invalid header");
  {
    std::lock_guard l(log_->mu);
    // The returned error says only that the gzip header is invalid; the log line is what ties it
    // to the storage response.
    EXPECT_THAT(log_->text, HasSubstr("failed to decompress stowkeep response"));
  }

  retryhttp::StringWriter none;
  r = arw_.ReadAndDecrypt(none, kKey, kObject, "http://[::1/p?X-Signature=secret").Do();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err->Message(), testing::Not(HasSubstr("secret")));

  // The identifier is authenticated along with the content, so with another one the first segment
  // already fails and nothing is written to `got`.
  r = Download("/p", got, false, "another-object");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(),
            "failed decrypting keyset: failed decrypting keyset: message authentication failed");
  {
    std::lock_guard l(log_->mu);
    EXPECT_THAT(log_->text, HasSubstr("failed decrypting byte stream"));
  }
  EXPECT_TRUE(got.empty());
}

TEST_F(StowkeepTest, HeadersReplaceTheRequestsOwn) {
  retryhttp::BytesReader src(std::string("archive"));
  ASSERT_TRUE(arw_.EncryptAndWrite(src, kKey, kObject, store_->URL("/w")).ok());
  retryhttp::Header h;
  h.Set("X-Token", "t-1");
  retryhttp::StringWriter out;
  const TransferResult r =
      arw_.ReadAndDecrypt(out, kKey, kObject, store_->URL("/w")).WithHeaders(h).Do();
  ASSERT_TRUE(r.ok()) << r.err->Message();
  EXPECT_EQ(out.out, "archive");
  // The download is the last request made, so this is its header and not one of the upload's.
  EXPECT_EQ(store_->Requests().back().Header("X-Token"), "t-1");
}

}  // namespace
}  // namespace zvk::hyok::crypto
