/*
 * Tests sampling, the /proc parsers and the profiling loop. TakeSample and ProfileWith run over
 * FakeSource, whose figures are chosen so that the results can be worked out by hand, while one
 * test reads the real /proc and so needs Linux. For the loop, Scope collects the gauges on demand
 * and Capture keeps the log text. The loop tests poll until the expected output shows up, then
 * cancel the context and join the thread before the final checks.
 */
#include "internal/profiler/profiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace zvk::profiler::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A source whose figures the test sets.
class FakeSource : public Source {
 public:
  Result<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> cpuTimes() override {
    std::lock_guard lock(mu);
    // TakeSample asks for CPU times once, so this counts the samples that got past the disk
    // counters.
    ++calls;
    return std::pair{total, busy};
  }
  Result<std::pair<uint64_t, uint64_t>> ioCounts() override {
    std::lock_guard lock(mu);
    return std::pair{read, written};
  }
  Result<std::pair<uint64_t, uint64_t>> memoryStats() override {
    std::lock_guard lock(mu);
    if (mem_error) return Fail(*mem_error);
    return std::pair{used, mem_total};
  }

  // Held by the getters. The tests set the fields without it, before a profiling thread starts or
  // where none exists.
  std::mutex mu;
  int calls = 0;
  std::chrono::nanoseconds total{0}, busy{0};
  uint64_t read = 0, written = 0, used = 0, mem_total = 0;
  // When set, memoryStats fails. It is the last of the three queries, so the disk and CPU figures
  // have been read by then.
  std::optional<Error> mem_error;
};

TEST(TakeSample, AveragesOverTheTimeSinceThePreviousSample) {
  FakeSource src;
  src.total = 100s;
  src.busy = 10s;
  src.read = 1000;
  src.written = 0;
  src.used = 1 << 20;
  src.mem_total = 4 << 20;
  auto first = TakeSample(src, Measurement{});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->cpuPercent, 0);
  EXPECT_EQ(first->readBps, 0);
  EXPECT_EQ(first->memPercent, 25);
  EXPECT_EQ(first->memUsed, 1u << 20);

  // Moving the end back stands in for a real wait of one second.
  Measurement prev = *first;
  prev.end -= 1s;  // taken one second ago
  src.total = 104s;
  src.busy = 10500ms;
  src.read = 3000;
  src.written = 500;
  auto second = TakeSample(src, prev);
  ASSERT_TRUE(second.has_value());
  // Busy time grew by 0.5 s and total time by 4 s, so the share is 100 * 0.5 / 4 = 12.5. No clock
  // enters into it, so the value is precise.
  EXPECT_DOUBLE_EQ(second->cpuPercent, 12.5);
  // The real interval is a little over one second, so the 2000 and 500 bytes give slightly lower
  // rates and need a tolerance.
  EXPECT_NEAR(second->readBps, 2000, 50);
  EXPECT_NEAR(second->writeBps, 500, 15);

  // Figures that divide by zero come out as they are.
  prev = *second;
  src.mem_total = 0;
  auto third = TakeSample(src, prev);
  ASSERT_TRUE(third.has_value());
  // The CPU counters did not move, so the share is 0/0. The memory share is 1 MiB over zero, which
  // is infinite.
  EXPECT_TRUE(std::isnan(third->cpuPercent));
  EXPECT_FALSE(std::isfinite(third->memPercent));
}

TEST(Parse, ProcFiles) {
  auto cpu =
      ParseProcStat("cpu  100 0 50 800 40 5 5 0 0 0\ncpu0 50 0 25 400 20 2 3 0 0 0\nintr 1\n", 100);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ(cpu->first, 10s);      // 1000 ticks
  EXPECT_EQ(cpu->second, 1600ms);  // minus idle and iowait
  EXPECT_FALSE(ParseProcStat("intr 1\n", 100).has_value());

  // sda and vdb count, with 4 and 2 sectors read and 8 and 6 written. The skipped devices carry
  // 100 each, so counting one by mistake would show clearly.
  auto io = ParseDiskstats(
      "   8       0 sda 10 0 4 0 20 0 8 0 0 0 0\n"
      "   8       1 sda1 10 0 100 0 20 0 100 0 0 0 0\n"
      " 259       0 nvme0n1 10 0 100 0 20 0 100 0 0 0 0\n"
      " 252      16 vdb 1 0 2 0 1 0 6 0 0 0 0\n");
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ(io->first, (4u + 2u) * 512);
  EXPECT_EQ(io->second, (8u + 6u) * 512);
  // Empty text means no disks and gives zeros, whereas the other two parsers fail without their
  // main line.
  auto none = ParseDiskstats("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (std::pair<uint64_t, uint64_t>{0, 0}));

  // MemAvailable wins when present: 1000 - 400 = 600, and MemFree is not used.
  auto mem = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 400 kB\n");
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(*mem, (std::pair<uint64_t, uint64_t>{600 * 1024, 1000 * 1024}));
  // Without MemAvailable the fallback applies: 1000 - (100 + 50 + 250) = 600.
  auto old = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->first, 600u * 1024);
}

