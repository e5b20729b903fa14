/*
 * Runs a stack plan in Zorvane Core, from a decoded job to its collected result. executePlanJob
 * sets the time limit and drives a stackCoreRun through FetchSources, PrepareDeployment, StartCore
 * and OpenInCore in that order, as each step reads members that earlier ones filled. The plan's
 * events are then read on a second thread, which fills the result and the change description and
 * signals the end through a queue. The job's thread waits on that queue, and a cancel or a passed
 * time limit becomes a stop of the core there. The destructor of stackCoreRun releases whatever
 * part of the run was reached.
 */
#include "core/components/stacks/plan_execute.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <thread>

#include "core/components/stacks/cli_install.h"
#include "core/components/stacks/core_change_description.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/eventstream/progress.h"
#include "core/components/stacks/raw_config_blob.h"
#include "core/components/stacks/stack_config_analysis.h"
#include "core/components/stacks/zvcorerpc/run.h"
#include "internal/registry/client.h"
#include "lib/base/gofmt.h"
#include "lib/base/stack.h"
#include "lib/plugin/grpc/grpc_conn.h"
#include "lib/slug/slug.h"
#include "lib/svchost/disco/disco.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {
namespace {

namespace pb = ::zorvane1::stacks;

// The input variables that the stack configuration opened in the core declares.
Result<std::map<std::string, stackConfigInputVariable>> planStackInputVariables(
    const stackConfigInZVCore& config) {
  grpc::ClientContext call;
  pb::FindStackConfigurationComponents::Request req;
  req.set_stack_config_handle(config.hnd);
  pb::FindStackConfigurationComponents::Response resp;
  if (auto st = config.svc->FindStackConfigurationComponents(&call, req, &resp); !st.ok()) {
    return Fail(Errorf("analyzing stack configuration: {}", plugin::StatusError(st)));
  }
  std::map<std::string, stackConfigInputVariable> vars;
  for (const auto& [name, v] : resp.config().input_variables()) {
    // The core reports `optional` while the evaluation of inputs asks for `Required`, so the flag
    // is inverted: optional true gives Required false.
    vars[name] = {
        .Required = !v.optional(), .Ephemeral = v.ephemeral(), .Sensitive = v.sensitive()};
  }
  return vars;
}

// A logger for the progress events when the job has none.
class planDiscardLogOutput final : public mvlog::Writer {
 public:
  // Claims all bytes as written, so that the logger sees a complete write.
  Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

}  // namespace

// Returns a usable logger in each case, because the event reader dereferences it without a check.
// The discarding logger covers both a telemetry without a logger and a logger without an mvlog
// one.
mvlog::LoggerPtr coreProgressLogger(const telemetry::Telemetry& tel) {
  if (tel.logger()) {
    if (auto l = tel.logger()->mvlog()) return l;
  }
  mvlog::LoggerOptions opts;
  opts.Output = std::make_shared<planDiscardLogOutput>();
  return mvlog::New(&opts);
}

// Names the member of the event that is set, for the warning about unsupported events. A message
// field gives its full type name, a scalar field its own name. An event with nothing set has case
// 0, which is no valid field number, and gives "<nil>".
std::string coreEventTypeName(const google::protobuf::Message& event, int event_case) {
  const auto* field = event.GetDescriptor()->FindFieldByNumber(event_case);
  if (field == nullptr) return "<nil>";
  return field->message_type() ? field->message_type()->full_name() : field->name();
}

// Gives the reason why the run ended, or nothing while its context is live. The job's context is
// asked before the time limit is blamed: a cancelled job ends the run's context as well, and
// without that check a cancel would be reported as a passed limit.
std::optional<Error> stackRunEndedEarly(const Context& job_ctx, const Context& run_ctx,
                                        std::chrono::nanoseconds timeout,
                                        std::string_view operation) {
  if (!run_ctx.Err()) return std::nullopt;
  if (job_ctx.Err()) return *job_ctx.Err();
  return Error(
      fmt::format("the {} passed its time limit of {}", operation, FormatDuration(timeout)));
}

stackRunLimit::stackRunLimit(const Context& job_ctx, std::chrono::nanoseconds timeout,
                             std::string_view operation, const jobTimeLimit& time_limit)
    : job_ctx_(job_ctx), timeout_(timeout), operation_(operation) {
  auto [run_ctx, cancel] = time_limit(job_ctx, timeout);
  run_ctx_ = run_ctx;
  cancel_ = cancel;
}

// Cancels the run's context on each way out, also when the run finished within its limit.
stackRunLimit::~stackRunLimit() { cancel_(); }

std::optional<Error> stackRunLimit::endedEarly() const {
  return stackRunEndedEarly(job_ctx_, run_ctx_, timeout_, operation_);
}

// A download cut off by the time limit fails with an error of its own, which would hide the cause,
// so the limit's message replaces it. When the job itself was cancelled, or the limit was not
// reached, the step's error stands.
Error stackRunLimit::stepFailure(Error e) const {
  if (auto late = endedEarly(); late && !job_ctx_.Err()) return *late;
  return e;
}

// Unlike stepFailure this never replaces an error. It fills in the reason when the operation was
// stopped and yet ended without one; otherwise a plan broken off halfway would pass for a complete
// one.
std::optional<Error> stackRunLimit::operationEnd(std::optional<Error> err, bool stopped) const {
  if (!err && stopped) return endedEarly();
  return err;
}

// --- the shared preparation ---

stackCoreRun::stackCoreRun(const telemetry::Telemetry& tel, stackRunJob job,
                           sourcebundle::Diagnostics& diags, PanicReporter& panics)
    : tel_(tel), job_(std::move(job)), diags_(diags), panics_(panics) {}

// Copes with a run that failed at any step, since each member is tested before it is released. The
// background context is used because the job's context may have ended by now and the handles must
// still be closed.
stackCoreRun::~stackCoreRun() {
  const Context core_ctx = Background();
  // The handles are closed in reverse order of opening, the configuration before the bundle it was
  // opened from. They live in the core, so a killed core has none left to close.
  if (!coreKilled_) {
    if (stackConfig_) (void)stackConfig_->Close(core_ctx, tel_);
    if (cache_) (void)cache_->Close(core_ctx);
    if (coreBundle_) (void)coreBundle_->Close(core_ctx, tel_);
  }
  if (client_) {
    if (locks_.svc) (void)locks_.Close(core_ctx);
    // The URL can be dereferenced because debugLog_ is created only after wantsDebugLog has
    // accepted that URL. The upload and the panic report both come before the client is closed.
    if (debugLog_) debugLog_->Upload(core_ctx, tel_, *job_.debugLogURL, job_.debugLogName);
    reportPanics(panics_);
    (void)client_->Close();
  }
  // Outside the client block, because the archive is opened in FetchSources and must be closed
  // even if the core was never started.
  if (bundleBody_) (void)bundleBody_->Close();
}

// Appends the batch to the result's list and tells whether this batch holds an error; errors from
// earlier batches do not count. A batch of warnings returns false, so the caller goes on. The loop
// does not stop at the first error, or the diagnostics after it would be lost.
bool stackCoreRun::appendDiags(const sourcebundle::Diagnostics& diags) {
  bool errors = false;
  for (const auto& d : diags) {
    errors = errors || d->Severity() == sourcebundle::DiagError;
    diags_.push_back(d);
  }
  return errors;
}

// Copies the schemas out of the raw config blob on each call, so FetchSources must have succeeded
// before.
std::shared_ptr<schemas::Schemas> stackCoreRun::providerSchemas() const {
  return std::make_shared<schemas::Schemas>(std::map<std::string, schemas::ProviderSchema>(
      rawConfig_->provider_schemas().begin(), rawConfig_->provider_schemas().end()));
}

std::optional<Error> stackCoreRun::FetchSources(const Context& ctx) {
  auto sources = decodeConfigSourceInfo(&job_.config->JSON());
  if (!sources) return Errorf("invalid 'config' value: {}", sources.error());
  sources_ = std::move(*sources);
  auto raw_config = fetchRawConfigBlob(ctx, tel_, sources_->rawConfigBlobURL);
  if (!raw_config) return Errorf("requesting raw config blob: {}", raw_config.error());
  rawConfig_ = std::move(*raw_config);

  auto body = requestSourceBundleArchive(ctx, tel_, sources_->sourceBundleURL);
  if (!body) return Errorf("requesting source code bundle: {}", body.error());
  // Stored in the member before extraction, so that the destructor closes the body even if the
  // extraction fails.
  bundleBody_ = std::move(*body);
  slug::ReaderOf archive(*bundleBody_);
  auto bundle = job_.workDir->ExtractSourceBundleArchive(archive);
  if (!bundle) return Errorf("extracting source code bundle: {}", bundle.error());
  bundle_ = std::move(*bundle);
  return std::nullopt;
}

// Collects in scope_ what the deployment's expressions can refer to: identity tokens, locals,
// upstream values and stores. It needs the sources and the bundle from FetchSources but no core,
// so a faulty deployment configuration ends the job before a CLI is installed.
std::optional<Error> stackCoreRun::PrepareDeployment(const Context& ctx) {
  auto loaded = loadDeployConfig(sources_->sources.deployConfig, *bundle_, *job_.features);
  // The diagnostics are kept before the error is looked at, so a failed load still shows its
  // details. errDiagnostics is returned when those details are the whole explanation.
  const bool config_errors = appendDiags(loaded.diags);
  if (loaded.err) return Errorf("loading deployment configuration: {}", *loaded.err);
  if (config_errors) return errDiagnostics;
  deployConfig_ = std::move(loaded.value);
  const zvdeploycfg::DeploymentsConfig& config = *deployConfig_;

  auto decl = config.Deployments.find(job_.deployment->name);
  // The verb comes from the job: with the plan's "plan for", a deployment named web that is not
  // declared gives: can't plan for undeclared deployment "web".
  if (decl == config.Deployments.end()) {
    return Error(fmt::format("can't {} undeclared deployment {}", job_.undeclaredVerb,
                             Quote(job_.deployment->name)));
  }
  decl_ = decl->second;

  auto [locals_value, locals_diags] = config.EvaluateLocalVariables();
  if (appendDiags(diagnostics::vskDiagnostics(locals_diags))) {
    return Error("failed to evaluate local variables");
  }
  scope_ = std::make_shared<deploymentExpressionScope>();
  scope_->identityTokens = *job_.identityTokens;
  // An unknown or null value has no map to take apart; the scope's locals then stay empty.
  if (locals_value.IsKnown() && !locals_value.IsNull()) {
    for (auto& [name, value] : locals_value.AsValueMap()) scope_->locals.emplace(name, value);
  }

  // A lambda because the fetch happens at one of two places, chosen by upstreamsFirst: ahead of
  // the rules and stores, or as the last step. A plan sets it to false, so faulty rules or a
  // failed store load end the preparation before any upstream is fetched.
  auto fetch_upstreams = [&]() -> std::optional<Error> {
    auto upstreams = fetchAndPrepUpstreamValues(ctx, tel_, *job_.upstreams, *job_.apiToken,
                                                job_.zvxService->GetZVXAddress());
    if (!upstreams) return Errorf("fetching upstream stack outputs: {}", upstreams.error());
    scope_->upstreams = std::move(*upstreams);
    return std::nullopt;
  };
  if (job_.upstreamsFirst) {
    if (auto err = fetch_upstreams()) return err;
  }

  // The orchestrator is optional. Rule conditions can name deployments and locals, so it gets both
  // along with the rules; this has to come after the locals were evaluated.
  if (job_.orchestrator) {
    auto [rules, rule_diags] = config.OrchestrationRulesForDeployment(job_.deployment->name);
    if (appendDiags(diagnostics::vskDiagnostics(rule_diags))) return errDiagnostics;
    job_.orchestrator->AddRuleSets(rules);
    std::vector<std::string> names;
    for (const auto& [name, d] : config.Deployments) names.push_back(name);
    job_.orchestrator->AddAvailableDeployments(names);
    job_.orchestrator->SetLocals(scope_->locals);
  }

  loadedStores stores = loadAllStores(job_.deployment->name, *job_.stores, config, *bundle_,
                                      locals_value, *job_.features);
  appendDiags(stores.diags);
  if (stores.err) return Errorf("loading stores: {}", *stores.err);
  scope_->stores = std::move(stores.stores);

  if (!job_.upstreamsFirst) return fetch_upstreams();
  return std::nullopt;
}

// Installs the CLI, starts the core from it and then fills the provider cache. The order is fixed,
// because the providers are installed through the running core's dependency service. `ctx` bounds
// the installations, but not the life of the core.
std::optional<Error> stackCoreRun::StartCore(
    const Context& ctx, const std::string& zvCacheDir, Sender& sender,
    const std::function<std::optional<Error>()>& ended_early) {
  auto cli_dir = job_.workDir->MakeZorvaneCLIDir();
  if (!cli_dir) return Errorf("creating Zorvane CLI directory: {}", cli_dir.error());
  auto selected = decodeSelectedZorvaneCLIPackage(job_.zorvaneCLI->JSON());
  if (!selected) return Errorf("installing Zorvane CLI: {}", selected.error());
  auto exe = installZorvaneCLISelected(ctx, tel_, *cli_dir, zvCacheDir, *selected);
  if (!exe) return Errorf("installing Zorvane CLI: {}", exe.error());
  tel_.LogTrace("Installed Zorvane CLI", "path", *exe, "version", selected->version.String());

  auto disco = job_.zvxService->GetServiceDiscovery();
  auth::CredentialsSourcePtr creds = disco ? disco->CredentialsSource() : nullptr;
  // newZVConfig takes the credentials by reference, so a source without credentials stands in when
  // discovery, or its source, is absent.
  if (!creds) creds = auth::StaticCredentialsSource(std::nullopt);
  auto setup = newZVConfig(job_.zvxService->GetZVXAddress(), *creds);
  if (!setup) return Errorf("preparing Zorvane RPC config error: {}", setup.error());

  // Must exist before the core starts, since the log is handed over at launch.
  if (wantsDebugLog(job_.debugLogURL)) {
    auto created =
        coreDebugLog::Create(job_.workDir->buildPath({"tmp", std::string(job_.debugLogName)}));
    if (!created) return created.error();
    debugLog_ = std::move(*created);
  }

  // A job cancelled or past its time limit by now does not start the core.
  if (auto early = ended_early()) return early;
  // The core lives until Close, not until the job's context ends: a cancel must reach it as one
  // Stop request instead of killing it first.
  auto client =
      getZorvaneRPCAPI(Background(), tel_, *exe, job_.workDir->BasePath(), debugLog_, *setup);
  if (!client) return Errorf("starting Zorvane Core RPC server: {}", client.error());
  // From here on the destructor finds a client, and so closes the core whichever later step fails.
  client_ = std::move(*client);
  stacks_ = client_->Stacks();

  auto provider_dir = job_.workDir->MakeProviderCacheDir();
  if (!provider_dir) {
    return Errorf("creating provider plugin cache directory: {}", provider_dir.error());
  }
  // The list of providers comes from the raw config blob that FetchSources stored.
  const std::vector<ProviderPackage> providers(rawConfig_->provider_plugins().begin(),
                                               rawConfig_->provider_plugins().end());
  auto locks =
      rebuildProviderCacheDir(ctx, tel_, *provider_dir, client_->Dependencies(), providers, sender);
  appendDiags(locks.diags);
  if (locks.err) return Errorf("installing provider plugins: {}", *locks.err);
  locks_ = locks.value;

  // Comes after the CLI, the debug log and the provider cache have been put into the working
  // directory, and before OpenInCore opens the user's configuration.
  if (auto r = job_.workDir->ProtectForUserCode(); !r) {
    return Errorf("preparing working directory for user code: {}", r.error());
  }
  return std::nullopt;
}

// Opens the bundle, the provider cache and then the stack configuration, which needs the bundle's
// handle. Each handle goes into its member as soon as it exists, so that the destructor closes the
// earlier ones when a later step fails.
std::optional<Error> stackCoreRun::OpenInCore() {
  const Context core_ctx = Background();
  std::shared_ptr<zvcorerpc::DependenciesClient> deps = client_->Dependencies();

  const std::string bundle_dir = job_.workDir->SourceBundleRootDir();
  auto bundle = openSourceBundleInZVCore(core_ctx, tel_, bundle_dir, *deps);
  if (!bundle) return Errorf("opening source bundle in Zorvane Core: {}", bundle.error());
  coreBundle_ = *bundle;
  tel_.LogTrace("opened source bundle in Zorvane Core", "base_dir", bundle_dir, "handle",
                bundle->hnd);

  const std::string cache_dir = job_.workDir->ProviderCacheDir();
  auto cache = openProviderCacheInZVCore(core_ctx, tel_, cache_dir, deps);
  if (!cache) return Errorf("opening provider plugin cache in Zorvane Core: {}", cache.error());
  cache_ = *cache;
  tel_.LogTrace("opened provider plugin cache in Zorvane Core", "base_dir", cache_dir, "handle",
                cache->hnd);

  auto opened = openStackConfigInZVCore(core_ctx, tel_, sources_->sources.stackConfig, *coreBundle_,
                                        *stacks_);
  appendDiags(opened.diags);
  // No configuration counts as a failure even without an error, because the lines below
  // dereference it; value_or supplies the text for that case.
  if (opened.err || !opened.config) {
    return Errorf("opening stack configuration in Zorvane Core: {}",
                  opened.err.value_or(Error("no stack configuration")));
  }
  stackConfig_ = *opened.config;
  tel_.LogTrace("opened stack configuration in Zorvane Core", "source_addr",
                sourceaddrs::String(sources_->sources.stackConfig.sourceAddr), "handle",
                stackConfig_->hnd);

  // The declared variables are asked of the opened configuration, which is why the inputs are
  // evaluated here and not in PrepareDeployment, where the scope was filled.
  auto vars = planStackInputVariables(*stackConfig_);
  if (!vars) return Errorf("analyzing the stack configuration: {}", vars.error());

  const deploymentContext deployment{.name = job_.deployment->name,
                                     .decl = decl_,
                                     .exprScope = scope_,
                                     .features = *job_.features};
  auto [inputs, input_diags] = evaluateDeploymentInputValues(deployment, *vars);
  // On an error inputs_ is left unset and the caller returns before it starts a plan.
  if (appendDiags(input_diags)) return errDiagnostics;
  inputs_ = std::move(inputs);
  return std::nullopt;
}

// --- the plan ---

namespace {

// Reads the plan's event stream until it ends, then hands the outcome to `queue`.
void readPlanEvents(grpc::ClientReaderInterface<pb::PlanStackChanges::Event>& reader,
                    const telemetry::Telemetry& tel, const planJob& job, planJobResult& result,
                    changedesc::Description& desc, const interimSnapshots& interim, Sender& sender,
                    const coreOutcomeQueue& queue) {
  mvlog::LoggerPtr log = coreProgressLogger(tel);
  pb::PlanStackChanges::Event ev;
  // Read returns false at a regular end as well as on a broken stream; the status from Finish
  // below tells the two apart.
  while (reader.Read(&ev)) {
    switch (ev.event_case()) {
      case pb::PlanStackChanges::Event::kProgress:
        // Without the lifecycle actions feature, planned invocations are left out here and in the
        // planned changes below, so that progress and plan agree.
        if (!job.useStacksLifecycleActions && ev.progress().has_action_invocation_planned()) break;
        eventstream::handlePlanOrApplyProgress(*log, ev.progress(), sender, desc);
        break;
      case pb::PlanStackChanges::Event::kPlannedChange: {
        const pb::PlannedChange& change = ev.planned_change();
        if (!job.useStacksLifecycleActions && isActionInvocationPlannedChange(change)) break;
        // Added before its descriptions are read: a change that cannot be described still belongs
        // to the plan.
        result.plan.push_back(change);
        for (const auto& d : change.descriptions()) {
          if (auto r = desc.AddPlannedChangeDescription(d); !r) {
            // What the description cannot carry is named with the job, never dropped unseen.
            tel.LogWarn(r.error().Message());
            result.diags.push_back(undescribedChange(r.error()));
          } else {
            // Marked after a successful add only, as a refused description changes nothing that a
            // snapshot could show.
            interim.MarkUpdated();
          }
        }
        break;
      }
      case pb::PlanStackChanges::Event::kDiagnostic:
        result.diags.push_back(std::make_shared<const diagnostics::zorvaneCoreRPCDiagnostic>(
            std::make_shared<const ::zorvane1::Diagnostic>(ev.diagnostic())));
        break;
      default:
        // An event of another kind, or an empty one, is logged and skipped; it does not end the
        // plan.
        tel.LogWarn("ignoring unsupported Zorvane Core event type", "type_name",
                    coreEventTypeName(ev, ev.event_case()));
        break;
    }
  }
  // TrySend does not wait, so the reader can finish even when nobody takes the outcome.
  if (auto st = reader.Finish(); !st.ok()) {
    (void)queue.TrySend(
        Errorf("during the plan operation in Zorvane Core: {}", plugin::StatusError(st)));
  }
  // Closed on both paths. After a clean end this is the one signal that the waiting side gets, and
  // without it the wait would go on.
  queue.Close();
}

// The core phase. Every call to the core uses a context that is never cancelled: the core is
// stopped explicitly when the job is cancelled or passes its time limit.
std::optional<Error> executePlanJobPlan(const Context& ctx, const telemetry::Telemetry& tel,
                                        const planJob& job, stackCoreRun& run,
                                        const StackState& prior, Sender& sender,
                                        planJobResult& result, const coreRunSettings& settings,
                                        bool& stopped) {
  if (auto err = run.OpenInCore()) return err;
  zvcorerpc::StacksClient& stacks = run.stacks();
  // Read by close_state when the function is left. The run has a mark of its own for the handles
  // it owns, so a kill must set both.
  bool core_killed = false;

  // The prior state goes to the core entry by entry.
  int64_t state_handle = 0;
  {
    grpc::ClientContext call;
    pb::OpenStackState::Response resp;
    auto writer = stacks.OpenState(&call, &resp);
    if (!writer) return Error("preparing to stream state to Zorvane Core: no stream");
    // Failed writes are not checked one by one; a broken stream shows in the status of Finish.
    for (const auto& [key, value] : prior.raw()) {
      pb::OpenStackState::RequestItem item;
      item.mutable_raw()->set_key(key);
      *item.mutable_raw()->mutable_value() = value;
      (void)writer->Write(item);
    }
    (void)writer->WritesDone();
    if (auto st = writer->Finish(); !st.ok()) {
      return Errorf("streaming state to Zorvane Core: {}", plugin::StatusError(st));
    }
    // The response is complete once Finish has succeeded, so the handle is not read earlier.
    state_handle = resp.state_handle();
  }
  // Deferred blocks run in reverse order of declaration: the snapshots stop first, then the stream
  // ends if no reader took it, and the state is closed last, when no plan uses it any more.
  deferred close_state([&] {
    if (core_killed) return;
    grpc::ClientContext call;
    pb::CloseStackState::Request req;
    req.set_state_handle(state_handle);
    pb::CloseStackState::Response resp;
    (void)stacks.CloseState(&call, req, &resp);
  });

  // Created before the plan starts, so that a failure here leaves no stream behind.
  auto desc = changedesc::NewDescription(job.planMode, run.providerSchemas());
  if (!desc) return Errorf("error setting up change description: {}", desc.error());
  // Shared by two users: the reader adds changes to it, while the wrapper in the result is what
  // the snapshots and the final upload write out.
  std::shared_ptr<changedesc::Description> plan_desc = std::move(*desc);
  result.planDesc = std::make_shared<coreChangeDescription>(plan_desc);

  grpc::ClientContext plan_call;
  pb::PlanStackChanges::Request req;
  req.set_plan_mode(job.planMode);
  req.set_stack_config_handle(run.stackConfigHandle());
  req.set_previous_state_handle(state_handle);
  req.set_dependency_locks_handle(run.locksHandle());
  req.set_provider_cache_handle(run.providerCacheHandle());
  for (const auto& [name, value] : run.inputs()) (*req.mutable_input_values())[name] = value;
  std::unique_ptr<grpc::ClientReaderInterface<pb::PlanStackChanges::Event>> reader =
      stacks.PlanStackChanges(&plan_call, req);
  if (!reader) return Error("starting the plan operation in Zorvane Core: no stream");
  // Ends the stream when the run leaves before the reader took it over.
  bool reader_started = false;
  // Finish needs a stream without unread messages, hence the drain. Cancelling first keeps the
  // loop from waiting for the whole plan to be computed.
  deferred end_stream([&] {
    if (reader_started) return;
    plan_call.TryCancel();
    pb::PlanStackChanges::Event ignored;
    while (reader->Read(&ignored)) {
    }
    (void)reader->Finish();
  });

  const Context core_ctx = Background();
  // Uploads the description before any change has arrived. A failure here ends the run, and
  // end_stream then cancels the plan that has just been started.
  auto initial = writeChangeDescription(core_ctx, tel, *result.planDesc,
                                        job.outputs.planDescriptionURL, /*interim=*/true);
  if (initial.err) return Errorf("writing initial plan description: {}", *initial.err);
  if (initial.attempted) (void)sender.SendEvent(EvtPlanDescriptionUpdated);

  interimSnapshots interim = startInterimChangeDescriptionSnapshots(
      core_ctx, tel, result.planDesc, job.outputs.planDescriptionURL,
      [&sender] { (void)sender.SendEvent(EvtPlanDescriptionUpdated); });
  // The snapshot callback holds `sender` by reference, so the snapshots must have ended before
  // this function returns, on each way out.
  deferred stop_interim([&] { interim.StopAndWait(); });

  coreOutcomeQueue queue(1);
  // Set before the thread starts. From then on the thread reads and finishes the stream, and
  // end_stream must stay away, because a stream may be finished only once.
  reader_started = true;
  // The reader decodes planned values, whose nesting the core decides: it runs on a job's stack.
  std::jthread reader_task([&] {
    RunWithStack(kJobStackSize, [&] {
      readPlanEvents(*reader, tel, job, result, *plan_desc, interim, sender, queue);
    });
  });
  // `ctx` is the run's context, so a cancelled job and a passed time limit both reach the core as
  // a stop.
  coreWaitOutcome waited =
      waitForCoreOperation(ctx, tel, queue, run.client(), "plan", settings.stopWaitBound);
  stopped = waited.stopped;
  // A killed core answers no more calls. The two marks keep the cleanup from calling it, and
  // TryCancel ends a Read that would otherwise block the join below.
  if (waited.killed) {
    core_killed = true;
    run.MarkCoreKilled();
    plan_call.TryCancel();
  }
  // After the join nothing writes to the result or the description any more, so the caller can
  // read both.
  reader_task.join();
  return waited.err;
}

}  // namespace

// One action invocation, planned or deferred, is enough to class the whole change as one; a change
// without descriptions is not.
bool isActionInvocationPlannedChange(const ::zorvane1::stacks::PlannedChange& change) {
  for (const auto& d : change.descriptions()) {
    if (d.has_action_invocation_planned() || d.has_action_invocation_deferred()) return true;
  }
  return false;
}

// The result is made first and returned on each path, so that a failed job still delivers the
// diagnostics gathered up to then.
executeOutcome executePlanJob(const Context& ctx, const telemetry::Telemetry& tel, planJob& job,
                              Sender& sender, const std::string& zvCacheDir,
                              const coreRunSettings& settings) {
  const stackRunLimit limit(ctx, job.timeout, "plan", settings.timeLimit);
  const Context& run_ctx = limit.ctx();
  auto result = std::make_shared<planJobResult>(job.operationID, job.workDir);
  auto ended_early = [&] { return limit.endedEarly(); };
  // For the steps ahead of the core phase. If the time limit has passed, the step's error is
  // replaced by the limit's message.
  auto fail = [&](Error e) { return executeOutcome{result, limit.stepFailure(std::move(e))}; };

  stackRunJob run_job = stackRunJobOf(job);
  run_job.undeclaredVerb = "plan for";
  run_job.upstreamsFirst = false;
  run_job.debugLogURL = job.outputs.planDebugLogURL;
  run_job.debugLogName = "plan_debug.log";
  // `run` adds its diagnostics and panic reports to *result. Its destructor runs after the return
  // value is built, but the outcome shares the same result, so what the destructor reports still
  // reaches the caller.
  stackCoreRun run(tel, std::move(run_job), result->diags, *result);
  if (auto err = run.FetchSources(run_ctx)) return fail(*err);

  // Fetched ahead of the deployment and the core, so that an unreadable prior state fails the job
  // before anything is installed.
  auto prior = fetchStateSnapshot(run_ctx, tel, job.state.priorSnapshotURL);
  if (!prior) return fail(Errorf("fetching prior state snapshot: {}", prior.error()));

  if (auto err = run.PrepareDeployment(run_ctx)) return fail(*err);
  if (auto err = run.StartCore(run_ctx, zvCacheDir, sender, ended_early)) return fail(*err);

  bool stopped = false;
  std::optional<Error> err =
      executePlanJobPlan(run_ctx, tel, job, run, **prior, sender, *result, settings, stopped);
  // The core phase goes through operationEnd instead of `fail`: its own error stands, and a stop
  // without an error gets its reason.
  return {result, limit.operationEnd(std::move(err), stopped)};
}

}  // namespace zvk::stacks
