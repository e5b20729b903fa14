#include "core/components/stacks/plan_execute.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <thread>

#include "core/components/stacks/cli_install.h"
#include "core/components/stacks/core_change_description.h"
#include "core/components/stacks/deployment_inputs.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/eventstream/progress.h"
#include "core/components/stacks/provider_cache.h"
#include "core/components/stacks/raw_config_blob.h"
#include "core/components/stacks/source_bundle.h"
#include "core/components/stacks/source_bundle_core.h"
#include "core/components/stacks/zvcorerpc/run.h"
#include "internal/registry/client.h"
#include "lib/base/gofmt.h"
#include "lib/plugin/grpc/grpc_conn.h"
#include "lib/slug/slug.h"
#include "lib/svchost/disco/disco.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {
namespace {

namespace pb = ::zorvane1::stacks;

// The downloaded bundle archive as the unpacker reads it.
class planBundleArchiveReader final : public slug::Reader {
 public:
  explicit planBundleArchiveReader(retryhttp::ReadCloser& body) : body_(body) {}
  Result<size_t> Read(std::span<char> buf) override { return body_.Read(buf); }

 private:
  retryhttp::ReadCloser& body_;
};

bool appendPlanDiags(planJobResult& result, const sourcebundle::Diagnostics& diags) {
  bool errors = false;
  for (const auto& d : diags) {
    errors = errors || d->Severity() == sourcebundle::DiagError;
    result.diags.push_back(d);
  }
  return errors;
}

// The deployments configuration named by `source` in the extracted bundle; none, with the
// errDiagnostics marker, when it could not be loaded at all.
struct planDeployConfig {
  std::optional<zvdeploycfg::DeploymentsConfig> config;
  sourcebundle::Diagnostics diags;
  std::optional<Error> err;
};
planDeployConfig loadPlanDeployConfig(const fullyQualifiedSource& source,
                                      const sourcebundle::Bundle& bundle,
                                      const feature::Flags& features) {
  planDeployConfig out;
  auto addr = findFinalSourceAddr(bundle, source);
  if (!addr) {
    out.err = Errorf("finding deployments configuration source address: {}", addr.error());
    return out;
  }
  auto [config, diags] = zvdeploycfg::LoadDeploymentsConfig(bundle, *addr, features);
  out.diags = diagnostics::vskDiagnostics(diags);
  if (!config) {
    out.err = errDiagnostics;
    return out;
  }
  out.config = std::move(config);
  return out;
}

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
    vars[name] = {
        .Required = !v.optional(), .Ephemeral = v.ephemeral(), .Sensitive = v.sensitive()};
  }
  return vars;
}

// A logger for the progress events when the job has none.
class planDiscardLogOutput final : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

mvlog::LoggerPtr planProgressLogger(const telemetry::Telemetry& tel) {
  if (tel.logger()) {
    if (auto l = tel.logger()->mvlog()) return l;
  }
  mvlog::LoggerOptions opts;
  opts.Output = std::make_shared<planDiscardLogOutput>();
  return mvlog::New(&opts);
}

// What the core phase works with, gathered by the preparation.
struct planCoreInputs {
  const configSourceInfo* sources = nullptr;
  const StackConfig* rawConfig = nullptr;
  const StackState* priorState = nullptr;
  deploymentContext deployment;
  int64_t locksHandle = 0;
};

