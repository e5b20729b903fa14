// Runtime gauges of a C++ process. The names keep the layout "runtime.<runtime>.<tail>" with the
// runtime segment "cpp"; the figures come from the C library's allocator (mallinfo2) and from
// /proc/self (resident memory stands for the in-use heap). Statistics that this runtime does not
// keep (released bytes, object and allocation counts, pointer lookups, garbage collection) are
// reported as 0 so that every name is present.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/telemetry/metrics/metrics.h"
#include "lib/base/timer.h"

namespace zvk::metrics {
namespace {

// Resident set size in bytes, from /proc/self/statm (0 when unreadable).
uint64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Number of threads of the process, from /proc/self/status (0 when unreadable).
int64_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

}  // namespace

void Metrics::SetRuntimeGauges(std::chrono::nanoseconds uptime) {
  struct mallinfo2 mi = ::mallinfo2();
  const uint64_t allocated = mi.uordblks + mi.hblkhd;  // bytes in live allocations
  const uint64_t idle = mi.fordblks;                   // free bytes the allocator keeps
  const uint64_t from_system = mi.arena + mi.hblkhd;   // heap and mapped chunks obtained
  const uint64_t zero = 0;
  SetGauge("runtime.cpp.mem.heap_alloc.bytes", allocated);
  SetGauge("runtime.cpp.mem.heap_idle.bytes", idle);
  SetGauge("runtime.cpp.mem.heap_inuse.bytes", ResidentBytes());
  SetGauge("runtime.cpp.mem.heap_objects.count", zero);
  SetGauge("runtime.cpp.mem.heap_sys.bytes", from_system);
  SetGauge("runtime.cpp.mem.heap_released.bytes", zero);
  SetGauge("runtime.cpp.mem.lookups.count", zero);
  SetGauge("runtime.cpp.mem.malloc.count", zero);
  SetGauge("runtime.cpp.mem.free.count", zero);
  SetGauge("runtime.cpp.gc.count", static_cast<uint32_t>(0));
  SetGauge("runtime.cpp.gc.pause_total.nanoseconds", zero);
  SetGauge("runtime.cpp.threads.count", ThreadCount());
  SetGauge(
      "runtime.uptime.milliseconds",
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count()));
}

void Metrics::EmitRuntimeMetrics(const Context& ctx, std::chrono::nanoseconds interval) {
  const auto start = Clock::now();
  while (SleepFor(ctx, interval)) {
    SetRuntimeGauges(Clock::now() - start);
  }
}

}  // namespace zvk::metrics
