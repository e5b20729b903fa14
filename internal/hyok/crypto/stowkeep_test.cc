#include "internal/hyok/crypto/stowkeep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <random>

#include "lib/remotekeyencryption/blob.h"
#include "test/fakes/http_server.h"

namespace zvk::hyok::crypto {
namespace {

using testing::HasSubstr;

const std::string kKey(32, 'k');
const std::string kObject = "sv-0123456789";

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A loopback blob store: keeps the last PUT body per path, records every PUT, answers the next
// scripted statuses first, and serves stored objects (gzip-compressed on request).
class BlobStore {
 public:
  struct Put {
    std::string path, body, content_length, content_type;
  };

  BlobStore()
      : server_([this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); }) {
  }

  std::string URL(const std::string& path) const { return server_.URL(path); }
  void Script(std::initializer_list<int> statuses) {
    std::lock_guard l(mu_);
    statuses_.insert(statuses_.end(), statuses);
  }
  void ScriptBody(int status, std::string body) {
    std::lock_guard l(mu_);
    statuses_.push_back(status);
    error_body_ = std::move(body);
  }
  void Store(const std::string& path, std::string body) {
    std::lock_guard l(mu_);
    objects_[path] = std::move(body);
  }
  std::vector<Put> puts() {
    std::lock_guard l(mu_);
    return puts_;
  }
  std::string object(const std::string& path) {
    std::lock_guard l(mu_);
    return objects_[path];
  }
  std::string last_token() {
    std::lock_guard l(mu_);
    return last_token_;
  }
  bool gzip = false;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu_);
    last_token_ = req.get_header_value("X-Token");
    if (req.method == "PUT") {
      puts_.push_back({req.path, req.body, req.get_header_value("Content-Length"),
                       req.get_header_value("Content-Type")});
    }
    if (!statuses_.empty()) {
      res.status = statuses_.front();
      statuses_.pop_front();
      if (res.status != 200) {
        res.set_content(error_body_, "text/plain");
        return;
      }
    }
    if (req.method == "PUT") {
      objects_[req.path] = req.body;
    } else {
      const std::string& body = objects_[req.path];
      res.set_content(gzip ? Gzip(body) : body, "application/octet-stream");
    }
  }

  std::mutex mu_;
  std::deque<int> statuses_;
  std::string error_body_;
  std::map<std::string, std::string> objects_;
  std::vector<Put> puts_;
  std::string last_token_;
  fakes::HttpServer server_;
};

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
  void SetUp() override {
    tmp_ = std::filesystem::temp_directory_path() /
           ("stowkeep-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(tmp_);
    auto client = retryhttp::NewClient();
    client->Logger = std::monostate{};
    client->RetryWaitMin = std::chrono::milliseconds(1);
    client->RetryWaitMax = std::chrono::milliseconds(5);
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

  TransferResult Download(const std::string& path, std::string& out, bool gz = false,
                          const std::string& object = kObject) {
    retryhttp::StringWriter w;
    auto req = arw_.ReadAndDecrypt(w, kKey, object, store_.URL(path));
    if (gz) req.Decompress();
    TransferResult r = req.Do();
    out = w.out;
    return r;
  }

  std::filesystem::path tmp_;
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  BlobStore store_;
  StowkeepReaderWriter arw_;
};

TEST_F(StowkeepTest, EncryptedUploadDownloadsAndDecrypts) {
  // Empty content, and content just past the first segment.
  for (size_t size : {size_t{0}, size_t{(1 << 20) - 50}}) {
    SCOPED_TRACE(size);
    const std::string plain = RandomBytes(size, 3);
    retryhttp::BytesReader src(plain);
    retryhttp::StringWriter copy;
    const TransferResult up =
        arw_.EncryptAndWrite(src, kKey, kObject, store_.URL("/blob?sig=abc"), &copy);
    ASSERT_TRUE(up.ok()) << up.err->Message();
    EXPECT_TRUE(copy.out == plain);
    const auto puts = store_.puts();
    ASSERT_FALSE(puts.empty());
    const BlobStore::Put& put = puts.back();
    EXPECT_EQ(up.n, static_cast<int64_t>(put.body.size()));
    EXPECT_EQ(put.content_length, std::to_string(put.body.size()));
    EXPECT_EQ(put.content_type, "application/octet-stream");
    ExpectNoTempFiles();

    for (bool gz : {false, true}) {
      store_.gzip = gz;
      std::string got;
      const TransferResult down = Download("/blob", got, gz);
      ASSERT_TRUE(down.ok()) << down.err->Message();
      EXPECT_EQ(down.n, static_cast<int64_t>(size));
      EXPECT_TRUE(got == plain);
    }
  }
}

TEST_F(StowkeepTest, RetriedUploadSendsTheSameBytesAgain) {
  store_.Script({500, 503, 200});
  const std::string plain = RandomBytes(200000, 5);
  retryhttp::BytesReader src(plain);
  const TransferResult up = arw_.EncryptAndWrite(src, kKey, kObject, store_.URL("/blob"));
  ASSERT_TRUE(up.ok()) << up.err->Message();
  const auto puts = store_.puts();
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& p : puts) {
    EXPECT_TRUE(p.body == puts[0].body);
    EXPECT_EQ(p.content_length, std::to_string(puts[0].body.size()));
  }
  EXPECT_EQ(up.n, static_cast<int64_t>(puts[0].body.size()));
  ExpectNoTempFiles();
}

