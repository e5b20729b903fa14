// What a large plan job costs the core, from the fetch to the CLI's start. The job is fetched from
// the fake service over loopback HTTP as the core does and handed to the run component, which
// runs the plan's preparation for real: the CLI release and the configuration come from loopback
// storage, the variables file and the other files of the run directory are written, the CLI
// tells its version. The figures are taken when the first main step (the one that would start
// the CLI's init and plan) begins; the operation stops there.
//
// Each job runs in a child process of its own that measures its resident memory above what it
// held before the fetch; the service and the storage run in another process, so that the served
// body never counts. For each size the same job with a few small variables runs first, and the
// large job is measured above it:
//   peak_over_body  the peak resident memory above the small job's, per byte of body; target <= 3
//   time_over_plain the time above the small job's, per time of a plain read and write of the
//                   same body (its bytes fetched from the same service and written to a file);
//                   target <= 3
//
// The body holds 2,000 variables with values of up to 100 KB.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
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
#include "core/components/zorvane/prep_test_util.h"
#include "core/components/zorvane/run.h"
#include "core/components/zorvane/zorvane.h"
#include "internal/config/config.h"
#include "internal/telemetry/logger/logger.h"
#include "lib/json/writer.h"
#include "lib/retryhttp/client.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_service.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVariables = 2000;
constexpr int kSmallVariables = 10;
constexpr size_t kMaxValue = 100 * 1000;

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
  double held_mib = 0;  // the resident memory above the idle core when the CLI would start
  double seconds = 0;
  double fetch_seconds = 0;  // of which the fetch and the job's decoding
  bool ok = false;
};

zvk::config::Config Config(const std::string& dir, int port) {
  zvk::config::Config cfg;
  cfg.Token = "tok";
  cfg.DataDir = dir + "/data";
  cfg.CacheDir = dir + "/cache";
  cfg.Accept = "plan";
  cfg.Address = "http://127.0.0.1:" + std::to_string(port);
  return cfg;
}

// Fetches the one queued job at `port` and hands it to the run component, in this (child)
// process, up to the first main step.
Measured FetchAndPrepare(int port, int variables) {
  Measured m;
  char tmpl[] = "/tmp/jobbody-XXXXXX";
  if (!mkdtemp(tmpl)) return m;
  zvk::config::Config cfg = Config(tmpl, port);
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
  bool reached = false;
  component->prepareOperation = [&](zvk::zorvane::operation& op) {
    vars = op.run.zvvars.size();
    for (const std::string& name : zvk::zorvane::stepNames(op.mainSteps())) {
      op.stepOverrides[name] = [&](zvk::step::ProcessData&) -> zvk::Result<void> {
        if (!reached) {
          reached = true;
          m.seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          m.peak_mib = static_cast<double>(StatusBytes("VmHWM") - idle) / (1 << 20);
          m.held_mib = static_cast<double>(StatusBytes("VmRSS") - idle) / (1 << 20);
        }
        return zvk::Fail("stopped where the CLI would start");
      };
    }
  };
  auto job = service.FetchJob();
  if (!job || !*job) return m;
  m.fetch_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)component->Execute(**job, statuses, {});
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  m.ok = reached && vars == static_cast<size_t>(variables);
  return m;
}

// The yardstick: the queued job's bytes fetched from the same service with libcurl alone and
// written to a file.
Measured PlainReadAndWrite(int port) {
  Measured m;
  char tmpl[] = "/tmp/jobbody-plain-XXXXXX";
  if (!mkdtemp(tmpl)) return m;
  const auto start = std::chrono::steady_clock::now();
  CURL* curl = curl_easy_init();
  if (!curl) return m;
  std::string body;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/agent/jobs";
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer tok");
  headers = curl_slist_append(headers, "Zvk-Agent-Accept: plan");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) return m;
  {
    std::ofstream out(std::string(tmpl) + "/body", std::ios::binary);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) return m;
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  m.ok = true;
  return m;
}

template <class F>
Measured InChild(F fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    const Measured m = fn();
    _exit(write(fds[1], &m, sizeof m) == sizeof m ? 0 : 1);
  }
  close(fds[1]);
  Measured m;
  if (read(fds[0], &m, sizeof m) != sizeof m) m.ok = false;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return m;
}

void BM_PlanJobBody(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    int port_pipe[2];
    if (pipe(port_pipe) != 0) std::abort();
    const pid_t server = fork();
    if (server == 0) {
      // The service queues the small job, the large one for the yardstick and the large one for
      // the core, in that order.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char tmpl[] = "/tmp/jobbody-serve-XXXXXX";
      if (!mkdtemp(tmpl)) _exit(1);
      auto store = zvk::fakes::BlobStore::Start();
      auto svc = zvk::fakes::FakeService::Start({.Token = "tok"});
      if (!store || !svc) _exit(1);
      const std::string cli = CLIRelease(tmpl);
      fs::remove_all(tmpl);
      (*store)->Put("/cli.zip", cli);
      (*store)->Put("/cv", Configuration());
      const Served served{(*store)->URL("/cli.zip?sig=s"),
                          zvk::zorvane::preptest::Sha256Hex(cli), (*store)->URL("/cv?sig=s"),
                          (*store)->URL("/log?sig=s")};
      (*svc)->QueueRawJob(PlanJob(served, kSmallVariables, 10 * 1000));
      std::string body = PlanJob(served, kVariables, bytes);
      const double body_mib = static_cast<double>(body.size()) / (1 << 20);
      (*svc)->QueueRawJob(body);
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
    const Measured small = InChild([&] { return FetchAndPrepare(port, kSmallVariables); });
    const Measured plain = InChild([&] { return PlainReadAndWrite(port); });
    const Measured large = InChild([&] { return FetchAndPrepare(port, kVariables); });
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    for (int fd : port_pipe) close(fd);
    if (!small.ok || !plain.ok || !large.ok) {
      state.SkipWithError("a job could not be fetched and prepared");
      break;
    }
    const double peak = large.peak_mib - small.peak_mib;
    const double added = large.seconds - small.seconds;
    state.SetIterationTime(std::max(large.seconds, 1e-6));
    state.counters["body_MiB"] = body_mib;
    state.counters["peak_over_small_MiB"] = peak;
    state.counters["peak_over_body"] = peak / body_mib;
    state.counters["held_over_small_MiB"] = large.held_mib - small.held_mib;
    state.counters["small_s"] = small.seconds;
    state.counters["large_s"] = large.seconds;
    state.counters["large_fetch_s"] = large.fetch_seconds;
    state.counters["plain_s"] = plain.seconds;
    state.counters["time_over_plain"] = added / plain.seconds;
    // Printed as well: a run that misses a target shows no counters.
    std::fprintf(stderr,
                 "body %.1f MiB: peak +%.1f MiB (%.2fx), held +%.1f MiB; added %.3f s (fetch and "
                 "decoding %.3f s of the job's %.3f s), plain read and write %.3f s (%.2fx)\n",
                 body_mib, peak, peak / body_mib, large.held_mib - small.held_mib, added,
                 large.fetch_seconds, large.seconds, plain.seconds, added / plain.seconds);
    if (peak > 3 * body_mib) {
      state.SkipWithError("the peak above the small job is more than three times the body");
    } else if (added > 3 * plain.seconds) {
      state.SkipWithError("the time above the small job is more than three plain reads and writes");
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