// Reads the plan's event stream until it ends, then hands the outcome to `queue`.
void readPlanEvents(grpc::ClientReaderInterface<pb::PlanStackChanges::Event>& reader,
                    const telemetry::Telemetry& tel, const planJob& job, planJobResult& result,
                    changedesc::Description& desc, const interimSnapshots& interim, Sender& sender,
                    const coreOutcomeQueue& queue) {
  mvlog::LoggerPtr log = planProgressLogger(tel);
  pb::PlanStackChanges::Event ev;
  while (reader.Read(&ev)) {
    switch (ev.event_case()) {
      case pb::PlanStackChanges::Event::kProgress:
        if (!job.useStacksLifecycleActions && ev.progress().has_action_invocation_planned()) break;
        eventstream::handlePlanOrApplyProgress(*log, ev.progress(), sender, desc);
        break;
      case pb::PlanStackChanges::Event::kPlannedChange: {
        const pb::PlannedChange& change = ev.planned_change();
        if (!job.useStacksLifecycleActions && isActionInvocationPlannedChange(change)) break;
        result.plan.push_back(change);
        for (const auto& d : change.descriptions()) {
          if (auto r = desc.AddPlannedChangeDescription(d); !r) {
            tel.LogWarn(r.error().Message());
          } else {
            interim.MarkUpdated();
          }
        }
        break;
      }
      case pb::PlanStackChanges::Event::kDiagnostic:
        result.diags.push_back(std::make_shared<const diagnostics::zorvaneCoreRPCDiagnostic>(
            std::make_shared<const ::zorvane1::Diagnostic>(ev.diagnostic())));
        break;
      default: {
        const auto* field = ev.GetDescriptor()->FindFieldByNumber(ev.event_case());
        tel.LogWarn("ignoring unsupported Zorvane Core event type", "type_name",
                    field
                        ? field->message_type() ? field->message_type()->full_name() : field->name()
                        : std::string("<nil>"));
        break;
      }
    }
  }
  if (auto st = reader.Finish(); !st.ok()) {
    (void)queue.TrySend(
        Errorf("during the plan operation in Zorvane Core: {}", plugin::StatusError(st)));
  }
  queue.Close();
}

