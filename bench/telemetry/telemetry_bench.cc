// Cost of one counter increment through a telemetry scope four nodes deep (root, core, job,
// step), from 1 and 8 threads: with an exporting meter (the instrument's aggregation is shared by
// all threads), with node attributes, and without a collector (a detached node: one branch).
#include <benchmark/benchmark.h>

#include "internal/telemetry/metrics/metrics.h"
#include "internal/telemetry/otel/metric.h"
#include "internal/telemetry/telemetry.h"

namespace zvk::telemetry {
namespace {

struct Tree {
  std::shared_ptr<otel::ManualReader> reader = std::make_shared<otel::ManualReader>();
  std::shared_ptr<otel::MeterProvider> provider = otel::MeterProvider::Create({}, reader);
  metrics::MetricsPtr root = metrics::Metrics::New(provider->GetMeter("zvk_agent"), "zvk_agent");
  metrics::MetricsPtr leaf = root->NewChild("core")->NewChild("policy")->NewChild("download");
};

Tree& Shared() {
  static Tree* t = new Tree();
  return *t;
}

void BM_CounterDepth4(benchmark::State& state) {
  auto& leaf = Shared().leaf;
  for (auto _ : state) leaf->IncrementCounter("chunks", 1);
}
BENCHMARK(BM_CounterDepth4)->Threads(1)->Threads(8)->UseRealTime();

Tree& WithAttributes() {
  static Tree* t = [] {
    auto* t = new Tree();
    t->root->NewChild("core");  // a sibling: not on the path
    t->leaf->SetAttribute("job_type", "plan");
    t->leaf->SetAttribute("organization_name", "acme");
    return t;
  }();
  return *t;
}

void BM_CounterDepth4WithAttributes(benchmark::State& state) {
  auto& leaf = WithAttributes().leaf;
  for (auto _ : state) leaf->IncrementCounter("chunks", 1);
}
BENCHMARK(BM_CounterDepth4WithAttributes)->Threads(1)->Threads(8)->UseRealTime();

// Through the telemetry value, as components call it, without a collector configured.
void BM_CounterDepth4NoCollector(benchmark::State& state) {
  static const Telemetry scope =
      Telemetry().NewChild("core").NewChild("policy").NewChild("download");
  for (auto _ : state) scope.IncrementCounter("chunks", 1);
}
BENCHMARK(BM_CounterDepth4NoCollector)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace zvk::telemetry

BENCHMARK_MAIN();
