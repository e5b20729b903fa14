#include "core/core.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/api/api.h"
#include "core/components/files.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "core/components/ingress/ingress.h"
#include "core/components/policy/policy.h"
#include "core/components/stacks/stacks.h"
#include "core/components/task/task.h"
#include "core/components/zorvane/zorvane.h"
#include "core/rpc/connector.h"
#include "internal/errors/errors.h"
#include "internal/http/http.h"
#include "internal/profiler/profiler.h"
#include "internal/splay/splay.h"
#include "lib/base/gofmt.h"
#include "lib/base/spare_memory.h"
#include "lib/base/stack.h"
#include "lib/base/timer.h"
#include "lib/json/writer.h"
#include "lib/pathx/pathx.h"
#include "lib/platform/platform.h"
#include "lib/url/url.h"
#include "version/version.h"

namespace zvk::core {
namespace {

using std::chrono::nanoseconds;

// The flag without which the service's run-task jobs are refused.
constexpr std::string_view kRunTaskFlag = "duvarederedi-native-run-task-agent";

// The component name for a job type, empty for types no component handles.
std::string_view ComponentFor(std::string_view job_type) {
  for (std::string_view t :
       {"plan", "apply", "query", "test", "test_cleanup", "assessment", "runtime_report"}) {
    if (job_type == t) return "zorvane";
  }
  for (std::string_view t : {"policy", "ingress", "task", "stack_prepare", "source_bundle",
                             "stack_plan", "stack_apply"}) {
    if (job_type == t) return t;
  }
  if (job_type == "stack_aggregate_outputs" || job_type == "stack_output_aggregation") {
    return "stack_output_aggregation";
  }
  return {};
}

// Log pairs followed by more pairs.
std::vector<mvlog::Value> Concat(std::vector<mvlog::Value> pairs,
                                 std::initializer_list<mvlog::Value> more) {
  pairs.insert(pairs.end(), more.begin(), more.end());
  return pairs;
}

// The pairs that describe one status push.
std::vector<mvlog::Value> StatusPairs(const std::string& agent_status,
                                      const std::shared_ptr<const structs::JobStatus>& js) {
  std::vector<mvlog::Value> pairs{mvlog::Value("status.agent"), mvlog::Value(agent_status)};
  if (js) {
    pairs.insert(pairs.end(), {mvlog::Value("status.job"), mvlog::Value(js->Status),
                               mvlog::Value("status.type"), mvlog::Value(js->Type)});
  }
  return pairs;
}

}  // namespace

structs::JSONMap JobStatusIdentity(const structs::Job& job) {
  // Each member of the status and the member of the job's data it comes from.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  const std::string_view component = ComponentFor(job.Type);
  if (component == "zorvane") {
    fields = {{"run_id", "run_id"}, {"operation", "operation"}, {"run_type", "operation"}};
  } else if (component == "task") {
    fields = {{"task_result_id", "task_result_id"}, {"operation", "current_operation"}};
  } else if (component == "stack_output_aggregation") {
    fields = {{"stack_aggregate_outputs_id", "stack_plan_operation_id"}};
  } else if (const std::string_view key = job.IDKey(); !key.empty()) {
    fields = {{key, key}};
  }
  std::string text;
  {
    const nlohmann::json& data = job.Data.JSON();
    json::Writer w(text);
    w.BeginObject();
    for (const auto& [key, from] : fields) {
      if (auto v = job.Data.String(from)) {
        w.Key(key).String(*v);
      } else if (auto it = data.is_object() && from.ends_with("_id") ? data.find(from) : data.end();
                 it != data.end() && it->is_number_integer()) {
        // An identifier sent as a whole number is reported as its decimal text, the type the
        // statuses carry identifiers in.
        w.Key(key).String(it->is_number_unsigned() ? std::to_string(it->get<uint64_t>())
                                                   : std::to_string(it->get<int64_t>()));
      }
    }
    w.EndObject();
  }
  auto map = structs::JSONMap::Parse(text);
  return map ? *map : structs::JSONMap::Empty();
}

std::vector<ComponentSpec> DefaultComponents() {
  return {
      {"zorvane", zorvane::New},
      {"policy", policy::New},
      {"ingress", ingress::New},
      {"stack_prepare", stacks::NewPrepare},
      {"source_bundle", stacks::NewSourceBundle},
      {"stack_plan", stacks::NewPlan},
      {"stack_apply", stacks::NewApply},
      {"stack_output_aggregation", stacks::NewOutputAggregation},
      {"task", task::New},
  };
}

Core::Core(Options options)
    : options_(std::move(options)),
      stop_(options_.Timing.ShutdownPushBound),
      jobend_({.FinalStatusRetries = options_.Timing.FinalStatusRetries,
               .FinalStatusRetryWait = options_.Timing.FinalStatusRetryWait,
               .FinalBound = options_.Timing.ShutdownPushBound},
              [this](const std::string& agent_status,
                     const std::shared_ptr<const structs::JobStatus>& js, const Context& ctx,
                     const Context& retry_stop) {
                return logAndPushStatusUpdates(agent_status, js, ctx, retry_stop);
              }) {
  std::tie(interrupt_ctx_, interrupt_cancel_) = WithCancel(Background());
  std::tie(shutdown_ctx_, shutdown_cancel_) = WithCancel(Background());
  std::tie(done_ctx_, done_cancel_) = WithCancel(Background());
  std::tie(closing_ctx_, closing_cancel_) = WithCancel(Background());
}

Core::~Core() {
  if (status_task_.joinable()) (void)Shutdown();
  (void)Interrupt();
  if (status_task_.joinable()) status_task_.join();
  shutdown_cancel_();  // a link still up is cut
  if (broker_task_.joinable()) broker_task_.join();
  done_cancel_();
  if (metrics_task_.joinable()) metrics_task_.join();
  closing_cancel_();
}

telemetry::Telemetry Core::tel() const {
  std::lock_guard lock(tel_mu_);
  return telemetry_;
}

std::string Core::AgentID() const {
  std::lock_guard lock(tel_mu_);
  return agent_id_;
}

// ---- Lifecycle ----

Result<void> Core::Initialize(const config::Config& config) {
  std::lock_guard init(init_mu_);
  // The configuration is handed to the components by reference: it is set once.
  if (initialize_called_) return Fail("core is already initialized");
  initialize_called_ = true;

  config_ = config;
  if (auto ok = config_.Eval(); !ok) {
    setStartFailure(stop::ExitReason::kConfiguration);
    return Fail(Errorf("failed evaluating config: {}", ok.error()));
  }
  // One data directory, one agent: nothing in it is read before its lock is held.
  if (auto lock = config::LockDataDir(config_.DataDir, /*for_children=*/false); !lock) {
    if (lock.error().As<config::DataDirInUse>()) setStartFailure(stop::ExitReason::kConfiguration);
    return Fail(lock.error());
  } else {
    data_dir_lock_ = std::move(*lock);
  }

  telemetry::Settings settings{.Name = config_.Name,
                               .LogLevel = config_.LogLevel,
                               .LogJSON = config_.LogJSON,
                               .OpenTelemetry = std::nullopt};
  if (config_.OpenTelemetry) {
    settings.OpenTelemetry = telemetry::OpenTelemetryConfig{
        .Address = config_.OpenTelemetry->Address, .CertFile = config_.OpenTelemetry->CertFile};
  }
  auto root = telemetry::NewWithClients(settings, "core", nullptr, nullptr);
  if (!root) return Fail(Errorf("failed initializing telemetry: {}", root.error()));
  if (options_.LogOutput) root->SetLogOutput(options_.LogOutput);
  {
    std::lock_guard lock(tel_mu_);
    telemetry_ = *root;
  }
  const telemetry::Telemetry& t = telemetry_;
  notice_ = t.NewChild("notice");

  t.LogInfo("Starting", "version", agentversion::Version().String());

  // Library code logs through the process-wide logger: from here on, through the core's own.
  mvlog::SetDefault(t.logger() ? t.logger()->mvlog() : nullptr);

  // Every SSH client that fetches repositories pins host keys in one file of the data directory.
  // Without it, SSH remotes are refused rather than trusted blindly.
  if (auto ok = gitbinutil::SetKnownHostsFile(pathx::Join({config_.DataDir, "known_hosts"})); !ok) {
    t.LogWarn("Failed to set up the SSH known hosts file", "error", ok.error());
  }
  // git's trace files and the jobs' SSH keys live in a private folder of the data directory while
  // a command runs; emptied here, so that what a crash or a kill left behind goes now.
  if (auto ok = gitbinutil::SetPrivateDir(pathx::Join({config_.DataDir, "git-private"})); !ok) {
    t.LogWarn("Failed to set up the private git folder", "error", ok.error());
  }
  // The service and its client log through the live logger: the agent's identifiers, set on it
  // after registration, reach their lines too.
  const logger::LoggerPtr& log = t.logger();
  api::Hooks hooks{
      .SetError = [this](const zvk::Error& err) { setError(err); },
      .Interrupt = [this] { (void)Interrupt(); },
      .ForceCancel = [this] { forceCancel(); },
      .HandleSignal = [this](const structs::Signal& s) { handleSignal(s); },
      .SetRetryAfter = [this](nanoseconds d) { setRetryAfter(d); },
      .StartTimer =
          [this](std::string_view name) {
            auto timer = std::make_shared<metrics::Timer>(telemetry_.StartTimer(std::string(name)));
            return std::function<void()>([timer] { timer->Record(); });
          },
  };
  auto client =
      http::NewClient(log, {http::WithResponseHeaderTimeout(options_.Timing.ServiceHeaderTimeout)});
  if (auto tr = std::dynamic_pointer_cast<retryhttp::Transport>(client->HttpClient->Transport)) {
    // A service answer's body (a job's above all) follows the progress rule's floor rate: a large
    // job on a slow link is fetched however long it takes, one that trickles below it is cut.
    retryhttp::ProgressRule rule = retryhttp::kDownloadProgress;
    rule.Window =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.Timing.ServiceBodyTimeout);
    tr->BodyProgress = rule;
  }
  service_ = std::make_unique<api::Service>(config_, std::move(client), log, std::move(hooks));

