// The export against a collector written here: a grpc++ server of the OTLP metrics and trace
// services on a loopback port.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "internal/telemetry/telemetry.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace zvk::telemetry {
namespace {

namespace pbm = opentelemetry::proto::metrics::v1;
namespace pbt = opentelemetry::proto::trace::v1;
namespace cm = opentelemetry::proto::collector::metrics::v1;
namespace ct = opentelemetry::proto::collector::trace::v1;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Collects log output in memory. The mutex is needed because the export's background threads write
// to it while the test thread reads.
class Capture : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    // Reports the full length, so the logger sees a complete write.
    return bytes.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// An in-process OTLP collector that stores each request and answers with a status the test
// chooses. gRPC calls the Export overloads on its own threads while the test waits or takes
// snapshots, so mu_ guards the stored requests and the status.
class FakeCollector final : public cm::MetricsService::Service, public ct::TraceService::Service {
 public:
  explicit FakeCollector(
      std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free one, which keeps parallel runs from colliding.
    // BuildAndStart writes the chosen number to port_, so Address is meaningful only after that.
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    // Both base classes derive from grpc::Service, so a plain this would be ambiguous; the casts
    // say which service is registered.
    b.RegisterService(static_cast<cm::MetricsService::Service*>(this));
    b.RegisterService(static_cast<ct::TraceService::Service*>(this));
    server_ = b.BuildAndStart();
  }
  ~FakeCollector() override { Stop(); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop() {
    // Calls still running after one second are cancelled. The reset makes a second Stop, such as
    // the one from the destructor, do nothing.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    server_.reset();
  }
  // Applies to both services and to each later call, until another status is set.
  void FailWith(grpc::Status s) {
    std::lock_guard lock(mu_);
    fail_ = std::move(s);
  }

  grpc::Status Export(grpc::ServerContext*, const cm::ExportMetricsServiceRequest* req,
                      cm::ExportMetricsServiceResponse*) override {
    std::lock_guard lock(mu_);
    // The request is stored even when fail_ is an error, so a test can wait for the arrival of an
    // upload that is then refused.
    metrics_.push_back(*req);
    cv_.notify_all();
    return fail_;
  }
  grpc::Status Export(grpc::ServerContext*, const ct::ExportTraceServiceRequest* req,
                      ct::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mu_);
    traces_.push_back(*req);
    cv_.notify_all();
    return fail_;
  }

  // Returns copies, so a test can keep pointers into them while further requests arrive.
  std::pair<std::vector<cm::ExportMetricsServiceRequest>,
            std::vector<ct::ExportTraceServiceRequest>>
  Snapshot() {
    std::lock_guard lock(mu_);
    return {metrics_, traces_};
  }

  // Waits (up to an upper bound) until `done` holds for what arrived so far.
  bool WaitFor(const std::function<bool(const std::vector<cm::ExportMetricsServiceRequest>&,
                                        const std::vector<ct::ExportTraceServiceRequest>&)>& done) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held, so it must look at its arguments and not call back into
    // the collector. It is checked once before waiting, so data that has already arrived returns
    // at once; after 20 seconds without success the result is false.
    return cv_.wait_for(lock, 20s, [&] { return done(metrics_, traces_); });
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  grpc::Status fail_ = grpc::Status::OK;
  std::vector<cm::ExportMetricsServiceRequest> metrics_;
  std::vector<ct::ExportTraceServiceRequest> traces_;
};

// Intervals short enough for several export rounds within a test. The shutdown timeout keeps its
// default, which one test compares against.
ExportOptions Fast() {
  ExportOptions o;
  o.dial_timeout = 2s;
  o.metric_interval = 150ms;
  o.runtime_interval = 50ms;
  o.span_schedule_delay = 100ms;
  o.export_timeout = 10s;
  return o;
}

// Leaving cert empty selects the plaintext connection; a path turns on TLS with that file as the
// roots.
Settings WithCollector(std::string address, std::string cert = "") {
  return Settings{.Name = "",
                  .LogLevel = "debug",
                  .LogJSON = false,
                  .OpenTelemetry = OpenTelemetryConfig{std::move(address), std::move(cert)}};
}

// Returns an empty string when the key is absent, and also when its value is not a string, as
// protobuf gives the default for an unset oneof member.
std::string ResourceAttr(const opentelemetry::proto::resource::v1::Resource& r,
                         std::string_view key) {
  for (const auto& kv : r.attributes()) {
    if (kv.key() == key) return kv.value().string_value();
  }
  return "";
}

// Every metric of the requests, in arrival order, by name.
std::vector<const pbm::Metric*> Named(const std::vector<cm::ExportMetricsServiceRequest>& reqs,
                                      std::string_view name) {
  // The pointers lead into reqs, so the result must not outlive the vector it was taken from. One
  // metric exported in three rounds gives three entries.
  std::vector<const pbm::Metric*> out;
  for (const auto& r : reqs) {
    for (const auto& rm : r.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          if (m.name() == name) out.push_back(&m);
        }
      }
    }
  }
  return out;
}

