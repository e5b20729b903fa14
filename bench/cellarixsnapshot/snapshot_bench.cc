// Saving a raft snapshot through the secrets client: the body is copied to the sink while the
// gzip-compressed tar stream is walked for its sealed checksum file. Compared with the same
// download and archive walk by `curl -s <url> | tar -tzf -`. Peak memory is reported per run
// (the process's high-water mark is reset before each run) and must not grow with the size.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "lib/cellarix/api/client.h"
#include "lib/cellarix/api/sys.h"
#include "lib/cellarix/api/sys_raft.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr const char* kSnapshotPath = "/v1/sys/storage/raft/snapshot";

// The working directory of the benchmark's archives, removed at exit.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zvk-snapshot-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};
TempDir& Dir() {
  static TempDir dir;
  return dir;
}

// A snapshot archive with `size` bytes of incompressible state and a sealed checksum file, made
// once per size.
const std::string& Archive(std::int64_t size) {
  static std::map<std::int64_t, std::string> made;
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  const std::string path = Dir().path + "/snapshot-" + std::to_string(size / kMiB) + ".tar.gz";
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_open_filename(a, path.c_str());
  auto add = [&](const char* name, std::int64_t n, auto&& fill) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_size(e, n);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_write_header(a, e);
    std::string buf(1 << 20, '\0');
    for (std::int64_t left = n; left > 0;) {
      const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      fill(buf.data(), chunk);
      archive_write_data(a, buf.data(), chunk);
      left -= static_cast<std::int64_t>(chunk);
    }
    archive_entry_free(e);
  };
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  add("meta.json", 64, [](char* p, std::size_t n) { std::fill_n(p, n, '{'); });
  add("state.bin", size, [&x](char* p, std::size_t n) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(p + i, &x, 8);
    }
  });
  add("SHA256SUMS", 64, [](char* p, std::size_t n) { std::fill_n(p, n, 'a'); });
  add("SHA256SUMS.sealed", 64, [](char* p, std::size_t n) { std::fill_n(p, n, 's'); });
  archive_write_close(a);
  archive_write_free(a);
  return made.emplace(size, path).first->second;
}

// Serves the archive of `size` from its file in chunks.
std::unique_ptr<zvk::fakes::CellarixServer> Serve(std::int64_t size) {
  auto srv = std::make_unique<zvk::fakes::CellarixServer>();
  const std::string path = Archive(size);
  const auto bytes = static_cast<std::size_t>(std::filesystem::file_size(path));
  srv->Handle("GET", kSnapshotPath, [path, bytes](const httplib::Request&, httplib::Response& res) {
    auto fd = std::make_shared<int>(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    res.set_content_provider(
        bytes, "application/gzip",
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::string buf(std::min<std::size_t>(length, 256 << 10), '\0');
          const ssize_t n = pread(*fd, buf.data(), buf.size(), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buf.data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { close(*fd); });
  });
  return srv;
}

// Resets the process's peak resident size and reads it back (MiB).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double ReadKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr);
  }
  return 0;
}

class CountingSink final : public zvk::retryhttp::Writer {
 public:
  zvk::Result<std::size_t> Write(std::string_view bytes) override {
    total += bytes.size();
    return bytes.size();
  }
  std::size_t total = 0;
};

void BM_SnapshotSave(benchmark::State& state) {
  const std::int64_t size = state.range(0) * kMiB;
  auto srv = Serve(size);
  auto cfg = zvk::cellarix::api::DefaultConfig();
  auto client = zvk::cellarix::api::NewClient(cfg).value();
  (void)client->SetAddress(srv->URL());
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(Archive(size)));
  double growth = 0;
  for (auto _ : state) {
    const double base = ReadKiB("VmRSS:");
    ResetPeak();
    CountingSink sink;
    auto r = client->Sys().RaftSnapshot(sink);
    if (!r || static_cast<std::int64_t>(sink.total) != bytes) {
      state.SkipWithError("snapshot save failed");
      break;
    }
    growth = std::max(growth, ReadKiB("VmHWM:") - base);
  }
  state.counters["peak_growth_MiB"] = growth / 1024.0;
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_CurlTar(benchmark::State& state) {
  const std::int64_t size = state.range(0) * kMiB;
  auto srv = Serve(size);
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(Archive(size)));
  const std::string cmd = "curl -s " + srv->URL(kSnapshotPath) + " | tar -tzf - >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl | tar failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_SnapshotSave)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlTar)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
