// What a large plan job costs a user of the agent. The real agent of this build (launcher and
// core) runs plan jobs handed out by the fake service, whose CLI release and configuration come
// from loopback storage; the stand-in CLI tells its version and does nothing else. Each job is
// timed from the fetch that takes it to the agent's "idle" push after it.
//
// For each shape of body and each size, rounds of three run interleaved: the same job with a few
// small variables, the yardstick, the large job. The yardstick does what a user's script does
// with the body: Python reads the JSON and writes each variable's value out, and it times that
// work itself, inside the interpreter, so that the interpreter's start is not counted; the
// interpreter that ran it is named in the output. The best of the rounds counts:
//   time_over_yardstick  the large job's time above the small job's, per yardstick time;
//                        bound 1
//   peak_over_body       the core's resident peak during the large job above the small job's,
//                        per byte of body; bound 2
//   idle_growth_MiB      the idle core's resident memory after the rounds above that before
//                        them; bound 10 MiB
//
// The body holds 2,000 variables with values of up to 100 KB, of one of these shapes:
//   strings    runs of one letter; every tenth variable sensitive, with quotes and newlines
//   sensitive  the same values, every variable sensitive
//   native     values written in the configuration language: objects of lists of objects
//   escapes    text where about every third byte needs an escape: quotes, backslashes, control
//              characters, "${" and "%{", HTML characters and multi-byte UTF-8
//
// Beside them, a job whose stand-in CLI writes 200 MB of output runs on the core as built and on
// a core kept at glibc's default allocator arenas (BM_OutputJobAllocator).
//
//   ZVK_JOBBODY_ROUNDS     rounds per case (default 3)
//   ZVK_JOBBODY_CORE_ENV   "NAME=value" settings, separated by spaces, added to the environment
//                          of the agent under measurement (not of the one at default arenas):
//                          to measure another allocator setting, such as
//                          "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/agentrun/agentrun.h"
#include "core/components/zorvane/prep_test_util.h"
#include "lib/json/writer.h"
#include "test/fakes/blob_store.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVariables = 2000;
constexpr int kSmallVariables = 10;
constexpr size_t kMaxValue = 100 * 1000;
constexpr double kTimeBound = 1;
constexpr double kPeakBound = 2;
constexpr double kIdleGrowthBoundMiB = 10;

enum class Shape { kStrings, kSensitive, kNative, kEscapes };

// Where the job's downloads come from, and the stand-in CLI release's checksum.
struct Served {
  std::string cli_url, cli_sum, config_url, log_url;
};

// A value of the native syntax of about `n` bytes: an object holding a list of small objects.
std::string NativeValue(int i, size_t n) {
  std::string v = "{\n  name = \"var_" + std::to_string(i) + "\"\n  items = [\n";
  for (int k = 0; v.size() + 80 < n; ++k) {
    v += "    { id = " + std::to_string(k) + ", label = \"item-" + std::to_string(k) +
         "\", on = true, tags = [\"a\", \"bc\"] },\n";
  }
  v += "  ]\n}";
  return v;
}

// Text of `n` bytes where about every third byte is one that the variables file must escape.
std::string EscapeHeavyValue(size_t n) {
  static constexpr std::string_view kPieces[] = {"ab\"",   "c\\d",      "e\nf",          "\tgh",
                                                 "${x}",   "%{y}",      "i<j",           "k&l>",
                                                 "m\x01n", "\xc3\xa9o", "\xe2\x82\xacp", "q\r"};
  std::string v;
  v.reserve(n + 8);
  for (size_t k = 0; v.size() < n; ++k) v += kPieces[k % std::size(kPieces)];
  v.resize(n);
  // A cut may have split a UTF-8 sequence: the value ends on a whole character.
  while (!v.empty() && static_cast<unsigned char>(v.back()) >= 0x80) v.pop_back();
  return v;
}

