// Sanitizing and rendering generated plans of about 10 MB and 200 MB, next to
// nlohmann::json::parse of the same bytes: throughput (bytes_per_second) and the growth of the
// resident set during one run (growth_MiB: peak resident size above the size before the run,
// measured once outside the timed runs, in a fresh process, by resetting the kernel's
// high-water mark).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/redactor/render.h"
#include "internal/sanitizer/sanitizer.h"
#include "lib/zvjson/codec.h"

namespace {

// A plan with planned values whose resources mark some attributes sensitive, and resource
// changes with sensitive members in their after values; numbers of every form.
std::string GeneratePlan(std::size_t target) {
  std::string resources, changes;
  for (std::size_t i = 0; resources.size() + changes.size() < target; ++i) {
    if (i > 0) {
      resources += ',';
      changes += ',';
    }
    std::string values = fmt::format(
        R"({{"id":"i-{0:08x}","name":"node-{0}","password":"p{0}<secret>","port":{1},)"
        R"("weight":{0}.50,"big":9007199254740993{0},"labels":{{"team":"core","tier":"t{2}"}},)"
        R"("disks":[{{"size":100,"iops":3000,"key":"k{0}"}},{{"size":20.0,"iops":1e3,"key":"x"}}],)"
        R"("script":"#!/bin/sh\necho \"hi {0}\"\n"}})",
        i, 8000 + i % 1000, i % 7);
    resources += fmt::format(
        R"({{"address":"compute.node[{0}]","mode":"managed","type":"compute","name":"node",)"
        R"("index":{0},"provider_name":"registry.example/acme/compute","schema_version":2,)"
        R"("values":{1},"sensitive_values":{{"password":true,"disks":[{{"key":true}},{{}}],)"
        R"("labels":{{}}}}}})",
        i, values);
    changes += fmt::format(
        R"({{"address":"compute.node[{0}]","mode":"{2}","type":"compute","name":"node",)"
        R"("index":{0},"provider_name":"registry.example/acme/compute","change":{{)"
        R"("actions":["update"],"before":{1},"after":{1},"after_unknown":{{"id":true}},)"
        R"("before_sensitive":{{"password":true,"disks":[{{"key":true}},{{}}]}},)"
        R"("after_sensitive":{{"password":true,"disks":[{{"key":true}},{{"key":false}}],"labels":{{}}}}}}}})",
        i, values, i % 5 == 0 ? "data" : "managed");
  }
  return R"({"format_version":"1.2","zorvane_version":"1.14.0","planned_values":{"root_module":)"
         R"({"resources":[)" +
         resources + R"(]}},"resource_changes":[)" + changes + "]}";
}

constexpr std::string_view kSchemas =
    R"({"format_version":"1.0","provider_schemas":{"registry.example/acme/compute":{)"
    R"("provider":{"version":0,"block":{"attributes":{"region":{"type":"string","optional":true}}}},)"
    R"("resource_schemas":{"compute":{"version":2,"block":{"attributes":{"password":{)"
    R"("type":"string","sensitive":true,"description":"the password"}}}}},)"
    R"("data_source_schemas":{"compute":{"version":0,"block":{}}}}}})";

const std::string& Plan(std::int64_t mib) {
  static std::string small = GeneratePlan(10u << 20);
  if (mib == 10) return small;
  static std::string large = GeneratePlan(200u << 20);
  return large;
}

std::int64_t StatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

void NlohmannParse(std::string plan) {
  auto v = nlohmann::json::parse(plan);
  benchmark::DoNotOptimize(v);
}

void SanitizePlan(std::string plan) {
  zvk::sanitizer::ZorvaneSanitizer s;
  zvk::sanitizer::SanitizationOptions opts;
  opts.Salt = "benchmark";
  opts.SaltWithPath = true;
  std::string out;
  if (!s.SanitizePlan(plan, out, opts)) std::abort();
  benchmark::DoNotOptimize(out);
}

void Render(std::string plan) {
  zvk::feature::Flags flags;
  flags.Set("redacted-plan-prune", true);
  const std::size_t size = plan.size();
  auto r = zvk::redactor::NewJsonPlanRenderer(flags, {}, std::move(plan), std::string(kSchemas));
  if (!r) std::abort();
  auto rp = (*r)->Render();
  if (!rp) std::abort();
  std::string text;
  text.reserve(size);
  zvk::zvjson::Encoder e(text);
  zvk::zvjson::Encode(e, *rp);
  if (!e.Finish()) std::abort();
  benchmark::DoNotOptimize(text);
}

struct Operation {
  const char* name;
  void (*fn)(std::string);
};
constexpr Operation kOperations[] = {
    {"nlohmann", NlohmannParse}, {"sanitize", SanitizePlan}, {"render", Render}};

constexpr std::string_view kGrowthFlag = "--measure-growth";

// In a process of its own: the peak resident growth in KiB during one run of `op` on the plan of
// `mib`, printed to standard output.
int MeasureGrowth(std::string_view op, std::int64_t mib) {
  for (const Operation& o : kOperations) {
    if (op != o.name) continue;
    std::string input = Plan(mib);
    malloc_trim(0);
    const std::int64_t before = StatusKiB("VmRSS:");
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);  // resets the peak (VmHWM) to the current size
      std::fclose(f);
    }
    o.fn(std::move(input));
    std::printf("%lld\n", static_cast<long long>(StatusKiB("VmHWM:") - before));
    return 0;
  }
  return 2;
}

// The peak resident growth during one run of `op`, in MiB. It is measured in a fresh process
// running this program, so that no memory that earlier runs freed (and the allocator kept, in
// one arena per worker thread) hides part of the growth, by a different amount from run to run.
double ResidentGrowth(const char* op, std::int64_t mib) {
  const std::string cmd = fmt::format("/proc/{}/exe {} {} {}", getpid(), kGrowthFlag, op, mib);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long long kib = -1;
  if (std::fscanf(p, "%lld", &kib) != 1) kib = -1;
  pclose(p);
  return static_cast<double>(kib) / 1024.0;
}

// Times an operation on the plan; it takes the plan's bytes as a string of its own, made outside
// the timing (a caller reads the file into a buffer it hands over).
void Run(benchmark::State& state, const Operation& op) {
  const std::string& plan = Plan(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::string input = plan;
    state.ResumeTiming();
    op.fn(std::move(input));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plan.size()));
  state.counters["growth_MiB"] = ResidentGrowth(op.name, state.range(0));
  state.counters["input_MiB"] = static_cast<double>(plan.size()) / (1 << 20);
}

void BM_NlohmannParse(benchmark::State& state) { Run(state, kOperations[0]); }
void BM_SanitizePlan(benchmark::State& state) { Run(state, kOperations[1]); }
void BM_Render(benchmark::State& state) { Run(state, kOperations[2]); }

// Rates against wall-clock time: the CPU time measured is the calling thread's alone, which
// leaves out the work of the renderer's (and sanitizer's) worker threads.
BENCHMARK(BM_NlohmannParse)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizePlan)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizePlan)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == kGrowthFlag) return MeasureGrowth(argv[2], std::atoll(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
