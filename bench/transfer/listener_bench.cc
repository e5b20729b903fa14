// What hostile clients cost the local listeners' HTTP server, with the proxy's bounds (64
// connections, 8 workers, the default deadlines): the time a normal request takes beside 64
// clients that read a 100 MB answer at 1 B/s (and beside none, the yardstick), and the rate of a
// large upload beside them (and beside none).
//
//   ZVK_LISTENER_BENCH_UPLOAD_BYTES  bytes of the upload (default 600 MiB)
//   ZVK_BENCH_DIR                    where uploads are spooled (default the temp directory)

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/httpserver/httpserver.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/raw_http.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t EnvBytes(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : fallback;
}

std::string SpoolDir() {
  const char* dir = std::getenv("ZVK_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : std::filesystem::temp_directory_path().string();
}

// The proxy's bounds; "/large" answers 100 MB, "/up" reads its body and answers its size, any
// other path "ok".
std::unique_ptr<zvk::httpserver::Server> StartServer() {
  zvk::httpserver::Options o{.HeadLimit = size_t{1} << 20, .SpoolDir = SpoolDir()};
  o.OnRequest = [](zvk::httpserver::Request& req, zvk::httpserver::Response& res) {
    if (req.Path() == "/large") {
      auto left = std::make_shared<uint64_t>(100'000'000);
      res.StreamLength = *left;
      res.Stream = [left](std::span<char> buf) -> zvk::Result<size_t> {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), *left));
        std::fill_n(buf.data(), n, 'L');
        *left -= n;
        return n;
      };
      return;
    }
    if (req.Path() == "/up") {
      std::vector<char> buf(size_t{1} << 20);
      uint64_t total = 0;
      for (;;) {
        auto n = req.ReadBody(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      res.Body = std::to_string(total);
      return;
    }
    res.Body = "ok";
  };
  auto s = zvk::httpserver::Server::Start(std::move(o));
  if (!s) std::abort();
  return std::move(*s);
}

std::unique_ptr<zvk::fakes::HostileClients> SlowReaders(int port, int n) {
  if (n == 0) return nullptr;
  auto readers = std::make_unique<zvk::fakes::HostileClients>(
      "127.0.0.1", port, n,
      zvk::fakes::HostileClientOptions{.Kind = zvk::fakes::ClientHostility::kSlowReader,
                                       .Request = "GET /large HTTP/1.1\r\nHost: a\r\n\r\n",
                                       .ReadBytes = 1,
                                       .Every = std::chrono::seconds(1)});
  readers->WaitAnswered(static_cast<size_t>(n), std::chrono::seconds(60));
  return readers;
}

// Seconds of one normal request (connect, ask, whole answer) beside range(0) slow readers.
void BM_NormalRequestBesideSlowReaders(benchmark::State& state) {
  auto srv = StartServer();
  auto readers = SlowReaders(srv->Port(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto start = Clock::now();
    zvk::fakes::RawConn conn("127.0.0.1", srv->Port());
    if (!conn.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n")) state.SkipWithError("not sent");
    if (conn.ReadAnswer().Body != "ok") state.SkipWithError("not answered");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_NormalRequestBesideSlowReaders)
    ->Arg(0)
    ->Arg(64)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// An upload at full rate, received whole and read by its handler, beside range(0) slow readers.
void BM_UploadBesideSlowReaders(benchmark::State& state) {
  const uint64_t size =
      static_cast<uint64_t>(EnvBytes("ZVK_LISTENER_BENCH_UPLOAD_BYTES", int64_t{600} << 20));
  auto srv = StartServer();
  auto readers = SlowReaders(srv->Port(), static_cast<int>(state.range(0)));
  const std::string piece(size_t{1} << 20, 'u');
  for (auto _ : state) {
    const auto start = Clock::now();
    zvk::fakes::RawConn conn("127.0.0.1", srv->Port());
    bool sent = conn.Send("PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) +
                          "\r\n\r\n");
    for (uint64_t done = 0; sent && done < size; done += piece.size()) {
      sent = conn.Send(std::string_view(piece).substr(
          0, static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done))));
    }
    if (!sent || conn.ReadAnswer(std::chrono::minutes(10)).Body != std::to_string(size)) {
      state.SkipWithError("the upload failed");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["MBps"] = static_cast<double>(size) / 1e6 / seconds;
  }
}
BENCHMARK(BM_UploadBesideSlowReaders)
    ->Arg(0)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