// A plan job with `count` variables of `shape` whose values come to about `bytes` in all, each
// at most kMaxValue.
std::string PlanJobOfValues(const Served& s, Shape shape, int count, size_t bytes) {
  std::mt19937_64 rng(7);
  const size_t mean = bytes / static_cast<size_t>(count);
  std::string body;
  body.reserve(bytes + bytes / 8 + 4096);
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
    std::string value;
    bool sensitive = i % 10 == 0;
    switch (shape) {
      case Shape::kStrings:
      case Shape::kSensitive:
        value.assign(n, 'a' + static_cast<char>(i % 26));
        if (i % 10 == 0) {
          for (size_t j = 0; j < n; j += 64) value[j] = j % 128 == 0 ? '"' : '\n';
        }
        sensitive = shape == Shape::kSensitive || sensitive;
        break;
      case Shape::kNative:
        value = NativeValue(i, n);
        break;
      case Shape::kEscapes:
        value = EscapeHeavyValue(n);
        break;
    }
    w.BeginObject();
    w.Key("key").String("var_" + std::to_string(i));
    w.Key("value").String(value);
    if (shape == Shape::kNative) w.Key("vsk").Bool(true);
    w.Key("sensitive").Bool(sensitive);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return body;
}

// A plan job as above whose body, escapes included, comes to about `bytes`: escape-heavy and
// native-syntax values grow when written as JSON strings, and a body must stay below the agent's
// cap whatever its shape.
std::string PlanJob(const Served& s, Shape shape, int count, size_t bytes) {
  std::string body = PlanJobOfValues(s, shape, count, bytes);
  if (body.size() <= bytes + bytes / 50) return body;
  const double scale = static_cast<double>(bytes) / static_cast<double>(body.size());
  return PlanJobOfValues(s, shape, count, static_cast<size_t>(static_cast<double>(bytes) * scale));
}

// The configuration: one module declaring every variable of the large job.
std::string Configuration() {
  std::string main;
  for (int i = 0; i < kVariables; ++i) main += "variable \"var_" + std::to_string(i) + "\" {}\n";
  return zvk::zorvane::preptest::TarGz({{"main.zv", main}});
}

// A stand-in CLI that answers the version query, the one call before the main steps, and runs
// `rest` (shell commands) on any other call; without `rest` it answers every call so.
std::string CLIRelease(const std::string& dir, const std::string& rest = "") {
  const std::string zip = dir + "/cli.zip";
  const std::string version = "echo 'Zorvane v1.9.0'; echo 'on linux_amd64'";
  const std::string script = rest.empty() ? "#!/bin/sh\n" + version + "\n"
                                          : "#!/bin/sh\nif [ \"$1\" = version ]; then " + version +
                                                "; exit 0; fi\n" + rest;
  if (!zvk::zorvane::preptest::MakeZip(zip, {{"zorvane", script, 0755}}, true)) std::abort();
  return zvk::zorvane::preptest::Slurp(zip);
}

// A temporary folder and the loopback storage that serves a job's CLI release and configuration.
struct Downloads {
  std::string dir;
  std::unique_ptr<zvk::fakes::BlobStore> store;
  Served served;
};

// Serves the stand-in CLI that runs `rest` (see CLIRelease).
Downloads Serve(const std::string& rest = "") {
  char tmpl[] = "/tmp/jobbody-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  Downloads d;
  d.dir = tmpl;
  auto store = zvk::fakes::BlobStore::Start();
  if (!store) std::abort();
  d.store = std::move(*store);
  const std::string cli = CLIRelease(d.dir, rest);
  d.store->Put("/cli.zip", cli);
  d.store->Put("/cv", Configuration());
  // The job's log parts are taken as a real store takes them.
  d.store->Script("PATCH", "/log", {}, 0);
  d.served = {d.store->URL("/cli.zip?sig=s"), zvk::zorvane::preptest::Sha256Hex(cli),
              d.store->URL("/cv?sig=s"), d.store->URL("/log?sig=s")};
  return d;
}

// The yardstick: a user's script that reads the job's JSON and writes each variable's value, a
// native-syntax value as it stands and any other as a quoted string. It times its own work and
// prints the seconds, then the interpreter that ran it.
constexpr const char* kYardstick = R"py(
import json, sys, time
start = time.perf_counter()
with open(sys.argv[1], "rb") as f:
    job = json.load(f)
with open(sys.argv[2], "w", encoding="utf-8") as out:
    for v in job["data"]["zvvars"]:
        value = v["value"] if v.get("vsk") else json.dumps(v["value"])
        out.write(v["key"] + " = " + value + "\n")
