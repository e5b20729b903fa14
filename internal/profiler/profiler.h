// Samples how busy the machine is while a job runs (CPU, memory, disk throughput) and publishes
// the figures as gauges of the job's telemetry scope. The figures describe the whole machine,
// not the job's processes alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::profiler {

// Samples every `interval` until `ctx` is done, setting on the scope's metrics node the gauges
// profiler.cpu.busy.percent, profiler.memory.used.percent, profiler.memory.used.bytes,
// profiler.io.read.bytes_per_second and profiler.io.write.bytes_per_second. A failed sample is
// logged ("Failed profiling process") and skipped.
void Profile(const Context& ctx, const telemetry::Telemetry& tel,
             std::chrono::nanoseconds interval);

namespace internal {

// A source of machine statistics.
class Source {
 public:
  virtual ~Source() = default;
  // The machine's total and busy CPU time.
  virtual Result<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> cpuTimes() = 0;
  // Bytes read and written by whole disks, cumulative.
  virtual Result<std::pair<uint64_t, uint64_t>> ioCounts() = 0;
  // Memory used and total, bytes.
  virtual Result<std::pair<uint64_t, uint64_t>> memoryStats() = 0;
};

// The statistics of this machine, from /proc.
Source& DefaultSource();

struct Measurement {
  double cpuPercent = 0;
  std::chrono::nanoseconds cpuBusyTime{0};
  std::chrono::nanoseconds cpuTotalTime{0};
  double memPercent = 0;
  uint64_t memUsed = 0;
  double readBps = 0;
  double writeBps = 0;
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  std::chrono::steady_clock::time_point end{};  // zero: no sample
};

// One sample against the previous one (the zero measurement for none).
Result<Measurement> TakeSample(Source& source, const Measurement& previous);

// Profile over a given source.
void ProfileWith(const Context& ctx, const telemetry::Telemetry& tel,
                 std::chrono::nanoseconds interval, Source& source);

// Parsers of the /proc files. CPU times: the aggregate "cpu" line of /proc/stat in seconds (the
// ten counters user .. guest_nice, given `ticks_per_second`), as (total, busy).
Result<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> ParseProcStat(
    std::string_view text, long ticks_per_second);
// Bytes read and written by the devices of /proc/diskstats whose names hold no digit.
Result<std::pair<uint64_t, uint64_t>> ParseDiskstats(std::string_view text);
// Used (MemTotal - MemAvailable, or MemTotal - MemFree - Buffers - Cached without MemAvailable)
// and total memory of /proc/meminfo, bytes.
Result<std::pair<uint64_t, uint64_t>> ParseMeminfo(std::string_view text);

}  // namespace internal
}  // namespace zvk::profiler