// Flattens the requests in arrival order; within a request, spans come grouped by scope. The
// pointers are valid as long as reqs is.
std::vector<const pbt::Span*> AllSpans(const std::vector<ct::ExportTraceServiceRequest>& reqs) {
  std::vector<const pbt::Span*> out;
  for (const auto& r : reqs) {
    for (const auto& rs : r.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) out.push_back(&s);
      }
    }
  }
  return out;
}

// Follows a counter, a gauge, a timer and two nested spans from the public calls to the collector,
// then checks names, temporality, values and parent links.
TEST(Export, DeliversMetricsAndSpansToTheCollector) {
  FakeCollector collector;
  // The startup line is logged during construction, before SetLogOutput can redirect it, so it has
  // to be caught on stdout.
  testing::internal::CaptureStdout();
  auto made = NewWithClients(WithCollector(collector.Address()), "core", nullptr, nullptr, Fast());
  // Fetched before the first assertion, so that capturing has ended even if that assertion leaves
  // the test.
  std::string startup = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_THAT(startup, HasSubstr("core: Starting OpenTelemetry exporter: protocol=grpc address=" +
                                 collector.Address() + " secure=false"));
  Telemetry root = *made;
  auto log = std::make_shared<Capture>();
  root.SetLogOutput(log);
  // The empty child name adds no segment: the metrics below are expected under
  // zvk_agent.core.policy.
  Telemetry job = root.NewChild("").NewChild("policy");

  job.IncrementCounter("jobs", 2);
  job.SetGauge("queue", 7);
  // A start time 3 ms in the past guarantees a measured duration of at least 3 ms, which is the
  // lower bound checked later.
  job.MeasureSince("download", metrics::Clock::now() - 3ms);
  Error boom("download failed");
  auto r = job.Trace("evaluate", [&]() -> Result<void> {
    // The inner error is passed out through the outer Trace as well, so r must hold a failure.
    return job.Trace("download", [&]() -> Result<void> { return Fail(boom); });
  });
  ASSERT_FALSE(r);

  // The first round: counter, gauge, timer and both spans.
  ASSERT_TRUE(collector.WaitFor([](const auto& m, const auto& t) {
    return !Named(m, "zvk_agent.core.policy.jobs").empty() &&
           !Named(m, "zvk_agent.core.policy.download.milliseconds").empty() &&
           AllSpans(t).size() >= 2;
  }));
  // Raised again only after the first value has arrived. Otherwise both increments could fall into
  // one interval and arrive as a single delta of 5.
  job.IncrementCounter("jobs", 3);
  ASSERT_TRUE(collector.WaitFor([](const auto& m, const auto&) {
    return Named(m, "zvk_agent.core.policy.jobs").size() >= 2;
  }));
  // Later rounds without a new gauge value.
  ASSERT_TRUE(collector.WaitFor([](const auto& m, const auto&) {
    return Named(m, "zvk_agent.core.runtime.uptime.milliseconds").size() >= 3;
  }));
  // Shutting down before the snapshot sends what is still pending and ends the export, so the
  // counts below can be exact.
  root.Shutdown();

  {
    auto [m, t] = collector.Snapshot();
    ASSERT_FALSE(m.empty());
    const auto& rm = m[0].resource_metrics(0);
    EXPECT_EQ(ResourceAttr(rm.resource(), "service.name"), "zvk-agent");
    EXPECT_EQ(rm.schema_url(), "https://opentelemetry.io/schemas/1.4.0");
    EXPECT_EQ(rm.scope_metrics(0).scope().name(), "zvk_agent");

    auto jobs = Named(m, "zvk_agent.core.policy.jobs");
    // Exactly two entries also shows that rounds without an increment sent no point for the
    // counter.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->sum().aggregation_temporality(), pbm::AGGREGATION_TEMPORALITY_DELTA);
    EXPECT_TRUE(jobs[0]->sum().is_monotonic());
    EXPECT_EQ(jobs[0]->sum().data_points(0).as_int(), 2);
    EXPECT_EQ(jobs[1]->sum().data_points(0).as_int(), 3);  // a delta, not 5

    auto gauge = Named(m, "zvk_agent.core.policy.queue");
    ASSERT_EQ(gauge.size(), 1u);  // set once, reported once
    EXPECT_EQ(gauge[0]->gauge().data_points(0).as_double(), 7.0);

    auto timer = Named(m, "zvk_agent.core.policy.download.milliseconds");
    ASSERT_EQ(timer.size(), 1u);
    EXPECT_EQ(timer[0]->unit(), "ms");
    EXPECT_EQ(timer[0]->histogram().aggregation_temporality(), pbm::AGGREGATION_TEMPORALITY_DELTA);
    EXPECT_EQ(timer[0]->histogram().data_points(0).count(), 1u);
    // The exact time depends on scheduling, so only the lower bound is fixed.
    EXPECT_GE(timer[0]->histogram().data_points(0).sum(), 3.0);
    bool versioned = false;
    for (const auto& kv : timer[0]->histogram().data_points(0).attributes()) {
      // Checks that the label is present, not its value, which the test does not know.
      versioned |= kv.key() == "agent_version";
    }
    EXPECT_TRUE(versioned);

    auto spans = AllSpans(t);
    ASSERT_EQ(spans.size(), 2u);
    // Spans are recorded when they end, and the inner one ends first, so it comes before its
    // parent.
    const pbt::Span* inner = spans[0];
    const pbt::Span* outer = spans[1];
    EXPECT_EQ(inner->name(), "download");
    EXPECT_EQ(outer->name(), "evaluate");
    EXPECT_EQ(inner->trace_id(), outer->trace_id());
    EXPECT_EQ(inner->trace_id().size(), 16u);
    EXPECT_EQ(inner->parent_span_id(), outer->span_id());
    // A root span is sent without a parent ID, not with one made of zero bytes.
    EXPECT_TRUE(outer->parent_span_id().empty());
    EXPECT_EQ(inner->status().code(), pbt::Status::STATUS_CODE_ERROR);
    EXPECT_EQ(inner->status().message(), "download failed");
    EXPECT_EQ(ResourceAttr(t[0].resource_spans(0).resource(), "service.name"), "zvk-agent");
    EXPECT_EQ(t[0].resource_spans(0).scope_spans(0).scope().name(), "policy");
  }
  EXPECT_EQ(log->Text(), "");  // no export failed
}