  // A stop before or during registration ends it at once: there is nothing to report yet.
  if (!stop_.Register()) {
    return Fail(
        Errorf("agent registration failed: {}", stop_.Stopping().Cause().value_or(kCanceled)));
  }
  t.LogDebug("Registering agent...");
  auto receipt = service_->Register(structs::Registration{.Name = config_.Name,
                                                          .Arch = std::string(platform::Arch()),
                                                          .OS = std::string(platform::OS())},
                                    stop_.Stopping());
  if (!receipt) {
    if (stop_.Stopping().Done()) {
      t.LogInfo("Registration ended by the stop");
      return Fail(Errorf("agent registration failed: {}",
                         stop_.Stopping().Cause().value_or(kCanceled)));
    }
    // A restart cannot change a rejected token, nor a service that no longer accepts the agent:
    // the launcher exits with a status of its own.
    if (const int code = AnswerStatusCode(receipt.error()); stop::AgentRejectedStatus(code)) {
      setStartFailure(stop::ExitReasonForAnswer(code));
      return Fail(Errorf("agent registration failed: {}: {}",
                         code == 401 ? stop::kTokenRejected : stop::kAgentRejected,
                         receipt.error()));
    }
    return Fail(Errorf("agent registration failed: {}", receipt.error()));
  }
  // A stop that comes from here on finds the agent idle: its last pushes follow.
  (void)stop_.Registered();
  {
    std::lock_guard lock(tel_mu_);
    agent_id_ = receipt->ID;
  }
  service_->SetAgentID(receipt->ID);
  t.SetAttribute("agent_id", receipt->ID);
  t.SetAttribute("agent_pool_id", receipt->PoolID);
  t.LogInfo("Agent registered successfully with QRM Zorvane", "agent_id", receipt->ID,
            "agent_pool_id", receipt->PoolID);

