// Cost of one log entry: below the level (should be a few ns), and written as a plain line or a
// JSON object to an output that discards it.
#include <benchmark/benchmark.h>

#include <chrono>

#include "lib/mvlog/logger.h"

namespace zvk::mvlog {
namespace {

class Discard : public Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    benchmark::DoNotOptimize(b.data());
    return b.size();
  }
};

LoggerPtr Make(bool json) {
  return New({.Name = "core", .Output = std::make_shared<Discard>(), .JSONFormat = json});
}

void BM_DisabledEntryNoPairs(benchmark::State& state) {
  auto log = Make(false);
  for (auto _ : state) log->Debug("polling for jobs");
}
BENCHMARK(BM_DisabledEntryNoPairs);

void BM_DisabledEntry(benchmark::State& state) {
  auto log = Make(false);
  for (auto _ : state) log->Debug("polling for jobs", {"job_type", "plan", "attempt", 3});
}
BENCHMARK(BM_DisabledEntry);

void Entry(Logger& log) {
  log.Info("job finished", {"job_type", "plan", "job_id", "run-abc123", "status", "two words",
                            "duration", std::chrono::milliseconds(1250)});
}

void BM_PlainEntry(benchmark::State& state) {
  auto log = Make(false)->With({"agent", "agent-1"});
  for (auto _ : state) Entry(*log);
}
BENCHMARK(BM_PlainEntry);

void BM_JSONEntry(benchmark::State& state) {
  auto log = Make(true)->With({"agent", "agent-1"});
  for (auto _ : state) Entry(*log);
}
BENCHMARK(BM_JSONEntry);

}  // namespace
}  // namespace zvk::mvlog

BENCHMARK_MAIN();
