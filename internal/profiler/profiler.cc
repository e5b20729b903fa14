/*
 * Reads the kernel's CPU, disk and memory counters from /proc and publishes them as gauges at a
 * fixed interval. On each tick ProfileWith has TakeSample query a Source and compare the result
 * with the last good measurement. CPU and disk counters are cumulative, so their percentages and
 * rates need two samples and are zero in the first one. The parsers work on text alone, apart from
 * the files, and ProcSource joins the two.
 */
#include "internal/profiler/profiler.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/gofmt.h"
#include "lib/base/timer.h"

namespace zvk::profiler {
namespace internal {
namespace {

// ReadFile wraps this error for a missing file, and ioCounts recognises it with Is.
const Error kNotExist("file does not exist");

Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) {
    // Saved at once, before another library call can overwrite errno.
    int e = errno;
    if (e == ENOENT) return Fail(Errorf("open {}: {}", path, kNotExist));
    return Fail(fmt::format("open {}: {}", path, std::strerror(e)));
  }
  // Files under /proc report a size of zero, so the content is read to its end instead of by size.
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at runs of blanks and tabs, so neither padding nor trailing blanks give empty fields. The
// views point into `line` and are valid as long as its text is.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts the text just when the whole of it is a number that fits T: "12kB" stops at the k and
// fails, as do an empty string and an overflow.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b". Empty lines in between are kept.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(s * 1e9)));
}

class ProcSource final : public Source {
 public:
  Result<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> cpuTimes() override {
    auto text = ReadFile("/proc/stat");
    if (!text) return Fail(text.error());
    return ParseProcStat(*text, ::sysconf(_SC_CLK_TCK));
  }
  Result<std::pair<uint64_t, uint64_t>> ioCounts() override {
    auto text = ReadFile("/proc/diskstats");
    if (!text) {
      // A system without this file counts as having no disk traffic, so the CPU and memory gauges
      // still come out.
      if (text.error().Is(kNotExist)) return std::pair<uint64_t, uint64_t>{0, 0};
      return Fail(text.error());
    }
    return ParseDiskstats(*text);
  }
  Result<std::pair<uint64_t, uint64_t>> memoryStats() override {
    auto text = ReadFile("/proc/meminfo");
    if (!text) return Fail(text.error());
    return ParseMeminfo(*text);
  }
};

}  // namespace

Source& DefaultSource() {
  // Not deleted, so the source stays usable while the program shuts down.
  static ProcSource* s = new ProcSource();
  return *s;
}

Result<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> ParseProcStat(
    std::string_view text, long ticks_per_second) {
  // sysconf returns -1 on failure, which would turn the times negative.
  if (ticks_per_second <= 0) ticks_per_second = 100;
  for (std::string_view line : Lines(text)) {
    auto f = Fields(line);
    // Comparing the whole field skips the per-processor lines such as cpu0, whose ticks the
    // aggregate line already holds.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal guest guest_nice; older kernels have fewer.
    double v[10] = {};
    // Counters that an older kernel lacks stay zero, and fields past the tenth are ignored.
    for (size_t i = 1; i < f.size() && i <= 10; ++i) {
      uint64_t n = 0;
      if (!ParseNumber(f[i], n)) return Fail("invalid cpu counter " + Quote(f[i]));
      v[i - 1] = static_cast<double>(n) / static_cast<double>(ticks_per_second);
    }
    const double user = v[0], nice = v[1], system = v[2], idle = v[3], iowait = v[4], irq = v[5],
                 softirq = v[6], steal = v[7], guest = v[8], guest_nice = v[9];
    double total =
        user + system + idle + nice + iowait + irq + softirq + steal + guest + guest_nice;
    // With 100 ticks a second, the counters 100 0 50 800 40 5 5 sum to 1000 ticks, or 10 s; taking
    // off 800 idle and 40 iowait leaves 1.6 s busy.
    double busy = total - idle - iowait - guest - guest_nice;
    return std::pair{Seconds(total), Seconds(busy)};
  }
  return Fail("no aggregate cpu times");
}

Result<std::pair<uint64_t, uint64_t>> ParseDiskstats(std::string_view text) {
  uint64_t read = 0, written = 0;
  for (std::string_view line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() < 10) continue;
    std::string_view name = f[2];
    // A digit usually marks a partition: sda1 is skipped because sda already includes its traffic.
    // The rule also drops whole devices such as nvme0n1.
    if (name.find_first_of("0123456789") != std::string_view::npos) continue;
    uint64_t sectors_read = 0, sectors_written = 0;
    if (!ParseNumber(f[5], sectors_read) || !ParseNumber(f[9], sectors_written)) {
      return Fail(fmt::format("invalid disk counters of {}", name));
    }
    // /proc/diskstats counts 512-byte sectors whatever the device's own sector size.
    read += sectors_read * 512;
    written += sectors_written * 512;
  }
  return std::pair{read, written};
}

