// A small metrics SDK: the meter interface that the metrics tree records through, a no-op meter,
// and a meter provider whose readers collect delta or cumulative data per instrument kind and
// hand it to an exporter (periodically, or on demand in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/telemetry/otel/attribute.h"
#include "internal/telemetry/otel/resource.h"
#include "lib/base/error.h"

namespace zvk::otel {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// ---- Instruments (recording side) ----

class Int64Counter {
 public:
  virtual ~Int64Counter() = default;
  // Adds a non-negative amount (negative ones are dropped).
  virtual void Add(int64_t amount, const Attributes& attrs) = 0;
};
class Int64Histogram {
 public:
  virtual ~Int64Histogram() = default;
  virtual void Record(int64_t value, const Attributes& attrs) = 0;
};
class Float64Histogram {
 public:
  virtual ~Float64Histogram() = default;
  virtual void Record(double value, const Attributes& attrs) = 0;
};
// What an observable instrument's callback reports through.
class Float64Observer {
 public:
  virtual ~Float64Observer() = default;
  virtual void Observe(double value, const Attributes& attrs) = 0;
};
using Float64Callback = std::function<void(Float64Observer&)>;
// Registration of an observable instrument; the callback is called at every collection.
class ObservableInstrument {
 public:
  virtual ~ObservableInstrument() = default;
};

struct InstrumentOptions {
  std::string description;
  std::string unit;
};

// Hands out instruments. Creation fails for names that are not valid instrument names (a letter
// first, then at most 254 letters, digits, "_", ".", "-" or "/").
class Meter {
 public:
  virtual ~Meter() = default;
  virtual Result<std::shared_ptr<Int64Counter>> CreateInt64Counter(std::string_view name,
                                                                   const InstrumentOptions& o) = 0;
  virtual Result<std::shared_ptr<Int64Histogram>> CreateInt64Histogram(
      std::string_view name, const InstrumentOptions& o) = 0;
  virtual Result<std::shared_ptr<Float64Histogram>> CreateFloat64Histogram(
      std::string_view name, const InstrumentOptions& o) = 0;
  virtual Result<std::shared_ptr<ObservableInstrument>> CreateFloat64ObservableGauge(
      std::string_view name, const InstrumentOptions& o, Float64Callback callback) = 0;
  // True for the meter that records nothing.
  virtual bool IsNoop() const { return false; }
};

// The meter that accepts everything and records nothing.
std::shared_ptr<Meter> NoopMeter();

// Valid instrument name check (see Meter); the error says what is wrong.
Result<void> CheckInstrumentName(std::string_view name);

// ---- Collected data ----

enum class InstrumentKind {
  kCounter,
  kUpDownCounter,
  kHistogram,
  kObservableCounter,
  kObservableUpDownCounter,
  kObservableGauge,
};
enum class Temporality { kDelta, kCumulative };
using TemporalitySelector = std::function<Temporality(InstrumentKind)>;
// Cumulative for every kind.
Temporality CumulativeTemporality(InstrumentKind kind);

struct NumberPoint {
  Attributes attributes;
  SystemTime start;
  SystemTime time;
  std::variant<int64_t, double> value;
};
struct HistogramPoint {
  Attributes attributes;
  SystemTime start;
  SystemTime time;
  uint64_t count = 0;
  double sum = 0;
  std::vector<double> bounds;
  std::vector<uint64_t> bucket_counts;  // bounds.size() + 1 buckets
  double min = 0;
  double max = 0;
};

struct MetricData {
  enum class Type { kSum, kGauge, kHistogram };
  std::string name;
  std::string description;
  std::string unit;
  Type type = Type::kSum;
  Temporality temporality = Temporality::kCumulative;  // sums and histograms
  bool monotonic = false;                              // sums
  std::vector<NumberPoint> numbers;                    // sums and gauges
  std::vector<HistogramPoint> histograms;              // histograms
};
struct ScopeMetricsData {
  std::string scope_name;
  std::vector<MetricData> metrics;
};
struct ResourceMetricsData {
  Resource resource;
  std::vector<ScopeMetricsData> scopes;
};

// The default explicit bucket boundaries of histograms.
const std::vector<double>& DefaultHistogramBounds();

// ---- Export ----

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual Temporality TemporalityFor(InstrumentKind kind) const = 0;
  // Sends one collection; must give up by `deadline`.
  [[nodiscard]] virtual Result<void> Export(const ResourceMetricsData& data,
                                            SteadyTime deadline) = 0;
  [[nodiscard]] virtual Result<void> Shutdown(SteadyTime deadline) = 0;
};

class MeterProvider;

// Collects on demand. A reader belongs to at most one provider.
class ManualReader {
 public:
  explicit ManualReader(TemporalitySelector temporality = CumulativeTemporality);
  virtual ~ManualReader();
  ManualReader(const ManualReader&) = delete;
  ManualReader& operator=(const ManualReader&) = delete;

  // One collection: runs the observable callbacks and returns every instrument that has data;
  // delta instruments start over. Fails once the reader or its provider is shut down.
  [[nodiscard]] Result<ResourceMetricsData> Collect();
  Temporality TemporalityFor(InstrumentKind kind) const { return temporality_(kind); }
  virtual Result<void> Shutdown(SteadyTime deadline);

 protected:
  bool IsShutdown() const;

 private:
  friend class MeterProvider;
  TemporalitySelector temporality_;
  struct Link;
  std::shared_ptr<Link> link_;
};

// Collects and exports every `interval` on a task of its own, the exporter's temporality
// deciding. Errors go to Handle. Shutdown stops the task, collects and exports a last time and
// shuts the exporter down.
class PeriodicReader : public ManualReader {
 public:
  struct Options {
    std::chrono::nanoseconds interval = std::chrono::seconds(60);
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // per collection and export
  };
  PeriodicReader(std::shared_ptr<MetricExporter> exporter, Options options);
  ~PeriodicReader() override;

  Result<void> Shutdown(SteadyTime deadline) override;
  // Collects and exports now.
  [[nodiscard]] Result<void> ForceFlush(SteadyTime deadline);

 private:
  struct Task;
  std::shared_ptr<MetricExporter> exporter_;
  Options options_;
  std::unique_ptr<Task> task_;
};

// Owns the instruments of its meters and feeds its reader. Meters it hands out stay valid after
// the provider is gone (they then record into storage nobody collects).
class MeterProvider : public std::enable_shared_from_this<MeterProvider> {
 public:
  static std::shared_ptr<MeterProvider> Create(Resource resource,
                                               std::shared_ptr<ManualReader> reader);
  ~MeterProvider();

  std::shared_ptr<Meter> GetMeter(std::string_view name);
  // Shuts the reader down (a periodic reader exports one last time).
  [[nodiscard]] Result<void> Shutdown(SteadyTime deadline);

  struct State;

 private:
  MeterProvider() = default;
  std::shared_ptr<State> state_;
  std::shared_ptr<ManualReader> reader_;
};

}  // namespace zvk::otel
