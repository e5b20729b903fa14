// Unpacks a generated CLI release zip (one large executable and a few plugin files) with the run's
// CLI unpacker, next to `unzip -q -o` followed by `sync` of the extracted files, in alternating
// rounds, and reports the median of each and their ratio.
//
//   ZVK_CLIUNPACK_BENCH_BYTES   size of the executable entry (default 100 MiB)
//   ZVK_CLIUNPACK_BENCH_DIR     where the archive and trees are made (default the temp directory)
//   ZVK_CLIUNPACK_BENCH_ROUNDS  alternating rounds (default 5)

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/components/zorvane/prep_steps.h"

namespace {

namespace fs = std::filesystem;

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : def;
}

struct Scratch {
  Scratch() {
    const char* base = std::getenv("ZVK_CLIUNPACK_BENCH_DIR");
    std::string tmpl =
        (fs::path(base ? base : fs::temp_directory_path().string()) / "cliunpack-bench-XXXXXX")
            .string();
    path = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

const Scratch& Work() {
  static const Scratch scratch;
  return scratch;
}

// Content that compresses about as well as an executable: runs of a small vocabulary mixed with
// random bytes.
std::string Content(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(n);
  static const char* kWords[] = {
      "\x48\x89\xe5", "\x00\x00\x00\x00", "main.",   "runtime.",
      "\xff\xd0",     "github",           "zorvane", "\x0f\x1f\x44\x00\x00"};
  while (out.size() < n) {
    if (rng() % 3 == 0) {
      out.push_back(static_cast<char>(rng()));
    } else {
      out += kWords[rng() % 8];
    }
  }
  out.resize(n);
  return out;
}

// The archive, made once.
const std::string& Archive() {
  static const std::string path = [] {
    const std::string p = Work().path + "/release.zip";
    const size_t bytes = static_cast<size_t>(EnvInt("ZVK_CLIUNPACK_BENCH_BYTES", 100 << 20));
    static const std::string exe = Content(bytes, 1);
    static const std::string plugin = Content(1 << 20, 2);
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    auto add = [&](const char* name, const std::string& data) {
      zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
      const zip_int64_t idx = zip_file_add(za, name, src, ZIP_FL_ENC_RAW);
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       0100755u << 16);
    };
    add("zorvane", exe);
    zip_dir_add(za, "plugins/", ZIP_FL_ENC_RAW);
    add("plugins/registry.example/a/p1", plugin);
    add("plugins/registry.example/b/p2", plugin);
    if (zip_close(za) != 0) std::abort();
    return p;
  }();
  return path;
}

std::string Fresh(const std::string& name) {
  const std::string d = Work().path + "/" + name;
  fs::remove_all(d);
  fs::create_directories(d + "/bin");
  fs::create_directories(d + "/plugins");
  return d;
}

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double OurUnpack() {
  const std::string d = Fresh("ours");
  return Seconds([&] {
    auto ok = zvk::zorvane::unpackZip(Archive(), d + "/bin", d + "/plugins", {});
    if (!ok) std::abort();
  });
}

double UnzipAndSync() {
  const std::string d = Fresh("unzip");
  const std::string cmd = "unzip -q -o '" + Archive() + "' -d '" + d + "/bin' && sync '" + d +
                          "/bin/zorvane' '" + d + "/bin/plugins/registry.example/a/p1' '" + d +
                          "/bin/plugins/registry.example/b/p2'";
  return Seconds([&] {
    if (std::system(cmd.c_str()) != 0) std::abort();
  });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_UnpackVsUnzip(benchmark::State& state) {
  (void)Archive();
  const int rounds = static_cast<int>(EnvInt("ZVK_CLIUNPACK_BENCH_ROUNDS", 5));
  for (auto _ : state) {
    std::vector<double> ours, unzip;
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(OurUnpack());
      unzip.push_back(UnzipAndSync());
    }
    const double o = Median(ours), u = Median(unzip);
    state.SetIterationTime(o);
    state.counters["ours_s"] = o;
    state.counters["unzip_sync_s"] = u;
    state.counters["ours_over_unzip"] = o / u;
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(Archive())) / (1 << 20);
  }
}

}  // namespace

BENCHMARK(BM_UnpackVsUnzip)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
