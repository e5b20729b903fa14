// Parse throughput of JSON-syntax configuration documents of several megabytes (nested objects,
// arrays, plain and escaped strings, integers and decimals), one ASCII and one whose strings are
// mostly non-ASCII, beside nlohmann-json parsing the same bytes. Reported as bytes per second
// (MB/s). ParseEval also evaluates the root to a dynamic value.
//
// Arguments: the document (0 ASCII, 1 non-ASCII) and the allocator's policy (0: it gives freed
// memory back to the system as it does by default, so every parse maps its memory afresh; 1: it
// keeps freed memory, as in a process that parses repeatedly). A parse here keeps its nodes in a
// few large blocks, which the default policy returns at once; nlohmann-json's many small
// allocations stay with the allocator either way.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lib/vsk/json/public.h"
#include "lib/vsk/json/tree.h"

namespace {

constexpr size_t kSize = 4 << 20;

std::string Generate(bool non_ascii) {
  const std::string text =
      non_ascii ? "Grüße, мир, 世界 — ünïcödé 👍🏽" : "hello, world and more";
  const std::string escaped =
      non_ascii ? R"(caf\u00e9 \"\u4e16\u754c\"\n\t\ud83d\ude00)" : R"(line\none \"two\"\t\\)";
  std::string out = "{\"items\": [\n";
  for (int i = 0; out.size() < kSize; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) out += ",\n";
    out += "  {\"name\": \"" + text + " " + n + "\", \"escaped\": \"" + escaped + "\",\n";
    out += "   \"count\": " + n + ", \"ratio\": " + n + ".125, \"big\": -1.5e" +
           std::to_string(i % 300) + ",\n";
    out += "   \"flags\": [true, false, null], \"list\": [1, 2, 3, 4.5, \"" + text + "\"],\n";
    out += "   \"nested\": {\"a\": {\"b\": {\"c\": [\"" + text + "\", " + n +
           "], \"d\": {}}}, \"e\": []}}";
  }
  out += "\n]}\n";
  return out;
}

// Sets the allocator's policy for one benchmark (see the top of the file).
void AllocatorPolicy(const benchmark::State& state) {
  mallopt(M_TRIM_THRESHOLD, state.range(1) != 0 ? (1 << 30) : (128 << 10));
}

const std::string& Doc(bool non_ascii) {
  static const std::string ascii = Generate(false);
  static const std::string other = Generate(true);
  return non_ascii ? other : ascii;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0) != 0);
  AllocatorPolicy(state);
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::json::Parse(doc, "bench.json");
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Nlohmann(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0) != 0);
  AllocatorPolicy(state);
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseEval(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0) != 0);
  AllocatorPolicy(state);
  for (auto _ : state) {
    auto [tree, root, diags] =
        zvk::vsk::json::ParseTree(doc, "bench.json", zvk::vsk::InitialPos, true);
    auto [v, eval_diags] = zvk::vsk::json::NodeExpression(tree, root)->Value(nullptr);
    if (!eval_diags.empty()) state.SkipWithError(eval_diags.Error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(BM_Parse)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEval)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
