// Running one "stack_plan" job: everything the plan needs is fetched and evaluated, the selected
// Zorvane CLI's core plans the deployment, and its events become diagnostics, user-interface
// events and the plan description.
//
// The preparation and the opening of the configuration in the core are shared with the apply
// run (stackCoreRun below).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/components/stacks/core_run.h"
#include "core/components/stacks/deployment_inputs.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/plan_job.h"
#include "core/components/stacks/provider_cache.h"
#include "core/components/stacks/raw_config_blob.h"
#include "core/components/stacks/source_bundle.h"
#include "core/components/stacks/source_bundle_core.h"
#include "core/components/stacks/time_limit.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"

namespace zvk::retryhttp {
class ReadCloser;
}  // namespace zvk::retryhttp
namespace zvk::stacks::schemas {
class Schemas;
}  // namespace zvk::stacks::schemas

namespace zvk::stacks {

struct coreRunSettings {
  // How long a stopped core may take to end its stream.
  std::chrono::nanoseconds stopWaitBound = kCoreStopWaitBound;
  // How often a running apply uploads its state snapshot when it changed.
  std::chrono::nanoseconds stateSnapshotPeriod = std::chrono::seconds(20);
  // How the run's time limit is laid over the job's context.
  jobTimeLimit timeLimit = WithTimeout;
};

// Whether any description of the change is an action invocation, planned or deferred.
bool isActionInvocationPlannedChange(const PlannedChange& change);

// Returns the result in every case, with the error if any. A job cancelled or past its timeout
// never returns without an error (past its timeout: an error saying so).
executeOutcome executePlanJob(const Context& ctx, const telemetry::Telemetry& tel, planJob& job,
                              Sender& sender, const std::string& zvCacheDir,
                              const coreRunSettings& settings = {});

// What the shared preparation reads of a plan or apply job. The pointers stay valid for the run.
struct stackRunJob {
  std::string_view undeclaredVerb;  // "plan for" or "apply changes for"
  // The apply fetches the upstream values before it takes the orchestration rules and loads
  // the stores after them; the plan takes the rules, then the stores, then the upstream values.
  bool upstreamsFirst = false;
  const structs::JSONMap* config = nullptr;
  const issuedIdentityTokens* identityTokens = nullptr;
  const issuedStores* stores = nullptr;
  const stackDependencies* upstreams = nullptr;
  const deploymentMeta* deployment = nullptr;
  const structs::JSONMap* zorvaneCLI = nullptr;
  std::shared_ptr<orchestrate::Orchestrator> orchestrator;
  const std::string* apiToken = nullptr;
  const workingDir* workDir = nullptr;
  registry::ZVXService* zvxService = nullptr;
  const feature::Flags* features = nullptr;
  std::optional<url::URL> debugLogURL;
  std::string_view debugLogName;  // the debug log's file and content type text
};

// The fields that the plan and apply records share, as the preparation reads them; the caller
// adds the kind's own.
template <class StackJobRecord>
stackRunJob stackRunJobOf(StackJobRecord& job) {
  stackRunJob out;
  out.config = &job.config;
  out.identityTokens = &job.identityTokens;
  out.stores = &job.stores;
  out.upstreams = &job.upstreams;
  out.deployment = &job.deployment;
  out.zorvaneCLI = &job.zorvaneCLI;
  out.orchestrator = job.orchestrator;
  out.apiToken = &job.internalAPITokenValue;
  out.workDir = &job.workDir;
  out.zvxService = job.zvxService.get();
  out.features = &job.features;
  return out;
}

// One plan or apply run's preparation and its configuration opened in the core. The steps run
// in order; each appends its diagnostics to the result's list and returns the error that ends
// the run. Whatever was set up is closed by the destructor in reverse order: the stack
// configuration, the provider cache and the bundle in the core, then the dependency locks, the
// debug log upload, the core's crash reports, the core itself and the bundle download.
class stackCoreRun {
 public:
  stackCoreRun(const telemetry::Telemetry& tel, stackRunJob job, sourcebundle::Diagnostics& diags,
               PanicReporter& panics);
  ~stackCoreRun();
  stackCoreRun(const stackCoreRun&) = delete;
  stackCoreRun& operator=(const stackCoreRun&) = delete;

