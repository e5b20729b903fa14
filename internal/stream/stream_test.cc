#include "internal/stream/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "internal/telemetry/memory_scope.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/http_server.h"

namespace zvk::stream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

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
  // Called before a PATCH is answered, outside the lock; may hold the answer back.
  std::function<void(int patch_index)> before_patch = [](int) {};
  int patches = 0;
  fakes::HttpServer srv{[this](const httplib::Request& req, httplib::Response& res) {
    int index = -1;
    if (req.method == "PATCH") {
      std::lock_guard lock(mu);
      index = patches++;
    }
    if (index >= 0) before_patch(index);
    std::lock_guard lock(mu);
    calls.push_back({req.method, req.body});
    res.status = index >= 0 ? patch_status(index) : 200;
  }};
};

struct Fixture : ::testing::Test {
  Fixture() {
    char tmpl[] = "/tmp/zvk-stream-XXXXXX";
    dir = mkdtemp(tmpl);
    EXPECT_TRUE(scope.made);
    client = retryhttp::NewClient();
    client->Logger = std::monostate{};
    client->RetryMax = 1;
    client->Sleeper = [](const Context&, std::chrono::nanoseconds) { return true; };
  }
  ~Fixture() override { fs::remove_all(dir); }
  std::shared_ptr<Stream> Open(std::string temp = "") {
    return New({.Telemetry = scope.tel,
                .HttpClient = client,
                .Url = sink.srv.URL("/log?sig=x"),
                .TempDir = temp.empty() ? dir : temp,
                .TraceDescription = "stream"})
        .value();
  }
  Sink sink;  // outlives the client, whose pooled connection it would otherwise wait for
  std::string dir;
  telemetry::MemoryScope scope{/*json=*/false, "trace"};
  std::shared_ptr<telemetry::MemoryLog> log = scope.out;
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
  EXPECT_THAT(text, HasSubstr("[TRACE] cli: line one\n"));
  EXPECT_THAT(text, HasSubstr("[TRACE] cli: line two\n"));
  EXPECT_THAT(text, HasSubstr("[DEBUG] output_stream: Output stream has stopped"));
}

// A log's addresses lose their user information and query, also when a write ends inside one:
// a line is redacted once it has ended, a message ends the line before it, and Close sends a
// line that never ended.
TEST_F(Fixture, AddressesLeaveWithoutCredentials) {
  auto s = Open();
  ASSERT_TRUE(s->Write("Error: fetching git::https://bob:pass").has_value());
  ASSERT_TRUE(s->Write("word@host.test/r.git?ref=main&X-Sig=sig-1//dir failed\n").has_value());
  ASSERT_TRUE(s->Write("cut at https://bob:pass2@host.test/a?t=sig-2").has_value());
  s->WriteSystemMessage("fetch https://host.test/b?t=sig-3 again");
  ASSERT_TRUE(s->Write("last https://host.test/c?t=sig-4").has_value());
  ASSERT_TRUE(s->Close().has_value());
  std::string streamed;
  for (const std::string& p : sink.Patches()) streamed += p;
  const std::string full = sink.Calls().back().body;
  const std::string want =
      "Error: fetching git::https://host.test/r.git//dir failed\ncut at https://host.test/a\n"
      "\x1b[95m------------ System Message ------------\n\x1b[97mfetch https://host.test/b "
      "again\n\x1b[95m----------------------------------------\n\x1b[0mlast https://host.test/c";
  EXPECT_EQ(full, "\x02" + want + "\x03");
  EXPECT_EQ(streamed, "\x02" + want + "\x03");
  EXPECT_THAT(log->Text(), ::testing::Not(HasSubstr("sig-")));
}

