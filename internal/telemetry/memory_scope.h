// For tests: a root telemetry scope whose metrics, spans and log lines stay in memory, so that a
// test can look at what a package measured, traced and logged.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/telemetry/otel/metric.h"
#include "internal/telemetry/otel/trace.h"
#include "internal/telemetry/telemetry.h"

namespace zvk::telemetry {

// Keeps every exported span.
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

// Collects log output.
class MemoryLog : public mvlog::Writer {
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
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A root scope "core" over an in-memory meter and tracer, as the export would build it.
struct MemoryScope {
  std::shared_ptr<otel::ManualReader> reader = std::make_shared<otel::ManualReader>();
  std::shared_ptr<otel::MeterProvider> meters = otel::MeterProvider::Create({}, reader);
  std::shared_ptr<MemorySpans> spans = std::make_shared<MemorySpans>();
  std::shared_ptr<otel::SdkTracerProvider> tracers = otel::SdkTracerProvider::Create(
      {}, std::make_shared<otel::BatchSpanProcessor>(spans, otel::BatchSpanProcessor::Options{}));
  std::shared_ptr<MemoryLog> out = std::make_shared<MemoryLog>();
  Telemetry tel;
  bool made = false;

  explicit MemoryScope(bool json, std::string level = "debug") {
    auto root = metrics::Metrics::New(meters->GetMeter("zvk_agent"), "zvk_agent");
    auto t = NewWithClients(
        {.Name = "", .LogLevel = std::move(level), .LogJSON = json, .OpenTelemetry = std::nullopt},
        "core", tracing::Stack::NewStack(tracers, "core"), root->NewChild("core"));
    if (!t) return;
    made = true;
    tel = *t;
    tel.SetLogOutput(out);
  }

  // The metrics collected since the last call, by full name.
  std::map<std::string, otel::MetricData> Metrics() {
    std::map<std::string, otel::MetricData> m;
    auto data = reader->Collect();
    if (!data) return m;
    for (auto& s : data->scopes) {
      for (auto& d : s.metrics) m.emplace(d.name, d);
    }
    return m;
  }
  // Every span ended so far.
  std::vector<otel::SpanData> Spans() {
    (void)tracers->ForceFlush(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::lock_guard lock(spans->mu);
    return spans->got;
  }
};

}  // namespace zvk::telemetry
