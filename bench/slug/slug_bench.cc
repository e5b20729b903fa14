// Packs and unpacks a generated tree with the slug packer, next to GNU tar piped into gzip -1 and
// tar -xzf, reporting wall time, peak resident memory and (for unpacking) CPU time for each. The
// tree is generated at two scales (a quarter and the whole) so that flat memory shows as equal
// peaks.
//
//   ZVK_SLUG_BENCH_BYTES  total content bytes of the full tree (default 1 GiB)
//   ZVK_SLUG_BENCH_FILES  number of files of the full tree (default 100000)
//   ZVK_SLUG_BENCH_DIR    where the trees and archives are made (default the temp directory)
//   ZVK_SLUG_BENCH_ROUNDS alternating rounds of BM_UnpackVsTar (default 5)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/slug/slug.h"

namespace {

namespace fs = std::filesystem;

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : def;
}

// The benchmark's scratch directory, removed when the program exits.
struct Scratch {
  Scratch() {
    const char* base = std::getenv("ZVK_SLUG_BENCH_DIR");
    std::string tmpl =
        (fs::path(base ? base : fs::temp_directory_path().string()) / "slug-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

const std::string& WorkDir() {
  static const Scratch scratch;
  return scratch.path;
}

// A tree of `files` files holding about `bytes` bytes in total, 100 files per directory, two
// directory levels; the content is words from a small vocabulary so that it compresses like
// source code does.
std::string Tree(int percent) {
  static std::map<int, std::string> made;
  if (auto it = made.find(percent); it != made.end()) return it->second;
  const int64_t files = EnvInt("ZVK_SLUG_BENCH_FILES", 100000) * percent / 100;
  const int64_t bytes = EnvInt("ZVK_SLUG_BENCH_BYTES", int64_t{1} << 30) * percent / 100;
  const std::string root = WorkDir() + "/tree" + std::to_string(percent);
  std::mt19937_64 rng(42);
  static const char* kWords[] = {"resource", "variable", "module",   "output",    "provider",
                                 "{",        "}",        "=",        "\"value\"", "\n",
                                 "  ",       "count",    "for_each", "42"};
  std::string chunk;
  while (chunk.size() < (1 << 20)) {
    chunk += kWords[rng() % std::size(kWords)];
    chunk += ' ';
  }
  const int64_t per_file = files ? bytes / files : 0;
  for (int64_t i = 0; i < files; ++i) {
    const std::string dir =
        root + "/d" + std::to_string(i / 10000) + "/s" + std::to_string((i / 100) % 100);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream out(dir + "/f" + std::to_string(i) + ".zv", std::ios::binary);
    int64_t left = per_file;
    while (left > 0) {
      const size_t off = rng() % (chunk.size() / 2);
      const size_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size() - off));
      out.write(chunk.data() + off, static_cast<std::streamsize>(n));
      left -= static_cast<int64_t>(n);
    }
  }
  made[percent] = root;
  return root;
}

// Peak resident set of this process since the last reset, in MiB.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double PeakMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One measured run: wall time, peak resident set and CPU time (user and system, every thread and
// every process of the run).
struct Run {
  double secs = 0;
  double peak_mib = 0;
  double cpu_s = 0;
};

double CpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs a shell command; the peak resident set is that of its largest process.
Run Shell(const std::string& cmd) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return {secs, ru.ru_maxrss / 1024.0, CpuSeconds(ru)};
}

void Report(benchmark::State& state, const Run& run, int64_t bytes) {
  state.SetIterationTime(run.secs);
  state.counters["peak_rss_MiB"] = run.peak_mib;
  state.counters["MiB/s"] = static_cast<double>(bytes) / (1 << 20) / run.secs;
  if (run.cpu_s > 0) state.counters["cpu_s"] = run.cpu_s;
}

int64_t TreeBytes(int percent) {
  return EnvInt("ZVK_SLUG_BENCH_BYTES", int64_t{1} << 30) * percent / 100;
}

