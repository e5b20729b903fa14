/*
 * Aggregates measurements in memory and hands them to readers. A meter checks an instrument's name
 * and gets a storage from the provider's shared state; recording then goes straight to that
 * storage, which keeps one cell for each distinct attribute set. A reader, tied to the state by a
 * weak link, copies the list of storages and asks each for its points under the temporality chosen
 * for its kind. The periodic reader does this on its own thread and passes the result to an
 * exporter. The state's lock covers the lists, while a storage guards its data with its own lock.
 */
#include "internal/telemetry/otel/metric.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/telemetry/otel/errors.h"

namespace zvk::otel {

namespace {

SystemTime Now() { return std::chrono::system_clock::now(); }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/';
}

// Appends key, NUL, type digit, value text, NUL. The digit is the variant index, so the integer 5
// ("15") and the text "5" ("35") under one key identify different sets.
void AppendKey(std::string& key, const KeyValue& kv) {
  key += kv.key;
  key.push_back('\0');
  key.push_back(static_cast<char>('0' + kv.value.index()));
  if (const auto* s = std::get_if<std::string>(&kv.value)) {
    key += *s;
  } else {
    key += AttrValueText(kv.value);
  }
  key.push_back('\0');
}

// The comparison is strict, so a repeated key also counts as not canonical and goes through
// Canonical, which drops the earlier value.
bool IsCanonical(const Attributes& attrs) {
  for (size_t i = 1; i < attrs.size(); ++i) {
    if (!(attrs[i - 1].key < attrs[i].key)) return false;
  }
  return true;
}

// The canonical attributes of a measurement: borrowed when already canonical, else a sorted
// copy; plus the key that identifies the set.
struct AttrSet {
  // Points at the caller's attributes or at `owned` in this same object, so an AttrSet must not be
  // copied or moved once filled, nor outlive the measurement call.
  const Attributes* attrs;
  Attributes owned;
  std::string key;
};

// Expects a fresh `s`, since the key is appended to. An empty set keeps the empty key and so has a
// cell of its own.
void MakeAttrSet(const Attributes& in, AttrSet& s) {
  s.attrs = &in;
  if (in.empty()) return;
  if (!IsCanonical(in)) {
    s.owned = Canonical(in);
    s.attrs = &s.owned;
  }
  for (const KeyValue& kv : *s.attrs) AppendKey(s.key, kv);
}

// One instrument's aggregation.
class Storage {
 public:
  Storage(InstrumentKind kind, std::string name, const InstrumentOptions& o)
      : kind_(kind), name_(std::move(name)), description_(o.description), unit_(o.unit) {}
  virtual ~Storage() = default;

  InstrumentKind kind() const { return kind_; }
  const std::string& name() const { return name_; }

  // The data since the last collection (delta) or since creation (cumulative); nothing when
  // there is no data point.
  virtual std::optional<MetricData> Collect(Temporality t, SystemTime now) = 0;

 protected:
  MetricData Skeleton(MetricData::Type type, Temporality t) const {
    MetricData m;
    m.name = name_;
    m.description = description_;
    m.unit = unit_;
    m.type = type;
    m.temporality = t;
    return m;
  }

  const InstrumentKind kind_;
  const std::string name_, description_, unit_;
  // Start time of cumulative points, and of the first delta interval.
  const SystemTime created_ = Now();
};

class CounterStorage final : public Storage, public Int64Counter {
 public:
  using Storage::Storage;

  void Add(int64_t amount, const Attributes& attrs) override {
    if (amount < 0) return;
    // The set is sorted and its key built before locking, which keeps the time under the lock
    // short. The attributes are copied just once, when the cell is new.
    AttrSet set;
    MakeAttrSet(attrs, set);
    std::lock_guard lock(mu_);
    auto [it, inserted] = cells_.try_emplace(std::move(set.key));
    if (inserted) it->second.attrs = *set.attrs;
    it->second.sum += amount;
  }

