// Reading plan-like JSON of 10 MB and 200 MB into the exact-number document, next to
// nlohmann::json::parse on the same bytes, and the fast job-body reader on 10 MB with and without
// one zero written as a float (which it reads as fast as the rest): throughput (bytes_per_second) and the heap growth
// while reading (peak_MiB: the most held at once above the level before reading; kept_MiB: what
// the parsed value holds afterwards).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/json/fast.h"
#include "lib/json/value.h"

// Live heap bytes of the process and their peak, counted by the replaced operator new while
// g_count is set (only around the one parse that measures memory, so that counting does not
// weigh on the timed parses).
static std::atomic<bool> g_count{false};
static std::atomic<int64_t> g_live{0};
static std::atomic<int64_t> g_peak{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  if (!g_count.load(std::memory_order_relaxed)) return p;
  int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                 static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (g_count.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

// A plan in the shape the CLI writes: format versions, planned values and resource changes with
// nested before/after objects, long integers, decimals with trailing zeros, escaped strings.
std::string MakePlan(size_t bytes) {
  std::string out = R"({"format_version":"1.2","zorvane_version":"1.9.0","resource_changes":[)";
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"address":"aws_instance.web[{0}]","mode":"managed","type":"aws_instance",)"
        R"("name":"web","index":{0},"provider_name":"registry.example.com/hashicorp/aws",)"
        R"("change":{{"actions":["create"],"before":null,"after":{{"ami":"ami-0123456789abcdef0",)"
        R"("instance_type":"t3.micro","tags":{{"Name":"web-{0}","env":"prod","owner":"team-a"}},)"
        R"("cpu_credits":1.50,"serial":1234567890123456789012345,"monitoring":false,)"
        R"("ebs_block_device":[{{"device_name":"/dev/sdb","volume_size":100,"encrypted":true,)"
        R"("iops":3000,"throughput":125.0}}],"user_data":"#!/bin/bash\necho \"hello {0}\"\n",)"
        R"("security_groups":["sg-0a1b2c3d","sg-4e5f6a7b"]}},"after_unknown":{{"id":true,)"
        R"("arn":true,"ebs_block_device":[{{"volume_id":true}}]}},"before_sensitive":false,)"
        R"("after_sensitive":{{"tags":{{}},"user_data":true}}}}}})",
        i);
  }
  out += "]}";
  return out;
}

const std::string& Plan(int64_t mib) {
  static std::string plan10 = MakePlan(10u << 20);
  if (mib == 10) return plan10;
  static std::string plan200 = MakePlan(200u << 20);
  return plan200;
}

template <class Parse>
void Measure(benchmark::State& state, Parse parse) {
  const std::string& text = Plan(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  g_live.store(0);
  g_peak.store(0);
  g_count.store(true);
  double peak = 0, kept = 0;
  {
    auto v = parse(text);
    benchmark::DoNotOptimize(v);
    peak = static_cast<double>(g_peak.load()) / (1 << 20);
    kept = static_cast<double>(g_live.load()) / (1 << 20);
    g_count.store(false);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["peak_MiB"] = peak;
  state.counters["kept_MiB"] = kept;
  state.counters["input_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

void BM_Exact(benchmark::State& state) {
  Measure(state, [](const std::string& text) {
    auto doc = zvk::json::Document::ParseView(text);
    if (!doc) std::abort();
    return std::move(*doc);
  });
}

void BM_Nlohmann(benchmark::State& state) {
  Measure(state, [](const std::string& text) { return nlohmann::json::parse(text); });
}

// The fast reader, which lets its text go: each run reads a fresh copy, made outside the clock.
// The plan's integers beyond 64 bits (which the fast reader leaves to the tolerant one) are
// shortened. Argument 1: with one `"cost": 0.0` at the end of the plan.
void BM_Fast(benchmark::State& state) {
  std::string text = Plan(state.range(0));
  constexpr std::string_view kLong = "1234567890123456789012345";
  for (size_t at = text.find(kLong); at != std::string::npos; at = text.find(kLong, at)) {
    text.replace(at, kLong.size(), "12345678901234567");
  }
  if (state.range(1) != 0) text.insert(text.size() - 1, R"(,"cost":0.0)");
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    nlohmann::json v;
    state.ResumeTiming();
    if (!zvk::json::ParseFast(copy, v)) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Writing the document back through the shared writer, for scale.
void BM_ExactWrite(benchmark::State& state) {
  const std::string& text = Plan(state.range(0));
  auto doc = zvk::json::Document::ParseView(text);
  if (!doc) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(zvk::json::Marshal(doc->root()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_Exact)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exact)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fast)->Args({10, 0})->Args({10, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactWrite)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
