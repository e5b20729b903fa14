// The provider schema document of a prepare job: a generated schema set of about 64 MiB (the
// bound of one provider's reply) has its documentation removed and is written as the JSON
// document, beside nlohmann-json dumping the same document from its parsed tree. Reports the
// document's bytes per second and the peak resident growth during one conversion.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/components/stacks/jsonprovider/jsonprovider.h"

namespace {

namespace deps = ::zorvane1::dependencies;
using zvk::jsonprovider::ProviderSchemas;

void FillBlock(deps::Schema_Block& b, int seed, int depth) {
  b.mutable_description()->set_description(std::string(200, 'd'));
  for (int i = 0; i < 24; ++i) {
    auto* a = b.add_attributes();
    a->set_name("attribute_" + std::to_string(seed) + "_" + std::to_string(i));
    a->set_type(i % 3 == 0 ? R"(["map","string"])" : i % 3 == 1 ? R"("string")" : R"("number")");
    a->mutable_description()->set_description(std::string(120, 'x'));
    a->set_optional(i % 2 == 0);
    a->set_computed(i % 5 == 0);
    a->set_sensitive(i % 11 == 0);
  }
  if (depth > 0) {
    auto* n = b.add_block_types();
    n->set_type_name("nested_" + std::to_string(depth));
    n->set_nesting(deps::Schema_NestedBlock::LIST);
    FillBlock(*n->mutable_block(), seed, depth - 1);
  }
}

// About 64 MiB of serialized schemas over four providers.
const ProviderSchemas& Generated() {
  static const ProviderSchemas schemas = [] {
    ProviderSchemas out;
    size_t total = 0;
    for (int p = 0; total < (64u << 20); ++p) {
      deps::ProviderSchema& s = out["registry.example/acme/p" + std::to_string(p % 4)];
      for (int r = 0; r < 100; ++r) {
        const std::string name = "p" + std::to_string(p) + "_resource_" + std::to_string(r);
        FillBlock(*(*s.mutable_managed_resource_types())[name].mutable_block(), r, 2);
      }
      FillBlock(*s.mutable_provider_config()->mutable_block(), p, 1);
      total = 0;
      for (const auto& [a, v] : out) total += v.ByteSizeLong();
    }
    return out;
  }();
  return schemas;
}

// Returns freed memory to the system first, so that what one run frees is not counted as
// already resident in the next.
void ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}
double ReadKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr);
  }
  return 0;
}

void BM_StripAndConvert(benchmark::State& state) {
  double growth = 0;
  size_t doc = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ProviderSchemas copy = Generated();
    ResetPeak();
    const double base = ReadKiB("VmRSS:");
    state.ResumeTiming();
    for (auto& [addr, s] : copy) zvk::jsonprovider::StripDocStrings(s);
    auto out = zvk::jsonprovider::Convert(&copy).MarshalJSON();
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    doc = out->size();
    state.PauseTiming();
    growth = std::max(growth, ReadKiB("VmHWM:") - base);
    out = {};
    copy.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc));
  state.counters["document_MiB"] = static_cast<double>(doc) / (1 << 20);
  state.counters["peak_growth_MiB"] = growth / 1024.0;
}

void BM_NlohmannDump(benchmark::State& state) {
  ProviderSchemas copy = Generated();
  for (auto& [addr, s] : copy) zvk::jsonprovider::StripDocStrings(s);
  const nlohmann::json tree =
      nlohmann::json::parse(*zvk::jsonprovider::Convert(&copy).MarshalJSON());
  copy.clear();
  double growth = 0;
  size_t doc = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetPeak();
    const double base = ReadKiB("VmRSS:");
    state.ResumeTiming();
    std::string out = tree.dump();
    doc = out.size();
    state.PauseTiming();
    growth = std::max(growth, ReadKiB("VmHWM:") - base);
    out = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc));
  state.counters["document_MiB"] = static_cast<double>(doc) / (1 << 20);
  state.counters["peak_growth_MiB"] = growth / 1024.0;
}

BENCHMARK(BM_StripAndConvert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