// The core phase. Every call to the core uses a context that is never cancelled: the core is
// stopped explicitly when the job is cancelled or passes its time limit.
std::optional<Error> executePlanJobPlan(const Context& ctx, const telemetry::Telemetry& tel,
                                        const planJob& job, const planCoreInputs& in,
                                        Sender& sender, planJobResult& result,
                                        zvcorerpc::Client& client, const coreRunSettings& settings,
                                        bool& stopped) {
  const Context core_ctx = Background();
  // Set when the core was killed: the closing calls then have no one to talk to.
  bool core_killed = false;
  std::shared_ptr<zvcorerpc::DependenciesClient> deps = client.Dependencies();
  std::shared_ptr<zvcorerpc::StacksClient> stacks = client.Stacks();

  const std::string bundle_dir = job.workDir.SourceBundleRootDir();
  auto bundle = openSourceBundleInZVCore(core_ctx, tel, bundle_dir, *deps);
  if (!bundle) return Errorf("opening source bundle in Zorvane Core: {}", bundle.error());
  deferred close_bundle([&] {
    if (!core_killed) (void)bundle->Close(core_ctx, tel);
  });
  tel.LogTrace("opened source bundle in Zorvane Core", "base_dir", bundle_dir, "handle",
               bundle->hnd);

  const std::string cache_dir = job.workDir.ProviderCacheDir();
  auto cache = openProviderCacheInZVCore(core_ctx, tel, cache_dir, deps);
  if (!cache) return Errorf("opening provider plugin cache in Zorvane Core: {}", cache.error());
  deferred close_cache([&] {
    if (!core_killed) (void)cache->Close(core_ctx);
  });
  tel.LogTrace("opened provider plugin cache in Zorvane Core", "base_dir", cache_dir, "handle",
               cache->hnd);

  auto opened =
      openStackConfigInZVCore(core_ctx, tel, in.sources->sources.stackConfig, *bundle, *stacks);
  appendPlanDiags(result, opened.diags);
  if (opened.err || !opened.config) {
    return Errorf("opening stack configuration in Zorvane Core: {}",
                  opened.err.value_or(Error("no stack configuration")));
  }
  const stackConfigInZVCore stack_config = *opened.config;
  deferred close_config([&] {
    if (!core_killed) (void)stack_config.Close(core_ctx, tel);
  });
  tel.LogTrace("opened stack configuration in Zorvane Core", "source_addr",
               sourceaddrs::String(in.sources->sources.stackConfig.sourceAddr), "handle",
               stack_config.hnd);

  auto vars = planStackInputVariables(stack_config);
  if (!vars) return Errorf("analyzing the stack configuration: {}", vars.error());

  auto [inputs, input_diags] = evaluateDeploymentInputValues(in.deployment, *vars);
  if (appendPlanDiags(result, input_diags)) return errDiagnostics;

  // The prior state goes to the core entry by entry.
  int64_t state_handle = 0;
  {
    grpc::ClientContext call;
    pb::OpenStackState::Response resp;
    auto writer = stacks->OpenState(&call, &resp);
    if (!writer) return Error("preparing to stream state to Zorvane Core: no stream");
    for (const auto& [key, value] : in.priorState->raw()) {
      pb::OpenStackState::RequestItem item;
      item.mutable_raw()->set_key(key);
      *item.mutable_raw()->mutable_value() = value;
      (void)writer->Write(item);
    }
    (void)writer->WritesDone();
    if (auto st = writer->Finish(); !st.ok()) {
      return Errorf("streaming state to Zorvane Core: {}", plugin::StatusError(st));
    }
    state_handle = resp.state_handle();
  }
  deferred close_state([&] {
    if (core_killed) return;
    grpc::ClientContext call;
    pb::CloseStackState::Request req;
    req.set_state_handle(state_handle);
    pb::CloseStackState::Response resp;
    (void)stacks->CloseState(&call, req, &resp);
  });

  // Created before the plan starts, so that a failure here leaves no stream behind.
  auto schemas = std::make_shared<schemas::Schemas>(std::map<std::string, schemas::ProviderSchema>(
      in.rawConfig->provider_schemas().begin(), in.rawConfig->provider_schemas().end()));
  auto desc = changedesc::NewDescription(job.planMode, schemas);
  if (!desc) return Errorf("error setting up change description: {}", desc.error());
  std::shared_ptr<changedesc::Description> plan_desc = std::move(*desc);
  result.planDesc = std::make_shared<coreChangeDescription>(plan_desc);

  grpc::ClientContext plan_call;
  pb::PlanStackChanges::Request req;
  req.set_plan_mode(job.planMode);
  req.set_stack_config_handle(stack_config.hnd);
  req.set_previous_state_handle(state_handle);
  req.set_dependency_locks_handle(in.locksHandle);
  req.set_provider_cache_handle(cache->hnd);
  for (auto& [name, value] : inputs) (*req.mutable_input_values())[name] = value;
  std::unique_ptr<grpc::ClientReaderInterface<pb::PlanStackChanges::Event>> reader =
      stacks->PlanStackChanges(&plan_call, req);
  if (!reader) return Error("starting the plan operation in Zorvane Core: no stream");
  // Ends the stream when the run leaves before the reader took it over.
  bool reader_started = false;
  deferred end_stream([&] {
    if (reader_started) return;
    plan_call.TryCancel();
    pb::PlanStackChanges::Event ignored;
    while (reader->Read(&ignored)) {
    }
    (void)reader->Finish();
  });

  auto initial = writeChangeDescription(core_ctx, tel, *result.planDesc,
                                        job.outputs.planDescriptionURL, /*interim=*/true);
  if (initial.err) return Errorf("writing initial plan description: {}", *initial.err);
  if (initial.attempted) (void)sender.SendEvent(EvtPlanDescriptionUpdated);

  interimSnapshots interim = startInterimChangeDescriptionSnapshots(
      core_ctx, tel, result.planDesc, job.outputs.planDescriptionURL,
      [&sender] { (void)sender.SendEvent(EvtPlanDescriptionUpdated); });
  deferred stop_interim([&] { interim.StopAndWait(); });

  coreOutcomeQueue queue(1);
  reader_started = true;
  std::jthread reader_task(
      [&] { readPlanEvents(*reader, tel, job, result, *plan_desc, interim, sender, queue); });
  coreWaitOutcome waited =
      waitForCoreOperation(ctx, tel, queue, client, "plan", settings.stopWaitBound);
  stopped = waited.stopped;
  if (waited.killed) {
    core_killed = true;
    plan_call.TryCancel();
  }
  reader_task.join();
  return waited.err;
}

// The error of a run whose context ended before the core could be used: none for a cancelled
// job (the framework reports it "canceled"), a text for one past its time limit.
std::optional<Error> planEndedEarly(const Context& job_ctx, const Context& run_ctx,
                                    std::chrono::nanoseconds timeout) {
  if (!run_ctx.Err()) return std::nullopt;
  if (job_ctx.Err()) return *job_ctx.Err();
  return Error(fmt::format("the plan passed its time limit of {}", FormatDuration(timeout)));
}

}  // namespace