void BM_SlugPack(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  const std::string src = Tree(percent);
  const std::string out = WorkDir() + "/slug" + std::to_string(percent) + ".tgz";
  auto packer = *zvk::slug::NewPacker();
  for (auto _ : state) {
    ResetPeak();
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    zvk::slug::FdWriter w(fd);
    auto start = std::chrono::steady_clock::now();
    auto meta = packer.Pack(src, w);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    if (!meta) state.SkipWithError(meta.error().Message().c_str());
    Report(state, Run{secs, PeakMiB()}, TreeBytes(percent));
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
  }
}

void BM_TarGzip1(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  const std::string src = Tree(percent);
  const std::string out = WorkDir() + "/tar" + std::to_string(percent) + ".tgz";
  for (auto _ : state) {
    Report(state, Shell("tar -C " + src + " -cf - . | gzip -1 > " + out), TreeBytes(percent));
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
  }
}

// One unpacking of the slug made by BM_SlugPack into a fresh directory, by the slug unpacker;
// the peak resident set is this process's during it.
Run SlugUnpackOnce(int percent, benchmark::State& state) {
  const std::string in = WorkDir() + "/slug" + std::to_string(percent) + ".tgz";
  const std::string dst = WorkDir() + "/unpack-slug";
  fs::remove_all(dst);
  fs::create_directories(dst);
  ResetPeak();
  int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  zvk::slug::FdReader r(fd);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  auto res = zvk::slug::Unpack(r, dst);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  close(fd);
  if (!res) state.SkipWithError(res.error().Message().c_str());
  Run run{secs, PeakMiB(), CpuSeconds(after) - CpuSeconds(before)};
  fs::remove_all(dst);
  return run;
}

// The same with tar -xzf.
Run TarUnpackOnce(int percent) {
  const std::string in = WorkDir() + "/slug" + std::to_string(percent) + ".tgz";
  const std::string dst = WorkDir() + "/unpack-tar";
  fs::remove_all(dst);
  fs::create_directories(dst);
  auto r = Shell("tar -xzf " + in + " -C " + dst);
  fs::remove_all(dst);
  return r;
}

void BM_SlugUnpack(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Report(state, SlugUnpackOnce(percent, state), TreeBytes(percent));
  }
}

void BM_TarXzf(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Report(state, TarUnpackOnce(percent), TreeBytes(percent));
  }
}

// Unpacks the same archive alternately with the slug unpacker and tar -xzf, so that both meet
// the same load on a shared machine, and reports the median of each and their ratio
// (slug_over_tar below 1 means the slug unpacker is faster). ZVK_SLUG_BENCH_ROUNDS rounds
// (default 5).
void BM_UnpackVsTar(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  const int rounds = static_cast<int>(std::max<int64_t>(1, EnvInt("ZVK_SLUG_BENCH_ROUNDS", 5)));
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  for (auto _ : state) {
    std::vector<double> slug, tar, slug_cpu, tar_cpu;
    for (int i = 0; i < rounds; ++i) {
      const Run s = SlugUnpackOnce(percent, state);
      const Run t = TarUnpackOnce(percent);
      slug.push_back(s.secs);
      tar.push_back(t.secs);
      slug_cpu.push_back(s.cpu_s);
      tar_cpu.push_back(t.cpu_s);
    }
    const double s = median(slug), t = median(tar);
    state.SetIterationTime(s);
    state.counters["slug_s"] = s;
    state.counters["tar_s"] = t;
    state.counters["slug_over_tar"] = s / t;
    state.counters["slug_cpu_s"] = median(slug_cpu);
    state.counters["tar_cpu_s"] = median(tar_cpu);
  }
}

// Packing runs first so that the unpack benchmarks find their archives.
BENCHMARK(BM_SlugPack)->Arg(25)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TarGzip1)->Arg(25)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SlugUnpack)
    ->Arg(25)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_TarXzf)->Arg(25)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UnpackVsTar)
    ->Arg(25)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