  std::optional<MetricData> Collect(Temporality t, SystemTime now) override {
    std::lock_guard lock(mu_);
    SystemTime start = t == Temporality::kDelta ? last_ : created_;
    // Moves forward even when there is nothing to report, so the next delta point starts at this
    // collection rather than at an earlier one.
    last_ = now;
    if (cells_.empty()) return std::nullopt;
    MetricData m = Skeleton(MetricData::Type::kSum, t);
    m.monotonic = true;
    for (auto& [key, cell] : cells_) {
      m.numbers.push_back(NumberPoint{cell.attrs, start, now, cell.sum});
    }
    // Delta drops the cells, so a set that is not recorded again is missing from the next
    // collection; cumulative keeps them and their running sums.
    if (t == Temporality::kDelta) cells_.clear();
    return m;
  }

 private:
  struct Cell {
    Attributes attrs;
    int64_t sum = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Cell> cells_;
  SystemTime last_ = created_;
};

template <class T, class Iface>
class HistogramStorage final : public Storage, public Iface {
 public:
  using Storage::Storage;

  void Record(T value, const Attributes& attrs) override {
    const double v = static_cast<double>(value);
    const std::vector<double>& bounds = DefaultHistogramBounds();
    // Bounds are inclusive upper limits: 5 falls in bucket 1 (0 < v <= 5), 7 in bucket 2, and
    // 20000 in bucket 15, past the last bound.
    size_t bucket = std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin();
    AttrSet set;
    MakeAttrSet(attrs, set);
    std::lock_guard lock(mu_);
    auto [it, inserted] = cells_.try_emplace(std::move(set.key));
    Cell& c = it->second;
    if (inserted) {
      c.attrs = *set.attrs;
      c.buckets.assign(bounds.size() + 1, 0);
      // Seeds the extremes from the first sample; starting at 0 would report a minimum of 0 for
      // the samples 3 and 8.
      c.min = c.max = v;
    }
    c.count++;
    c.sum += v;
    c.min = std::min(c.min, v);
    c.max = std::max(c.max, v);
    c.buckets[bucket]++;
  }

  std::optional<MetricData> Collect(Temporality t, SystemTime now) override {
    std::lock_guard lock(mu_);
    SystemTime start = t == Temporality::kDelta ? last_ : created_;
    last_ = now;
    if (cells_.empty()) return std::nullopt;
    MetricData m = Skeleton(MetricData::Type::kHistogram, t);
    for (auto& [key, c] : cells_) {
      HistogramPoint p;
      p.attributes = c.attrs;
      p.start = start;
      p.time = now;
      p.count = c.count;
      p.sum = c.sum;
      p.bounds = DefaultHistogramBounds();
      p.bucket_counts = c.buckets;
      p.min = c.min;
      p.max = c.max;
      m.histograms.push_back(std::move(p));
    }
    if (t == Temporality::kDelta) cells_.clear();
    return m;
  }

 private:
  struct Cell {
    Attributes attrs;
    uint64_t count = 0;
    double sum = 0, min = 0, max = 0;
    std::vector<uint64_t> buckets;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Cell> cells_;
  SystemTime last_ = created_;
};

class GaugeStorage final : public Storage {
 public:
  using Storage::Storage;

  // Callbacks add up: creating the same gauge twice runs both at each collection.
  void AddCallback(Float64Callback cb) {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(cb));
  }

  // A gauge stores no values; it asks its callbacks at collection time, and a callback that
  // observes nothing leaves no point. The temporality merely labels the data, and the points start
  // at the previous collection either way.
  std::optional<MetricData> Collect(Temporality t, SystemTime now) override {
    std::vector<Float64Callback> callbacks;
    SystemTime start;
    {
      std::lock_guard lock(mu_);
      // The callbacks run on a copy without the lock, so one of them may add a callback to this
      // gauge without deadlock; the addition first runs at the next collection.
      callbacks = callbacks_;
      start = last_;
      last_ = now;
    }
    struct Observer final : Float64Observer {
      std::vector<std::pair<std::string, NumberPoint>> points;
      SystemTime start, now;
      void Observe(double value, const Attributes& attrs) override {
        AttrSet set;
        MakeAttrSet(attrs, set);
        // Observations from different callbacks meet here too, so for equal sets the callback
        // registered later wins.
        for (auto& [key, p] : points) {
          if (key == set.key) {
            p.value = value;  // the last observation of a set wins
            return;
          }
        }
        points.emplace_back(std::move(set.key), NumberPoint{*set.attrs, start, now, value});
      }
    } obs;
    obs.start = start;
    obs.now = now;
    for (const auto& cb : callbacks) cb(obs);
    if (obs.points.empty()) return std::nullopt;
    MetricData m = Skeleton(MetricData::Type::kGauge, t);
    for (auto& [key, p] : obs.points) m.numbers.push_back(std::move(p));
    return m;
  }