  // A job an earlier core lost is reported before the components start (and remove what the job
  // left in their directories).
  jobend_.Open(pathx::Join({config_.DataDir, std::string(kRunningJobFile)}), t);
  {
    // Every report is sent again as a job's last status is, all within one shutdown bound: the
    // start must not wait out every attempt of the client against a failing service.
    auto [ctx, cancel] = WithTimeout(stop_.PushContext(), options_.Timing.ShutdownPushBound);
    jobend_.ReportEarlierJobs(ctx);
    cancel();
  }

  if (config_.RequestForwarding || config_.HYOK) {
    if (receipt->BrokerAddress.empty()) {
      return Fail("organization does not have permission for request forwarding");
    }
    t.LogInfo("Broker connection is enabled");
    if (auto ok = createGrpcConnector(receipt->BrokerAddress); !ok) {
      return Fail(Errorf("failed to create grpc connector: {}", ok.error()));
    }
    broker_task_ = std::jthread([this] {
      grpc_connector_->Connect();
      if (auto ok = grpc_connector_->Wait(); !ok) {
        tel().LogError("Broker connection ended", "error", ok.error());
        (void)Shutdown();
      }
    });
  }

  const std::vector<ComponentSpec> specs =
      options_.Components.empty() ? DefaultComponents() : options_.Components;
  for (const ComponentSpec& spec : specs) {
    auto c = spec.New(config_, t.NewChild(spec.Name));
    if (!c) return Fail(Errorf("failed initializing {} component: {}", spec.Name, c.error()));
    components_[spec.Name] = *c;
  }

