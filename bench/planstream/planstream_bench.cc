// Plan output printed by the stand-in CLI (200 MB by default, or ZVK_BENCH_PLAN_MB), carried
// to a loopback sink by the run's output stream: once through the plan step's writer chain (the
// stream, the summary-line matcher and the policy log matcher behind one fan-out writer), once
// with the stream alone. Both report bytes_per_second; the difference is what the matchers cost.
// Closing the stream (the final upload of the whole log) is left out of the timing. The machine
// may be shared: besides the wall-clock rate, "process_cpu_ms" gives the CPU time this process
// (copier, matchers, stream, and the loopback sink alike in both) spent per run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/components/zorvane/cli_steps.h"
#include "internal/commands/commands.h"
#include "internal/stream/stream.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/http_server.h"

namespace {

namespace fs = std::filesystem;

const std::string kLine =
    R"({"@level":"info","@message":"aws_instance.web[7]: Plan to create","@module":"zorvane.ui",)"
    R"("@timestamp":"2026-01-05T10:00:07.123456Z","change":{"resource":{"addr":"aws_instance.web[7]",)"
    R"("module":"","resource":"aws_instance.web[7]","implied_provider":"aws","resource_type":)"
    R"("aws_instance","resource_name":"web","resource_key":7},"action":"create"},"type":"planned_change"})";

struct Setup {
  fs::path dir;
  std::string scenario;
  int64_t bytes = 0;

  Setup() {
    std::size_t mb = 200;
    if (const char* v = std::getenv("ZVK_BENCH_PLAN_MB")) mb = std::strtoul(v, nullptr, 10);
    const long lines = static_cast<long>((mb << 20) / (kLine.size() + 1));
    const std::string summary =
        R"({"@level":"info","@message":"Plan: 12 to add, 0 to change, 0 to destroy.","type":"change_summary"})";
    bytes =
        lines * static_cast<int64_t>(kLine.size() + 1) + static_cast<int64_t>(summary.size() + 1);
    char tmpl[] = "/tmp/zvk-planstream-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    scenario = (dir / "scenario.json").string();
    std::ofstream(scenario) << nlohmann::json{
        {"version", "1.9.0"},
        {"commands",
         {{"plan",
           {{{"output", {{{"stdout", kLine}, {"repeat", lines}}, {{"stdout", summary}}}},
             {"exit_code", 0}}}}}}}.dump();
  }
  ~Setup() { fs::remove_all(dir); }

  zvk::zorvane::zorvaneCmd Cmd() const {
    return [s = scenario] {
      return zvk::commands::Command{
          .Path = zvk::fakes::FakeCLIPath(),
          .Env = std::vector<std::string>{std::string(zvk::fakes::kFakeCLIScenarioEnv) + "=" + s}};
    };
  }
};

const Setup& Bench() {
  static const Setup s;
  return s;
}

double ProcessCPUMillis() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

void Run(benchmark::State& state, bool chain) {
  const Setup& setup = Bench();
  zvk::fakes::HttpServer sink(
      [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto client = zvk::retryhttp::NewClient();
  client->Logger = std::monostate{};
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = ProcessCPUMillis();
    const fs::path tmp = setup.dir / "stream";
    fs::create_directories(tmp);
    auto s = zvk::stream::New({.Telemetry = {},
                               .HttpClient = client,
                               .Url = sink.URL("/log"),
                               .TempDir = tmp.string(),
                               .TraceDescription = "bench"})
                 .value();
    if (chain) {
      zvk::zorvane::zorvanePlanStep step;
      step.stream = s;
      step.cmd = setup.Cmd();
      step.planFile = (setup.dir / "plan").string();
      step.zvvarsFile = (setup.dir / "vars").string();
      zvk::step::ProcessData data;
      if (auto ok = step.Execute(data); !ok) state.SkipWithError(ok.error().Message().c_str());
    } else {
      zvk::commands::Command c = setup.Cmd()();
      c.Args = {"plan"};
      c.Stdout = s;
      c.Stderr = s;
      if (auto code = zvk::commands::Run(c, {}); !code || *code != 0) {
        state.SkipWithError("plan stand-in failed");
      }
    }
    state.PauseTiming();
    cpu += ProcessCPUMillis() - cpu_start;
    (void)s->Close();
    s.reset();
    fs::remove_all(tmp);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * setup.bytes);
  state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

void BM_PlanStepWriterChain(benchmark::State& state) { Run(state, true); }
void BM_OutputStreamAlone(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_OutputStreamAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlanStepWriterChain)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
