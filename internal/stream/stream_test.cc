#include "internal/stream/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test/fakes/http_server.h"

namespace zvk::stream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class Buffer : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard g(mu);
    out += b;
    return b.size();
  }
  std::string Text() {
    std::lock_guard g(mu);
    return out;
  }
  std::mutex mu;
  std::string out;
};

// Records every request; answers PATCHes with `patch_status` (set per test).
struct Sink {
  struct Call {
    std::string method, body;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> Patches() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.method == "PATCH") out.push_back(c.body);
    }
    return out;
  }
  std::mutex mu;
  std::vector<Call> calls;
  std::function<int(int patch_index)> patch_status = [](int) { return 200; };
  int patches = 0;
  fakes::HttpServer srv{[this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    calls.push_back({req.method, req.body});
    res.status = req.method == "PATCH" ? patch_status(patches++) : 200;
  }};
};

struct Fixture : ::testing::Test {
  Fixture() {
    char tmpl[] = "/tmp/zvk-stream-XXXXXX";
    dir = mkdtemp(tmpl);
    mvlog::LoggerOptions o;
    o.Name = "job";
    o.Level = mvlog::Level::kTrace;
    o.Output = log;
    o.DisableTime = true;
    logger = mvlog::New(o);
    client = retryhttp::NewClient();
    client->Logger = std::monostate{};
    client->RetryMax = 1;
    client->Sleeper = [](const Context&, std::chrono::nanoseconds) { return true; };
  }
  ~Fixture() override { fs::remove_all(dir); }
  std::shared_ptr<Stream> Open(std::string temp = "") {
    return New({.Telemetry = logger,
                .HttpClient = client,
                .Url = sink.srv.URL("/log?sig=x"),
                .TempDir = temp.empty() ? dir : temp,
                .TraceDescription = "stream"})
        .value();
  }
  Sink sink;  // outlives the client, whose pooled connection it would otherwise wait for
  std::string dir;
  std::shared_ptr<Buffer> log = std::make_shared<Buffer>();
  mvlog::LoggerPtr logger;
  std::shared_ptr<retryhttp::Client> client;
};

TEST_F(Fixture, EmptyStreamSendsMarkersAndFullLog) {
  auto s = Open();
  ASSERT_TRUE(s->Close().has_value());
  const auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method + calls[0].body, "PATCH\x02");
  EXPECT_EQ(calls[1].method + calls[1].body, "PATCH\x03");
  EXPECT_EQ(calls[2].method + calls[2].body, "PUT\x02\x03");
  EXPECT_FALSE(fs::exists(dir + "/output-buffer"));
  EXPECT_TRUE(s->Close().has_value());  // a second close does nothing
}

TEST_F(Fixture, ChunksLinesAndSystemMessages) {
  auto s = Open();
  ASSERT_EQ(s->Write(std::string(40000, 'a')).value(), 40000u);
  ASSERT_TRUE(s->Write("line one\nline two\n").has_value());
  s->WriteSystemMessage("hello [white] {}", 42);
  ASSERT_TRUE(s->Close().has_value());
  const auto patches = sink.Patches();
  ASSERT_GE(patches.size(), 6u);
  EXPECT_EQ(patches[0], "\x02");
  EXPECT_EQ(patches[1].size(), 16384u);
  EXPECT_EQ(patches[2].size(), 16384u);
  EXPECT_EQ(patches[3].size(), 7232u);
  EXPECT_EQ(patches.back(), "\x03");
  const std::string banner =
      "\n\x1b[95m------------ System Message ------------\n\x1b[97mhello [white] 42\n"
      "\x1b[95m----------------------------------------\n\x1b[0m";
  std::string streamed;
  for (size_t i = 4; i + 1 < patches.size(); ++i) streamed += patches[i];
  EXPECT_EQ(streamed, "line one\nline two\n" + banner);
  const auto calls = sink.Calls();
  EXPECT_EQ(calls.back().method, "PUT");
  EXPECT_EQ(calls.back().body,
            "\x02" + std::string(40000, 'a') + "line one\nline two\n" + banner + "\x03");
  const std::string text = log->Text();
  EXPECT_THAT(text, HasSubstr("[TRACE] cli: line one\n[TRACE] cli: line two\n"));
  EXPECT_THAT(text, HasSubstr("[DEBUG] output_stream: Output stream has stopped"));
}

TEST_F(Fixture, RefusedStreamingStillUploadsFullLog) {
  sink.patch_status = [](int i) { return i == 1 ? 413 : 200; };
  auto s = Open();
  ASSERT_TRUE(s->Write(std::string(20000, 'b')).has_value());
  ASSERT_TRUE(s->Write("more").has_value());
  ASSERT_TRUE(s->Close().has_value());
  const auto patches = sink.Patches();
  ASSERT_EQ(patches.size(), 2u);     // the start marker and the refused chunk
  EXPECT_EQ(s->SkippedChunks(), 3);  // the rest of the data, "more" and the end marker
  EXPECT_EQ(sink.Calls().back().body, "\x02" + std::string(20000, 'b') + "more\x03");
  EXPECT_THAT(log->Text(), HasSubstr("[WARN]  output_stream: Output log too large for streaming"));
}

TEST_F(Fixture, FailingSinkIsLoggedOnceAndNeverBlocksWriters) {
  sink.patch_status = [](int i) { return i == 0 ? 200 : 500; };
  auto s = Open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Write(std::string(16384, 'c')).has_value());
  ASSERT_TRUE(s->Close().has_value());
  const std::string text = log->Text();
  size_t n = 0;
  for (size_t at = 0;
       (at = text.find("Failed uploading output stream chunk", at)) != std::string::npos; ++at) {
    ++n;
  }
  EXPECT_EQ(n, 1u);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("sig=x")));
  EXPECT_EQ(sink.Calls().back().method, "PUT");
}

TEST_F(Fixture, MissingBufferDirectoryStillDrains) {
  sink.patch_status = [](int i) { return i == 0 ? 200 : 413; };
  auto s = Open(dir + "/does/not/exist");
  // Far more than the queue holds: writers must not wait for ever.
  const std::string mib(1 << 20, 'd');
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(s->Write(mib).has_value());
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_THAT(log->Text(), HasSubstr("Failed setting up temp log file"));
  for (const auto& c : sink.Calls()) EXPECT_EQ(c.method, "PATCH");
}

}  // namespace
}  // namespace zvk::stream
