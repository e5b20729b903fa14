#include "internal/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "version/version.h"

namespace zvk::telemetry {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Capture : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class MemorySpans : public otel::SpanExporter {
 public:
  Result<void> Export(const otel::Resource&, const std::vector<otel::SpanData>& spans,
                      std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu);
    got.insert(got.end(), spans.begin(), spans.end());
    return {};
  }
  Result<void> Shutdown(std::chrono::steady_clock::time_point) override { return {}; }
  std::mutex mu;
  std::vector<otel::SpanData> got;
};

// A root scope over an in-memory meter and tracer, as the export would build it.
struct Scope {
  std::shared_ptr<otel::ManualReader> reader = std::make_shared<otel::ManualReader>();
  std::shared_ptr<otel::MeterProvider> meters = otel::MeterProvider::Create({}, reader);
  std::shared_ptr<MemorySpans> spans = std::make_shared<MemorySpans>();
  std::shared_ptr<otel::SdkTracerProvider> tracers = otel::SdkTracerProvider::Create(
      {}, std::make_shared<otel::BatchSpanProcessor>(spans, otel::BatchSpanProcessor::Options{}));
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  Telemetry tel;

  explicit Scope(bool json) {
    auto root = metrics::Metrics::New(meters->GetMeter("zvk_agent"), "zvk_agent");
    auto made = NewWithClients(
        {.Name = "", .LogLevel = "debug", .LogJSON = json, .OpenTelemetry = std::nullopt}, "core",
        tracing::Stack::NewStack(tracers, "core"), root->NewChild("core"));
    EXPECT_TRUE(made.has_value());
    tel = *made;
    tel.SetLogOutput(out);
  }

  std::map<std::string, otel::MetricData> Metrics() {
    std::map<std::string, otel::MetricData> m;
    auto data = reader->Collect();
    for (auto& s : data->scopes) {
      for (auto& d : s.metrics) m.emplace(d.name, d);
    }
    return m;
  }
  std::vector<otel::SpanData> Spans() {
    EXPECT_TRUE(tracers->ForceFlush(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    std::lock_guard lock(spans->mu);
    return spans->got;
  }
};

bool HasAttr(const otel::Attributes& attrs, std::string_view key, std::string_view value) {
  for (const auto& kv : attrs) {
    if (kv.key == key) return otel::AttrValueText(kv.value) == value;
  }
  return false;
}

TEST(Telemetry, ZeroValueAcceptsEverything) {
  Telemetry t;
  t.IncrementCounter("c", 1);
  t.LogInfo("nothing", "k", "v");
  t.LogError("nothing");
  t.MeasureSince("m", metrics::Clock::now());
  t.RecordValue("v", 1.5);
  t.SetAttribute("k", "v");
  t.SetGauge("g", 1);
  t.SetLogOutput(nullptr);
  t.TraceDebug("k", "v");
  t.StartTimer("x").Record();
  t.Shutdown();
  Error boom("boom");
  int calls = 0;
  auto r = t.Trace("x", [&]() -> Result<void> {
    ++calls;
    return Fail(boom);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(boom));
  EXPECT_TRUE(t.TraceContext(Background(), "x", [&](const Context&) -> Result<void> {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 2);
  Telemetry child = t.NewChild("policy");
  ASSERT_NE(child.metrics(), nullptr);
  EXPECT_FALSE(child.metrics()->records());
  EXPECT_EQ(child.metrics()->prefix(), "policy");
  EXPECT_EQ(child.tracer(), nullptr);
  EXPECT_EQ(child.logger(), nullptr);
}

TEST(Telemetry, AttributesReachEveryPartButPlainLogLines) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "plain");
    Scope s(json);
    s.tel.SetAttribute("organization-name", "acme");
    s.tel.IncrementCounter("jobs", 1);
    ASSERT_TRUE(s.tel.Trace("job", [&]() -> Result<void> {
      s.tel.TraceDebug("run-id", "run-1");
      return {};
    }));
    s.tel.LogInfo("Handling job");
    auto m = s.Metrics();
    const auto& attrs = m.at("zvk_agent.core.jobs").numbers.at(0).attributes;
    EXPECT_TRUE(HasAttr(attrs, "organization_name", "acme"));
    EXPECT_TRUE(HasAttr(attrs, "agent_version", agentversion::Version().String()));
    auto spans = s.Spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_TRUE(HasAttr(spans[0].attributes, "organization_name", "acme"));
    EXPECT_TRUE(HasAttr(spans[0].attributes, "debug.run_id", "run-1"));
    std::string line = s.out->Take();
    if (json) {
      EXPECT_THAT(line, HasSubstr(R"("organization_name":"acme")"));
      EXPECT_THAT(line, HasSubstr(R"("agent_version":)"));
    } else {
      EXPECT_THAT(line, HasSubstr("core: Handling job"));
      EXPECT_THAT(line, Not(HasSubstr("acme")));
    }
  }
}

TEST(Telemetry, ChildScopesAreNamedAfterTheirOwnName) {
  Scope s(false);
  Telemetry job = s.tel.NewChild("");
  Telemetry policy = job.NewChild("policy");
  policy.SetLogOutput(s.out);
  policy.LogInfo("Evaluating");
  policy.IncrementCounter("runs", 2);
  ASSERT_TRUE(policy.Trace("evaluate", [] { return Result<void>(); }));
  policy.Shutdown();  // a child has nothing to shut down
  EXPECT_THAT(s.out->Take(), HasSubstr("policy: Evaluating"));
  EXPECT_TRUE(s.Metrics().contains("zvk_agent.core.policy.runs"));
  EXPECT_EQ(s.Spans().at(0).scope_name, "policy");
}

TEST(Telemetry, SchedulerAttributesAndAgentName) {
  ::setenv("ROAMIX_DC", "dc1", 1);
  ::setenv("ROAMIX_REGION", "", 1);
  auto out = std::make_shared<Capture>();
  auto made = New({.Name = "runner-7",
                   .LogLevel = "info",
                   .LogJSON = true,
                   .OpenTelemetry = OpenTelemetryConfig{}},  // no address: no export
                  "core");
  ::unsetenv("ROAMIX_DC");
  ::unsetenv("ROAMIX_REGION");
  ASSERT_TRUE(made.has_value());
  made->SetLogOutput(out);
  made->LogInfo("Started");
  std::string line = out->Take();
  EXPECT_THAT(line, HasSubstr(R"("roamix_dc":"dc1")"));
  EXPECT_THAT(line, HasSubstr(R"("agent_name":"runner-7")"));
  EXPECT_THAT(line, Not(HasSubstr("roamix_region")));
  EXPECT_EQ(made->metrics(), nullptr);
  EXPECT_EQ(made->tracer(), nullptr);
  made->Shutdown();  // no export: nothing to do
}

TEST(Telemetry, ContextsCarryTelemetry) {
  Scope s(false);
  EXPECT_FALSE(FromContext(Background()).has_value());
  Context ctx = WithContext(Background(), s.tel);
  auto got = FromContext(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->logger(), s.tel.logger());
}

}  // namespace
}  // namespace zvk::telemetry