  setStatus("idle");
  // The task starts from the status as it is now: a job may already be running by the time the
  // task's thread is scheduled, and its "busy" must still count as a change.
  status_task_ = std::jthread([this, initial = currentStatus()] { sendStatusUpdates(initial); });
  metrics_task_ = std::jthread([this] { emitMetrics(); });
  ready_ = true;
  return {};
}

Result<void> Core::createGrpcConnector(const std::string& address) {
  auto u = url::Parse(address);
  if (!u) return Fail(Errorf("failed to parse broker url: {}", u.error()));
  const telemetry::Telemetry& t = telemetry_;
  telemetry::Telemetry connector_tel = t.NewChild("grpc_connector");
  auto service = rpc::NewServer(config_, t.NewChild("rpc_server"), agent_id_);
  auto dialer =
      rpc::net::NewDialerFromEnvironment([connector_tel](std::string_view msg, mvlog::Args pairs) {
        connector_tel.LogInfo(mvlog::Message(msg), pairs);
      });
  auto connector = rpc::NewConnector(
      rpc::NewGrpcServer(), connector_tel, *u, std::move(service), std::move(dialer),
      [this]() -> std::optional<zvk::Error> {
        std::lock_guard lock(err_mu_);
        return err_;
      },
      interrupt_ctx_, shutdown_ctx_,
      {.AllowPlaintext = config_.BrokerAllowPlaintext,
       .AcceptWait = options_.Timing.BrokerAcceptWait});
  if (!connector) return Fail(connector.error());
  grpc_connector_ = std::move(*connector);
  return {};
}

Result<std::string> Core::Version() { return agentversion::Version().String(); }

Result<void> Core::HandleRequests() { return {}; }

Result<void> Core::Interrupt() {
  tel().LogDebug("Interrupt received");
  std::lock_guard lock(interrupt_mu_);
  if (!interrupted_) {
    interrupted_ = true;
    interrupt_cancel_();
  }
  return {};
}

Result<void> Core::Shutdown() {
  std::lock_guard shutdown(shutdown_mu_);
  if (shutdown_) return {};
  shutdown_ = true;
  // The drain: a start under way ends its registration; no job starts any more; a running job
  // goes on with its own retry policy, and the last pushes' bound starts when it has ended (at
  // once without a job).
  (void)stop_.Drain();
  shutdown_cancel_();  // the status task begins its end
  std::lock_guard init(init_mu_);
  const telemetry::Telemetry t = tel();
  t.LogDebug("Shutdown received", "phase", std::string(stop::PhaseName(stop_.phase())));
  if (auto ok = Interrupt(); !ok) t.LogError("Failed interrupting core", "error", ok.error());

  // Waits for a job under way, with the pushing of its statuses; no job starts after this. A job
  // given up after the loss of the launcher keeps its thread (and the lock) until the process
  // ends, and its directories for the next start to remove.
  if (!job_abandoned_) {
    std::lock_guard job_lock(job_mu_);
    job_lock_kept_ = true;
  }

  for (const auto& [name, c] : job_abandoned_ ? decltype(components_){} : components_) {
    t.LogDebug("Running component cleanup", "component", name);
    if (auto ok = c->Cleanup(); !ok) {
      t.LogError("Component cleanup failed", "component", name, "error", ok.error());
    }
  }

  if (grpc_connector_) {
    if (auto ok = grpc_connector_->Wait(); !ok) {
      t.LogError("Error occurred while shutting down request forwarding", "error", ok.error());
    }
  }

  // Until the status task has pushed "exited".
  if (status_task_.joinable()) done_ctx_.Wait();
  t.Shutdown();
  t.LogInfo("Shutdown complete");
  return {};
}

Result<void> Core::HostGone() {
  // No launcher will ask again: the bound of the last pushes counts from now.
  (void)stop_.Drain();
  stop_.FinalPushes();
  (void)Interrupt();
  stopJobForHostLoss();
  return Shutdown();
}

