/*
 * Exercises the metrics tree from node to exported data: most tests record through nodes over a
 * real meter, collect by hand, and look results up by full instrument name. Counters, histograms
 * and gauges are read as deltas, so a collection uses up what it returns; tests therefore keep its
 * result in a local map when they need several checks, and collect again to see what came later.
 * Timer checks shift start times instead of sleeping and compare against clock readings taken
 * around the call. Tests with threads join them before the last check of what was recorded.
 */
#include "internal/telemetry/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

namespace zvk::metrics {
namespace {

using otel::MetricData;

// Leaves up-down counters cumulative and gives the other kinds delta, so a second Collect in a
// test shows what happened since the first one instead of running totals.
otel::Temporality Delta(otel::InstrumentKind k) {
  return k == otel::InstrumentKind::kUpDownCounter ||
                 k == otel::InstrumentKind::kObservableUpDownCounter
             ? otel::Temporality::kCumulative
             : otel::Temporality::kDelta;
}

// A root over a real meter whose data a test collects by hand.
struct Fixture {
  // Declaration order matters here: the provider is created with the reader, and the root needs a
  // meter from the provider.
  std::shared_ptr<otel::ManualReader> reader = std::make_shared<otel::ManualReader>(Delta);
  std::shared_ptr<otel::MeterProvider> provider = otel::MeterProvider::Create({}, reader);
  MetricsPtr root = Metrics::New(provider->GetMeter("zvk_agent"), "zvk_agent");

