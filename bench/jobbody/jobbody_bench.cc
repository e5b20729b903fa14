// What a large plan job costs a user of the agent. The real agent of this build (launcher and
// core) runs plan jobs handed out by the fake service, whose CLI release and configuration come
// from loopback storage; the stand-in CLI tells its version and does nothing else. Each job is
// timed from the fetch that takes it to the agent's "idle" push after it.
//
// For each body size, rounds of three run interleaved: the same job with a few small variables,
// the yardstick, the large job. The yardstick does what a user's script does with the body:
// python3 reads the JSON and writes each variable's value out. The best of the rounds counts:
//   time_over_yardstick  the large job's time above the small job's, per yardstick time;
//                        bound 3
//   peak_over_body       the core's resident peak during the large job above the small job's,
//                        per byte of body; bound 3
//   idle_growth_MiB      the idle core's resident memory after the rounds above that before
//                        them; bound 10 MiB
//
// The body holds 2,000 variables with values of up to 100 KB.
//
//   ZVK_JOBBODY_ROUNDS  rounds per size (default 3)

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "bench/agentrun/agentrun.h"
#include "core/components/zorvane/prep_test_util.h"
#include "lib/json/writer.h"
#include "test/fakes/blob_store.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVariables = 2000;
constexpr int kSmallVariables = 10;
constexpr size_t kMaxValue = 100 * 1000;
constexpr double kTimeBound = 3;
constexpr double kPeakBound = 3;
constexpr double kIdleGrowthBoundMiB = 10;

// Where the job's downloads come from, and the stand-in CLI release's checksum.
struct Served {
  std::string cli_url, cli_sum, config_url, log_url;
};

// A plan job with `count` variables whose values come to about `bytes` in all, each at most
// kMaxValue; a few values hold characters that JSON escapes. Every tenth variable is sensitive.
std::string PlanJob(const Served& s, int count, size_t bytes) {
  std::mt19937_64 rng(7);
  const size_t mean = bytes / static_cast<size_t>(count);
  std::string body;
  zvk::json::Writer w(body);
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("type").String("plan");
  w.Key("data").BeginObject();
  for (auto [k, v] : {std::pair<const char*, std::string>{"run_id", "run-1"},
                      {"operation", "plan"},
                      {"zorvane_url", s.cli_url},
                      {"zorvane_checksum", s.cli_sum},
                      {"zorvane_log_url", s.log_url},
                      {"configuration_version_url", s.config_url},
                      {"organization_name", "org"},
                      {"workspace_name", "ws"},
                      {"token", "secret-token"},
                      {"timeout", "1h"}}) {
    w.Key(k).String(v);
  }
  w.Key("zvvars").BeginArray();
  for (int i = 0; i < count; ++i) {
    const size_t n = std::min<size_t>(kMaxValue, rng() % (2 * mean + 1));
    std::string value(n, 'a' + static_cast<char>(i % 26));
    if (i % 10 == 0) {
      for (size_t j = 0; j < n; j += 64) value[j] = j % 128 == 0 ? '"' : '\n';
    }
    w.BeginObject();
    w.Key("key").String("var_" + std::to_string(i));
    w.Key("value").String(value);
    w.Key("sensitive").Bool(i % 10 == 0);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return body;
}

// The configuration: one module declaring every variable of the large job.
std::string Configuration() {
  std::string main;
  for (int i = 0; i < kVariables; ++i) main += "variable \"var_" + std::to_string(i) + "\" {}\n";
  return zvk::zorvane::preptest::TarGz({{"main.zv", main}});
}

// A stand-in CLI that answers the version query, the one call before the main steps.
std::string CLIRelease(const std::string& dir) {
  const std::string zip = dir + "/cli.zip";
  const std::string script = "#!/bin/sh\necho 'Zorvane v1.9.0'\necho 'on linux_amd64'\n";
  if (!zvk::zorvane::preptest::MakeZip(zip, {{"zorvane", script, 0755}}, true)) std::abort();
  return zvk::zorvane::preptest::Slurp(zip);
}

// The yardstick: a user's script that reads the job's JSON and writes each variable's value.
constexpr const char* kYardstick = R"(
import json, sys
with open(sys.argv[1], "rb") as f:
    job = json.load(f)
with open(sys.argv[2], "w") as out:
    for v in job["data"]["zvvars"]:
        out.write(v["key"] + " = " + json.dumps(v["value"]) + "\n")
)";