 private:
  std::mutex mu_;
  std::vector<Float64Callback> callbacks_;
  SystemTime last_ = created_;
};

// A bare token: the callback lives in the storage, and dropping the token does not remove it.
// Whatever a callback captures must therefore stay usable for as long as the storage can be
// collected.
class GaugeRegistration final : public ObservableInstrument {};

// ---- No-op meter ----

class NoopCounter final : public Int64Counter {
 public:
  void Add(int64_t, const Attributes&) override {}
};
class NoopInt64Histogram final : public Int64Histogram {
 public:
  void Record(int64_t, const Attributes&) override {}
};
class NoopFloat64Histogram final : public Float64Histogram {
 public:
  void Record(double, const Attributes&) override {}
};

// Accepts names without checking them, so code that runs on this meter may still have a name
// refused by a real one.
class NoopMeterImpl final : public Meter {
 public:
  Result<std::shared_ptr<Int64Counter>> CreateInt64Counter(std::string_view,
                                                           const InstrumentOptions&) override {
    return std::make_shared<NoopCounter>();
  }
  Result<std::shared_ptr<Int64Histogram>> CreateInt64Histogram(std::string_view,
                                                               const InstrumentOptions&) override {
    return std::make_shared<NoopInt64Histogram>();
  }
  Result<std::shared_ptr<Float64Histogram>> CreateFloat64Histogram(
      std::string_view, const InstrumentOptions&) override {
    return std::make_shared<NoopFloat64Histogram>();
  }
  Result<std::shared_ptr<ObservableInstrument>> CreateFloat64ObservableGauge(
      std::string_view, const InstrumentOptions&, Float64Callback) override {
    // The callback is discarded and never called.
    return std::make_shared<GaugeRegistration>();
  }
  bool IsNoop() const override { return true; }
};

}  // namespace

std::shared_ptr<Meter> NoopMeter() {
  static const std::shared_ptr<Meter> m = std::make_shared<NoopMeterImpl>();
  return m;
}

// Accepts 1 to 255 characters: a letter first, then letters, digits, '_', '.', '-' or '/'. Just
// ASCII letters count, whatever the locale.
Result<void> CheckInstrumentName(std::string_view name) {
  if (name.empty()) return Fail("invalid instrument name: empty name");
  if (name.size() > 255) {
    return Fail(fmt::format("invalid instrument name: {}: longer than 255 characters", name));
  }
  if (!IsAlpha(name.front())) {
    return Fail(fmt::format("invalid instrument name: {}: must start with a letter", name));
  }
  for (char c : name) {
    if (!IsNameChar(c)) {
      return Fail(fmt::format("invalid instrument name: {}: invalid character", name));
    }
  }
  return {};
}

Temporality CumulativeTemporality(InstrumentKind) { return Temporality::kCumulative; }

// 15 bounds make 16 buckets, the last one for values above 10000.
const std::vector<double>& DefaultHistogramBounds() {
  static const std::vector<double> b = {0,   5,   10,   25,   50,   75,   100,  250,
                                        500, 750, 1000, 2500, 5000, 7500, 10000};
  return b;
}

// ---- Provider ----

struct MeterProvider::State {
  Resource resource;
  // Guards the scope and storage lists, not the data inside the storages.
  std::mutex mu;
  struct Scope {
    std::string name;
    std::vector<std::shared_ptr<Storage>> storages;
  };
  std::vector<Scope> scopes;

  // Needs `mu` held. The reference points into a vector, so it is valid until another scope is
  // added.
  Scope& ScopeNamed(std::string_view name) {
    for (Scope& s : scopes) {
      if (s.name == name) return s;
    }
    scopes.push_back(Scope{std::string(name), {}});
    return scopes.back();
  }

