// The OTLP export: one gRPC connection to the collector, a meter provider with a periodic reader
// and a tracer provider with a batching span processor, both exporting over that connection, and
// the runtime-metrics task.
#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/telemetry/otel/errors.h"
#include "internal/telemetry/otel/metric.h"
#include "internal/telemetry/otel/resource.h"
#include "internal/telemetry/otel/trace.h"
#include "internal/telemetry/telemetry.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace zvk::telemetry {
namespace {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_metrics = opentelemetry::proto::metrics::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_collector_metrics = opentelemetry::proto::collector::metrics::v1;
namespace pb_collector_trace = opentelemetry::proto::collector::trace::v1;

using SteadyTime = std::chrono::steady_clock::time_point;

// Schema URL attached to the agent's own resource in connectOtel. The exporters copy the
// schema_url of the resource they are handed into each request, next to the converted attributes.
constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.4.0";

// Spells codes in the CamelCase form that StatusError puts into log text, so CANCELLED becomes
// "Canceled" with one l. A value outside the listed codes falls back to "Unknown", the same text
// as a real UNKNOWN.
std::string_view CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// Builds the inner part of an upload error. RESOURCE_EXHAUSTED with message "slow down" becomes
// "rpc error: code = ResourceExhausted desc = slow down", which the tests match literally.
Error StatusError(const grpc::Status& s) {
  return Error(
      fmt::format("rpc error: code = {} desc = {}", CodeName(s.error_code()), s.error_message()));
}

// Moves a steady-clock deadline onto the system clock by carrying over the time left, because the
// two clocks have unrelated epochs. A deadline already passed gives a negative remainder and so a
// system time in the past, which makes the RPC fail with a deadline error.
std::chrono::system_clock::time_point ToSystem(SteadyTime deadline) {
  auto now = std::chrono::steady_clock::now();
  auto left = deadline - now;
  // The cap keeps the addition below from overflowing when the deadline is very far off, such as
  // time_point::max(). A deadline 48 hours away therefore becomes one 24 hours away.
  if (left > std::chrono::hours(24)) left = std::chrono::hours(24);
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

uint64_t UnixNano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // OTLP timestamps are unsigned. Without the clamp, a time one nanosecond before 1970 would wrap
  // to 2^64 - 1 instead of becoming 0.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// Picks the protobuf field from the alternative the variant holds, so an integer stays an integer
// on the wire. The last branch assumes a string: std::get throws for any other alternative, so a
// new attribute type needs its own branch here.
void SetAny(pb_common::AnyValue* out, const otel::AttrValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) {
    out->set_bool_value(*b);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out->set_int_value(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out->set_double_value(*d);
  } else {
    out->set_string_value(std::get<std::string>(v));
  }
}

// Appends to the repeated field without clearing it or looking for an equal key, so callers pass
// the field of a fresh message. It is a template so that resources, data points and spans can
// share it.
template <class Repeated>
void SetAttrs(Repeated* out, const otel::Attributes& attrs) {
  for (const auto& kv : attrs) {
    auto* p = out->Add();
    p->set_key(kv.key);
    SetAny(p->mutable_value(), kv.value);
  }
}

// Which temporality the exporter asks for per instrument kind.
otel::Temporality deltaSelector(otel::InstrumentKind kind) {
  // Up-down counters report a running level: adding 5 and then -2 gives points of 5 and 3. The
  // other kinds report what happened since the last collection, so a counter raised by 2 and then
  // by 3 sends 2 and 3, not 2 and 5.
  switch (kind) {
    case otel::InstrumentKind::kUpDownCounter:
    case otel::InstrumentKind::kObservableUpDownCounter:
      return otel::Temporality::kCumulative;
    default:
      return otel::Temporality::kDelta;
  }
}

// The one client connection both exporters use; Close drops it for good.
class Connection {
 public:
  // The stubs are built from channel_, not from ch, which has been moved from by then. This relies
  // on channel_ being declared before both stubs, since members are initialized in declaration
  // order.
  explicit Connection(std::shared_ptr<grpc::Channel> ch)
      : channel_(std::move(ch)),
        metrics_(pb_collector_metrics::MetricsService::NewStub(channel_)),
        traces_(pb_collector_trace::TraceService::NewStub(channel_)) {}

  // Sends one request and blocks until the collector answers or the deadline passes. After Close
  // it returns an error without touching the network.
  Result<void> ExportMetrics(const pb_collector_metrics::ExportMetricsServiceRequest& req,
                             SteadyTime deadline) {
    std::shared_ptr<pb_collector_metrics::MetricsService::Stub> stub;
    {
      // The lock covers just the pointer copy, not the RPC. Close therefore need not wait for a
      // slow upload, and the local reference keeps the stub alive until the call has ended.
      std::lock_guard lock(mu_);
      stub = metrics_;
    }
    if (!stub) return Fail("failed to upload metrics: grpc: the client connection is closing");
    grpc::ClientContext ctx;
    ctx.set_deadline(ToSystem(deadline));
    pb_collector_metrics::ExportMetricsServiceResponse resp;
    grpc::Status st = stub->Export(&ctx, req, &resp);
    if (!st.ok()) return Fail(Errorf("failed to upload metrics: {}", StatusError(st)));
    // A collector can answer OK and still have dropped points or attached a warning. That goes to
    // the error handler while the export counts as a success; an answer with zero rejected points
    // and an empty message stays silent.
    if (resp.has_partial_success() && (resp.partial_success().rejected_data_points() > 0 ||
                                       !resp.partial_success().error_message().empty())) {
      otel::Handle(Error(fmt::format("OTLP partial success: {} ({} metric data points rejected)",
                                     resp.partial_success().error_message(),
                                     resp.partial_success().rejected_data_points())));
    }
    return {};
  }

  // Follows the same steps as ExportMetrics with the trace stub: copy the pointer under the lock,
  // call without it, and report partial success without failing the export.
  Result<void> ExportTraces(const pb_collector_trace::ExportTraceServiceRequest& req,
                            SteadyTime deadline) {
    std::shared_ptr<pb_collector_trace::TraceService::Stub> stub;
    {
      std::lock_guard lock(mu_);
      stub = traces_;
    }
    if (!stub) return Fail("failed to upload traces: grpc: the client connection is closing");
    grpc::ClientContext ctx;
    ctx.set_deadline(ToSystem(deadline));
    pb_collector_trace::ExportTraceServiceResponse resp;
    grpc::Status st = stub->Export(&ctx, req, &resp);
    if (!st.ok()) return Fail(Errorf("failed to upload traces: {}", StatusError(st)));
    if (resp.has_partial_success() && (resp.partial_success().rejected_spans() > 0 ||
                                       !resp.partial_success().error_message().empty())) {
      otel::Handle(Error(fmt::format("OTLP partial success: {} ({} spans rejected)",
                                     resp.partial_success().error_message(),
                                     resp.partial_success().rejected_spans())));
    }
    return {};
  }

  // Makes later exports fail with the "client connection is closing" error. An upload already
  // under way holds its own stub reference and runs on to its end or deadline; a second Close
  // changes nothing.
  void Close() {
    std::lock_guard lock(mu_);
    metrics_.reset();
    traces_.reset();
    channel_.reset();
  }

 private:
  // Guards the two stub pointers and channel_ against Close running while an exporter thread reads
  // them.
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<pb_collector_metrics::MetricsService::Stub> metrics_;
  std::shared_ptr<pb_collector_trace::TraceService::Stub> traces_;
};

// Fills the attributes alone. The schema URL has no place in the OTLP resource message, so each
// exporter sets it on the enclosing ResourceMetrics or ResourceSpans.
template <class ResourceMsg>
void FillResource(ResourceMsg* out, const otel::Resource& r) {
  SetAttrs(out->mutable_attributes(), r.attributes);
}

// Turns collected metrics into one OTLP request and hands it to the shared Connection. It keeps no
// state between exports, so a failed batch is not stored here for another attempt.
class MetricExporter final : public otel::MetricExporter {
 public:
  explicit MetricExporter(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

  otel::Temporality TemporalityFor(otel::InstrumentKind kind) const override {
    return deltaSelector(kind);
  }

  // Builds a single ResourceMetrics holding one ScopeMetrics per scope, in the order given. The
  // call returns when the upload has finished, so its error belongs to exactly this data.
  Result<void> Export(const otel::ResourceMetricsData& data, SteadyTime deadline) override {
    pb_collector_metrics::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    FillResource(rm->mutable_resource(), data.resource);
    rm->set_schema_url(data.resource.schema_url);
    for (const auto& scope : data.scopes) {
      auto* sm = rm->add_scope_metrics();
      sm->mutable_scope()->set_name(scope.scope_name);
      for (const auto& m : scope.metrics) Convert(m, sm->add_metrics());
    }
    return conn_->ExportMetrics(req, deadline);
  }

  // Leaves the connection open because the span exporter uses it too; the shutdown function closes
  // it once both providers are finished.
  Result<void> Shutdown(SteadyTime) override { return {}; }

 private:
  static pb_metrics::AggregationTemporality Temp(otel::Temporality t) {
    return t == otel::Temporality::kDelta ? pb_metrics::AGGREGATION_TEMPORALITY_DELTA
                                          : pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE;
  }
  // Shared by sums and gauges, whose points have the same message type. The held alternative
  // decides between as_int and as_double, so a counter of 2 arrives as the integer 2.
  template <class Points>
  static void Numbers(Points* out, const std::vector<otel::NumberPoint>& in) {
    for (const auto& p : in) {
      auto* dp = out->Add();
      SetAttrs(dp->mutable_attributes(), p.attributes);
      dp->set_start_time_unix_nano(UnixNano(p.start));
      dp->set_time_unix_nano(UnixNano(p.time));
      if (const auto* i = std::get_if<int64_t>(&p.value)) {
        dp->set_as_int(*i);
      } else {
        dp->set_as_double(std::get<double>(p.value));
      }
    }
  }
  static void Convert(const otel::MetricData& m, pb_metrics::Metric* out) {
    out->set_name(m.name);
    out->set_description(m.description);
    out->set_unit(m.unit);
    switch (m.type) {
      case otel::MetricData::Type::kSum: {
        auto* sum = out->mutable_sum();
        sum->set_aggregation_temporality(Temp(m.temporality));
        // Tells the receiver whether the sum can only grow, which separates a counter from an
        // up-down counter once both have become sums.
        sum->set_is_monotonic(m.monotonic);
        Numbers(sum->mutable_data_points(), m.numbers);
        break;
      }
      // A gauge has no temporality field in OTLP, so m.temporality is not used for it.
      case otel::MetricData::Type::kGauge:
        Numbers(out->mutable_gauge()->mutable_data_points(), m.numbers);
        break;
      case otel::MetricData::Type::kHistogram: {
        auto* h = out->mutable_histogram();
        h->set_aggregation_temporality(Temp(m.temporality));
        for (const auto& p : m.histograms) {
          auto* dp = h->add_data_points();
          SetAttrs(dp->mutable_attributes(), p.attributes);
          dp->set_start_time_unix_nano(UnixNano(p.start));
          dp->set_time_unix_nano(UnixNano(p.time));
          dp->set_count(p.count);
          dp->set_sum(p.sum);
          // OTLP expects one more count than bounds, the last being the overflow bucket: bounds 10
          // and 100 go with three counts. Both lists are copied as they come, so the producer has
          // to keep that relation.
          for (double b : p.bounds) dp->add_explicit_bounds(b);
          for (uint64_t c : p.bucket_counts) dp->add_bucket_counts(c);
          dp->set_min(p.min);
          dp->set_max(p.max);
        }
        break;
      }
    }
  }

  std::shared_ptr<Connection> conn_;
};

// Converts finished spans into one OTLP request over the shared Connection. Like the metric
// exporter it keeps nothing between calls and leaves closing the connection to the shutdown
// function.
class SpanExporter final : public otel::SpanExporter {
 public:
  explicit SpanExporter(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

  Result<void> Export(const otel::Resource& resource, const std::vector<otel::SpanData>& spans,
                      SteadyTime deadline) override {
    pb_collector_trace::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    FillResource(rs->mutable_resource(), resource);
    rs->set_schema_url(resource.schema_url);
    // Groups spans by scope name, as OTLP nests them. The stored pointers stay valid while more
    // scopes are added, because a repeated message field holds its elements by pointer and does
    // not move them when it grows.
    std::map<std::string, pb_trace::ScopeSpans*> scopes;
    for (const auto& s : spans) {
      auto& ss = scopes[s.scope_name];
      // operator[] has just inserted a null pointer if the name is new, so the group is created on
      // its first span. Later spans of that scope reuse it and keep their relative order.
      if (!ss) {
        ss = rs->add_scope_spans();
        ss->mutable_scope()->set_name(s.scope_name);
      }
      auto* sp = ss->add_spans();
      sp->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
      sp->set_span_id(s.context.span_id.data(), s.context.span_id.size());
      // A root span leaves the parent field empty, which is how OTLP marks it. Sending eight zero
      // bytes would name a parent instead.
      if (s.parent_span_id != otel::SpanID{}) {
        sp->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
      }
      sp->set_flags(1);  // sampled
      sp->set_name(s.name);
      sp->set_kind(pb_trace::Span::SPAN_KIND_INTERNAL);
      sp->set_start_time_unix_nano(UnixNano(s.start));
      sp->set_end_time_unix_nano(UnixNano(s.end));
      SetAttrs(sp->mutable_attributes(), s.attributes);
      // An unset status sends no status message at all. The description goes out with errors only,
      // so text set beside kOk is dropped here.
      switch (s.status) {
        case otel::StatusCode::kUnset:
          break;
        case otel::StatusCode::kOk:
          sp->mutable_status()->set_code(pb_trace::Status::STATUS_CODE_OK);
          break;
        case otel::StatusCode::kError:
          sp->mutable_status()->set_code(pb_trace::Status::STATUS_CODE_ERROR);
          sp->mutable_status()->set_message(s.status_description);
          break;
      }
    }
    return conn_->ExportTraces(req, deadline);
  }

  Result<void> Shutdown(SteadyTime) override { return {}; }

 private:
  std::shared_ptr<Connection> conn_;
};

// The certificates of a PEM file as TLS roots; the errors name what is wrong.
Result<std::string> LoadRoots(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read before any other call can overwrite it. The first letter is lowered to suit
    // the middle of a message: "No such file or directory" ends up as "open x.pem: no such file or
    // directory".
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Fail(fmt::format("open {}: {}", path, reason));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  // The BIO reads straight from pem's buffer without copying it, so pem must stay unchanged until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int certs = 0;
  // The certificates are parsed just to be counted and are freed at once. The caller receives the
  // file's original text, because gRPC takes its roots as PEM.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++certs;
  }
  BIO_free(bio);
  // The loop ends with a failed read, which leaves an entry in this thread's OpenSSL error queue.
  // Clearing it keeps a later TLS operation on the thread from reporting it as its own.
  ERR_clear_error();
  if (certs == 0) return Fail("credentials: failed to append certificates");
  return pem;
}

// Everything the export owns; the shutdown function holds it.
struct ExportState {
  // The runtime task waits on its context: cancel it before the thread is joined.
  ~ExportState() {
    // The destructor body runs before the members are destroyed, and the jthread joins in its own
    // destructor. The task watches its context, not the jthread's stop token, so without this call
    // the join could block.
    if (stop_runtime) stop_runtime();
  }
  std::shared_ptr<Connection> conn;
  std::shared_ptr<otel::MeterProvider> meters;
  std::shared_ptr<otel::SdkTracerProvider> tracers;
  CancelFunc stop_runtime;
  // Declared after the providers, so it is destroyed, and thereby joined, before they are.
  std::jthread runtime;
  std::once_flag once;
};

}  // namespace

// Dials first and assigns members afterwards: each failure return comes before metrics_, tracer_
// and shutdown_fn_ are set, so a failed call leaves them as they were. config.OpenTelemetry must
// hold a value, because it is dereferenced unchecked.
Result<void> Telemetry::connectOtel(const Settings& config, std::string_view name,
                                    const ExportOptions& options) {
  const OpenTelemetryConfig& oc = *config.OpenTelemetry;
  const bool secure = !oc.CertFile.empty();

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (secure) {
    auto roots = LoadRoots(oc.CertFile);
    if (!roots) return Fail(Errorf("failed configuring TLS for OTLP: {}", roots.error()));
    grpc::SslCredentialsOptions so;
    // These roots take the place of gRPC's default ones, so a collector certificate must chain to
    // one in the file.
    so.pem_root_certs = std::move(*roots);
    creds = grpc::SslCredentials(so);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }

  LogDebug("Starting OpenTelemetry exporter", "protocol", "grpc", "address", oc.Address, "secure",
           secure);

  auto channel = grpc::CreateChannel(oc.Address, creds);
  auto dial_deadline =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(options.dial_timeout);
  // CreateChannel does not connect by itself; this call starts the attempt and waits. A failed TLS
  // handshake is retried until the time runs out, so it is reported as a deadline error as well.
  if (!channel->WaitForConnected(dial_deadline)) {
    return Fail(Errorf("failed establishing gRPC connection: {}", kDeadlineExceeded));
  }

  auto state = std::make_shared<ExportState>();
  state->conn = std::make_shared<Connection>(channel);

  // The agent's resource over the one the environment describes.
  otel::Resource agent{std::string(kSchemaURL), {{"service.name", std::string("zvk-agent")}}};
  // A malformed environment is reported but does not stop the export; the resource that came with
  // the error is still merged.
  otel::ResourceResult env = otel::ResourceFromEnvironment();
  if (env.error) otel::Handle(*env.error);
  // The second argument wins on equal keys. With OTEL_SERVICE_NAME=other the service.name is still
  // "zvk-agent", while deployment.environment=prod from the environment is kept.
  otel::ResourceResult merged = otel::Merge(env.resource, agent);
  if (merged.error) otel::Handle(*merged.error);

  auto reader = std::make_shared<otel::PeriodicReader>(
      std::make_shared<MetricExporter>(state->conn),
      otel::PeriodicReader::Options{.interval = options.metric_interval,
                                    .timeout = options.export_timeout});
  state->meters = otel::MeterProvider::Create(merged.resource, reader);
  // The instrument prefix and the child name become the start of each metric name, so "jobs"
  // recorded under "core" arrives as zvk_agent.core.jobs.
  metrics_ = metrics::Metrics::New(state->meters->GetMeter("zvk_agent"), "zvk_agent")
                 ->NewChild(std::string(name));

  otel::BatchSpanProcessor::Options bo;
  bo.schedule_delay = options.span_schedule_delay;
  bo.export_timeout = options.export_timeout;
  state->tracers = otel::SdkTracerProvider::Create(
      merged.resource,
      std::make_shared<otel::BatchSpanProcessor>(std::make_shared<SpanExporter>(state->conn), bo));
  tracer_ = tracing::Stack::NewStack(state->tracers, name, Background());

  // Background failures of the pipeline are logged through this scope's logger.
  logger::LoggerPtr log = logger_;
  // The handler captures its own logger pointer instead of this, so it does not depend on the
  // Telemetry object staying in place.
  otel::SetErrorHandler([log](const Error& err) {
    if (log) log->Error("Telemetry error", "error", err);
  });

  auto [ctx, cancel] = WithCancel(Background());
  state->stop_runtime = cancel;
  // The task gets copies of the node, the context and the interval, because the options reference
  // may be gone while the thread still runs.
  state->runtime = std::jthread([node = metrics_, ctx = ctx, every = options.runtime_interval] {
    node->EmitRuntimeMetrics(ctx, every);
  });

  std::chrono::nanoseconds shutdown_timeout = options.shutdown_timeout;
  // Holding state here is what keeps the connection, the providers and the runtime thread alive
  // after connectOtel returns.
  shutdown_fn_ = [state, log, shutdown_timeout] {
    // Further calls do nothing, and a concurrent one waits until the first has finished.
    std::call_once(state->once, [&] {
      // One deadline covers both steps below, so time spent flushing traces is taken from what the
      // metrics have left.
      auto deadline = std::chrono::steady_clock::now() + shutdown_timeout;
      if (auto ok = state->tracers->ForceFlush(deadline); !ok && log) {
        log->Error("Failed flushing traces", "error", ok.error());
      }
      if (auto ok = state->meters->Shutdown(deadline); !ok && log) {
        log->Error("Failed stopping metrics controller", "error", ok.error());
      }
      // Must follow the flush and the meter shutdown, since both still upload through this
      // connection. A failure in either is logged and does not keep the rest from running.
      state->conn->Close();
      // Cancel before joining: the runtime task loops on its context, and the join would otherwise
      // wait for it without end.
      state->stop_runtime();
      if (state->runtime.joinable()) state->runtime.join();
    });
  };
  return {};
}

}  // namespace zvk::telemetry