void Core::stopJobForHostLoss() {
  std::shared_ptr<const structs::Job> j = job();
  if (!j) return;
  std::shared_ptr<components::Component> c = component(j->Type);
  if (!c) return;
  std::optional<Context> done = jobWaitCh();
  telemetry_.LogWarn("Launcher is gone: cancelling the running job", j->LogContext());

  // A cancel as the service sends it lets the component stop its processes and report the end.
  bool cancelled = false;
  if (const std::string_view key = j->IDKey(); !key.empty()) {
    std::string text;
    {
      json::Writer w(text);
      w.BeginObject().Key("signal").String("cancel").Key(key).String(j->ID()).EndObject();
    }
    if (auto data = structs::JSONMap::Parse(text)) {
      auto ok = c->Signal(structs::JobSignal{.JobType = j->Type, .Data = std::move(*data)});
      if (!ok) telemetry_.LogWarn("Failed cancelling job", "error", ok.error().Message());
      cancelled = ok.has_value();
    }
  }
  const nanoseconds bound = options_.Timing.ShutdownPushBound;
  if (cancelled && done && done->WaitFor(bound / 2)) return;

  // Still running: it is stopped at once. A component that reports nothing after that leaves
  // the service an "errored" from the core.
  const int64_t seen = jobend_.StatusesSeen() + static_cast<int64_t>(job_status_ch_.Len());
  setFallbackStatus(*j, "the agent stopped the job: its launcher is gone", seen);
  forceCancel();
  if (!done || done->WaitFor(bound / 4)) return;

  // The job's thread is stuck (a system call that nothing ends): the job is given up so that its
  // end is reported within the bound, as if it had ended now. Its processes end with the core.
  telemetry_.LogError("Giving up a job that does not end after its force-cancel", j->LogContext());
  job_abandoned_ = true;
  jobend_.Ended(job_status_ch_.Len());
  setStatus("idle");
  setCurrentJob(nullptr);
  notifyJobWait();
}

Result<std::string> Core::Error() {
  std::lock_guard lock(err_mu_);
  return err_ ? err_->Message() : std::string();
}

Result<stop::ExitReason> Core::ExitReason() {
  std::lock_guard lock(err_mu_);
  if (err_) return stop::ExitReasonForAnswer(AnswerStatusCode(*err_));
  return start_failure_;
}

void Core::setStartFailure(stop::ExitReason reason) {
  std::lock_guard lock(err_mu_);
  start_failure_ = reason;
}

void Core::setError(const zvk::Error& err) {
  std::lock_guard lock(err_mu_);
  err_ = err;
}

// ---- Polling and dispatch ----

Result<void> Core::HandleNextJob() {
  std::unique_lock job_lock(job_mu_);
  if (job_lock_kept_) {
    // The shutdown keeps the job lock: no job runs any more, and this call waits for the end.
    job_lock.unlock();
    closing_ctx_.Wait();
    return {};
  }
  if (interrupt_ctx_.Done()) return {};
  if (!ready_) return Fail("core is not initialized");

  telemetry_.LogInfo("Waiting for next job");
  Chan<structs::Job> jobs;  // one job at most, handed over in person
  std::jthread poller([this, jobs] { pollJobs(jobs); });
  auto job = jobs.Receive(interrupt_ctx_);
  poller.join();  // it ends right after the hand-over, and at once after the interrupt
  if (!job) return {};

  telemetry_.LogInfo("Job received", job->LogContext());
  Result<void> result = runJob(*job);
  *job = structs::Job{};  // its data goes first
  // What the job allocated goes back to the system, so that an idle core is as small after a
  // large job as before it: the allocator (and the parser's chunk pool) keep freed memory for
  // reuse otherwise. The core's one allocator arena (see main) lets the trim reach all of it.
  GiveBackSpareMemory();
  return result;
}

void Core::pollJobs(const Chan<structs::Job>& jobs) {
  const Timing& timing = options_.Timing;
  for (;;) {
    if (interrupt_ctx_.Done()) return;
    auto job = service_->FetchJob(interrupt_ctx_);
    if (!job) {
      if (interrupt_ctx_.Done()) return;  // the fetch was cut short by the interrupt
      telemetry_.LogError("Failed requesting job", "error", job.error());
      telemetry_.LogDebug("Backing off for 10 seconds");
      if (!SleepFor(interrupt_ctx_, timing.FetchErrorWait)) return;
      continue;
    }
    if (*job) {
      if (auto sent = jobs.Send(interrupt_ctx_, std::move(**job)); !sent) {
        telemetry_.LogWarn("Dropping job received after polling was interrupted",
                           (*job)->LogContext());
      }
      return;
    }
    if (interrupt_ctx_.Done()) return;  // the service has stopped the agent
    telemetry_.LogDebug("No jobs ready");
    if (!SleepFor(interrupt_ctx_, splay::Splay(jobWaitDuration()))) return;
  }
}

