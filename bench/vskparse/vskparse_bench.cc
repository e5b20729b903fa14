// Parse throughput of large generated configuration files: one mostly ASCII, one whose strings,
// comments and identifiers are mostly non-ASCII. Reported as bytes per second (MB/s).
#include <benchmark/benchmark.h>

#include <string>

#include "lib/vsk/vsksyntax/public.h"

namespace {

// About `target` bytes of blocks with attributes of every common expression kind.
std::string Generate(size_t target, bool non_ascii) {
  const std::string word = non_ascii ? "größe_значение_値" : "value_name";
  const std::string text = non_ascii ? "Grüße, мир, 世界 — ünïcödé" : "hello, world and more";
  std::string out;
  for (int i = 0; out.size() < target; ++i) {
    const std::string n = std::to_string(i);
    out += "# " + text + " " + n + "\n";
    out += "resource \"" + word + "\" \"r" + n + "\" {\n";
    out += "  " + word + " = \"" + text + " ${var." + word + "[" + n + "]}\"\n";
    out += "  count   = " + n + " * 2 + 1.5\n";
    out += "  enabled = var.flag && length(local.items) > " + n + " ? true : false\n";
    out += "  tags    = { name = \"" + text + "\", index = " + n + ", list = [1, 2, 3] }\n";
    out += "  ids     = [for x in var.items : x.id if x.ok]\n";
    out += "  doc     = <<-EOT\n    " + text + "\n      " + word + " ${n}\n    EOT\n";
    out += "  nested {\n    path = module." + word + ".outputs[*].id\n  }\n";
    out += "}\n\n";
  }
  return out;
}

void BM_ParseConfig(benchmark::State& state, bool non_ascii) {
  const std::string src = Generate(4 << 20, non_ascii);
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// Lexing alone (tokens and their ranges, plus the check for rejected tokens).
void BM_LexConfig(benchmark::State& state, bool non_ascii) {
  const std::string src = Generate(4 << 20, non_ascii);
  size_t count = 0;
  for (auto _ : state) {
    auto [tokens, diags] = zvk::vsk::vsksyntax::LexConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    count = tokens.size();
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["tokens"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

BENCHMARK_CAPTURE(BM_LexConfig, ascii, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LexConfig, non_ascii, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseConfig, ascii, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseConfig, non_ascii, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