bool isActionInvocationPlannedChange(const ::zorvane1::stacks::PlannedChange& change) {
  for (const auto& d : change.descriptions()) {
    if (d.has_action_invocation_planned() || d.has_action_invocation_deferred()) return true;
  }
  return false;
}

executeOutcome executePlanJob(const Context& ctx, const telemetry::Telemetry& tel, planJob& job,
                              Sender& sender, const std::string& zvCacheDir,
                              const coreRunSettings& settings) {
  auto [run_ctx, cancel_run] = WithTimeout(ctx, job.timeout);
  deferred end_run([cancel = cancel_run] { cancel(); });
  auto result = std::make_shared<planJobResult>(job.operationID, job.workDir);
  // A step that failed because the time limit passed reports the time limit.
  auto fail = [&](Error e) {
    if (auto late = planEndedEarly(ctx, run_ctx, job.timeout); late && !ctx.Err()) e = *late;
    return executeOutcome{result, std::move(e)};
  };

  auto sources = decodeConfigSourceInfo(&job.config.JSON());
  if (!sources) return fail(Errorf("invalid 'config' value: {}", sources.error()));
  auto raw_config = fetchRawConfigBlob(run_ctx, tel, sources->rawConfigBlobURL);
  if (!raw_config) return fail(Errorf("requesting raw config blob: {}", raw_config.error()));

  auto body = requestSourceBundleArchive(run_ctx, tel, sources->sourceBundleURL);
  if (!body) return fail(Errorf("requesting source code bundle: {}", body.error()));
  deferred close_body([&] { (void)(*body)->Close(); });
  planBundleArchiveReader archive(**body);
  auto bundle = job.workDir.ExtractSourceBundleArchive(archive);
  if (!bundle) return fail(Errorf("extracting source code bundle: {}", bundle.error()));

  auto prior = fetchStateSnapshot(run_ctx, tel, job.state.priorSnapshotURL);
  if (!prior) return fail(Errorf("fetching prior state snapshot: {}", prior.error()));

  planDeployConfig loaded =
      loadPlanDeployConfig(sources->sources.deployConfig, *bundle, job.features);
  const bool config_errors = appendPlanDiags(*result, loaded.diags);
  if (loaded.err) return fail(Errorf("loading deployment configuration: {}", *loaded.err));
  if (config_errors) return fail(errDiagnostics);
  const zvdeploycfg::DeploymentsConfig& config = *loaded.config;

  auto decl = config.Deployments.find(job.deployment.name);
  if (decl == config.Deployments.end()) {
    return fail(
        Error(fmt::format("can't plan for undeclared deployment {}", Quote(job.deployment.name))));
  }

  auto [locals_value, locals_diags] = config.EvaluateLocalVariables();
  if (appendPlanDiags(*result, diagnostics::vskDiagnostics(locals_diags))) {
    return fail(Error("failed to evaluate local variables"));
  }
  std::map<std::string, dynval::Value> locals;
  if (locals_value.IsKnown() && !locals_value.IsNull()) {
    for (auto& [name, value] : locals_value.AsValueMap()) locals.emplace(name, value);
  }

  if (job.orchestrator) {
    auto [rules, rule_diags] = config.OrchestrationRulesForDeployment(job.deployment.name);
    if (appendPlanDiags(*result, diagnostics::vskDiagnostics(rule_diags))) {
      return fail(errDiagnostics);
    }
    job.orchestrator->AddRuleSets(rules);
    std::vector<std::string> names;
    for (const auto& [name, d] : config.Deployments) names.push_back(name);
    job.orchestrator->AddAvailableDeployments(names);
    job.orchestrator->SetLocals(locals);
  }

  loadedStores stores =
      loadAllStores(job.deployment.name, job.stores, config, *bundle, locals_value, job.features);
  appendPlanDiags(*result, stores.diags);
  if (stores.err) return fail(Errorf("loading stores: {}", *stores.err));

  auto upstreams = fetchAndPrepUpstreamValues(
      run_ctx, tel, job.upstreams, job.internalAPITokenValue, job.zvxService->GetZVXAddress());
  if (!upstreams) return fail(Errorf("fetching upstream stack outputs: {}", upstreams.error()));

  auto cli_dir = job.workDir.MakeZorvaneCLIDir();
  if (!cli_dir) return fail(Errorf("creating Zorvane CLI directory: {}", cli_dir.error()));
  auto selected = decodeSelectedZorvaneCLIPackage(job.zorvaneCLI.JSON());
  if (!selected) return fail(Errorf("installing Zorvane CLI: {}", selected.error()));
  auto exe = installZorvaneCLISelected(run_ctx, tel, *cli_dir, zvCacheDir, *selected);
  if (!exe) return fail(Errorf("installing Zorvane CLI: {}", exe.error()));
  tel.LogTrace("Installed Zorvane CLI", "path", *exe, "version", selected->version.String());

  auto disco = job.zvxService->GetServiceDiscovery();
  auth::CredentialsSourcePtr creds = disco ? disco->CredentialsSource() : nullptr;
  if (!creds) creds = auth::StaticCredentialsSource(std::nullopt);
  auto setup = newZVConfig(job.zvxService->GetZVXAddress(), *creds);
  if (!setup) return fail(Errorf("preparing Zorvane RPC config error: {}", setup.error()));

  std::shared_ptr<coreDebugLog> debug_log;
  if (wantsDebugLog(job.outputs.planDebugLogURL)) {
    auto created = coreDebugLog::Create(job.workDir.buildPath({"tmp", "plan_debug.log"}));
    if (!created) return fail(created.error());
    debug_log = std::move(*created);
  }

  // A job cancelled or past its time limit by now does not start the core.
  if (auto early = planEndedEarly(ctx, run_ctx, job.timeout)) return fail(*early);
  // The core lives until Close, not until the job's context ends: a cancel must reach it as one
  // Stop request instead of killing it first.
  auto client =
      getZorvaneRPCAPI(Background(), tel, *exe, job.workDir.BasePath(), debug_log, *setup);
  if (!client) return fail(Errorf("starting Zorvane Core RPC server: {}", client.error()));
  deferred close_core([&] {
    if (debug_log) {
      debug_log->Upload(Background(), tel, *job.outputs.planDebugLogURL, "plan_debug.log");
    }
    reportPanics(*result);
    (void)(*client)->Close();
  });

  auto provider_dir = job.workDir.MakeProviderCacheDir();
  if (!provider_dir) {
    return fail(Errorf("creating provider plugin cache directory: {}", provider_dir.error()));
  }
  const std::vector<ProviderPackage> providers(raw_config.value()->provider_plugins().begin(),
                                               raw_config.value()->provider_plugins().end());
  auto locks = rebuildProviderCacheDir(run_ctx, tel, *provider_dir, (*client)->Dependencies(),
                                       providers, sender);
  appendPlanDiags(*result, locks.diags);
  if (locks.err) return fail(Errorf("installing provider plugins: {}", *locks.err));
  deferred close_locks([&] { (void)locks.value.Close(Background()); });

  auto scope = std::make_shared<deploymentExpressionScope>();
  scope->stores = std::move(stores.stores);
  scope->identityTokens = job.identityTokens;
  scope->locals = std::move(locals);
  scope->upstreams = std::move(*upstreams);
  planCoreInputs in{.sources = &*sources,
                    .rawConfig = raw_config.value().get(),
                    .priorState = prior.value().get(),
                    .deployment = deploymentContext{.name = job.deployment.name,
                                                    .decl = decl->second,
                                                    .exprScope = scope,
                                                    .features = job.features},
                    .locksHandle = locks.value.hnd};

  if (auto r = job.workDir.ProtectForUserCode(); !r) {
    return fail(Errorf("preparing working directory for user code: {}", r.error()));
  }

  bool stopped = false;
  std::optional<Error> err =
      executePlanJobPlan(run_ctx, tel, job, in, sender, *result, **client, settings, stopped);
  // A plan stopped at its time limit ended its stream without an error; it did not finish.
  if (!err && stopped && !ctx.Err()) err = planEndedEarly(ctx, run_ctx, job.timeout);
  return {result, err};
}

}  // namespace zvk::stacks
