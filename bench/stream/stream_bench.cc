// Write latency of the output stream while its sink is slow: writes must only copy into memory,
// however long each chunk upload takes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "internal/stream/stream.h"
#include "test/fakes/http_server.h"

namespace {

using namespace std::chrono_literals;

void BM_WriteWhileSinkIsSlow(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  zvk::fakes::HttpServer sink([delay](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    res.status = 200;
  });
  char tmpl[] = "/tmp/zvk-stream-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto client = zvk::retryhttp::NewClient();
  client->Logger = std::monostate{};
  auto s = zvk::stream::New({.Telemetry = {},
                             .HttpClient = client,
                             .Url = sink.URL("/log"),
                             .TempDir = dir,
                             .TraceDescription = "bench"})
               .value();
  const std::string line(200, 'x');
  int64_t slow = 0;
  std::chrono::nanoseconds worst{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s->Write(line));
    const auto took = std::chrono::steady_clock::now() - start;
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    slow += took > 1ms ? 1 : 0;
  }
  // The slowest single write and how many took over a millisecond.
  state.counters["worst_us"] = static_cast<double>(worst.count()) / 1000.0;
  state.counters["writes_over_1ms"] = static_cast<double>(slow);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
  (void)s->Close();  // after the timed loop: the uploads are not what is measured
  std::filesystem::remove_all(dir);
}
// Sink answering each chunk after 0, 50 and 200 ms. 4 MB of output per run: each full chunk
// is delivered with the few bytes past it as a second chunk, so this stays well inside the
// queue's 1024 chunks and what is measured is the writer alone, not the designed back-pressure.
BENCHMARK(BM_WriteWhileSinkIsSlow)
    ->Arg(0)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(20000)
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