elapsed = time.perf_counter() - start
import platform
print(f"{elapsed:.6f} {sys.executable} ({platform.python_implementation()} {platform.python_version()})")
)py";

// What the yardstick measured of itself.
struct YardstickRun {
  double seconds = -1;      // negative when it failed
  std::string interpreter;  // the interpreter that ran it, and its version
};

YardstickRun Yardstick(const std::string& body_file, const std::string& out_file) {
  YardstickRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execlp("python3", "python3", "-c", kYardstick, body_file.c_str(), out_file.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  char* end = nullptr;
  const double s = std::strtod(out.c_str(), &end);
  if (end == out.c_str() || s < 0) return run;
  run.seconds = s;
  while (*end == ' ') ++end;
  run.interpreter = end;
  while (!run.interpreter.empty() && run.interpreter.back() == '\n') run.interpreter.pop_back();
  return run;
}

// The settings of ZVK_JOBBODY_CORE_ENV.
std::vector<std::string> CoreEnv() {
  std::vector<std::string> out;
  const char* v = std::getenv("ZVK_JOBBODY_CORE_ENV");
  std::string word;
  for (const char* p = v ? v : "";; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return out;
}

int Rounds() {
  const char* v = std::getenv("ZVK_JOBBODY_ROUNDS");
  return v && *v ? std::max(1, std::atoi(v)) : 3;
}

void BM_PlanJobBody(benchmark::State& state, Shape shape) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    const Downloads downloads = Serve();
    const std::string& dir = downloads.dir;
    const Served& served = downloads.served;
    const std::string small = PlanJob(served, shape, kSmallVariables, 10 * 1000);
    const std::string large = PlanJob(served, shape, kVariables, bytes);
    const double body_mib = static_cast<double>(large.size()) / (1 << 20);
    const std::string body_file = dir + "/body.json";
    std::ofstream(body_file, std::ios::binary) << large;

    auto agent = zvk::benchagent::Agent::Start(dir, "plan", CoreEnv());
    if (!agent) {
      state.SkipWithError("the agent did not start");
      break;
    }
    // The idle core settles before its size is taken.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_before = static_cast<double>(agent->CoreRSS()) / (1 << 20);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double small_s = kInf, large_s = kInf, yard_s = kInf, small_peak = kInf, large_peak = kInf;
    std::string failure, interpreter;
    for (int round = 0; round < Rounds() && failure.empty(); ++round) {
      const zvk::benchagent::JobRun s = agent->Run(small);
      const YardstickRun y = Yardstick(body_file, dir + "/values.txt");
      const zvk::benchagent::JobRun l = agent->Run(large);
      if (!s.ok || !l.ok || y.seconds < 0) {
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
      yard_s = std::min(yard_s, y.seconds);
      interpreter = y.interpreter;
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
                 "yardstick run by %s\n"
                 "body %.1f MiB: added %.3f s over the yardstick's %.3f s: %.2fx (bound %.0fx); "
                 "peak +%.1f MiB: %.2fx the body (bound %.0fx); idle core %.1f MiB before, "
                 "%.1f MiB after: +%.1f MiB (bound %.0f MiB)\n",
                 interpreter.c_str(), body_mib, added, yard_s, time_ratio, kTimeBound, peak,
                 peak_ratio, kPeakBound, idle_before, idle_after, growth, kIdleGrowthBoundMiB);
    if (time_ratio > kTimeBound) {
      state.SkipWithError("the time above the small job is more than the yardstick's");
    } else if (peak_ratio > kPeakBound) {
      state.SkipWithError("the peak above the small job is more than twice the body");
    } else if (growth > kIdleGrowthBoundMiB) {
      state.SkipWithError("the idle core did not return to its size");
    }
  }
}

// The stand-in CLI's output in the output job, in lines of 100 bytes.
constexpr size_t kOutputBytes = 200 * 1000 * 1000;
constexpr double kArenaBound = 1.03;

// Whether the process `pid` has the file named `name` mapped.
bool Maps(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// A job whose CLI writes 200 MB of output, run by the core as built and by a core whose allocator
// keeps glibc's default arenas (a preloaded library makes its arena setting a no-op), in
// interleaved rounds, each first in every other round; the best of the rounds counts:
//   time_over_default  the job's time with the core as built per its time with default arenas;
//                      bound 1.03
void BM_OutputJobAllocator(benchmark::State& state) {
  for (auto _ : state) {
    const Downloads downloads = Serve("yes '" + std::string(99, 'o') + "' | head -c " +
                                      std::to_string(kOutputBytes) + "\n");
    const std::string& dir = downloads.dir;
    const Served& served = downloads.served;
    const std::string job = PlanJob(served, Shape::kStrings, kSmallVariables, 10 * 1000);
    const std::string built_dir = dir + "/built", default_dir = dir + "/default";
    fs::create_directories(built_dir);
    fs::create_directories(default_dir);
    auto built = zvk::benchagent::Agent::Start(built_dir, "plan", CoreEnv());
    auto defaults = zvk::benchagent::Agent::Start(
        default_dir, "plan", {std::string("LD_PRELOAD=") + ZVK_DEFAULT_ARENAS_SHIM});
    if (!built || !defaults) {
      state.SkipWithError("an agent did not start");
      break;
    }
    std::string failure;
    if (!Maps(defaults->CorePID(), fs::path(ZVK_DEFAULT_ARENAS_SHIM).filename().string())) {
      failure = "the core of default arenas did not load the library that keeps them";
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double built_s = kInf, default_s = kInf, built_peak = kInf, default_peak = kInf;
    for (int round = 0; round < Rounds() && failure.empty(); ++round) {
      // Each goes first every other round: the one that follows a job meets a machine that job
      // has warmed (or loaded).
      zvk::benchagent::JobRun b, d;
      if (round % 2 == 0) {
        b = built->Run(job);
        d = defaults->Run(job);
      } else {
        d = defaults->Run(job);
        b = built->Run(job);
      }
      if (!b.ok || !d.ok) {
        failure = "a job did not end";
      } else if (b.job_status != d.job_status) {
        failure = "the two cores ended the job differently: " + b.job_status + " (" + b.job_error +
                  "), " + d.job_status + " (" + d.job_error + ")";
      }
      built_s = std::min(built_s, b.seconds);
      default_s = std::min(default_s, d.seconds);
      built_peak = std::min(built_peak, static_cast<double>(b.peak_bytes) / (1 << 20));
      default_peak = std::min(default_peak, static_cast<double>(d.peak_bytes) / (1 << 20));
    }
    if (!failure.empty()) {
      std::fprintf(stderr, "%s\n%s\n", failure.c_str(), built->LogTail().c_str());
      built.reset();
      defaults.reset();
      fs::remove_all(dir);
      state.SkipWithError(failure.c_str());
      break;
    }
    built.reset();
    defaults.reset();
    fs::remove_all(dir);
    const double ratio = built_s / default_s;
    state.SetIterationTime(built_s);
    state.counters["built_s"] = built_s;
    state.counters["default_arenas_s"] = default_s;
    state.counters["time_over_default"] = ratio;
    state.counters["built_peak_MiB"] = built_peak;
    state.counters["default_peak_MiB"] = default_peak;
    std::fprintf(stderr,
                 "200 MB of output: %.3f s as built, %.3f s with default arenas: %.3fx (bound "
                 "%.2fx); peak +%.1f MiB as built, +%.1f MiB with default arenas\n",
                 built_s, default_s, ratio, kArenaBound, built_peak, default_peak);
    if (ratio > kArenaBound) {
      state.SkipWithError("the job is slower with the core's allocator setting");
    }
  }
}
BENCHMARK(BM_OutputJobAllocator)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Body sizes in MiB: about the 8.5 MB and 33.6 MB jobs seen, and close to the 64 MiB cap.
void BodySizes(benchmark::internal::Benchmark* b) {
  b->Arg(8)->Arg(32)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_PlanJobBody, strings, Shape::kStrings)->Apply(BodySizes);
BENCHMARK_CAPTURE(BM_PlanJobBody, sensitive, Shape::kSensitive)->Apply(BodySizes);
BENCHMARK_CAPTURE(BM_PlanJobBody, native, Shape::kNative)->Apply(BodySizes);
BENCHMARK_CAPTURE(BM_PlanJobBody, escapes, Shape::kEscapes)->Apply(BodySizes);

}  // namespace

BENCHMARK_MAIN();