  // The storage of that name and kind in the scope, made by `make` when missing.
  template <class S>
  std::shared_ptr<S> Find(std::string_view scope, std::string_view name, InstrumentKind kind,
                          const InstrumentOptions& o) {
    std::lock_guard lock(mu);
    Scope& s = ScopeNamed(scope);
    for (const auto& st : s.storages) {
      if (st->name() == name && st->kind() == kind) {
        // Integer and float histograms share a kind but not a type. When the type differs the
        // search goes on, so both can exist under one name, each with its own storage.
        if (auto typed = std::dynamic_pointer_cast<S>(st)) return typed;
      }
    }
    // Description and unit come from the first creation; later callers share this storage and
    // their options are not looked at.
    auto st = std::make_shared<S>(kind, std::string(name), o);
    s.storages.push_back(st);
    return st;
  }
};

namespace {

// Shares ownership of the state, so a meter can go on creating instruments after its provider is
// gone.
class SdkMeter final : public Meter {
 public:
  SdkMeter(std::shared_ptr<MeterProvider::State> s, std::string scope)
      : s_(std::move(s)), scope_(std::move(scope)) {}

  Result<std::shared_ptr<Int64Counter>> CreateInt64Counter(std::string_view name,
                                                           const InstrumentOptions& o) override {
    if (auto ok = CheckInstrumentName(name); !ok) return Fail(ok.error());
    return s_->Find<CounterStorage>(scope_, name, InstrumentKind::kCounter, o);
  }
  Result<std::shared_ptr<Int64Histogram>> CreateInt64Histogram(
      std::string_view name, const InstrumentOptions& o) override {
    if (auto ok = CheckInstrumentName(name); !ok) return Fail(ok.error());
    return s_->Find<HistogramStorage<int64_t, Int64Histogram>>(scope_, name,
                                                               InstrumentKind::kHistogram, o);
  }
  Result<std::shared_ptr<Float64Histogram>> CreateFloat64Histogram(
      std::string_view name, const InstrumentOptions& o) override {
    if (auto ok = CheckInstrumentName(name); !ok) return Fail(ok.error());
    return s_->Find<HistogramStorage<double, Float64Histogram>>(scope_, name,
                                                                InstrumentKind::kHistogram, o);
  }
  Result<std::shared_ptr<ObservableInstrument>> CreateFloat64ObservableGauge(
      std::string_view name, const InstrumentOptions& o, Float64Callback callback) override {
    if (auto ok = CheckInstrumentName(name); !ok) return Fail(ok.error());
    auto st = s_->Find<GaugeStorage>(scope_, name, InstrumentKind::kObservableGauge, o);
    if (callback) st->AddCallback(std::move(callback));
    return std::make_shared<GaugeRegistration>();
  }

