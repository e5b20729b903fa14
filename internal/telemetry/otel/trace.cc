/*
 * Creates spans, collects what is recorded on them and passes each finished one to an exporter in
 * the background. Start reads the parent span from the context, builds the span data and returns a
 * new context carrying the span; End moves that data into the processor's queue. From there the
 * worker thread, or a caller of ForceFlush or Shutdown, drains it in batches. Two locks split the
 * work: mu covers the queue and is held briefly, while export_mu keeps exports one at a time.
 * Shutdown comes last, as spans ended after it are discarded.
 */
#include "internal/telemetry/otel/trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include "internal/telemetry/otel/errors.h"

namespace zvk::otel {
namespace {

const ContextKey<std::shared_ptr<Span>> kSpanKey("otel.span");

// Fills the ID from 64-bit draws, lowest byte first: 16 bytes take two draws, 8 bytes take one. An
// all-zero result is drawn again, because IsValid treats it as no ID.
template <size_t N>
std::array<uint8_t, N> RandomID() {
  // One generator per thread and ID size, seeded on first use, so drawing needs no lock.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::array<uint8_t, N> id{};
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = rng();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
  return id;
}

class SdkSpan final : public Span {
 public:
  SdkSpan(std::shared_ptr<BatchSpanProcessor> processor, SpanData data)
      : processor_(std::move(processor)), data_(std::move(data)) {}

  void SetAttributes(const Attributes& attrs) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    data_.attributes.insert(data_.attributes.end(), attrs.begin(), attrs.end());
  }
  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    // Ok still replaces an earlier error and clears its description; an error after ok is ignored.
    if (ended_ || code == StatusCode::kUnset || data_.status == StatusCode::kOk) return;
    data_.status = code;
    data_.status_description = code == StatusCode::kError ? std::string(description) : "";
  }
  void End() override {
    // The data is moved out under the lock but delivered after its release, so the processor's
    // lock is not taken while the span's is held. ended_ lets only the first call deliver.
    SpanData done;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end = std::chrono::system_clock::now();
      done = std::move(data_);
    }
    if (processor_) processor_->OnEnd(std::move(done));
  }
  SpanContext GetContext() const override { return ctx_; }
  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }

  void InitContext() { ctx_ = data_.context; }

 private:
  std::shared_ptr<BatchSpanProcessor> processor_;
  mutable std::mutex mu_;
  SpanData data_;
  // A copy of data_.context, since End moves data_ away while children may still ask for their
  // parent's context. It is read without the lock, so InitContext must run before the span is
  // shared.
  SpanContext ctx_;
  bool ended_ = false;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<BatchSpanProcessor> p, std::string name)
      : processor_(std::move(p)), name_(std::move(name)) {}

  std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent,
                                                  std::string_view name) override {
    SpanData d;
    d.scope_name = name_;
    d.name = std::string(name);
    std::shared_ptr<Span> p = SpanFromContext(parent);
    // Without a parent span this is all zero and so invalid: the new span then gets a fresh trace
    // ID and keeps a zero parent ID.
    SpanContext pc = p ? p->GetContext() : SpanContext{};
    if (pc.IsValid()) {
      d.context.trace_id = pc.trace_id;
      d.context.trace_state = pc.trace_state;
      d.parent_span_id = pc.span_id;
    } else {
      d.context.trace_id = RandomID<16>();
    }
    d.context.span_id = RandomID<8>();
    d.context.trace_flags = kTraceFlagSampled;
    d.start = std::chrono::system_clock::now();
    auto span = std::make_shared<SdkSpan>(processor_, std::move(d));
    span->InitContext();
    return {ContextWithSpan(parent, span), span};
  }

 private:
  std::shared_ptr<BatchSpanProcessor> processor_;
  std::string name_;
};

}  // namespace

bool SpanContext::IsValid() const {
  auto nz = [](uint8_t b) { return b != 0; };
  return std::any_of(trace_id.begin(), trace_id.end(), nz) &&
         std::any_of(span_id.begin(), span_id.end(), nz);
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  auto p = ctx.Value(kSpanKey);
  return p ? *p : nullptr;
}

Context ContextWithSpan(const Context& parent, std::shared_ptr<Span> span) {
  return WithValue(parent, kSpanKey, std::move(span));
}

// ---- Batch processor ----

struct BatchSpanProcessor::State {
  std::shared_ptr<SpanExporter> exporter;
  Options options;
  std::mutex mu;  // guards queue, resource, shutdown
  std::condition_variable_any cv;
  std::deque<SpanData> queue;
  Resource resource;
  bool shutdown = false;
  // Also under mu: spans refused since the last batch was taken.
  uint64_t dropped = 0;
  std::mutex export_mu;  // one export at a time
  std::jthread worker;

