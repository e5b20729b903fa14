// Parse throughput of large generated configuration files: one mostly ASCII, one whose strings,
// comments and identifiers are mostly non-ASCII, with a JSON document of the same size and shape
// parsed by nlohmann-json as a yardstick. Reported as bytes per second (MB/s); "peak_x" is the
// peak memory one parse adds, as a multiple of the input size ("heap_x" the part of the result on
// the heap). Hostile files (1 MB of "$" in one attribute, or as the text of a template) must
// parse within a memory bound, and long traversal chains within a bound per byte, in linear time.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/vsk/vsksyntax/public.h"
#include "lib/vsk/vsksyntax/scan_tokens.h"

namespace {

constexpr size_t kSize = 4 << 20;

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

// The same blocks as a JSON document: objects, strings, numbers and arrays in the same places.
std::string GenerateJSON(size_t target) {
  const std::string word = "value_name";
  const std::string text = "hello, world and more";
  std::string out = "[\n";
  for (int i = 0; out.size() < target; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) out += ",\n";
    out += "{\"comment\": \"" + text + " " + n + "\",\n";
    out += " \"resource\": [\"" + word + "\", \"r" + n + "\"],\n";
    out += "  \"" + word + "\": \"" + text + " ${var." + word + "[" + n + "]}\",\n";
    out += "  \"count\": [" + n + ", 2, 1.5],\n";
    out += "  \"enabled\": {\"and\": [\"var.flag\", {\"gt\": [\"length(local.items)\", " + n +
           "]}], \"then\": true, \"else\": false},\n";
    out += "  \"tags\": {\"name\": \"" + text + "\", \"index\": " + n + ", \"list\": [1, 2, 3]},\n";
    out +=
        "  \"ids\": {\"for\": \"x\", \"in\": \"var.items\", \"value\": \"x.id\", \"if\": "
        "\"x.ok\"},\n";
    out += "  \"doc\": \"" + text + "\\n  " + word + " ${n}\\n\",\n";
    out += "  \"nested\": {\"path\": \"module." + word + ".outputs[*].id\"}}";
  }
  out += "\n]\n";
  return out;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or 0.
int64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The peak resident memory that fn adds, in bytes. fn runs in a child process that first gives
// back the free memory it inherited and resets its peak, so that earlier parses do not count.
int64_t PeakGrowth(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t base = StatusBytes("VmRSS");
    fn();
    const int64_t growth = StatusBytes("VmHWM") - base;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  int64_t growth = -1;
  if (pid < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return growth;
}

// Bytes the heap has handed out and not taken back (large blocks it maps included).
int64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

void ParseOnce(const std::string& src) {
  auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
  benchmark::DoNotOptimize(file);
  benchmark::DoNotOptimize(diags);
}

void BM_ParseConfig(benchmark::State& state, bool non_ascii) {
  const std::string src = Generate(kSize, non_ascii);
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["peak_x"] =
      static_cast<double>(PeakGrowth([&] { ParseOnce(src); })) / static_cast<double>(src.size());
  // Of a parse's result, what lives on the heap (its copy of the source included), as a multiple
  // of the input; the rest of the peak is mostly node arenas.
  const int64_t heap_base = HeapInUse();
  auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
  state.counters["heap_x"] =
      static_cast<double>(HeapInUse() - heap_base) / static_cast<double>(src.size());
}

// Lexing alone into one token list (tokens, plus the check for rejected tokens).
void BM_LexConfig(benchmark::State& state, bool non_ascii) {
  const std::string src = Generate(kSize, non_ascii);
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

// The tokenizer as the parser drives it: tokens in batches, without holding them all.
void BM_TokenStream(benchmark::State& state, bool non_ascii) {
  namespace vs = zvk::vsk::vsksyntax;
  const std::string src = Generate(kSize, non_ascii);
  for (auto _ : state) {
    vs::tokenStream stream(src, "bench.vsk", zvk::vsk::InitialPos, vs::scanNormal);
    vs::Tokens batch;
    while (stream.Fill(&batch, 256)) {
      benchmark::DoNotOptimize(batch.back());
      batch.clear();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// The yardstick: nlohmann-json on a document of the same size and shape.
void BM_JSONParse(benchmark::State& state) {
  const std::string src = GenerateJSON(kSize);
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(src);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["peak_x"] = static_cast<double>(PeakGrowth(
                                 [&] { benchmark::DoNotOptimize(nlohmann::json::parse(src)); })) /
                             static_cast<double>(src.size());
}

// Many short texts parsed one after another (as the JSON syntax parses each of its strings as a
// template): the fixed cost of one parse.
void BM_ParseShortTemplates(benchmark::State& state) {
  for (auto _ : state) {
    auto [expr, diags] =
        zvk::vsk::vsksyntax::ParseTemplate("hello ${var.x}", "bench.vsk", zvk::vsk::InitialPos);
    benchmark::DoNotOptimize(expr);
  }
}

// 1 MB of "$" in one attribute: every one is an invalid character. The parse must stay within
// kHostileBound bytes of memory.
constexpr int64_t kHostileBound = 64 << 20;
void BM_HostileDollars(benchmark::State& state) {
  const std::string src = "a = " + std::string(1 << 20, '$') + "\n";
  size_t diags_count = 0;
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    diags_count = diags.size();
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  const int64_t peak = PeakGrowth([&] { ParseOnce(src); });
  state.counters["diags"] = static_cast<double>(diags_count);
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  if (peak > kHostileBound) state.SkipWithError("a hostile file took more memory than allowed");
}

// 1 MB of "$" or "%" as the text of a template, in every place a template stands: a quoted
// string, a heredoc, an indented heredoc (one line, and many short lines), and a bare template.
// Each "$" is a piece of its own to the scanner; the parse must stay within kHostileBound bytes of
// memory.
void BM_HostileTemplate(benchmark::State& state, char c, int place) {
  const std::string text(1 << 20, c);
  std::string lines;
  for (size_t i = 0; lines.size() < text.size(); ++i) lines += "  " + std::string(i % 4, c) + "\n";
  std::string src;
  bool bare = false;
  switch (place) {
    case 0:
      src = "a = \"" + text + "\"\n";
      break;
    case 1:
      src = "a = <<EOT\n" + text + "\nEOT\n";
      break;
    case 2:
      src = "a = <<-EOT\n  " + text + "\n  EOT\n";
      break;
    case 3:
      src = "a = <<-EOT\n" + lines + "EOT\n";
      break;
    default:
      src = text;
      bare = true;
      break;
  }
  auto parse = [&] {
    if (bare) {
      auto [expr, diags] =
          zvk::vsk::vsksyntax::ParseTemplate(src, "bench.vsk", zvk::vsk::InitialPos);
      if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
      benchmark::DoNotOptimize(expr);
    } else {
      auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
      if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
      benchmark::DoNotOptimize(file);
    }
  };
  for (auto _ : state) parse();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  const int64_t peak = PeakGrowth(parse);
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  if (peak > kHostileBound) {
    const std::string error =
        "a hostile template took " + std::to_string(peak >> 20) + " MB, more memory than allowed";
    state.SkipWithError(error.c_str());
  }
}

// One traversal of 2^18 constant index steps (x[0][0]...): its steps must cost memory in
// proportion to their number, within kHostileBound.
void BM_HostileIndexChain(benchmark::State& state) {
  std::string src = "a = x";
  for (int i = 0; i < (1 << 18); ++i) src += "[0]";
  src += "\n";
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  const int64_t peak = PeakGrowth([&] { ParseOnce(src); });
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  if (peak > kHostileBound) state.SkipWithError("a hostile file took more memory than allowed");
}

// One traversal of `MB` megabytes of attribute steps (a = x.b.b...) or constant index steps
// (a = x[0][0]...), after a variable, after an attribute splat (a = x.*.b.b...) or after another
// expression (a = f().b.b...). The parse must
// take time in proportion to the length (compare the MB/s of the sizes) and at most kChainBoundX
// bytes of memory per byte of input ("peak_x").
constexpr int64_t kChainBoundX = 64;
void BM_TraversalChain(benchmark::State& state, std::string_view head, std::string_view step) {
  const size_t target = static_cast<size_t>(state.range(0)) << 20;
  std::string src = "a = " + std::string(head);
  src.reserve(target + step.size() + 8);
  while (src.size() < target) src += step;
  src += "\n";
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  const int64_t peak = PeakGrowth([&] { ParseOnce(src); });
  const double peak_x = static_cast<double>(peak) / static_cast<double>(src.size());
  state.counters["peak_x"] = peak_x;
  if (peak < 0 || peak_x > kChainBoundX) {
    state.SkipWithError("a traversal chain took more memory than allowed");
  }
}

BENCHMARK_CAPTURE(BM_LexConfig, ascii, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LexConfig, non_ascii, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenStream, ascii, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenStream, non_ascii, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseConfig, ascii, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseConfig, non_ascii, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseShortTemplates);
BENCHMARK(BM_HostileDollars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileIndexChain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TraversalChain, attributes, "x", ".b")
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TraversalChain, indexes, "x", "[0]")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TraversalChain, splat_attributes, "x.*", ".b")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TraversalChain, call_attributes, "f()", ".b")
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, quoted_dollars, '$', 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, quoted_percents, '%', 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, heredoc_dollars, '$', 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, indented_heredoc_dollars, '$', 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, indented_heredoc_lines, '$', 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, bare_template_dollars, '$', 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, bare_template_percents, '%', 4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