  // The raw configuration blob, then the source bundle downloaded and extracted.
  std::optional<Error> FetchSources(const Context& ctx);
  // The deployments configuration, the deployment, the locals, the orchestration rules, the
  // stores and the upstream values.
  std::optional<Error> PrepareDeployment(const Context& ctx);
  // The CLI, the core's setup, the debug log, the core (unless `ended_early` gives the error of
  // a job that ended meanwhile), the provider cache with the dependency locks, the expression
  // scope and the working directory made read-only for user code.
  std::optional<Error> StartCore(const Context& ctx, const std::string& zvCacheDir, Sender& sender,
                                 const std::function<std::optional<Error>()>& ended_early);
  // Opens the bundle, the provider cache and the stack configuration in the core, analyses it
  // and evaluates the deployment's inputs. The core is called with a context never cancelled.
  std::optional<Error> OpenInCore();
  // The core was killed: the closing calls have no one to talk to.
  void MarkCoreKilled() { coreKilled_ = true; }

  const StackConfig& rawConfig() const { return *rawConfig_; }
  std::shared_ptr<schemas::Schemas> providerSchemas() const;
  zvcorerpc::Client& client() const { return *client_; }
  zvcorerpc::StacksClient& stacks() const { return *stacks_; }
  int64_t locksHandle() const { return locks_.hnd; }
  int64_t providerCacheHandle() const { return cache_ ? cache_->hnd : 0; }
  int64_t stackConfigHandle() const { return stackConfig_ ? stackConfig_->hnd : 0; }
  const inputValues& inputs() const { return inputs_; }

 private:
  bool appendDiags(const sourcebundle::Diagnostics& diags);

  telemetry::Telemetry tel_;
  stackRunJob job_;
  sourcebundle::Diagnostics& diags_;
  PanicReporter& panics_;
  bool coreKilled_ = false;

  std::optional<configSourceInfo> sources_;
  std::unique_ptr<StackConfig> rawConfig_;
  std::unique_ptr<retryhttp::ReadCloser> bundleBody_;
  std::optional<sourcebundle::Bundle> bundle_;
  std::optional<zvdeploycfg::DeploymentsConfig> deployConfig_;
  std::shared_ptr<const zvdeploycfg::Deployment> decl_;
  std::shared_ptr<deploymentExpressionScope> scope_;
  std::shared_ptr<coreDebugLog> debugLog_;
  std::shared_ptr<zvcorerpc::Client> client_;
  std::shared_ptr<zvcorerpc::StacksClient> stacks_;
  dependencyLocksInZVCore locks_;
  std::optional<sourceBundleInZVCore> coreBundle_;
  std::optional<providerCacheInZVCore> cache_;
  std::optional<stackConfigInZVCore> stackConfig_;
  inputValues inputs_;
};

// The error of a run whose context ended: the job's own for a cancelled job (the framework
// reports it "canceled"), else "the OPERATION passed its time limit of TIMEOUT"; none while
// `run_ctx` runs.
std::optional<Error> stackRunEndedEarly(const Context& job_ctx, const Context& run_ctx,
                                        std::chrono::nanoseconds timeout,
                                        std::string_view operation);

// The time limit of one plan or apply run ("plan" or "apply" is the operation), laid over the
// job's context by `time_limit`, and what an early end of the run reports.
class stackRunLimit {
 public:
  stackRunLimit(const Context& job_ctx, std::chrono::nanoseconds timeout,
                std::string_view operation, const jobTimeLimit& time_limit = WithTimeout);
  ~stackRunLimit();
  stackRunLimit(const stackRunLimit&) = delete;
  stackRunLimit& operator=(const stackRunLimit&) = delete;

  // The job's context, ended also by the time limit.
  const Context& ctx() const { return run_ctx_; }
  // stackRunEndedEarly of the run.
  std::optional<Error> endedEarly() const;
  // A step's failure: one that failed because the time limit passed reports the time limit.
  Error stepFailure(Error e) const;
  // The end of the core's operation. An operation stopped by a cancel or the time limit that
  // still ended its stream without an error did not finish: it never counts as a success (the
  // orchestration rules would judge a cut-short run) and reports why it was stopped.
  std::optional<Error> operationEnd(std::optional<Error> err, bool stopped) const;

 private:
  Context job_ctx_;
  Context run_ctx_;
  CancelFunc cancel_;
  std::chrono::nanoseconds timeout_;
  std::string operation_;
};

// The name of an event's kind for the "ignoring unsupported Zorvane Core event type" entry.
std::string coreEventTypeName(const google::protobuf::Message& event, int event_case);

// The logger that the progress events write to; one that drops everything when the job has none.
mvlog::LoggerPtr coreProgressLogger(const telemetry::Telemetry& tel);

}  // namespace zvk::stacks
