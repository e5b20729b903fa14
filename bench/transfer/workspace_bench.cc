// Round-trips a generated configuration tree through the run's filesystem steps: the plan's
// upload (pack into a slug and PUT it) and the apply's restore (GET and unpack), against storage
// on loopback in a process of its own. Beside them, in the same run, the yardsticks
// `tar -cf - | gzip -1` and `tar -xzf` of the same tree. Each agent step runs in a child process,
// so its peak resident memory is its own; the tree is made at half and at full size, so that flat
// memory shows as equal peaks.
//
//   ZVK_WS_BENCH_BYTES      content bytes of the full tree (default 1 GiB)
//   ZVK_WS_BENCH_FILE_BYTES bytes per file (default 256 KiB)
//   ZVK_BENCH_DIR           where trees, archives and storage live (default the temp directory)

#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/transfer/peer.h"
#include "core/components/zorvane/filesystem_transfer.h"

namespace {

using namespace zvk::bench;  // NOLINT

Scratch& Work() {
  static Scratch scratch("ws-bench");
  return scratch;
}

int store_port = 0;

// A tree of `bytes` in files of `file_bytes`, 50 files per directory, made once per size.
std::string Generate(int64_t bytes, int64_t file_bytes) {
  const std::string root = Work().path + "/tree-" + std::to_string(bytes);
  if (fs::exists(root)) return root;
  const std::string text = Words(4 << 20, 7);
  const int64_t files = std::max<int64_t>(1, bytes / file_bytes);
  for (int64_t i = 0; i < files; ++i) {
    const std::string dir = root + "/m" + std::to_string(i / 50);
    if (i % 50 == 0) fs::create_directories(dir);
    std::ofstream out(dir + "/f" + std::to_string(i) + ".zv", std::ios::binary);
    // Slices of one text at different offsets: compresses like source, no two files alike.
    const auto at =
        static_cast<size_t>((i * 7919) % (static_cast<int64_t>(text.size()) - file_bytes));
    out.write(text.data() + at, file_bytes);
  }
  return root;
}

void BM_WorkspaceRoundTrip(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));  // halves of the full tree
  const int64_t bytes = EnvInt("ZVK_WS_BENCH_BYTES", int64_t{1} << 30) * scale / 2;
  const int64_t file_bytes = EnvInt("ZVK_WS_BENCH_FILE_BYTES", 256 << 10);
  const std::string tree = Generate(bytes, file_bytes);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(store_port) + "/fs-" + std::to_string(scale) + "?sig=x";
  const double mb = static_cast<double>(bytes) / 1e6;

  for (auto _ : state) {
    const std::string run = Work().Fresh("run");
    const Measured upload = InChild([&] {
      zvk::step::ProcessData data;
      auto ok = zvk::zorvane::uploadFilesystemStep{.url = url,
                                                   .sourceDir = tree,
                                                   .workingDir = tree,
                                                   .tempDir = run,
                                                   .skipVendorCleanup = true,
                                                   .http = zvk::retryhttp::NewClient(),
                                                   .telemetry = {},
                                                   .planID = ""}
                    .Execute(data);
      if (!ok) std::fprintf(stderr, "upload: %s\n", ok.error().Message().c_str());
      return ok.has_value();
    });
    const std::string restored = Work().Fresh("restored");
    const Measured download = InChild([&] {
      zvk::step::ProcessData data;
      auto ok = zvk::zorvane::downloadFilesystemStep{.url = url,
                                                     .destDir = restored,
                                                     .tempDir = run,
                                                     .http = zvk::retryhttp::NewClient(),
                                                     .telemetry = {},
                                                     .planID = ""}
                    .Execute(data);
      if (!ok) std::fprintf(stderr, "download: %s\n", ok.error().Message().c_str());
      return ok.has_value();
    });
    const std::string archive = Work().path + "/tar.tgz";
    const Measured tar_pack = Shell("tar -cf - -C '" + tree + "' . | gzip -1 > '" + archive + "'");
    const std::string untarred = Work().Fresh("untarred");
    const Measured tar_unpack = Shell("tar -xzf '" + archive + "' -C '" + untarred + "'");
    if (!upload.ok || !download.ok || !tar_pack.ok || !tar_unpack.ok) {
      state.SkipWithError("a contender failed");
    }
    state.SetIterationTime(upload.seconds + download.seconds);
    state.counters["tree_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["upload_MBps"] = mb / upload.seconds;
    state.counters["download_MBps"] = mb / download.seconds;
    state.counters["tar_gzip1_MBps"] = mb / tar_pack.seconds;
    state.counters["tar_xzf_MBps"] = mb / tar_unpack.seconds;
    state.counters["upload_peak_MiB"] = upload.peak_mib;
    state.counters["download_peak_MiB"] = download.peak_mib;
    Work().Fresh("restored");
    Work().Fresh("untarred");
  }
}
BENCHMARK(BM_WorkspaceRoundTrip)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Storage gets its process before any thread exists.
  const std::string objects = Work().Fresh("storage");
  PeerProcess storage([&] {
    static httplib::Server server;
    ServeDisk(server, objects, false);
    return std::vector<int>{Listen(server)};
  });
  store_port = storage.port();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