// Sets a service name in both variables to show that neither replaces the agent's own, while an
// attribute the agent does not set comes through.
TEST(Export, EnvironmentResourceIsMergedUnderTheAgentsOwn) {
  FakeCollector collector;
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod,service.name=x", 1);
  ::setenv("OTEL_SERVICE_NAME", "other", 1);
  // The environment is read during construction, so the variables can be removed right after it
  // and do not reach later tests.
  auto made = NewWithClients(WithCollector(collector.Address()), "core", nullptr, nullptr, Fast());
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  ::unsetenv("OTEL_SERVICE_NAME");
  ASSERT_TRUE(made.has_value());
  made->IncrementCounter("jobs", 1);
  ASSERT_TRUE(collector.WaitFor(
      [](const auto& m, const auto&) { return !Named(m, "zvk_agent.core.jobs").empty(); }));
  made->Shutdown();
  auto [m, t] = collector.Snapshot();
  ASSERT_FALSE(m.empty());
  const auto& res = m[0].resource_metrics(0).resource();
  EXPECT_EQ(ResourceAttr(res, "service.name"), "zvk-agent");
  EXPECT_EQ(ResourceAttr(res, "deployment.environment"), "prod");
}

TEST(Export, ExportFailuresAreLoggedAsTelemetryErrors) {
  FakeCollector collector;
  // Set before the export is built, so the very first upload is already refused.
  collector.FailWith(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down"));
  auto made = NewWithClients(WithCollector(collector.Address()), "core", nullptr, nullptr, Fast());
  ASSERT_TRUE(made.has_value());
  auto log = std::make_shared<Capture>();
  made->SetLogOutput(log);
  made->IncrementCounter("jobs", 1);
  ASSERT_TRUE(collector.WaitFor([](const auto& m, const auto&) { return !m.empty(); }));
  // The collector sees the request before the client has received the refusal and logged it, so
  // the arrival above is not enough. This polls the log every 10 ms for up to 20 seconds.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       log->Text().find("Telemetry error") == std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  made->Shutdown();
  // The text shows the layers joined in order: logger name, handler message, the upload prefix
  // from ExportMetrics and the status text from StatusError.
  EXPECT_THAT(log->Text(),
              HasSubstr("core: Telemetry error: error=\"failed to upload metrics: rpc error: code "
                        "= ResourceExhausted desc = slow down\""));
}

TEST(Export, ShutdownWithTheCollectorGoneLogsAndReturns) {
  auto collector = std::make_unique<FakeCollector>();
  ExportOptions o = Fast();
  o.metric_interval = 1h;  // only the shutdown exports metrics
  // Keeps the span queued as well, so the flush at shutdown is the first attempt to send it.
  o.span_schedule_delay = 1h;
  auto made = NewWithClients(WithCollector(collector->Address()), "core", nullptr, nullptr, o);
  ASSERT_TRUE(made.has_value());
  auto log = std::make_shared<Capture>();
  made->SetLogOutput(log);
  made->IncrementCounter("jobs", 1);
  ASSERT_TRUE(made->Trace("job", [] { return Result<void>(); }));
  // The connection was made while the server was up, so construction succeeds and just the final
  // uploads meet a dead port.
  collector->Stop();

  auto start = std::chrono::steady_clock::now();
  made->Shutdown();
  auto took = std::chrono::steady_clock::now() - start;
  // Uploads to a closed port should fail quickly instead of using up the whole shutdown time.
  EXPECT_LT(took, o.shutdown_timeout);
  std::string text = log->Text();
  EXPECT_THAT(text, HasSubstr("[ERROR] core: Failed flushing traces: error="));
  // Seeing this message after the trace failure shows that a failed flush does not skip the
  // metrics step.
  EXPECT_THAT(text, HasSubstr("[ERROR] core: Failed stopping metrics controller: error="));
  made->Shutdown();  // the export is closed once
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A self-signed certificate for 127.0.0.1 made with the openssl tool, in `dir`.
void MakeCertificate(const std::filesystem::path& dir, const std::string& stem) {
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=collector "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
      (dir / (stem + ".key")).string() + " -out " + (dir / (stem + ".pem")).string() +
      " 2>/dev/null";
  // ASSERT_EQ leaves the function with a plain return, which is why this helper has to be void.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Connects twice to the same TLS collector, first with its own certificate as the root and then
// with an unrelated one.
TEST(Export, VerifiesTheCollectorWithTheGivenCertificates) {
  // The process ID in the name keeps test processes running at the same time out of each other's
  // files.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("telem-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  MakeCertificate(dir, "collector");
  // Made with the same subject and address but another key, so the refusal below comes from the
  // signature chain and not from a name mismatch.
  MakeCertificate(dir, "stranger");
  grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back({ReadAll(dir / "collector.key"), ReadAll(dir / "collector.pem")});
  FakeCollector collector(grpc::SslServerCredentials(so));

  testing::internal::CaptureStdout();
  // A self-signed certificate is its own issuer, so the file the server presents can also serve as
  // the client's root.
  auto made = NewWithClients(WithCollector(collector.Address(), (dir / "collector.pem").string()),
                             "core", nullptr, nullptr, Fast());
  std::string startup = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_THAT(startup, HasSubstr(" secure=true"));
  made->IncrementCounter("jobs", 1);
  EXPECT_TRUE(collector.WaitFor(
      [](const auto& m, const auto&) { return !Named(m, "zvk_agent.core.jobs").empty(); }));
  made->Shutdown();

  // A collector whose certificate the given file does not vouch for is never connected.
  ExportOptions o = Fast();
  // The refusal shows itself only when the dial time runs out, so this is the time the second half
  // of the test takes.
  o.dial_timeout = 500ms;
  testing::internal::CaptureStdout();
  auto refused = NewWithClients(WithCollector(collector.Address(), (dir / "stranger.pem").string()),
                                "core", nullptr, nullptr, o);
  // The output is not needed, but capturing has to end before the assertions.
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("failed initializing otel: failed "
                                                    "establishing gRPC connection: "));
  std::filesystem::remove_all(dir);
}

// Runs three configurations that fail at different steps and checks the exact error, then uses the
// Telemetry that is handed back despite the failure.
TEST(Export, ConstructionFailuresKeepAWorkingLogger) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("telem-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Readable but without a PEM block, so it gets past opening and fails on the certificate count
  // of zero.
  std::ofstream(dir / "empty.pem") << "not a certificate\n";

  // A port nobody listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname has filled in the port the system chose, in network byte order, hence ntohs.
  std::string dead = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::close(fd);

  struct Case {
    Settings settings;
    std::string error;
  };
  std::string missing = (dir / "missing.pem").string();
  // The first two cases fail while the roots are loaded, before any dialling, so their address is
  // not contacted. The third has no certificate and gets as far as the connection wait.
  for (const Case& c : std::vector<Case>{
           {WithCollector("127.0.0.1:1", missing),
            "failed initializing otel: failed configuring TLS for OTLP: open " + missing +
                ": no such file or directory"},
           {WithCollector("127.0.0.1:1", (dir / "empty.pem").string()),
            "failed initializing otel: failed configuring TLS for OTLP: credentials: failed to "
            "append certificates"},
           {WithCollector(dead),
            "failed initializing otel: failed establishing gRPC connection: context deadline "
            "exceeded"},
       }) {
    SCOPED_TRACE(c.error);
    ExportOptions o = Fast();
    o.dial_timeout = 300ms;
    // Receives the usable remainder when construction fails, since made then carries just the
    // error.
    Telemetry partial;
    auto made = NewWithClients(c.settings, "core", nullptr, nullptr, o, &partial);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), c.error);
    auto log = std::make_shared<Capture>();
    partial.SetLogOutput(log);
    partial.LogWarn("still logging");
    EXPECT_THAT(log->Text(), HasSubstr("core: still logging"));
    // Stays null because connectOtel returned before it assigned metrics_.
    EXPECT_EQ(partial.metrics(), nullptr);
    // Must return normally although no export was ever set up.
    partial.Shutdown();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zvk::telemetry
