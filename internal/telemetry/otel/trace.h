// A small tracing SDK: spans carried in contexts, a tracer provider handing out named tracers,
// and a batching span processor that hands finished spans to an exporter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/telemetry/otel/attribute.h"
#include "internal/telemetry/otel/resource.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::otel {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

inline constexpr uint8_t kTraceFlagSampled = 0x01;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  // W3C trace flags; bit 0 is "sampled". Spans of the SDK are all sampled.
  uint8_t trace_flags = 0;
  // The W3C "tracestate" list of the trace, passed on unchanged to child spans.
  std::string trace_state = {};
  bool IsValid() const;
};

enum class StatusCode { kUnset, kOk, kError };

class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttributes(const Attributes& attrs) = 0;
  // The description is kept only with kError. An ok status is final; an unset one changes nothing.
  virtual void SetStatus(StatusCode code, std::string_view description) = 0;
  // Ends the span; later calls do nothing.
  virtual void End() = 0;
  virtual SpanContext GetContext() const = 0;
  virtual bool IsRecording() const = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span whose parent is the span `parent` carries, if any; returns a context derived
  // from `parent` that carries the new span.
  virtual std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent,
                                                          std::string_view name) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name) = 0;
};

// The span a context carries, or null.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
// A context derived from `parent` that carries `span` as its current span.
Context ContextWithSpan(const Context& parent, std::shared_ptr<Span> span);

// ---- SDK ----

struct SpanData {
  std::string scope_name;
  std::string name;
  SpanContext context;
  SpanID parent_span_id{};  // all zero for a root span
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  Attributes attributes;  // in the order they were set
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  [[nodiscard]] virtual Result<void> Export(const Resource& resource,
                                            const std::vector<SpanData>& spans,
                                            std::chrono::steady_clock::time_point deadline) = 0;
  [[nodiscard]] virtual Result<void> Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// Queues finished spans and exports them in batches from a task of its own: every
// `schedule_delay`, or as soon as `max_export_batch` spans wait. Spans beyond `max_queue` are
// dropped (reported through Handle). Export errors go to Handle.
class BatchSpanProcessor {
 public:
  struct Options {
    size_t max_queue = 2048;
    std::chrono::nanoseconds schedule_delay = std::chrono::seconds(5);
    std::chrono::nanoseconds export_timeout = std::chrono::seconds(30);
    size_t max_export_batch = 512;
  };
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Options options);
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void OnEnd(SpanData span);
  // Exports every queued span before returning; the first export error is returned.
  [[nodiscard]] Result<void> ForceFlush(std::chrono::steady_clock::time_point deadline);
  // Flushes, stops the task and shuts the exporter down.
  [[nodiscard]] Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  void SetResource(Resource resource);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class SdkTracerProvider : public TracerProvider,
                          public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  static std::shared_ptr<SdkTracerProvider> Create(Resource resource,
                                                   std::shared_ptr<BatchSpanProcessor> processor);
  std::shared_ptr<Tracer> GetTracer(std::string_view name) override;
  [[nodiscard]] Result<void> ForceFlush(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  SdkTracerProvider() = default;
  std::shared_ptr<BatchSpanProcessor> processor_;
};

}  // namespace zvk::otel