Result<std::pair<uint64_t, uint64_t>> ParseMeminfo(std::string_view text) {
  // The keys are views into `text`, so the map must not outlive it.
  std::map<std::string_view, uint64_t> kb;
  for (std::string_view line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = Fields(line.substr(colon + 1));
    uint64_t n = 0;
    if (f.empty() || !ParseNumber(f[0], n)) continue;
    kb[line.substr(0, colon)] = n;
  }
  if (!kb.contains("MemTotal")) return Fail("no MemTotal in meminfo");
  uint64_t total = kb["MemTotal"];
  uint64_t used;
  if (kb.contains("MemAvailable")) {
    // The min keeps the unsigned subtraction from wrapping if the available figure exceeds the
    // total.
    used = total - std::min(total, kb["MemAvailable"]);
  } else {
    // The lookup gives zero for a missing key, so an absent line just adds nothing.
    uint64_t unused = kb["MemFree"] + kb["Buffers"] + kb["Cached"];
    used = total - std::min(total, unused);
  }
  return std::pair{used * 1024, total * 1024};
}

Result<Measurement> TakeSample(Source& source, const Measurement& p) {
  Measurement m;
  // Taken before the counters are read and kept as m.end, so successive intervals join without a
  // gap.
  auto now = std::chrono::steady_clock::now();

  auto io = source.ioCounts();
  if (!io) return Fail(Errorf("failed profiling i/o: {}", io.error()));
  m.readBytes = io->first;
  m.writeBytes = io->second;

  auto cpu = source.cpuTimes();
  if (!cpu) return Fail(Errorf("failed profiling cpu: {}", cpu.error()));
  m.cpuTotalTime = cpu->first;
  m.cpuBusyTime = cpu->second;

  auto mem = source.memoryStats();
  if (!mem) return Fail(Errorf("failed profiling memory: {}", mem.error()));
  m.memUsed = mem->first;
  m.memPercent = static_cast<double>(mem->first) / static_cast<double>(mem->second) * 100;

  if (p.end != std::chrono::steady_clock::time_point{}) {
    double s = std::chrono::duration<double>(now - p.end).count();
    double busy = std::chrono::duration<double>(m.cpuBusyTime - p.cpuBusyTime).count();
    double total = std::chrono::duration<double>(m.cpuTotalTime - p.cpuTotalTime).count();
    // Measured against the counters' own total, not the clock, so the number of processors drops
    // out. Unchanged counters give 0/0, which is NaN.
    m.cpuPercent = 100 * busy / total;
    // Counters that went back (a device removed) give negative rates, as they come out.
    m.readBps = (static_cast<double>(m.readBytes) - static_cast<double>(p.readBytes)) / s;
    m.writeBps = (static_cast<double>(m.writeBytes) - static_cast<double>(p.writeBytes)) / s;
  }
  m.end = now;
  return m;
}

void ProfileWith(const Context& ctx, const telemetry::Telemetry& tel,
                 std::chrono::nanoseconds interval, Source& source) {
  Ticker ticker(interval);
  Measurement prev;
  while (!ctx.Done()) {
    auto tick = ticker.C().Receive(ctx);
    if (!tick || ctx.Done()) return;
    auto m = TakeSample(source, prev);
    if (!m) {
      tel.LogError("Failed profiling process", "error", m.error());
      // prev stays as it was, so the next good sample averages over the longer time since the last
      // good one.
      continue;
    }
    prev = *m;
    tel.SetGauge("profiler.cpu.busy.percent", m->cpuPercent);
    tel.SetGauge("profiler.memory.used.percent", m->memPercent);
    tel.SetGauge("profiler.memory.used.bytes", m->memUsed);
    tel.SetGauge("profiler.io.read.bytes_per_second", m->readBps);
    tel.SetGauge("profiler.io.write.bytes_per_second", m->writeBps);
  }
}

}  // namespace internal

void Profile(const Context& ctx, const telemetry::Telemetry& tel,
             std::chrono::nanoseconds interval) {
  internal::ProfileWith(ctx, tel, interval, internal::DefaultSource());
}

}  // namespace zvk::profiler
