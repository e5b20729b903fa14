// The core's memory for a large plan job: the job is fetched from the fake service over loopback
// HTTP as the core does and handed to the run component, which decodes it and builds its
// operation; the operation is stopped before its first step. Each size runs in a child process of
// its own that measures its resident memory above what it held before the fetch (the peak, and
// what is held while the run goes on); the service runs in another process, so that the served
// body never counts.
//
// The body holds 2,000 variables with values of up to 100 KB. Target: the peak above the idle
// core is at most three times the body ("peak_over_body" <= 3).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/api/api.h"
#include "core/components/zorvane/operation.h"
#include "core/components/zorvane/run.h"
#include "core/components/zorvane/zorvane.h"
#include "internal/config/config.h"
#include "internal/telemetry/logger/logger.h"
#include "lib/json/writer.h"
#include "lib/retryhttp/client.h"
#include "test/fakes/fake_service.h"

namespace {

constexpr int kVariables = 2000;
constexpr size_t kMaxValue = 100 * 1000;

// A plan job whose variables' values come to about `bytes` in all, each at most kMaxValue; a
// few values hold characters that JSON escapes.
std::string PlanJob(size_t bytes) {
  std::mt19937_64 rng(7);
  const size_t mean = bytes / kVariables;
  std::string body;
  zvk::json::Writer w(body);
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("type").String("plan");
  w.Key("data").BeginObject();
  for (auto [k, v] : {std::pair{"run_id", "run-1"},
                      {"operation", "plan"},
                      {"zorvane_url", "https://x/z.zip"},
                      {"zorvane_checksum", "ab"},
                      {"zorvane_log_url", "https://x/log"},
                      {"configuration_version_url", "https://x/cv"},
                      {"organization_name", "org"},
                      {"workspace_name", "ws"},
                      {"token", "secret-token"},
                      {"timeout", "1h"}}) {
    w.Key(k).String(v);
  }
  w.Key("zvvars").BeginArray();
  for (int i = 0; i < kVariables; ++i) {
    const size_t n = std::min<size_t>(kMaxValue, rng() % (2 * mean + 1));
    std::string value(n, 'a' + static_cast<char>(i % 26));
    if (i % 10 == 0) {
      for (size_t j = 0; j < n; j += 64) value[j] = j % 128 == 0 ? '"' : '\n';
    }
    w.BeginObject();
    w.Key("key").String("var_" + std::to_string(i));
    w.Key("value").String(value);
    w.Key("sensitive").Bool(i % 3 == 0);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return body;
}

// A figure of /proc/self/status, in bytes.
size_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

struct Measured {
  double peak_mib = 0;  // the highest resident memory above the idle core
  double held_mib = 0;  // the resident memory above the idle core while the run goes on
  double seconds = 0;
  bool ok = false;
};

// Fetches the one queued job at `port` and hands it to the run component, in this (child)
// process. The component's operation is stopped before its first step, once the figures are
// taken: everything the core and the component hold for the run is in memory then.
Measured FetchAndExecute(int port) {
  Measured m;
  char tmpl[] = "/tmp/jobbody-XXXXXX";
  if (!mkdtemp(tmpl)) return m;
  zvk::config::Config cfg;
  cfg.Token = "tok";
  cfg.DataDir = std::string(tmpl) + "/data";
  cfg.CacheDir = std::string(tmpl) + "/cache";
  cfg.Accept = "plan";
  cfg.Address = "http://127.0.0.1:" + std::to_string(port);
  if (!cfg.Eval()) return m;
  auto client = zvk::retryhttp::NewClient();
  client->RetryMax = 0;
  client->Logger = std::monostate{};
  auto logger = zvk::logger::Logger::New({zvk::logger::WithName("core")});
  zvk::api::Service service(cfg, client, logger, {});
  auto made = zvk::zorvane::New(cfg, {});
  if (!made) return m;
  auto component = std::dynamic_pointer_cast<zvk::zorvane::component>(*made);
  if (!component) return m;
  zvk::components::JobStatusChan statuses(64);

  // Resident memory counts from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t idle = StatusBytes("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  size_t vars = 0;
  component->prepareOperation = [&](zvk::zorvane::operation& op) {
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peak_mib = static_cast<double>(StatusBytes("VmHWM") - idle) / (1 << 20);
    m.held_mib = static_cast<double>(StatusBytes("VmRSS") - idle) / (1 << 20);
    vars = op.run.zvvars.size();
    op.runsDir = "/dev/null/runs";  // the operation fails at its first step
  };
  auto job = service.FetchJob();
  if (!job || !*job) return m;
  (void)component->Execute(**job, statuses, {});
  std::filesystem::remove_all(tmpl);
  m.ok = vars == kVariables;
  return m;
}

void BM_PlanJobBody(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    int port_pipe[2], result_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(result_pipe) != 0) std::abort();
    const pid_t server = fork();
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string body = PlanJob(bytes);
      const double body_mib = static_cast<double>(body.size()) / (1 << 20);
      auto svc = zvk::fakes::FakeService::Start({.Token = "tok"});
      if (!svc) _exit(1);
      (*svc)->QueueRawJob(std::move(body));
      const int port = (*svc)->Port();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port ||
          write(port_pipe[1], &body_mib, sizeof body_mib) != sizeof body_mib) {
        _exit(1);
      }
      pause();
      _exit(0);
    }
    int port = 0;
    double body_mib = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port ||
        read(port_pipe[0], &body_mib, sizeof body_mib) != sizeof body_mib) {
      state.SkipWithError("the fake service did not start");
      break;
    }
    const pid_t child = fork();
    if (child == 0) {
      const Measured m = FetchAndExecute(port);
      _exit(write(result_pipe[1], &m, sizeof m) == sizeof m ? 0 : 1);
    }
    Measured m;
    const bool got = read(result_pipe[0], &m, sizeof m) == sizeof m;
    waitpid(child, nullptr, 0);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    for (int fd : {port_pipe[0], port_pipe[1], result_pipe[0], result_pipe[1]}) close(fd);
    if (!got || !m.ok) {
      state.SkipWithError("the job could not be fetched and decoded");
      break;
    }
    state.SetIterationTime(std::max(m.seconds, 1e-6));
    state.counters["body_MiB"] = body_mib;
    state.counters["peak_over_idle_MiB"] = m.peak_mib;
    state.counters["peak_over_body"] = m.peak_mib / body_mib;
    state.counters["held_over_idle_MiB"] = m.held_mib;
    state.counters["held_over_body"] = m.held_mib / body_mib;
    // Printed as well: a run that misses the target shows no counters.
    std::fprintf(stderr, "body %.1f MiB: peak %.1f MiB (%.2fx), held %.1f MiB (%.2fx)\n", body_mib,
                 m.peak_mib, m.peak_mib / body_mib, m.held_mib, m.held_mib / body_mib);
    if (m.peak_mib > 3 * body_mib) {
      state.SkipWithError("the peak above the idle core is more than three times the body");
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