  // Exports what is queued, in batches; the first error is returned, later batches still go.
  Result<void> Drain(std::chrono::steady_clock::time_point deadline) {
    // Taken before mu and held across all batches: a ForceFlush that meets a running export waits
    // here, then exports what is left.
    std::lock_guard ex(export_mu);
    Result<void> first;
    while (true) {
      std::vector<SpanData> batch;
      Resource res;
      uint64_t dropped_now = 0;
      {
        std::lock_guard lock(mu);
        // With 1200 spans queued and a limit of 512, the rounds take 512, 512 and 176; the next
        // one finds none and ends the loop.
        size_t n = std::min(queue.size(), options.max_export_batch);
        if (n == 0) break;
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        res = resource;
        dropped_now = std::exchange(dropped, 0);
      }
      if (dropped_now > 0) Handle(Error(fmt::format("dropped {} spans: queue full", dropped_now)));
      // mu is already released, so spans can be queued during a slow export. Each batch gets its
      // own timeout, capped by the caller's deadline; the worker passes the maximum, so there only
      // the timeout counts.
      auto d = std::min(deadline, std::chrono::steady_clock::now() + options.export_timeout);
      if (auto ok = exporter->Export(res, batch, d); !ok && first) first = ok;
    }
    return first;
  }
};

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Options options)
    : s_(std::make_shared<State>()) {
  s_->exporter = std::move(exporter);
  s_->options = options;
  // At zero, Drain would take no spans and the worker's wait condition would always hold.
  if (s_->options.max_export_batch == 0) s_->options.max_export_batch = 1;
  // A raw pointer, because a shared one held by the thread would keep alive the State that owns
  // the thread. The destructor joins the thread before s_ is released.
  State* s = s_.get();
  s_->worker = std::jthread([s](std::stop_token st) {
    while (!st.stop_requested()) {
      {
        std::unique_lock lock(s->mu);
        s->cv.wait_for(lock, st, s->options.schedule_delay,
                       [s] { return s->queue.size() >= s->options.max_export_batch; });
      }
      if (st.stop_requested()) return;
      if (auto ok = s->Drain(std::chrono::steady_clock::time_point::max()); !ok) {
        Handle(ok.error());
      }
    }
  });
}

// Stops the worker without a final drain, so callers that need the queued spans exported must call
// Shutdown first. After Shutdown the thread is already joined and joinable is false.
BatchSpanProcessor::~BatchSpanProcessor() {
  s_->worker.request_stop();
  if (s_->worker.joinable()) s_->worker.join();
}

void BatchSpanProcessor::SetResource(Resource resource) {
  std::lock_guard lock(s_->mu);
  s_->resource = std::move(resource);
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  bool wake = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->shutdown) return;
    // A full queue refuses the new span and keeps the older ones.
    if (s_->queue.size() >= s_->options.max_queue) {
      s_->dropped++;
      return;
    }
    s_->queue.push_back(std::move(span));
    wake = s_->queue.size() >= s_->options.max_export_batch;
  }
  if (wake) s_->cv.notify_all();
}

Result<void> BatchSpanProcessor::ForceFlush(std::chrono::steady_clock::time_point deadline) {
  return s_->Drain(deadline);
}

Result<void> BatchSpanProcessor::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->shutdown) return Fail("span processor is shutdown");
    // Set before the worker stops, so OnEnd adds nothing more and the final drain sees a queue
    // that can only shrink.
    s_->shutdown = true;
  }
  s_->worker.request_stop();
  if (s_->worker.joinable()) s_->worker.join();
  Result<void> flushed = s_->Drain(deadline);
  // The exporter is closed even when the flush failed; the flush error is the one returned if both
  // fail.
  Result<void> closed = s_->exporter->Shutdown(deadline);
  if (!flushed) return flushed;
  return closed;
}

std::shared_ptr<SdkTracerProvider> SdkTracerProvider::Create(
    Resource resource, std::shared_ptr<BatchSpanProcessor> processor) {
  std::shared_ptr<SdkTracerProvider> p(new SdkTracerProvider());
  // The processor keeps the resource and passes it along with each batch. With no processor, spans
  // can still be started, but End delivers them nowhere.
  if (processor) processor->SetResource(std::move(resource));
  p->processor_ = std::move(processor);
  return p;
}

std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view name) {
  return std::make_shared<SdkTracer>(processor_, std::string(name));
}

Result<void> SdkTracerProvider::ForceFlush(std::chrono::steady_clock::time_point deadline) {
  if (!processor_) return {};
  return processor_->ForceFlush(deadline);
}

Result<void> SdkTracerProvider::Shutdown(std::chrono::steady_clock::time_point deadline) {
  if (!processor_) return {};
  return processor_->Shutdown(deadline);
}

}  // namespace zvk::otel
