// Telemetry: the one handle through which the core logs, measures and traces. A value bundles the
// parts of one scope (a logger, a metrics node, a span stack) and, on the root, the function that
// flushes and closes the export. Values are small, copied freely and share their parts; every
// operation does nothing when its part is absent, so the zero value is a valid, silent telemetry.
//
//   auto tel = telemetry::New(settings, "core");          // logs; measures only with a collector
//   auto job = tel->NewChild("").NewChild("policy");
//   job.IncrementCounter("jobs", 1);
//   auto err = job.Trace("download", [&]() -> Result<void> { ... });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/telemetry/logger/logger.h"
#include "internal/telemetry/metrics/metrics.h"
#include "internal/telemetry/tracing/tracing.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"

namespace zvk::telemetry {

// The collector settings of the agent configuration.
struct OpenTelemetryConfig {
  std::string Address;   // the collector's gRPC target, host:port
  std::string CertFile;  // PEM file of CA certificates; empty: plaintext
};

// What telemetry reads from the agent configuration.
struct Settings {
  std::string Name;
  std::string LogLevel;
  bool LogJSON = false;
  std::optional<OpenTelemetryConfig> OpenTelemetry;
};

// Timing of the export; the defaults are the agent's, tests shorten them.
struct ExportOptions {
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds metric_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds runtime_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds span_schedule_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds export_timeout = std::chrono::seconds(10);  // one OTLP call
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(60);
};

class Telemetry {
 public:
  Telemetry() = default;

  void IncrementCounter(std::string_view name, int64_t amount,
                        metrics::Options options = {}) const {
    if (metrics_) metrics_->IncrementCounter(name, amount, options);
  }

  void LogDebug(mvlog::Message msg, mvlog::Args pairs = {}) const {
    if (logger_) logger_->Debug(msg, pairs);
  }
  void LogError(mvlog::Message msg, mvlog::Args pairs = {}) const {
    if (logger_) logger_->Error(msg, pairs);
  }
  void LogInfo(mvlog::Message msg, mvlog::Args pairs = {}) const {
    if (logger_) logger_->Info(msg, pairs);
  }
  void LogTrace(mvlog::Message msg, mvlog::Args pairs = {}) const {
    if (logger_) logger_->Trace(msg, pairs);
  }
  void LogWarn(mvlog::Message msg, mvlog::Args pairs = {}) const {
    if (logger_) logger_->Warn(msg, pairs);
  }
  template <class... A>
  requires mvlog::PairValues<A...>
  void LogDebug(mvlog::Message msg, A&&... a) const {
    if (logger_) logger_->Debug(msg, std::forward<A>(a)...);
  }
  template <class... A>
  requires mvlog::PairValues<A...>
  void LogError(mvlog::Message msg, A&&... a) const {
    if (logger_) logger_->Error(msg, std::forward<A>(a)...);
  }
  template <class... A>
  requires mvlog::PairValues<A...>
  void LogInfo(mvlog::Message msg, A&&... a) const {
    if (logger_) logger_->Info(msg, std::forward<A>(a)...);
  }
  template <class... A>
  requires mvlog::PairValues<A...>
  void LogTrace(mvlog::Message msg, A&&... a) const {
    if (logger_) logger_->Trace(msg, std::forward<A>(a)...);
  }
  template <class... A>
  requires mvlog::PairValues<A...>
  void LogWarn(mvlog::Message msg, A&&... a) const {
    if (logger_) logger_->Warn(msg, std::forward<A>(a)...);
  }

  void MeasureSince(std::string_view name, metrics::Clock::time_point start,
                    metrics::Options options = {}) const {
    if (metrics_) metrics_->MeasureSince(name, start, options);
  }

  // A sub-scope named `name` (used unchanged, also when empty): its metrics node is a child of
  // this one's (a detached node when there is none), its span stack and logger are children of
  // this one's, and it has no shutdown function.
  Telemetry NewChild(std::string_view name) const;

  template <class T>
  void RecordValue(std::string_view name, const T& value, metrics::Options options = {}) const {
    if (metrics_) metrics_->RecordValue(name, value, options);
  }

  // An attribute of the scope ("-" in the key becomes "_"): every later measurement, every span
  // started later, and (with JSON logging) every later log entry carries it.
  template <class T>
  void SetAttribute(std::string_view key, const T& value) const {
    std::string k = FixKey(key);
    if (metrics_) metrics_->SetAttribute(k, value);
    if (tracer_) tracer_->SetAttribute(k, value);
    if (logger_) logger_->SetAttribute(k, mvlog::Value(value));
  }

  template <class T>
  void SetGauge(std::string_view name, const T& value, metrics::Options options = {}) const {
    if (metrics_) metrics_->SetGauge(name, value, options);
  }

  void SetLogOutput(std::shared_ptr<mvlog::Writer> w) const {
    if (logger_) logger_->SetOutput(std::move(w));
  }

  // Flushes and closes the export (root only; does nothing elsewhere). Call once, last.
  void Shutdown() const {
    if (shutdown_fn_) shutdown_fn_();
  }

  metrics::Timer StartTimer(std::string name, metrics::Options options = {}) const {
    return metrics::StartTimer(metrics_, std::move(name), options);
  }

  Result<void> Trace(std::string_view description, const tracing::TraceFunc& fn) const {
    return tracing::Trace(tracer_, description, fn);
  }
  Result<void> TraceContext(const Context& ctx, std::string_view description,
                            const tracing::TraceContextFunc& fn) const {
    return tracing::TraceContext(tracer_, ctx, description, fn);
  }

  // Sets "debug.<key>" ("-" in the key becomes "_") on the innermost open span of the scope.
  template <class T>
  void TraceDebug(std::string_view key, const T& value) const {
    if (tracer_) tracer_->Debug(FixKey(key), value);
  }

  const metrics::MetricsPtr& metrics() const { return metrics_; }
  const tracing::StackPtr& tracer() const { return tracer_; }
  const logger::LoggerPtr& logger() const { return logger_; }

 private:
  friend Result<Telemetry> NewWithClients(const Settings&, std::string_view, tracing::StackPtr,
                                          metrics::MetricsPtr, const ExportOptions&, Telemetry*);
  static std::string FixKey(std::string_view key);
  // Replaces the metrics node, the span stack and the shutdown function with exporting ones; on
  // failure the value keeps what was set so far.
  [[nodiscard]] Result<void> connectOtel(const Settings& config, std::string_view name,
                                         const ExportOptions& options);

  metrics::MetricsPtr metrics_;
  tracing::StackPtr tracer_;
  logger::LoggerPtr logger_;
  std::function<void()> shutdown_fn_;
};

// Builds the root value: a logger named `name` at the configured level and format; with a
// collector address, the exporting metrics node and span stack (replacing the given ones);
// then the scope attributes agent_version, agent_name and the scheduler's. On a failing export
// the error is "failed initializing otel: ..." and `partial`, when given, receives the value
// built so far.
[[nodiscard]] Result<Telemetry> NewWithClients(const Settings& config, std::string_view name,
                                               tracing::StackPtr stack, metrics::MetricsPtr metrics,
                                               const ExportOptions& options = {},
                                               Telemetry* partial = nullptr);
// NewWithClients without a span stack or metrics node.
[[nodiscard]] Result<Telemetry> New(const Settings& config, std::string_view name);

// A context carrying `t`, and the telemetry a context carries (none when it carries none).
Context WithContext(const Context& ctx, const Telemetry& t);
std::optional<Telemetry> FromContext(const Context& ctx);

}  // namespace zvk::telemetry
