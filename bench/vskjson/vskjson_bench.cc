// Parse throughput of JSON-syntax configuration documents of several megabytes (nested objects,
// arrays, plain and escaped strings, integers and decimals), one ASCII and one whose strings are
// mostly non-ASCII, beside nlohmann-json parsing the same bytes. Reported as bytes per second
// (MB/s). ParseEval also evaluates the root to a dynamic value.
#include <benchmark/benchmark.h>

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

const std::string& Doc(bool non_ascii) {
  static const std::string ascii = Generate(false);
  static const std::string other = Generate(true);
  return non_ascii ? other : ascii;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0) != 0);
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::json::Parse(doc, "bench.json");
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Nlohmann(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0) != 0);
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseEval(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0) != 0);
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

// Argument: 0 for the ASCII document, 1 for the non-ASCII one.
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEval)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