nanoseconds Core::jobWaitDuration() {
  std::lock_guard lock(retry_after_mu_);
  const nanoseconds d = retry_after_;
  retry_after_ = nanoseconds(0);
  if (d == nanoseconds(0)) return options_.Timing.NoJobWait;
  // A negative delay from the service means "at once": the jitter still spaces the fetches.
  return std::max(d, nanoseconds(0));
}

void Core::setRetryAfter(nanoseconds d) {
  std::lock_guard lock(retry_after_mu_);
  retry_after_ = d;
}

std::shared_ptr<components::Component> Core::component(std::string_view job_type) const {
  const std::string_view name = ComponentFor(job_type);
  if (name.empty()) return nullptr;
  auto it = components_.find(name);
  return it == components_.end() ? nullptr : it->second;
}

Result<void> Core::runJob(const structs::Job& job) {
  if (job.Type == "task" && !job.Features.Enabled(kRunTaskFlag)) {
    return Fail("unsupported job type");
  }
  std::shared_ptr<components::Component> c = component(job.Type);
  if (!c) return Fail(fmt::format("no components support job type {}", Quote(job.Type)));

  auto current = std::make_shared<const structs::Job>(job);
  {
    std::lock_guard lock(current_job_mu_);
    if (!stop_.StartJob()) {
      telemetry_.LogWarn("Not starting job: shutdown has begun", job.LogContext());
      return {};
    }
    current_job_ = current;
  }
  // Should the core end without reporting the job's end, its next start does.
  jobend_.Start(job.Type, JobStatusIdentity(job));
  wg_.Add(1);
  setStatus("busy");

  const telemetry::Telemetry job_tel = telemetry_.NewChild("");
  job_tel.SetAttribute("job_id", job.ID());
  job_tel.SetAttribute("job_type", job.Type);
  for (std::string_view key : {"organization_name", "workspace_name"}) {
    if (auto v = job.Data.String(key); v && !v->empty()) job_tel.SetAttribute(key, *v);
  }

  auto [profile_ctx, stop_profiling] = WithCancel(Background());
  std::jthread profiler([&job_tel, ctx = profile_ctx, interval = options_.Timing.ProfilerInterval] {
    profiler::Profile(ctx, job_tel, interval);
  });

  // The identifier names the job's directories: one longer than a file name may be is refused
  // before the component reports anything.
  const std::string id = job.ID();
  Result<void> result =
      Fail(fmt::format("job identifier of {} bytes is longer than a file name may be ({} bytes)",
                       id.size(), NAME_MAX));
  if (!job.Invalid.empty()) {
    // A job whose data the component could not read is not run; it is reported errored.
    result = Fail(fmt::format("failed decoding job: {}", job.Invalid));
  } else if (id.size() <= NAME_MAX) {
    // The job runs on a stack of its own size, not the RLIMIT_STACK default of this thread: its
    // configuration may nest as deep as the parsers accept.
    RunWithStack(kJobStackSize, [&] {
      result = c->Execute(*current, job_status_ch_, job_tel.NewChild(c->Name()));
    });
  }
  // A job that failed without a word (its data could not be decoded, for one) is reported as
  // errored with whatever identifies it, so that the service learns that the run ended.
  if (!result) {
    // Without the agent's own paths: the service sees none.
    setFallbackStatus(job, components::RelativePaths(result.error().Message(), {}, config_.DataDir),
                      0);
  }
  // What the status task still pushes of the job gives way to its final status.
  jobend_.Ended(job_status_ch_.Len());

  stop_profiling();
  profiler.join();
  // Single mode ends with this job: its last pushes are the agent's, bound from now.
  if (config_.Single) (void)stop_.Drain();
  // Back to idle, or, after a drain, to the last pushes, whose bound starts now.
  stop_.EndJob();
  setStatus("idle");
  setCurrentJob(nullptr);
  notifyJobWait();
  wg_.Wait();  // until the status task has pushed "idle" and every queued status
  return result;
}

void Core::setFallbackStatus(const structs::Job& job, const std::string& error,
                             int64_t seen_at_most) {
  auto status = std::make_shared<const structs::JobStatus>(structs::JobStatus{
      .Type = job.Type, .Status = "errored", .Error = error, .Data = JobStatusIdentity(job)});
  jobend_.SetFallback(std::move(status), seen_at_most);
}

