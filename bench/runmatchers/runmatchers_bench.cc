// Recorded-style plan and apply output in machine-readable form (512 MB by default, or
// ZVK_BENCH_MATCHER_MB), with policy lines among the ordinary ones, fed in 64 KiB chunks through
// the summary-line and policy log matchers, next to decoding every line of the same bytes with
// nlohmann::json. Both report bytes_per_second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/components/zorvane/metadata/matchers.h"
#include "core/components/zorvane/zvpolicy/matcher.h"

namespace {

// Builds one large in-memory log and times two ways of reading it. Output() makes the text on its
// first call and keeps it, and both benchmarks take their reference before their timing loops, so
// generation is not measured. One benchmark streams the text in kChunk pieces through two matchers
// that see the same bytes; the other cuts it at newlines and parses each line whole. Both count
// the full text once per iteration, which keeps their byte rates comparable.
constexpr std::size_t kChunk = 64 << 10;

const std::string& Output() {
  static const std::string text = [] {
    // The variable counts MiB, since it is shifted by 20. Text that is not a number parses as 0,
    // so the loop adds nothing and only the closing summary line remains.
    std::size_t mb = 512;
    if (const char* v = std::getenv("ZVK_BENCH_MATCHER_MB")) mb = std::strtoul(v, nullptr, 10);
    std::string out;
    out.reserve(mb << 20);
    // Size is tested before each line, so the text ends slightly above the target. Of every 40
    // lines, one is a policy info, one a policy diagnostic and 38 are ordinary.
    for (std::size_t i = 0; out.size() < (mb << 20); ++i) {
      switch (i % 40) {
        case 7:
          // Doubled braces are fmt escapes for single ones. For i = 47 this gives bucket b47 and
          // enforce_index 2.
          out += fmt::format(
              R"({{"@level":"info","@message":"policy info","@policy":"true","type":"policy_info","target_address":"aws_s3_bucket.b{0}","result":"AllowResult","policy_metadata":{{"policy_name":"require-tags","policy_set_name":"baseline","enforcement_level":"mandatory","file_name":"require-tags.zvpolicy","enforce_index":{1}}},"policy_info":{{"message":"bucket has tags","policy_snippet":{{"code":"enforce {{ condition = length(tags) > 0 }}","start_line":3,"values":[{{"traversal":"tags","statement":{{"env":"prod"}}}}]}}}}}})"
              "\n",
              i % 997, i % 3);
          break;
        case 21:
          out += fmt::format(
              R"({{"@level":"error","@message":"policy diagnostic","@policy":"true","type":"policy_diagnostic","target_address":"aws_s3_bucket.b{0}","result":"DenyResult","policy_metadata":{{"policy_name":"owner","policy_set_name":"baseline","enforcement_level":"advisory","file_name":"owner.zvpolicy","enforce_index":0}},"policy_diagnostic":{{"severity":"error","summary":"Missing owner tag","detail":"Every bucket needs an owner tag.","snippet":{{"code":"tags = {{}}","start_line":20}}}}}})"
              "\n",
              i % 997);
          break;
        default:
          out += fmt::format(
              R"({{"@level":"info","@message":"aws_instance.web[{0}]: Creating...","@module":"zorvane.ui","@timestamp":"2026-01-05T10:00:{1:02}.123456Z","hook":{{"resource":{{"addr":"aws_instance.web[{0}]","module":"","resource":"aws_instance.web[{0}]","implied_provider":"aws","resource_type":"aws_instance","resource_name":"web","resource_key":{0}}},"action":"create"}},"type":"apply_start"}})"
              "\n",
              i, i % 60);
      }
    }
    // Appended without fmt, hence the single braces. As the last line, it is reached only after
    // all the other output has been read.
    out +=
        R"({"@level":"info","@message":"Apply complete! Resources: 0 imported, 12 added, 0 changed, 0 destroyed.","type":"change_summary"})"
        "\n";
    return out;
  }();
  return text;
}

void BM_SummaryAndPolicyMatchers(benchmark::State& state) {
  const std::string& text = Output();
  auto log = zvk::mvlog::Default();
  zvk::zvpolicy::ZvPolicySet set;
  // Same name as the policy_set_name in the generated policy lines.
  set.Name = "baseline";
  set.PolicySetOutcomeID = "psout-1";
  for (auto _ : state) {
    // Fresh matchers in each iteration, so no result carries over from the previous pass.
    zvk::metadata::SummaryLineMatcher summary(log);
    auto policy = zvk::zvpolicy::NewZvPolicyLogMatcher(zvk::telemetry::Telemetry{}, {set});
    // Chunks ignore line ends, so a line can be split between two writes; substr shortens the last
    // chunk.
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      std::string_view chunk = std::string_view(text).substr(at, kChunk);
      (void)summary.Write(chunk);
      (void)policy.Write(chunk);
    }
    auto s = summary.Result();
    auto p = policy.Result();
    if (!s || !p) state.SkipWithError("matchers found nothing");
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SummaryAndPolicyMatchers)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_NlohmannEveryLine(benchmark::State& state) {
  const std::string& text = Output();
  for (auto _ : state) {
    std::size_t objects = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
      // With exceptions turned off, a malformed line yields a discarded value, which adds 0 to the
      // count instead of throwing.
      auto v = nlohmann::json::parse(line, nullptr, false);
      objects += v.is_object();
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannEveryLine)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
