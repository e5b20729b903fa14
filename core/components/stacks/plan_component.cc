/*
 * Plugs the plan job into the shared stack job component. newPlanComponent makes the work
 * directory and fills a jobKind with callbacks for decoding, execution, signals and artifacts,
 * which the component receives along with its paths and grace period. Execution goes to
 * executePlanJob, and savePlanResultArtifacts later uploads the description and raw plan held by
 * its result. The directory, signal and decoder helpers do not depend on the plan's kind, so an
 * apply job can share them.
 */
#include "core/components/stacks/plan_component.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/components/files.h"
#include "core/components/stacks/cli_install.h"
#include "core/components/stacks/source_bundle.h"

namespace zvk::stacks {

// Both decoders drop the decoded value and report just whether it decodes; stackCoreRun decodes
// the same JSON again when it needs the content. The CLI decoder takes a reference, so a null
// pointer has to be refused before the call.
planJobRecordDecoders standardPlanJobRecordDecoders() {
  return {.config = [](const nlohmann::json* value) -> Result<void> {
            auto r = decodeConfigSourceInfo(value);
            if (!r) return Fail(r.error());
            return {};
          },
          .zorvaneCLI = [](const nlohmann::json* value) -> Result<void> {
            if (value == nullptr) return Fail("must be a JSON object");
            auto r = decodeSelectedZorvaneCLIPackage(*value);
            if (!r) return Fail(r.error());
            return {};
          }};
}

// A failed description upload does not stop the raw plan upload: both are tried and their errors
// combined. The event goes out only after a write that was attempted and succeeded.
Result<void> savePlanResultArtifacts(const Context& ctx, const telemetry::Telemetry& tel,
                                     const planJob& job, const planJobResult& result,
                                     Sender& sender) {
  if (!result.planDesc) return {};
  std::optional<Error> err;
  auto written = writeChangeDescription(ctx, tel, *result.planDesc, job.outputs.planDescriptionURL,
                                        /*interim=*/false);
  if (written.err) {
    err = written.err;
  } else if (written.attempted) {
    (void)sender.SendEvent(EvtPlanDescriptionUpdated);
  }
  if (job.outputs.rawPlanURL) {
    auto blob = result.forRawPlanBlob();
    if (!blob) {
      // Combining keeps an earlier description error, which a plain assignment would lose.
      err = combineErrors({err, blob.error()});
    } else if (auto r = putBytesToURL(ctx, tel, std::move(*blob), *job.outputs.rawPlanURL,
                                      "application/x-protobuf");
               !r) {
      err = combineErrors({err, r.error()});
    }
  }
  if (err) return Fail(*err);
  return {};
}

Result<std::string> makeStackComponentWorkDir(const config::Config& config,
                                              std::string_view job_type) {
  std::string work_dir = (std::filesystem::path(config.DataDir) / "component" / job_type).string();
  if (auto ok = components::MkdirAll(work_dir); !ok) {
    return Fail(Errorf("failed creating component work dir: {}", ok.error()));
  }
  return work_dir;
}

Result<void> handleStackJobSignal(const Context&, const telemetry::Telemetry&,
                                  const stackSignal& sig, activeJob& job) {
  if (sig.type == signalType::cancel) {
    job.Cancel();
    return {};
  }
  // The message carries the number of the type, since the cast works for values without a name
  // too.
  return Fail(fmt::format("unhandled signal type {}", static_cast<int32_t>(sig.type)));
}

Result<std::shared_ptr<components::Component>> newPlanComponent(const config::Config& config,
                                                                const coreRunSettings& settings) {
  auto work_dir = makeStackComponentWorkDir(config, "stack_plan");
  if (!work_dir) return Fail(work_dir.error());
  const std::string cache_dir = (std::filesystem::path(config.CacheDir) / "zorvane").string();

  jobKind kind;
  kind.jobTypeName = "stack_plan";
  kind.decodeJob = [](const structs::Job& raw, const workingDir& dir,
                      const config::Config& agent_config) -> Result<std::shared_ptr<stackJob>> {
    return decodePlanJob(raw, dir, agent_config, standardPlanJobRecordDecoders());
  };
  // `settings` is captured by value because the callback outlives this call. The cast to planJob
  // relies on decodeJob above, which makes the jobs of this kind.
  kind.executeJob = [settings](const Context& ctx, const telemetry::Telemetry& tel, stackJob& job,
                               Sender& sender, const std::string& zv_cache_dir) {
    return executePlanJob(ctx, tel, static_cast<planJob&>(job), sender, zv_cache_dir, settings);
  };
  kind.decodeSignal = [](const structs::JobSignal& raw) -> Result<stackSignal> {
    auto sig = decodePlanJobSignal(raw);
    if (!sig) return Fail(sig.error());
    // The decoded record is used for its operation ID alone, so each signal that decodes becomes a
    // cancel.
    return stackSignal{.type = signalType::cancel, .operationID = sig->operationID};
  };
  kind.handleSignal = handleStackJobSignal;
  kind.saveResultArtifacts = [](const Context& ctx, const telemetry::Telemetry& tel, stackJob& job,
                                stackJobResult& result, Sender& sender) -> Result<void> {
    return savePlanResultArtifacts(ctx, tel, static_cast<planJob&>(job),
                                   static_cast<planJobResult&>(result), sender);
  };
  kind.execEvents = {
      .Started = &EvtPlanStarted, .Completed = &EvtPlanComplete, .OrchestrationEventType = "plan"};
  // The configuration is copied into shared ownership, so the component does not depend on the
  // caller's reference.
  return std::shared_ptr<components::Component>(std::make_shared<planApplyComponent>(
      std::make_shared<const config::Config>(config), *work_dir, cache_dir, std::move(kind),
      kPlanGracefulShutdownTimeout));
}

}  // namespace zvk::stacks
