/*
 * Records durations, samples, counters and gauges through a tree of nodes that share the
 * instruments held at the root. The public calls drop what need not be recorded and hand the rest
 * to Forward, which climbs the parent links, joins the prefixes into a name, merges the
 * attributes, and then finds or creates the instrument. Each node's lock guards its attributes and
 * the root's lock guards the maps; Forward releases the node locks before it takes the root's.
 */
#include "internal/telemetry/metrics/metrics.h"

#include <array>
#include <utility>

namespace zvk::metrics {

// Holds the last value set until the next collection takes it. A value is reported once, so a
// gauge not set again in between reports nothing.
struct Metrics::Gauge {
  std::mutex mu;
  std::optional<std::pair<double, otel::Attributes>> latest;
  std::shared_ptr<otel::ObservableInstrument> observer;
};

struct Metrics::Root {
  std::shared_ptr<otel::Meter> meter;
  std::shared_mutex l;  // guards the four maps
  std::map<std::string, std::shared_ptr<otel::Int64Histogram>, std::less<>> durations;
  std::map<std::string, std::shared_ptr<otel::Float64Histogram>, std::less<>> samples;
  std::map<std::string, std::shared_ptr<Gauge>, std::less<>> gauges;
  std::map<std::string, std::shared_ptr<otel::Int64Counter>, std::less<>> counters;
};

namespace {

template <class M>
typename M::mapped_type Lookup(std::shared_mutex& l, M& m, std::string_view key) {
  // The returned pointer is a copy, so the instrument can be used after the lock is gone. Null
  // means not created yet.
  std::shared_lock lock(l);
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

MetricsPtr Metrics::New(std::shared_ptr<otel::Meter> meter, std::string prefix) {
  MetricsPtr m(new Metrics());
  m->prefix_ = std::move(prefix);
  m->root_ = std::make_unique<Root>();
  m->root_->meter = meter ? std::move(meter) : otel::NoopMeter();
  // With a no-op meter the recording calls return early, before names and attributes are built;
  // children inherit this flag.
  m->records_ = !m->root_->meter->IsNoop();
  return m;
}

Metrics::~Metrics() = default;

MetricsPtr Metrics::NewChild(std::string prefix) {
  MetricsPtr m(new Metrics());
  // The child keeps its parent alive, so the climb to the root in Forward never meets a dead node.
  m->parent_ = shared_from_this();
  m->prefix_ = std::move(prefix);
  m->records_ = records_;
  return m;
}

MetricsPtr NewChild(const MetricsPtr& node, std::string prefix) {
  if (node) return node->NewChild(std::move(prefix));
  return Metrics::New(nullptr, std::move(prefix));
}

MetricsPtr NewChild(std::string prefix) {
  // No process-wide root is ever installed.
  return Metrics::New(nullptr, std::move(prefix));
}

void Metrics::AddAttribute(std::string_view key, otel::AttrValue value) {
  if (key.empty()) return;
  if (const auto* s = std::get_if<std::string>(&value); s && s->empty()) return;
  std::unique_lock lock(l_);
  options_.push_back(Option{std::string(key), std::move(value)});
  // Set after the option is stored and read without the lock in Forward, which lets nodes without
  // attributes skip locking.
  has_options_.store(true, std::memory_order_release);
}

Timer Metrics::StartTimer(std::string name, Options options) {
  // Copied because Record reads the options later, when the caller's list may be gone. The timer
  // also keeps the node alive.
  return Timer{shared_from_this(), std::move(name), Clock::now(),
               std::vector<Option>(options.span().begin(), options.span().end())};
}

Timer StartTimer(const MetricsPtr& node, std::string name, Options options) {
  if (node) return node->StartTimer(std::move(name), options);
  return Metrics::New(nullptr, "")->StartTimer(std::move(name), options);
}

void Timer::Record() const {
  // Nothing is cleared, so a second call records again, with the longer time since start.
  if (metrics) metrics->MeasureSince(name, start, options);
}

void Metrics::MeasureSince(std::string_view name, Clock::time_point start, Options options) {
  if (!records_) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1 and 900,000 ns gives 0.
  Forward(Kind::kDuration, name, 0, ns / 1'000'000, options);
}

void Metrics::RecordFloat(std::string_view name, double value, Options options) {
  if (!records_) return;
  Forward(Kind::kSample, name, value, 0, options);
}

void Metrics::IncrementCounter(std::string_view name, int64_t delta, Options options) {
  if (!records_ || delta < 0) return;
  Forward(Kind::kCounter, name, 0, delta, options);
}

void Metrics::SetGaugeFloat(std::string_view name, double value, Options options) {
  if (!records_) return;
  Forward(Kind::kGauge, name, value, 0, options);
}

void Metrics::Forward(Kind kind, std::string_view name, double fvalue, int64_t ivalue,
                      Options options) {
  // The chain from this node up to the root; trees are shallow.
  std::array<const Metrics*, 16> small;
  std::vector<const Metrics*> big;
  size_t depth = 0;
  const Metrics* root = this;
  for (const Metrics* n = this; n; n = n->parent_.get()) {
    if (depth < small.size()) {
      small[depth] = n;
    } else {
      // The 17th node moves the first 16 over, so big then holds the full chain and at() reads
      // from it alone.
      if (big.empty()) big.assign(small.begin(), small.end());
      big.push_back(n);
    }
    ++depth;
    root = n;
  }
  auto at = [&](size_t i) { return big.empty() ? small[i] : big[i]; };

  // Relative name: the prefixes below the root, outermost first, then the name.
  std::string rel;
  // Starts at depth - 2 to leave out the root, whose prefix full() adds. With root zvk_agent,
  // child core and name polls, rel is core.polls and the full name zvk_agent.core.polls.
  for (size_t i = depth - 1; i-- > 0;) {
    const std::string& p = at(i)->prefix_;
    if (!p.empty()) {
      rel += p;
      rel.push_back('.');
    }
  }
  rel += name;

  // Options: the root's, then each node's down to this one, then the call's; later keys win
  // (Canonical keeps the last of equal keys).
  otel::Attributes attrs;
  for (size_t i = depth; i-- > 0;) {
    const Metrics* n = at(i);
    if (!n->has_options_.load(std::memory_order_acquire)) continue;
    std::shared_lock lock(n->l_);
    for (const Option& o : n->options_) attrs.push_back(otel::KeyValue{o.key, o.value});
  }
  for (const Option& o : options.span()) attrs.push_back(otel::KeyValue{o.key, o.value});
  if (attrs.size() > 1) attrs = otel::Canonical(std::move(attrs));

  Root& r = *root->root_;
  auto full = [&] { return root->prefix_.empty() ? rel : root->prefix_ + "." + rel; };
  switch (kind) {
    case Kind::kDuration: {
      auto h = Lookup(r.l, r.durations, rel);
      if (!h) {
        auto made = r.meter->CreateInt64Histogram(full() + ".milliseconds",
                                                  {.description = "", .unit = "ms"});
        // Nothing is stored on failure: this value is lost and the next call tries again.
        if (!made) return;
        h = *made;
        std::unique_lock lock(r.l);
        r.durations.emplace(rel, h);
      }
      h->Record(ivalue, attrs);
      break;
    }
    case Kind::kSample: {
      auto h = Lookup(r.l, r.samples, rel);
      if (!h) {
        auto made = r.meter->CreateFloat64Histogram(full(), {});
        if (!made) return;
        h = *made;
        std::unique_lock lock(r.l);
        r.samples.emplace(rel, h);
      }
      h->Record(fvalue, attrs);
      break;
    }
    case Kind::kCounter: {
      auto c = Lookup(r.l, r.counters, rel);
      if (!c) {
        std::unique_lock lock(r.l);
        // Looked up again under the exclusive lock, as another thread may have added the counter
        // since Lookup; this way one counter is created per name.
        auto it = r.counters.find(rel);
        if (it != r.counters.end()) {
          c = it->second;
        } else {
          auto made = r.meter->CreateInt64Counter(full(), {});
          if (!made) return;
          c = *made;
          r.counters.emplace(rel, c);
        }
      }
      c->Add(ivalue, attrs);
      break;
    }
    case Kind::kGauge: {
      auto g = Lookup(r.l, r.gauges, rel);
      if (!g) {
        auto fresh = std::make_shared<Gauge>();
        auto made =
            r.meter->CreateFloat64ObservableGauge(full(), {}, [fresh](otel::Float64Observer& o) {
              std::optional<std::pair<double, otel::Attributes>> v;
              {
                std::lock_guard lock(fresh->mu);
                v = std::exchange(fresh->latest, std::nullopt);
              }
              if (v) o.Observe(v->first, v->second);
            });
        if (!made) return;
        fresh->observer = *made;
        std::unique_lock lock(r.l);
        // emplace keeps an existing entry, so if another thread got here first, its gauge receives
        // the value.
        g = r.gauges.emplace(rel, fresh).first->second;
      }
      std::lock_guard lock(g->mu);
      // Replaces both value and attributes: 3 and then 5 before a collection reports 5 alone.
      g->latest.emplace(fvalue, std::move(attrs));
      break;
    }
  }
}

}  // namespace zvk::metrics