// A reader that can neither seek nor tell its length.
class StreamOnly : public retryhttp::Reader {
 public:
  explicit StreamOnly(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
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
  store_.Script({502, 200});
  StreamOnly stream(blob);
  const TransferResult a = arw_.Write(store_.URL("/a"), stream);
  ASSERT_TRUE(a.ok()) << a.err->Message();
  EXPECT_EQ(a.n, 12345);
  store_.Script({502, 200});
  retryhttp::BytesReader seekable(blob);
  const TransferResult b = arw_.Write(store_.URL("/b"), seekable);
  ASSERT_TRUE(b.ok()) << b.err->Message();
  EXPECT_EQ(b.n, 12345);
  const auto puts = store_.puts();
  ASSERT_EQ(puts.size(), 4u);
  for (const auto& p : puts) {
    EXPECT_TRUE(p.body == blob);
    EXPECT_EQ(p.content_length, "12345");
  }
  ExpectNoTempFiles();
}

TEST_F(StowkeepTest, UploadFailures) {
  retryhttp::BytesReader src(std::string("state"));
  store_.Script({201});
  const TransferResult created = arw_.EncryptAndWrite(src, kKey, kObject, store_.URL("/x"));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.err->Message(),
            "bad status code received from stowkeep while persisting encrypted files, expected "
            "200 but was: 201");
  EXPECT_GT(created.n, 0);

  store_.Script({500, 500, 500});
  const TransferResult gave_up =
      arw_.EncryptAndWrite(src, kKey, kObject, store_.URL("/x?X-Signature=secret"));
  ASSERT_FALSE(gave_up.ok());
  EXPECT_THAT(gave_up.err->Message(), HasSubstr("giving up after 3 attempt(s)"));
  EXPECT_THAT(gave_up.err->Message(), testing::Not(HasSubstr("secret")));

  const TransferResult bad_url =
      arw_.EncryptAndWrite(src, kKey, kObject, "http://[::1/blob?X-Signature=secret");
  ASSERT_FALSE(bad_url.ok());
  EXPECT_THAT(bad_url.err->Message(), testing::StartsWith("specified URL was not valid: parse "));
  EXPECT_THAT(bad_url.err->Message(), testing::Not(HasSubstr("secret")));

  const TransferResult bad_key = arw_.EncryptAndWrite(src, "short", kObject, store_.URL("/x"));
  ASSERT_FALSE(bad_key.ok());
  EXPECT_THAT(bad_key.err->Message(), testing::StartsWith("failed encrypting keyset: "));

  struct Broken : retryhttp::Reader {
    Result<size_t> Read(std::span<char>) override { return Fail("disk read failed"); }
  } broken;
  const TransferResult read_failed = arw_.EncryptAndWrite(broken, kKey, kObject, store_.URL("/x"));
  ASSERT_FALSE(read_failed.ok());
  EXPECT_EQ(read_failed.err->Message(), "disk read failed");
  EXPECT_EQ(store_.puts().size(), 4u);  // the 201 and three 500s; nothing for the failures after
  ExpectNoTempFiles();
}

TEST_F(StowkeepTest, DownloadFailures) {
  retryhttp::BytesReader src(std::string("plan json"));
  ASSERT_TRUE(arw_.EncryptAndWrite(src, kKey, kObject, store_.URL("/p")).ok());
  std::string got;

  store_.ScriptBody(403, "access\ndenied");
  TransferResult r = Download("/p", got);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(),
            "unexpected status code received when attempting download: 403. response body: "
            "access\\ndenied");

  store_.ScriptBody(404, std::string(10000, 'x'));
  r = Download("/p", got);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err->Message(), testing::EndsWith("response body: " + std::string(4096, 'x')));

  r = Download("/p", got, /*gz=*/true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "gzip: invalid header");
  {
    std::lock_guard l(log_->mu);
    EXPECT_THAT(log_->text, HasSubstr("failed to decompress stowkeep response"));
  }

  retryhttp::StringWriter none;
  r = arw_.ReadAndDecrypt(none, kKey, kObject, "http://[::1/p?X-Signature=secret").Do();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err->Message(), testing::Not(HasSubstr("secret")));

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
  ASSERT_TRUE(arw_.EncryptAndWrite(src, kKey, kObject, store_.URL("/w")).ok());
  retryhttp::Header h;
  h.Set("X-Token", "t-1");
  retryhttp::StringWriter out;
  const TransferResult r =
      arw_.ReadAndDecrypt(out, kKey, kObject, store_.URL("/w")).WithHeaders(h).Do();
  ASSERT_TRUE(r.ok()) << r.err->Message();
  EXPECT_EQ(out.out, "archive");
  EXPECT_EQ(store_.last_token(), "t-1");
}

}  // namespace
}  // namespace zvk::hyok::crypto