void Core::setCurrentJob(std::shared_ptr<const structs::Job> job) {
  std::lock_guard lock(current_job_mu_);
  current_job_ = std::move(job);
}

std::shared_ptr<const structs::Job> Core::job() const {
  std::lock_guard lock(current_job_mu_);
  return current_job_;
}

std::optional<Context> Core::jobWaitCh() {
  std::lock_guard lock(current_job_mu_);
  if (current_job_ && !job_done_) job_done_ = WithCancel(Background());
  if (!job_done_) return std::nullopt;
  return job_done_->first;
}

void Core::notifyJobWait() {
  std::lock_guard lock(current_job_mu_);
  if (!job_done_) return;
  job_done_->second();
  job_done_.reset();
}

void Core::forceCancel() {
  std::shared_ptr<const structs::Job> j = job();
  if (!j) return;
  std::shared_ptr<components::Component> c = component(j->Type);
  if (!c) {
    telemetry_.LogWarn("No component found for job type", "job_type", j->Type);
    return;
  }
  if (auto ok = c->ForceCancel(); !ok) {
    telemetry_.LogError("Failed to force cancel job", "job_type", j->Type, "error",
                        ok.error().Message());
  }
}

void Core::handleJobSignal(const structs::JobSignal& signal) {
  if (!signal.Data.present()) return;
  if (!job()) {
    telemetry_.LogWarn("Discarding signal for non-running job", signal.LogContext());
    return;
  }
  std::shared_ptr<components::Component> c = component(signal.JobType);
  if (!c) {
    telemetry_.LogWarn("Discarding signal for unsupported job type", signal.LogContext());
    return;
  }
  telemetry_.LogDebug("Received signal", signal.LogContext());
  if (auto ok = c->Signal(signal); !ok) {
    telemetry_.LogError("Failed handling signal",
                        Concat(signal.LogContext(), {mvlog::Value("error"), ok.error()}));
  }
}

// ---- Status reporting ----

void Core::setStatus(const std::string& status) {
  std::lock_guard lock(status_mu_);
  status_ = status;
  status_ch_.Send(status);
  std::lock_guard wake(wake_mu_);
  if (wake_) wake_();
}

std::string Core::currentStatus() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Core::sendStatusUpdates(std::string agent_status) {
  const Timing& timing = options_.Timing;
  Context trigger = shutdown_ctx_;
  std::shared_ptr<const structs::JobStatus> last_job_status;

  while (agent_status != "exited") {
    // Wait for the first of: a job status, a queued agent status, the trigger, the heartbeat.
    auto [wait_ctx, stop_wait] =
        WithDeadline(trigger, SteadyClock::now() + splay::Splay(timing.Heartbeat));
    {
      std::lock_guard wake(wake_mu_);
      wake_ = stop_wait;
    }
    if (status_ch_.Len() > 0) stop_wait();
    Result<std::shared_ptr<structs::JobStatus>> arrived = job_status_ch_.Receive(wait_ctx);
    {
      std::lock_guard wake(wake_mu_);
      wake_ = nullptr;
    }
    stop_wait();

    std::string new_status = agent_status;
    std::shared_ptr<const structs::JobStatus> push_job_status;
    bool push = true;
    bool heartbeat = false;
    if (arrived) {
      if (*arrived) jobend_.StatusSeen();
      auto queued = status_ch_.TryReceive();
      if (queued) new_status = *queued;
      if (!*arrived && !queued) {
        // A component sent no job status and nothing else happened.
        last_job_status = nullptr;
        push = false;
      } else {
        last_job_status = *arrived;
        push_job_status = last_job_status;
      }
    } else if (auto queued = status_ch_.TryReceive()) {
      new_status = *queued;
      auto waiting = job_status_ch_.TryReceive();
      if (waiting && *waiting) jobend_.StatusSeen();
      last_job_status = waiting ? *waiting : nullptr;
      push_job_status = last_job_status;
    } else if (trigger.Done()) {
      if (std::optional<Context> job_done = jobWaitCh()) {
        // Shutdown during a job: wait for the job's end, reporting as a heartbeat does.
        trigger = *job_done;
        push_job_status = last_job_status;
        heartbeat = true;
      } else {
        new_status = "exited";
        stop_.FinalPushes();
        auto waiting = job_status_ch_.TryReceive();
        push_job_status = waiting ? *waiting : nullptr;
      }
    } else {
      push_job_status = last_job_status;  // heartbeat
      heartbeat = true;
    }

    if (push && !heartbeat && agent_status == "busy" && new_status == "busy" &&
        jobend_.HasEnded()) {
      // A status the job sent as it ended: its "idle" follows at once, and the status goes with
      // it as the job's final push rather than as a push of the running job.
      if (auto next = status_ch_.Receive()) new_status = *next;
    }
    if (new_status != agent_status && new_status == "idle") {
      // The job has ended: its final statuses go first, then its HandleNextJob may return.
      finishJob(push_job_status);
      last_job_status = nullptr;
    } else if (push) {
      // "busy" and the job's statuses give way to the job's end, an "idle" without a job status
      // to a job's start; "exited" and the like go whatever happens.
      PushKind kind = PushKind::kFinal;
      if (new_status == "busy") {
        kind = heartbeat ? PushKind::kHeartbeat : PushKind::kJobStatus;
      } else if (new_status == "idle" && !push_job_status) {
        kind = PushKind::kIdle;
      }
      (void)jobend_.Push(kind, new_status, push_job_status, stop_.PushContext());
    }
    agent_status = new_status;
  }
  stop_.Exited();
  done_cancel_();
}