// The output-copy task of a command and the status task (cancel messages) write at once: every
// write lands whole, and writes after Close are dropped without harm.
TEST_F(Fixture, ConcurrentWritesAndSystemMessagesStayWhole) {
  auto s = Open();
  constexpr int kLines = 2000, kMessages = 50;
  std::jthread out([&] {
    for (int i = 0; i < kLines; ++i) (void)s->Write("output line of the command\n");
  });
  std::jthread sys([&] {
    for (int i = 0; i < kMessages; ++i) s->WriteSystemMessage("Cancel received {}", i);
  });
  out.join();
  sys.join();
  ASSERT_TRUE(s->Close().has_value());
  (void)s->Write("late\n");
  s->WriteSystemMessage("late");
  const std::string full = sink.Calls().back().body;
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_THAT(full, HasSubstr(fmt::format("\x1b[97mCancel received {}\n\x1b[95m---", i)));
  }
  std::string rest = full;
  for (std::string_view banner : {"\n\x1b[95m------------ System Message ------------\n\x1b[97m",
                                  "\n\x1b[95m----------------------------------------\n\x1b[0m"}) {
    size_t n = 0;
    for (size_t at = rest.find(banner); at != std::string::npos; at = rest.find(banner, at)) {
      rest.erase(at, banner.size());
      ++n;
    }
    EXPECT_EQ(n, static_cast<size_t>(kMessages));
  }
  size_t lines = 0;
  for (size_t at = rest.find("output line of the command\n"); at != std::string::npos;
       at = rest.find("output line of the command\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kLines));
  EXPECT_THAT(full, ::testing::Not(HasSubstr("late")));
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

TEST_F(Fixture, StreamingGoesOnAfterAFailedChunk) {
  // The second PATCH fails on both of the client's attempts; the sink then recovers.
  sink.patch_status = [](int i) { return i == 1 || i == 2 ? 500 : 200; };
  auto s = Open();
  const std::string c(16384, 'c'), d(16384, 'd'), e(16384, 'e');
  ASSERT_TRUE(s->Write(c + d + e).has_value());
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_THAT(sink.Patches(), ::testing::ElementsAre("\x02", c, c, d, e, "\x03"));
  EXPECT_EQ(s->SkippedChunks(), 0);
  const std::string text = log->Text();
  EXPECT_THAT(text, HasSubstr("Failed uploading output stream chunk"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("sig=x")));
  EXPECT_EQ(sink.Calls().back().body, "\x02" + c + d + e + "\x03");

  // Each upload is timed, measured and traced in the "output_stream" scope.
  auto m = scope.Metrics();
  for (const char* name : {"zvk_agent.core.output_stream.upload_chunk.milliseconds",
                           "zvk_agent.core.output_stream.upload_chunk.bytes",
                           "zvk_agent.core.output_stream.upload_full.milliseconds",
                           "zvk_agent.core.output_stream.upload_full.bytes"}) {
    EXPECT_TRUE(m.contains(name)) << name;
  }
  std::map<std::string, int> spans;
  for (const auto& span : scope.Spans()) ++spans[span.name];
  EXPECT_EQ(spans["stream"], 1);
  EXPECT_EQ(spans["Upload output chunk"], 5);
  EXPECT_EQ(spans["Upload full output"], 1);
}

TEST_F(Fixture, SlowSinkNeverHoldsWriters) {
  // The first PATCH is held until the writers are done; every chunk beyond the upload queue is
  // dropped, counted, and still part of the full log.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  sink.before_patch = [released](int i) {
    if (i == 0) released.wait();
  };
  auto s = Open();
  const size_t chunks = Stream::kUploadQueueSize + 100;
  std::string all;
  for (size_t i = 0; i < chunks; ++i) {
    const std::string chunk(16384, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(s->Write(chunk).has_value());
    all += chunk;
  }
  for (int i = 0; i < 1000 && s->SkippedChunks() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(s->SkippedChunks(), 0);
  release.set_value();
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(sink.Calls().back().body, "\x02" + all + "\x03");
  // Every chunk was either sent or counted.
  EXPECT_EQ(static_cast<int64_t>(sink.Patches().size()) + s->SkippedChunks(),
            static_cast<int64_t>(chunks) + 2);
  auto m = scope.Metrics();
  EXPECT_TRUE(m.contains("zvk_agent.core.output_stream.upload_chunk.skipped"));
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

// Against a sink that takes the bodies and never answers, every chunk and the full upload time
// out after their body has gone out, so that Close returns (the client's retry included).
TEST_F(Fixture, UploadsEndAgainstASinkThatNeverAnswers) {
  auto peer = std::make_unique<fakes::HostilePeer>();
  auto transport = std::dynamic_pointer_cast<retryhttp::Transport>(client->HttpClient->Transport);
  ASSERT_TRUE(transport);
  transport->ResponseHeaderTimeout = 300ms;
  auto s = New({.Telemetry = scope.tel,
                .HttpClient = client,
                .Url = peer->URL("/log?sig=x"),
                .TempDir = dir,
                .TraceDescription = "stream"})
               .value();
  ASSERT_TRUE(s->Write("first line\n"));
  auto closed = std::async(std::launch::async, [&] { return s->Close(); });
  // A generous bound: a request left waiting for ever fails the test instead of hanging it.
  const bool ended = closed.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended);
  if (!ended) peer->Refuse();
  EXPECT_TRUE(closed.get());
  size_t puts = 0;
  for (const auto& r : peer->Requests()) {
    if (r.Method != "PUT") continue;
    ++puts;
    EXPECT_GT(r.BodyBytes, std::string("first line\n").size());
  }
  EXPECT_EQ(puts, 2u);  // the attempt and its retry
  EXPECT_THAT(log->Text(), HasSubstr("net/http: timeout awaiting response headers"));
}

}  // namespace
}  // namespace zvk::stream