  // Flattens the scopes into one map by instrument name. emplace keeps the first entry of a
  // repeated name, so a test should not use one name for two instruments.
  std::map<std::string, MetricData> Collect() {
    std::map<std::string, MetricData> out;
    auto data = reader->Collect();
    EXPECT_TRUE(data.has_value());
    if (!data) return out;
    for (auto& s : data->scopes) {
      for (auto& m : s.metrics) out.emplace(m.name, m);
    }
    return out;
  }
};

// Builds text attributes in the order given. Attributes compare as vectors, so callers list the
// keys sorted, as the canonical form in the collected data has them.
otel::Attributes Attrs(std::initializer_list<std::pair<const char*, const char*>> kv) {
  otel::Attributes a;
  for (auto [k, v] : kv) a.push_back({k, std::string(v)});
  return a;
}

TEST(Metrics, NamesJoinThePrefixesOfTheChain) {
  Fixture f;
  auto core = f.root->NewChild("core");
  core->IncrementCounter("jobs", 1);
  // An empty prefix adds neither a segment nor a dot, so this reaches the meter as
  // zvk_agent.core.polls.
  core->NewChild("")->IncrementCounter("polls", 2);
  core->NewChild("output_stream")->NewChild("upload")->IncrementCounter("chunks", 3);
  auto m = f.Collect();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(std::get<int64_t>(m.at("zvk_agent.core.jobs").numbers.at(0).value), 1);
  EXPECT_TRUE(m.at("zvk_agent.core.jobs").monotonic);
  EXPECT_EQ(std::get<int64_t>(m.at("zvk_agent.core.polls").numbers.at(0).value), 2);
  EXPECT_EQ(
      std::get<int64_t>(m.at("zvk_agent.core.output_stream.upload.chunks").numbers.at(0).value), 3);

  // A root without a prefix names instruments by the relative name alone.
  Fixture g;
  // The new root uses another scope of the same provider, so the fixture's reader still collects
  // it.
  g.root = Metrics::New(g.provider->GetMeter("x"), "");
  g.root->NewChild("core")->IncrementCounter("jobs", 1);
  EXPECT_TRUE(g.Collect().contains("core.jobs"));
}

TEST(Metrics, TimersRecordWholeMillisecondsWithUnitMs) {
  Fixture f;
  auto node = f.root->NewChild("output_stream");
  // The whole milliseconds that a recording made between `before` and `after` may hold for a
  // measurement started at `start`: exactly one value unless the machine paused the test between
  // the two readings of the clock.
  struct Range {
    int64_t lo, hi;
  };
  // duration_cast truncates towards zero, the same rounding the recorded value is expected to
  // have.
  auto whole_ms = [](Clock::time_point start, Clock::time_point before, Clock::time_point after) {
    using std::chrono::duration_cast, std::chrono::milliseconds;
    return Range{duration_cast<milliseconds>(before - start).count(),
                 duration_cast<milliseconds>(after - start).count()};
  };
  auto before = Clock::now();
  // Puts 1900 µs behind `before`, so the lower limit is 1 ms; the upper limit becomes 2 if at
  // least 100 µs pass before the second clock reading.
  const Clock::time_point since = before - std::chrono::microseconds(1900);
  node->MeasureSince("upload", since);
  const Range a = whole_ms(since, before, Clock::now());
  Timer t = node->StartTimer("upload");
  // Ages the timer by 2.5 ms without sleeping. `before` is read again afterwards, so the lower
  // limit is at least 2 ms.
  t.start -= std::chrono::microseconds(2500);
  before = Clock::now();
  t.Record();
  const Range b = whole_ms(t.start, before, Clock::now());
  auto m = f.Collect();
  const MetricData& h = m.at("zvk_agent.output_stream.upload.milliseconds");
  EXPECT_EQ(h.unit, "ms");
  EXPECT_EQ(h.type, MetricData::Type::kHistogram);
  EXPECT_EQ(h.temporality, otel::Temporality::kDelta);
  ASSERT_EQ(h.histograms.size(), 1u);
  // Both ways of timing feed one instrument, hence a single point holding two samples.
  EXPECT_EQ(h.histograms[0].count, 2u);
  // 1.9 ms records 1 and 2.5 ms records 2: whole milliseconds, never rounded up.
  EXPECT_GE(h.histograms[0].sum, a.lo + b.lo);
  EXPECT_LE(h.histograms[0].sum, a.hi + b.hi);
  // Either sample may turn out the smaller one if the test is paused, so the limits combine both
  // ranges rather than assume an order.
  EXPECT_GE(h.histograms[0].min, std::min(a.lo, b.lo));
  EXPECT_LE(h.histograms[0].min, std::min(a.hi, b.hi));
  EXPECT_GE(h.histograms[0].max, std::max(a.lo, b.lo));
  EXPECT_LE(h.histograms[0].max, std::max(a.hi, b.hi));
}

TEST(Metrics, IgnoresValuesThatAreNotNumbersAndNegativeCounts) {
  Fixture f;
  f.root->SetGauge("g", std::string("text"));
  f.root->SetGauge("g", nullptr);
  f.root->SetGauge("g", true);
  f.root->RecordValue("v", "text");
  f.root->IncrementCounter("c", -1);
  // None of these calls may leave a data point, not even one with the value zero.
  EXPECT_TRUE(f.Collect().empty());

  // uint8_t is unsigned char, which NumericValue accepts; plain char and bool are the integral
  // types it turns away.
  f.root->SetGauge("g", static_cast<uint8_t>(200));
  f.root->RecordValue("v", 2.5f);
  auto m = f.Collect();
  EXPECT_EQ(std::get<double>(m.at("zvk_agent.g").numbers.at(0).value), 200.0);
  // 2.5 has an exact binary form, so widening the float to double permits an exact comparison.
  EXPECT_EQ(m.at("zvk_agent.v").histograms.at(0).sum, 2.5);
  EXPECT_EQ(m.at("zvk_agent.v").unit, "");
}

TEST(Metrics, GaugesReportTheLastValueOnceAndOnlyWhenSet) {
  Fixture f;
  f.root->SetGauge("g", 1, {WithAttribute("a", "x")});
  // The last value replaces the earlier one even though its attributes differ: one point with a=y
  // remains, not one point for each attribute set.
  f.root->SetGauge("g", 2, {WithAttribute("a", "y")});
  auto m = f.Collect();
  ASSERT_EQ(m.at("zvk_agent.g").numbers.size(), 1u);
  EXPECT_EQ(std::get<double>(m.at("zvk_agent.g").numbers[0].value), 2.0);
  EXPECT_EQ(m.at("zvk_agent.g").numbers[0].attributes, Attrs({{"a", "y"}}));
  EXPECT_EQ(m.at("zvk_agent.g").type, MetricData::Type::kGauge);
  EXPECT_FALSE(f.Collect().contains("zvk_agent.g"));
}

TEST(Metrics, CountersAreDeltasBetweenCollections) {
  Fixture f;
  f.root->IncrementCounter("c", 2);
  f.root->IncrementCounter("c", 3);
  // 2 + 3 are summed into one point, and this collection resets the counter. The next one
  // therefore finds nothing, and the later 4 is reported as 4, not 9.
  EXPECT_EQ(std::get<int64_t>(f.Collect().at("zvk_agent.c").numbers.at(0).value), 5);
  EXPECT_FALSE(f.Collect().contains("zvk_agent.c"));
  f.root->IncrementCounter("c", 4);
  auto m = f.Collect();
  EXPECT_EQ(std::get<int64_t>(m.at("zvk_agent.c").numbers.at(0).value), 4);
  EXPECT_EQ(m.at("zvk_agent.c").temporality, otel::Temporality::kDelta);
}

TEST(Metrics, AttributesOfTheMostSpecificNodeAndTheCallWin) {
  Fixture f;
  auto core = f.root->NewChild("core");
  core->SetAttribute("job_type", "");  // ignored
  core->SetAttribute("", "x");         // ignored
  // Recorded while both attributes set so far were ignored, so its point must have an empty set;
  // attributes added later do not reach back to it.
  core->IncrementCounter("none", 1);
  core->SetAttribute("job_type", "plan");
  core->SetAttribute("agent", "a1");
  auto child = core->NewChild("step");
  auto other = core->NewChild("other");
  other->SetAttribute("job_type", "apply");
  child->IncrementCounter("a", 1);
  other->IncrementCounter("b", 1);
  // The call's option beats the inherited "plan" for this measurement alone; the increment of "d"
  // below sees "plan" again.
  child->IncrementCounter("c", 1, {WithAttribute("job_type", "query")});
  core->SetAttribute("late", int64_t{7});  // reaches children made earlier too
  child->IncrementCounter("d", 1);
  auto m = f.Collect();
  EXPECT_TRUE(m.at("zvk_agent.core.none").numbers.at(0).attributes.empty());
  EXPECT_EQ(m.at("zvk_agent.core.step.a").numbers.at(0).attributes,
            Attrs({{"agent", "a1"}, {"job_type", "plan"}}));
  EXPECT_EQ(m.at("zvk_agent.core.other.b").numbers.at(0).attributes,
            Attrs({{"agent", "a1"}, {"job_type", "apply"}}));
  EXPECT_EQ(m.at("zvk_agent.core.step.c").numbers.at(0).attributes,
            Attrs({{"agent", "a1"}, {"job_type", "query"}}));
  otel::Attributes want = Attrs({{"agent", "a1"}, {"job_type", "plan"}});
  // The value stays a 64-bit integer, so it cannot go through Attrs, which makes texts. Appending
  // it keeps the keys sorted: agent, job_type, late.
  want.push_back({"late", int64_t{7}});
  EXPECT_EQ(m.at("zvk_agent.core.step.d").numbers.at(0).attributes, want);
}

TEST(Metrics, AttributeValuesConvertByType) {
  EXPECT_EQ(otel::ToAttrValue(int64_t{5}), otel::AttrValue(int64_t{5}));
  // Of the integers, just signed ones of 8 bytes stay integers; this 4-byte one becomes the text
  // "5", and so does the unsigned 64-bit one below.
  EXPECT_EQ(otel::ToAttrValue(int32_t{5}), otel::AttrValue(std::string("5")));
  EXPECT_EQ(otel::ToAttrValue(uint64_t{5}), otel::AttrValue(std::string("5")));
  EXPECT_EQ(otel::ToAttrValue(true), otel::AttrValue(true));
  EXPECT_EQ(otel::ToAttrValue(1.5), otel::AttrValue(1.5));
  EXPECT_EQ(otel::ToAttrValue(nullptr), otel::AttrValue(std::string("<nil>")));
  EXPECT_EQ(otel::ToAttrValue(std::chrono::seconds(90)), otel::AttrValue(std::string("1m30s")));
  EXPECT_EQ(otel::ToAttrValue(Error("boom")), otel::AttrValue(std::string("boom")));
}

TEST(Metrics, InstrumentsTheMeterRefusesDropTheMeasurement) {
  Fixture f;
  // The space makes CheckInstrumentName refuse the full name. The caller gets no error, and the
  // valid counter after it must still work.
  f.root->IncrementCounter("bad name", 1);
  f.root->SetGauge("bad name", 1);
  f.root->IncrementCounter("good", 1);
  auto m = f.Collect();
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("zvk_agent.good"));
}

TEST(Metrics, AbsentAndDetachedNodesRecordNothing) {
  Timer t = StartTimer(nullptr, "x");
  // The timer is bound to a detached node, so Record needs no check for an absent one.
  t.Record();
  auto detached = NewChild(nullptr, "core");
  EXPECT_EQ(detached->prefix(), "core");
  EXPECT_FALSE(detached->records());
  detached->IncrementCounter("c", 1);
  detached->SetGauge("g", 1);
  detached->NewChild("x")->RecordValue("v", 1);
  EXPECT_FALSE(NewChild("policy")->records());
  // Children of a detached node are detached too, so a whole subtree can be built without a meter.
  EXPECT_FALSE(NewChild("policy")->NewChild("x")->records());
}

TEST(Metrics, RuntimeGaugesKeepTheirNamesAndOrder) {
  Fixture f;
  f.root->SetRuntimeGauges(std::chrono::milliseconds(1500));
  auto m = f.Collect();
  for (const char* tail :
       {"mem.heap_alloc.bytes", "mem.heap_idle.bytes", "mem.heap_inuse.bytes",
        "mem.heap_objects.count", "mem.heap_sys.bytes", "mem.heap_released.bytes",
        "mem.lookups.count", "mem.malloc.count", "mem.free.count", "gc.count",
        "gc.pause_total.nanoseconds", "threads.count"}) {
    EXPECT_TRUE(m.contains(std::string("zvk_agent.runtime.cpp.") + tail)) << tail;
  }
  EXPECT_EQ(std::get<double>(m.at("zvk_agent.runtime.uptime.milliseconds").numbers.at(0).value),
            1500.0);
  // The thread running the test guarantees at least one; the resident size checked below is
  // likewise above zero for a running process.
  EXPECT_GE(std::get<double>(m.at("zvk_agent.runtime.cpp.threads.count").numbers.at(0).value), 1.0);
  EXPECT_GT(
      std::get<double>(m.at("zvk_agent.runtime.cpp.mem.heap_inuse.bytes").numbers.at(0).value),
      0.0);
}

TEST(Metrics, EmitRuntimeMetricsStopsWithItsContext) {
  Fixture f;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([&, c = ctx] { f.root->EmitRuntimeMetrics(c, std::chrono::milliseconds(5)); });
  bool seen = false;
  // The gauges first appear after one interval, so the test polls for up to 10 seconds and stops
  // at the first sighting.
  for (auto end = Clock::now() + std::chrono::seconds(10); !seen && Clock::now() < end;) {
    seen = f.Collect().contains("zvk_agent.runtime.uptime.milliseconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  t.join();  // returns once the context is done
  // Checked after the join so that a failure to see the gauge still cancels the context and ends
  // the thread.
  EXPECT_TRUE(seen);
}

TEST(Metrics, ConcurrentCountersCountEveryIncrement) {
  Fixture f;
  auto node = f.root->NewChild("a")->NewChild("b")->NewChild("c");
  {
    // The jthreads join when this block ends, before the collection, so the sum has to be exactly
    // 8 × 1000.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        for (int j = 0; j < 1000; ++j) node->IncrementCounter("n", 1);
      });
    }
  }
  EXPECT_EQ(std::get<int64_t>(f.Collect().at("zvk_agent.a.b.c.n").numbers.at(0).value), 8000);
}

}  // namespace
}  // namespace zvk::metrics
