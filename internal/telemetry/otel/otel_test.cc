/*
 * Checks resource parsing and merging, collection through manual and periodic readers, and span
 * batching. The metric and span tests share one flow: a provider is built around a reader or
 * processor, data is recorded, and a collection, flush or shutdown makes it visible. The fake
 * exporters count what reaches them under a mutex, because exports may come from another thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/telemetry/otel/errors.h"
#include "internal/telemetry/otel/metric.h"
#include "internal/telemetry/otel/resource.h"
#include "internal/telemetry/otel/trace.h"

namespace zvk::otel {
namespace {

using namespace std::chrono_literals;

TEST(Resource, ParsesTheEnvironmentList) {
  struct Case {
    std::string_view text;
    Attributes want;
    bool error;
  };
  // In the second case %2C is decoded only after the list is split, so x%2Cy stays one value. In
  // the last, three entries are bad for different reasons, yet a=1 is kept beside the error.
  for (const Case& c : std::vector<Case>{
           {"", {}, false},
           {"a=1, b = two ,c=x%2Cy", {{"a", "1"}, {"b", "two"}, {"c", "x,y"}}, false},
           {"a=1,a=2", {{"a", "2"}}, false},
           {"a=1,broken,=x,c=%zz", {{"a", "1"}}, true},
       }) {
    SCOPED_TRACE(c.text);
    auto r = ParseResourceAttributes(c.text);
    EXPECT_EQ(r.resource.attributes, c.want);
    EXPECT_EQ(r.error.has_value(), c.error);
  }
}

TEST(Resource, MergePrefersTheSecondResource) {
  Resource env{"", {{"deployment", "prod"}, {"service.name", "other"}}};
  Resource agent{"https://s/1.4.0", {{"service.name", "zvk-agent"}}};
  auto m = Merge(env, agent);
  EXPECT_FALSE(m.error);
  EXPECT_EQ(m.resource.schema_url, "https://s/1.4.0");
  EXPECT_EQ(m.resource.attributes,
            (Attributes{{"deployment", "prod"}, {"service.name", "zvk-agent"}}));
  // Two different non-empty URLs cannot both hold, so the merge reports an error and leaves the
  // URL empty.
  auto conflict = Merge(Resource{"https://a", {}}, Resource{"https://b", {}});
  EXPECT_TRUE(conflict.error);
  EXPECT_EQ(conflict.resource.schema_url, "");
}

TEST(MeterProvider, HistogramBucketsAndCumulativeTemporality) {
  auto reader = std::make_shared<ManualReader>();  // cumulative
  auto provider = MeterProvider::Create({}, reader);
  auto h = provider->GetMeter("m")->CreateInt64Histogram("h", {}).value();
  // The values sit on and just past bucket bounds. Upper bounds are inclusive, so 5 falls in
  // bucket 1 and 6 in bucket 2, while 10001 passes the last bound into bucket 15.
  for (int64_t v : {0, 5, 6, 10000, 10001}) h->Record(v, {});
  auto first = reader->Collect().value();
  const auto& p = first.scopes.at(0).metrics.at(0).histograms.at(0);
  EXPECT_EQ(p.bucket_counts.size(), p.bounds.size() + 1);
  EXPECT_EQ(p.bucket_counts[0], 1u);   // <= 0
  EXPECT_EQ(p.bucket_counts[1], 1u);   // (0, 5]
  EXPECT_EQ(p.bucket_counts[2], 1u);   // (5, 10]
  EXPECT_EQ(p.bucket_counts[14], 1u);  // (7500, 10000]
  EXPECT_EQ(p.bucket_counts[15], 1u);  // > 10000
  // Cumulative data does not start over at a collection: five values plus this one give 6, where
  // delta data would give 1.
  h->Record(1, {});
  auto second = reader->Collect().value();
  EXPECT_EQ(second.scopes.at(0).metrics.at(0).histograms.at(0).count, 6u);
  EXPECT_EQ(second.scopes.at(0).metrics.at(0).temporality, Temporality::kCumulative);

  EXPECT_TRUE(provider->Shutdown(std::chrono::steady_clock::now() + 1s));
  EXPECT_FALSE(reader->Collect().has_value());
  // The name starts with a digit, but a valid one needs a letter first.
  EXPECT_FALSE(provider->GetMeter("m")->CreateInt64Counter("9lives", {}).has_value());
}

class CountingExporter : public MetricExporter {
 public:
  Temporality TemporalityFor(InstrumentKind) const override { return Temporality::kDelta; }
  Result<void> Export(const ResourceMetricsData&, SteadyTime) override {
    std::lock_guard lock(mu);
    ++exports;
    return {};
  }
  Result<void> Shutdown(SteadyTime) override {
    std::lock_guard lock(mu);
    ++shutdowns;
    return {};
  }
  std::mutex mu;
  int exports = 0, shutdowns = 0;
};

TEST(PeriodicReader, ShutdownExportsOnceMoreAndClosesTheExporter) {
  auto exp = std::make_shared<CountingExporter>();
  // The hour-long interval keeps the timer from firing during the test, so the single export
  // counted below comes from Shutdown.
  auto reader = std::make_shared<PeriodicReader>(exp, PeriodicReader::Options{1h, 1s});
  auto provider = MeterProvider::Create({}, reader);
  provider->GetMeter("m")->CreateInt64Counter("c", {}).value()->Add(1, {});
  EXPECT_TRUE(provider->Shutdown(std::chrono::steady_clock::now() + 1s));
  // A second shutdown fails and must not export or close again, so both counts stay at 1.
  EXPECT_FALSE(provider->Shutdown(std::chrono::steady_clock::now() + 1s));
  std::lock_guard lock(exp->mu);
  EXPECT_EQ(exp->exports, 1);
  EXPECT_EQ(exp->shutdowns, 1);
}

class SlowSpans : public SpanExporter {
 public:
  Result<void> Export(const Resource&, const std::vector<SpanData>& spans, SteadyTime) override {
    std::lock_guard lock(mu);
    // Adds up spans, not calls, so the result does not depend on how they are split into batches.
    count += spans.size();
    return {};
  }
  Result<void> Shutdown(SteadyTime) override { return {}; }
  std::mutex mu;
  size_t count = 0;
};

TEST(BatchSpanProcessor, DropsSpansBeyondTheQueueAndSaysSo) {
  std::vector<std::string> handled;
  std::mutex mu;
  SetErrorHandler([&](const Error& e) {
    std::lock_guard lock(mu);
    handled.push_back(e.Message());
  });
  auto exp = std::make_shared<SlowSpans>();
  BatchSpanProcessor::Options o;
  // Five spans meet a queue of three, and the hour-long delay leaves it undrained until
  // ForceFlush, so 3 are exported and 2 are reported in one message.
  o.max_queue = 3;
  o.max_export_batch = 100;
  o.schedule_delay = 1h;
  auto processor = std::make_shared<BatchSpanProcessor>(exp, o);
  auto tracer = SdkTracerProvider::Create({}, processor)->GetTracer("t");
  for (int i = 0; i < 5; ++i) tracer->Start(Background(), "s").second->End();
  EXPECT_TRUE(processor->ForceFlush(std::chrono::steady_clock::now() + 1s));
  // The handler refers to locals of this test, so it must be removed before they go out of scope.
  SetErrorHandler(nullptr);
  EXPECT_EQ(exp->count, 3u);
  EXPECT_EQ(handled, std::vector<std::string>{"dropped 2 spans: queue full"});
}

TEST(Span, StatusAndEndFollowTheRules) {
  auto exp = std::make_shared<SlowSpans>();
  auto processor = std::make_shared<BatchSpanProcessor>(exp, BatchSpanProcessor::Options{});
  auto tracer = SdkTracerProvider::Create({}, processor)->GetTracer("t");
  auto [ctx, span] = tracer->Start(Background(), "s");
  EXPECT_EQ(SpanFromContext(ctx), span);
  EXPECT_EQ(SpanFromContext(Background()), nullptr);
  EXPECT_TRUE(span->GetContext().IsValid());
  EXPECT_TRUE(span->IsRecording());
  span->End();
  // Ending twice must hand the span over once, hence the count of 1 below.
  span->End();
  EXPECT_FALSE(span->IsRecording());
  EXPECT_TRUE(processor->ForceFlush(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(exp->count, 1u);
}

}  // namespace
}  // namespace zvk::otel
