/*
 * Builds the "stack_apply" component and uploads what an apply leaves behind. newApplyComponent
 * fills a jobKind with the apply's callbacks and hands it to planApplyComponent, which runs them
 * on stackJob and stackJobResult. The callbacks cast these base types back to the apply's own.
 * saveApplyResultArtifacts works from whatever the result holds: its fields are filled step by
 * step during execution, so a null field means that the run never got that far, and what depends
 * on it is skipped.
 */
#include "core/components/stacks/apply_component.h"

#include <filesystem>

#include "core/components/stacks/plan_component.h"

namespace zvk::stacks {

Result<void> saveApplyResultArtifacts(const Context& ctx, const telemetry::Telemetry& tel,
                                      const applyJob& job, const applyJobResult& result,
                                      Sender& sender) {
  // executeApplyJob sets applyDesc once the plan is fetched. A run that failed before that has no
  // newState either, so there is nothing to save and this is a success.
  if (!result.applyDesc) return {};
  std::optional<Error> state_err, desc_err, outputs_err, summary_err;
  // newState is null until the apply stream to the core is open. A run that failed earlier uploads
  // no state here, but still uploads its apply description.
  if (result.newState) {
    // The apply has ended: nothing changes the state any more.
    if (auto r = writeStateSnapshotAndDescription(ctx, tel, result.newState->GetUnsafe(),
                                                  result.stateDesc.get(), job.state.newSnapshotURL,
                                                  job.outputs.stateDescriptionURL, sender);
        !r) {
      state_err = r.error();
    }
  }
  auto written = writeChangeDescription(ctx, tel, *result.applyDesc,
                                        job.outputs.applyDescriptionURL, /*interim=*/false);
  // The event follows an upload that was really made; with neither an error nor an attempt, none
  // is sent.
  if (written.err) {
    desc_err = written.err;
  } else if (written.attempted) {
    (void)sender.SendEvent(EvtApplyDescriptionUpdated);
  }
  if (auto r = writeDeploymentOutputValues(ctx, tel, *result.applyDesc,
                                           job.outputs.deploymentOutputsUrl, job.deployment.name);
      !r) {
    outputs_err = r.error();
  }
  // Without a state description there is nothing to summarize, so the step is skipped and is no
  // error.
  if (job.outputs.resourceSummaryURL && result.stateDesc) {
    auto r = tel.TraceContext(ctx, "Write resource summary", [&](const Context& c) {
      return putBytesToURL(c, tel,
                           result.stateDesc->description().ResourceSummary().MarshalAsJSON(),
                           *job.outputs.resourceSummaryURL, "application/json");
    });
    if (!r) summary_err = Errorf("failed to write resource summary: {}", r.error());
  }
  if (auto err = combineErrors({state_err, desc_err, outputs_err, summary_err})) return Fail(*err);
  return {};
}

Result<std::shared_ptr<components::Component>> newApplyComponent(const config::Config& config,
                                                                 const coreRunSettings& settings) {
  auto work_dir = makeStackComponentWorkDir(config, "stack_apply");
  if (!work_dir) return Fail(work_dir.error());
  const std::string cache_dir = (std::filesystem::path(config.CacheDir) / "zorvane").string();

  jobKind kind;
  kind.jobTypeName = "stack_apply";
  kind.decodeJob = [](const structs::Job& raw, const workingDir& dir,
                      const config::Config& agent_config) -> Result<std::shared_ptr<stackJob>> {
    return decodeApplyJob(raw, dir, agent_config, standardPlanJobRecordDecoders());
  };
  // The settings are captured by value because the callback outlives this call. The static_cast
  // checks nothing at run time: the job must be an applyJob.
  kind.executeJob = [settings](const Context& ctx, const telemetry::Telemetry& tel, stackJob& job,
                               Sender& sender, const std::string& zv_cache_dir) {
    return executeApplyJob(ctx, tel, static_cast<applyJob&>(job), sender, zv_cache_dir, settings);
  };
  kind.decodeSignal = decodeApplyJobSignal;
  kind.handleSignal = handleStackJobSignal;
  kind.saveResultArtifacts = [](const Context& ctx, const telemetry::Telemetry& tel, stackJob& job,
                                stackJobResult& result, Sender& sender) -> Result<void> {
    return saveApplyResultArtifacts(ctx, tel, static_cast<applyJob&>(job),
                                    static_cast<applyJobResult&>(result), sender);
  };
  kind.execEvents = {.Started = &EvtApplyStarted,
                     .Completed = &EvtApplyComplete,
                     .OrchestrationEventType = "apply"};
  // The component gets its own copy of the config, so the caller's object need not outlive it.
  return std::shared_ptr<components::Component>(std::make_shared<planApplyComponent>(
      std::make_shared<const config::Config>(config), *work_dir, cache_dir, std::move(kind),
      kApplyGracefulShutdownTimeout));
}

}  // namespace zvk::stacks