// The yardstick's wall time on the body in `body_file`; negative when it failed.
double Yardstick(const std::string& body_file, const std::string& out_file) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("python3", "python3", "-c", kYardstick, body_file.c_str(), out_file.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

int Rounds() {
  const char* v = std::getenv("ZVK_JOBBODY_ROUNDS");
  return v && *v ? std::max(1, std::atoi(v)) : 3;
}

void BM_PlanJobBody(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    char tmpl[] = "/tmp/jobbody-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    const std::string dir = tmpl;
    auto store = zvk::fakes::BlobStore::Start();
    if (!store) std::abort();
    const std::string cli = CLIRelease(dir);
    (*store)->Put("/cli.zip", cli);
    (*store)->Put("/cv", Configuration());
    const Served served{(*store)->URL("/cli.zip?sig=s"), zvk::zorvane::preptest::Sha256Hex(cli),
                        (*store)->URL("/cv?sig=s"), (*store)->URL("/log?sig=s")};
    const std::string small = PlanJob(served, kSmallVariables, 10 * 1000);
    const std::string large = PlanJob(served, kVariables, bytes);
    const double body_mib = static_cast<double>(large.size()) / (1 << 20);
    const std::string body_file = dir + "/body.json";
    std::ofstream(body_file, std::ios::binary) << large;

    auto agent = zvk::benchagent::Agent::Start(dir, "plan");
    if (!agent) {
      state.SkipWithError("the agent did not start");
      break;
    }
    // The idle core settles before its size is taken.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_before = static_cast<double>(agent->CoreRSS()) / (1 << 20);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double small_s = kInf, large_s = kInf, yard_s = kInf, small_peak = kInf, large_peak = kInf;
    std::string failure;
    for (int round = 0; round < Rounds() && failure.empty(); ++round) {
      const zvk::benchagent::JobRun s = agent->Run(small);
      const double y = Yardstick(body_file, dir + "/values.txt");
      const zvk::benchagent::JobRun l = agent->Run(large);
      if (!s.ok || !l.ok || y < 0) {
        failure = "a job did not end or the yardstick failed";
        break;
      }
      if (s.job_status != l.job_status) {
        failure = "the small and the large job ended differently: " + s.job_status + " (" +
                  s.job_error + "), " + l.job_status + " (" + l.job_error + ")";
        break;
      }
      small_s = std::min(small_s, s.seconds);
      large_s = std::min(large_s, l.seconds);
      yard_s = std::min(yard_s, y);
      small_peak = std::min(small_peak, static_cast<double>(s.peak_bytes) / (1 << 20));
      large_peak = std::min(large_peak, static_cast<double>(l.peak_bytes) / (1 << 20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_after = static_cast<double>(agent->CoreRSS()) / (1 << 20);
    if (!failure.empty()) {
      std::fprintf(stderr, "%s\n%s\n", failure.c_str(), agent->LogTail().c_str());
      agent.reset();
      fs::remove_all(dir);
      state.SkipWithError(failure.c_str());
      break;
    }
    agent.reset();
    fs::remove_all(dir);

    const double added = large_s - small_s;
    const double peak = large_peak - small_peak;
    const double time_ratio = added / yard_s;
    const double peak_ratio = peak / body_mib;
    const double growth = idle_after - idle_before;
    state.SetIterationTime(large_s);
    state.counters["body_MiB"] = body_mib;
    state.counters["small_s"] = small_s;
    state.counters["large_s"] = large_s;
    state.counters["yardstick_s"] = yard_s;
    state.counters["time_over_yardstick"] = time_ratio;
    state.counters["peak_over_body"] = peak_ratio;
    state.counters["idle_growth_MiB"] = growth;
    // Printed as well: a run that misses a bound shows no counters.
    std::fprintf(stderr,
                 "body %.1f MiB: added %.3f s over the yardstick's %.3f s: %.2fx (bound %.0fx); "
                 "peak +%.1f MiB: %.2fx the body (bound %.0fx); idle core %.1f MiB before, "
                 "%.1f MiB after: +%.1f MiB (bound %.0f MiB)\n",
                 body_mib, added, yard_s, time_ratio, kTimeBound, peak, peak_ratio, kPeakBound,
                 idle_before, idle_after, growth, kIdleGrowthBoundMiB);
    if (time_ratio > kTimeBound) {
      state.SkipWithError("the time above the small job is more than three yardsticks");
    } else if (peak_ratio > kPeakBound) {
      state.SkipWithError("the peak above the small job is more than three times the body");
    } else if (growth > kIdleGrowthBoundMiB) {
      state.SkipWithError("the idle core did not return to its size");
    }
  }
}
// Body sizes in MiB: about the 8.5 MB and 33.6 MB jobs seen, and close to the 64 MiB cap.
BENCHMARK(BM_PlanJobBody)
    ->Arg(8)
    ->Arg(32)
    ->Arg(60)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