 private:
  std::shared_ptr<MeterProvider::State> s_;
  std::string scope_;
};

}  // namespace

struct ManualReader::Link {
  std::mutex mu;
  // Weak, so that a reader does not keep the provider's data alive. The provider in turn owns the
  // reader, and a strong link back would tie their lifetimes together needlessly.
  std::weak_ptr<MeterProvider::State> state;
  bool registered = false;
  bool shutdown = false;
};

ManualReader::ManualReader(TemporalitySelector temporality)
    : temporality_(temporality ? std::move(temporality) : CumulativeTemporality),
      link_(std::make_shared<Link>()) {}
ManualReader::~ManualReader() = default;

bool ManualReader::IsShutdown() const {
  std::lock_guard lock(link_->mu);
  return link_->shutdown;
}

// Takes data out under delta temporality: two collectors of one reader would each see a part of
// the measurements, not the same ones twice.
Result<ResourceMetricsData> ManualReader::Collect() {
  std::shared_ptr<MeterProvider::State> state;
  {
    std::lock_guard lock(link_->mu);
    if (link_->shutdown) return Fail("reader is shutdown");
    if (!link_->registered) return Fail("reader is not registered");
    state = link_->state.lock();
  }
  // The state was linked once but its last owner is gone, which callers see as the same error as a
  // shutdown.
  if (!state) return Fail("reader is shutdown");
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<Storage>>>> scopes;
  ResourceMetricsData out;
  {
    // The lock is held for the copy alone. Gauge callbacks run later without it, so they may
    // create instruments; the shared pointers keep the copied storages alive.
    std::lock_guard lock(state->mu);
    out.resource = state->resource;
    for (const auto& s : state->scopes) scopes.emplace_back(s.name, s.storages);
  }
  // One time for the whole collection, so points from different instruments end at the same
  // instant.
  SystemTime now = Now();
  for (auto& [name, storages] : scopes) {
    ScopeMetricsData sm;
    sm.scope_name = name;
    for (const auto& st : storages) {
      if (auto m = st->Collect(temporality_(st->kind()), now)) sm.metrics.push_back(std::move(*m));
    }
    if (!sm.metrics.empty()) out.scopes.push_back(std::move(sm));
  }
  return out;
}

Result<void> ManualReader::Shutdown(SteadyTime) {
  std::lock_guard lock(link_->mu);
  if (link_->shutdown) return Fail("reader is shutdown");
  link_->shutdown = true;
  return {};
}

struct PeriodicReader::Task {
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread thread;
};

// The selector keeps a plain pointer to the exporter, taken before the argument is moved and kept
// valid by exporter_. The exporter must not be null. The thread starts in the body, once the
// members it reads are set.
PeriodicReader::PeriodicReader(std::shared_ptr<MetricExporter> exporter, Options options)
    : ManualReader([e = exporter.get()](InstrumentKind k) { return e->TemporalityFor(k); }),
      exporter_(std::move(exporter)),
      options_(options),
      task_(std::make_unique<Task>()) {
  task_->thread = std::jthread([this](std::stop_token st) {
    while (true) {
      {
        std::unique_lock lock(task_->mu);
        // The predicate stays false, so the wait ends when the interval has passed or at once on a
        // stop request.
        task_->cv.wait_for(lock, st, options_.interval, [] { return false; });
      }
      if (st.stop_requested()) return;
      // Set before collecting, so slow gauge callbacks use up part of the export's time.
      auto deadline = std::chrono::steady_clock::now() + options_.timeout;
      auto data = Collect();
      if (!data) {
        // Not yet registered with a provider: nothing to collect.
        continue;
      }
      // A failed export goes to the error handler and the loop carries on with the next interval.
      if (auto ok = exporter_->Export(*data, deadline); !ok) Handle(ok.error());
    }
  });
}

PeriodicReader::~PeriodicReader() {
  // The thread uses this object's members, so it has to end before they are destroyed. It is no
  // longer joinable when Shutdown ran first. Nothing is exported here; the last flush is
  // Shutdown's work.
  task_->thread.request_stop();
  if (task_->thread.joinable()) task_->thread.join();
}

Result<void> PeriodicReader::ForceFlush(SteadyTime deadline) {
  auto data = Collect();
  if (!data) return Fail(data.error());
  return exporter_->Export(*data, deadline);
}

Result<void> PeriodicReader::Shutdown(SteadyTime deadline) {
  if (IsShutdown()) return Fail("reader is shutdown");
  // The thread is joined first so that its export cannot overlap the last one.
  task_->thread.request_stop();
  if (task_->thread.joinable()) task_->thread.join();
  // Must come before ManualReader::Shutdown, after which Collect fails. The exporter is closed
  // even when this flush fails, and the flush error is the one returned.
  Result<void> result = ForceFlush(deadline);
  Result<void> closed = exporter_->Shutdown(deadline);
  (void)ManualReader::Shutdown(deadline);
  if (!result) return result;
  return closed;
}

std::shared_ptr<MeterProvider> MeterProvider::Create(Resource resource,
                                                     std::shared_ptr<ManualReader> reader) {
  std::shared_ptr<MeterProvider> p(new MeterProvider());
  p->state_ = std::make_shared<State>();
  p->state_->resource = std::move(resource);
  if (reader) {
    std::lock_guard lock(reader->link_->mu);
    // From here on the reader can collect; before this its Collect reports that it is not
    // registered.
    reader->link_->state = p->state_;
    reader->link_->registered = true;
  }
  p->reader_ = std::move(reader);
  return p;
}

MeterProvider::~MeterProvider() = default;

std::shared_ptr<Meter> MeterProvider::GetMeter(std::string_view name) {
  // Meters are cheap handles: two calls with one name reach the same scope and so share
  // instruments.
  return std::make_shared<SdkMeter>(state_, std::string(name));
}

Result<void> MeterProvider::Shutdown(SteadyTime deadline) {
  // Without a reader there is nothing to flush, and shutting down succeeds.
  if (!reader_) return {};
  return reader_->Shutdown(deadline);
}

}  // namespace zvk::otel