TEST(DefaultSource, ReadsThisMachine) {
  auto cpu = DefaultSource().cpuTimes();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().Message();
  // The live figures keep changing, so the checks compare them with each other instead of with
  // fixed values.
  EXPECT_GT(cpu->first, cpu->second);
  auto mem = DefaultSource().memoryStats();
  ASSERT_TRUE(mem.has_value()) << mem.error().Message();
  EXPECT_GT(mem->second, mem->first);
  EXPECT_TRUE(DefaultSource().ioCounts().has_value());
}

// The profiling thread writes while the test polls, hence the lock, and Text returns a copy.
class Capture : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct Scope {
  std::shared_ptr<otel::ManualReader> reader = std::make_shared<otel::ManualReader>();
  // Uses `reader`, which therefore has to be declared first.
  std::shared_ptr<otel::MeterProvider> meters = otel::MeterProvider::Create({}, reader);
  std::shared_ptr<Capture> log = std::make_shared<Capture>();
  telemetry::Telemetry tel;
  Scope() {
    auto root = metrics::Metrics::New(meters->GetMeter("zvk_agent"), "zvk_agent");
    tel = *telemetry::NewWithClients({}, "job", nullptr, root->NewChild("job"));
    tel.SetLogOutput(log);
  }
  std::map<std::string, double> Gauges() {
    std::map<std::string, double> out;
    auto data = reader->Collect();
    for (auto& s : data->scopes) {
      for (auto& m : s.metrics) {
        if (m.type == otel::MetricData::Type::kGauge) {
          // std::get throws if a gauge holds something other than a double, which fails the test.
          out[m.name] = std::get<double>(m.numbers.at(0).value);
        }
      }
    }
    return out;
  }
};

TEST(Profile, PublishesGaugesUntilCancelled) {
  FakeSource src;
  src.total = 10s;
  src.busy = 1s;
  src.used = 50;
  src.mem_total = 200;
  Scope s;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([&, c = ctx] { ProfileWith(c, s.tel, 5ms, src); });
  std::map<std::string, double> g;
  // A collection can fall between two SetGauge calls, so names are gathered over several rounds.
  // The 20 s limit keeps a broken loop from hanging the test.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       g.size() < 5 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
    for (auto& [k, v] : s.Gauges()) g[k] = v;
  }
  cancel();
  t.join();
  EXPECT_EQ(g.size(), 5u);
  EXPECT_EQ(g["zvk_agent.job.profiler.memory.used.percent"], 25);
  EXPECT_EQ(g["zvk_agent.job.profiler.memory.used.bytes"], 50);
  // Only its presence is checked: the share is 0 in the first sample and NaN afterwards, since the
  // fake's CPU times stand still.
  EXPECT_TRUE(g.contains("zvk_agent.job.profiler.cpu.busy.percent"));
  EXPECT_TRUE(g.contains("zvk_agent.job.profiler.io.read.bytes_per_second"));
  EXPECT_TRUE(g.contains("zvk_agent.job.profiler.io.write.bytes_per_second"));
}

TEST(Profile, CancelledBeforeTheFirstTickTakesNoSample) {
  FakeSource src;
  Scope s;
  auto [ctx, cancel] = WithCancel(Background());
  // With the context already done, ProfileWith returns before it waits for a tick.
  cancel();
  ProfileWith(ctx, s.tel, 1ms, src);
  EXPECT_EQ(src.calls, 0);
}

TEST(Profile, AFailingSourceCostsOneSample) {
  FakeSource src;
  src.mem_error = Error("meminfo unreadable");
  Scope s;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([&, c = ctx] { ProfileWith(c, s.tel, 5ms, src); });
  for (auto end = std::chrono::steady_clock::now() + 20s;
       s.log->Text().empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  cancel();
  t.join();
  EXPECT_THAT(s.log->Text(), HasSubstr("[ERROR] job: Failed profiling process: error=\"failed "
                                       "profiling memory: meminfo unreadable\""));
  // A failed sample skips the SetGauge calls, so not even the CPU and disk figures that were read
  // get published.
  EXPECT_TRUE(s.Gauges().empty());
}

}  // namespace
}  // namespace zvk::profiler::internal
