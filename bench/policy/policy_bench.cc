// The OPA input document for a generated plan of about 200 MB, next to a plain nlohmann-json
// parse and indented dump of the same file: time per document and the peak resident memory of a
// child process that does the work once (peak_MiB, above the child's resident size at its start).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/components/policy/operation.h"

namespace {

namespace fs = std::filesystem;

// A plan-like document: resource changes with nested objects, long integers, decimals with
// trailing zeros and escaped strings, until `bytes` are reached.
std::string GeneratePlan(size_t bytes) {
  std::string out = R"({"format_version":"1.2","resource_changes":[)";
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"address":"module.m{0}.res.r[{0}]","type":"res","name":"r","change":{{)"
        R"("actions":["update"],"before":{{"id":"i-{0}","size":12345678901234567890,)"
        R"("ratio":0.50,"tags":{{"z":"\"q\"","a":"line\nnext"}}}},)"
        R"("after":{{"id":"i-{0}","size":{1},"ratio":1.250,"tags":{{"b":"x","a":"y"}}}}}}}})",
        i, i * 7919);
  }
  return out + "]}";
}

// Made once; never destroyed, so that the clean-up at exit can still name it.
const std::string& PlanDir() {
  static const std::string* const dir = [] {
    const fs::path d = fs::temp_directory_path() / fmt::format("policy_bench_{}", ::getpid());
    fs::create_directories(d);
    std::ofstream(d / "plan.json", std::ios::binary) << GeneratePlan(200u << 20);
    return new std::string(d.string());
  }();
  static const bool cleanup = [] { return std::atexit([] { fs::remove_all(*dir); }) == 0; }();
  (void)cleanup;
  return *dir;
}

int64_t ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

// The peak resident MiB a child adds while it runs `work` once.
double ChildPeakMiB(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int64_t start = ResidentKiB();
    work();
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    const int64_t grown = ru.ru_maxrss - start;
    (void)!::write(fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(fds[1]);
  int64_t grown = -1;
  (void)!::read(fds[0], &grown, sizeof grown);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<double>(grown) / 1024.0;
}

void Report(benchmark::State& state, const std::function<void()>& work) {
  const auto size = static_cast<int64_t>(fs::file_size(fs::path(PlanDir()) / "plan.json"));
  state.SetBytesProcessed(size * static_cast<int64_t>(state.iterations()));
  state.counters["peak_MiB"] = ChildPeakMiB(work);
}

void BM_OpaInputDocument(benchmark::State& state) {
  zvk::policy::Subject plan;
  plan.Name = "plan";
  plan.Url = "https://example.invalid/plan";
  const std::vector<zvk::policy::Subject> subjects{plan};
  // The document goes to a file, as the evaluation writes it.
  const std::string out = PlanDir() + "/input.json";
  auto work = [&] {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    auto ok = zvk::policy::buildOpaInput(
        subjects, PlanDir(), [&](std::string_view piece) -> zvk::Result<void> {
          file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
          return {};
        });
    if (!ok) std::abort();
  };
  for (auto _ : state) work();
  Report(state, work);
}

void BM_NlohmannParseAndIndentedDump(benchmark::State& state) {
  auto work = [] {
    std::ifstream in(fs::path(PlanDir()) / "plan.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json input;
    input["plan"] = nlohmann::json::parse(ss.str());
    std::ofstream(fs::path(PlanDir()) / "input.json", std::ios::binary | std::ios::trunc)
        << input.dump(1);
  };
  for (auto _ : state) work();
  Report(state, work);
}

BENCHMARK(BM_OpaInputDocument)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NlohmannParseAndIndentedDump)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
