// The agent's metrics vocabulary (timers, recorded values, counters, gauges) as a tree of named
// nodes over one meter. The root owns the meter and the instruments; every other node adds a
// name segment and default attributes and forwards to its parent, so a measurement named
// upload_chunk on the node output_stream under core reaches the root as
// core.output_stream.upload_chunk and is created under "<root
// prefix>.core.output_stream.upload_chunk".
//
// Nodes are held by shared pointer. An absent node (null) is valid wherever the free functions
// below take one; a detached node (from NewChild of an absent node, or from the package-level
// NewChild) accepts every call and records nothing, at the cost of one branch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/telemetry/otel/attribute.h"
#include "internal/telemetry/otel/metric.h"
#include "lib/base/context.h"

namespace zvk::metrics {

using Clock = std::chrono::steady_clock;

// The evaluated options of one measurement. (Measurements always use the background context,
// which no option changes, so the record holds only the attributes.)
struct MetricOptions {
  std::map<std::string, otel::AttrValue, std::less<>> attributes;
};

// An option of a measurement or a node's default: the only kind sets one attribute.
struct Option {
  std::string key;
  otel::AttrValue value;
  void Apply(MetricOptions& o) const { o.attributes.insert_or_assign(key, value); }
};

// Sets the attribute `key` to `value` (converted as otel::ToAttrValue does).
template <class T>
Option WithAttribute(std::string key, const T& value) {
  return Option{std::move(key), otel::ToAttrValue(value)};
}

// A list of options as the recording calls take it: a braced list, a vector or a span. It
// refers to the caller's options, which must outlive the call.
class Options {
 public:
  Options() = default;
#pragma GCC diagnostic push
#if !defined(__clang__)  // g++ only; clang has no such warning
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  Options(std::initializer_list<Option> l) : s_(l.begin(), l.size()) {}  // NOLINT
#pragma GCC diagnostic pop
  Options(std::span<const Option> s) : s_(s) {}                      // NOLINT
  Options(const std::vector<Option>& v) : s_(v.data(), v.size()) {}  // NOLINT
  std::span<const Option> span() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  std::span<const Option> s_;
};

// The numeric value of a gauge or recorded sample: signed and unsigned integers of every width
// and 32- and 64-bit floats, as a 64-bit float; anything else (texts, booleans, absent values)
// has none and is ignored.
template <class T>
std::optional<double> NumericValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr ((std::is_integral_v<U> && !std::is_same_v<U, bool> && !std::is_same_v<U, char>) ||
                std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return static_cast<double>(v);
  } else {
    return std::nullopt;
  }
}

class Metrics;
using MetricsPtr = std::shared_ptr<Metrics>;

// A running timer; Record records the time since it started.
struct Timer {
  MetricsPtr metrics;
  std::string name;
  Clock::time_point start;
  std::vector<Option> options;
  void Record() const;
};

class Metrics : public std::enable_shared_from_this<Metrics> {
 public:
  // A root node over `meter` (absent: the no-op meter).
  static MetricsPtr New(std::shared_ptr<otel::Meter> meter, std::string prefix);
  ~Metrics();

  // A child node with the prefix and no options.
  MetricsPtr NewChild(std::string prefix);

  // Every later measurement through this node or its descendants carries the attribute, unless a
  // more specific node or the call sets the key. Empty keys and empty texts are ignored.
  template <class T>
  void SetAttribute(std::string_view key, const T& value) {
    AddAttribute(key, otel::ToAttrValue(value));
  }
  void AddAttribute(std::string_view key, otel::AttrValue value);

  Timer StartTimer(std::string name, Options options = {});
  // Records the whole milliseconds since `start` into "<full name>.milliseconds" (unit "ms").
  void MeasureSince(std::string_view name, Clock::time_point start, Options options = {});
  template <class T>
  void RecordValue(std::string_view name, const T& value, Options options = {}) {
    if (!records_) return;
    if (auto v = NumericValue(value)) RecordFloat(name, *v, options);
  }
  void RecordFloat(std::string_view name, double value, Options options = {});
  // Adds a non-negative delta to a counter; negative ones are ignored.
  void IncrementCounter(std::string_view name, int64_t delta, Options options = {});
  // The gauge reports the last value set since the previous collection, once.
  template <class T>
  void SetGauge(std::string_view name, const T& value, Options options = {}) {
    if (!records_) return;
    if (auto v = NumericValue(value)) SetGaugeFloat(name, *v, options);
  }
  void SetGaugeFloat(std::string_view name, double value, Options options = {});

  // Sets the runtime gauges every `interval` until `ctx` is done.
  void EmitRuntimeMetrics(const Context& ctx, std::chrono::nanoseconds interval);
  // One round of the runtime gauges, `uptime` being the time since EmitRuntimeMetrics began.
  void SetRuntimeGauges(std::chrono::nanoseconds uptime);

  const std::string& prefix() const { return prefix_; }
  // False for nodes whose root has the no-op meter: nothing they are given is kept.
  bool records() const { return records_; }

 private:
  enum class Kind { kDuration, kSample, kCounter, kGauge };
  struct Gauge;
  struct Root;

  Metrics() = default;
  // Forwards a validated measurement to the root under the chain's name and options.
  void Forward(Kind kind, std::string_view name, double fvalue, int64_t ivalue, Options options);

  MetricsPtr parent_;
  std::string prefix_;
  bool records_ = false;
  std::unique_ptr<Root> root_;  // roots only

  mutable std::shared_mutex l_;  // guards options_
  std::vector<Option> options_;
  std::atomic<bool> has_options_{false};
};

// A child of `node`; of an absent node a detached node with the prefix.
MetricsPtr NewChild(const MetricsPtr& node, std::string prefix);
// A node derived from the process-wide root, which this program never installs: always a
// detached node that records nothing.
MetricsPtr NewChild(std::string prefix);
// A timer on `node`; on an absent node one bound to a fresh detached node.
Timer StartTimer(const MetricsPtr& node, std::string name, Options options = {});

}  // namespace zvk::metrics