Result<void> Core::logAndPushStatusUpdates(
    const std::string& agent_status, const std::shared_ptr<const structs::JobStatus>& job_status,
    const Context& push_ctx, const Context& retry_stop) {
  const std::vector<mvlog::Value> pairs = StatusPairs(agent_status, job_status);
  telemetry_.LogDebug("Updating status", pairs);
  // Past the shutdown bound no push starts.
  auto ok = push_ctx.Done()
                ? Result<void>(Fail("not sent"))
                : service_->PushStatus(
                      structs::Status{.Status = agent_status, .Job = job_status}, push_ctx,
                      retry_stop);
  if (!ok) {
    zvk::Error err = ok.error();
    // A push the shutdown bound cut short (or left unsent) says so, not only "context canceled".
    if (stop_.PushContext().Done()) {
      err = Errorf("status update given up: the shutdown bound of {} has passed: {}",
                   FormatDuration(options_.Timing.ShutdownPushBound), err);
    } else if (push_ctx.Done() || retry_stop.Done()) {
      err = Errorf("status update given up: the job's start or end supersedes it: {}", err);
    }
    std::vector<mvlog::Value> failed{mvlog::Value("error"), mvlog::Value(err)};
    failed.insert(failed.end(), pairs.begin(), pairs.end());
    telemetry_.LogError("Failed updating status", failed);
  }
  return ok;
}

void Core::finishJob(std::shared_ptr<const structs::JobStatus> first) {
  // The job's statuses not pushed yet, in the order the component sent them.
  std::vector<std::shared_ptr<const structs::JobStatus>> final_statuses;
  if (first) final_statuses.push_back(std::move(first));
  while (auto js = job_status_ch_.TryReceive()) {
    if (!*js) continue;
    jobend_.StatusSeen();
    final_statuses.push_back(*js);
  }
  if (auto ok = jobend_.Finish(std::move(final_statuses), stop_.PushContext()); !ok) {
    telemetry_.LogDebug("The job's final status has no answer", "error", ok.error());
  }
  wg_.Done();
}

void Core::handleSignal(const structs::Signal& signal) {
  if (!signal.FlashMessages.empty()) handleFlashMessages(signal.FlashMessages);
  if (signal.JobSignal) handleJobSignal(*signal.JobSignal);
}

void Core::handleFlashMessages(
    const std::vector<std::shared_ptr<structs::FlashMessage>>& messages) {
  for (const auto& m : messages) {
    if (!m) continue;
    // Service text becomes one plain log line: its control characters are escaped.
    const std::string text = m->LogText();
    if (m->Level == "trace") {
      notice_.LogTrace(text);
    } else if (m->Level == "debug") {
      notice_.LogDebug(text);
    } else if (m->Level == "warn") {
      notice_.LogWarn(text);
    } else if (m->Level == "error") {
      notice_.LogError(text);
    } else {
      notice_.LogInfo(text);
    }
  }
}

void Core::emitMetrics() {
  while (!done_ctx_.WaitFor(options_.Timing.MetricsInterval)) {
    telemetry_.SetGauge("status." + currentStatus(), int64_t{1});
  }
}

}  // namespace zvk::core
