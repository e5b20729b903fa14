// The component of the "stack_prepare" jobs, in the pattern of the shared stack job component:
// one job at a time in the slot, its statuses, its two artifacts uploaded in every case.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/components/files.h"
#include "core/components/stacks/prepare_job.h"
#include "internal/stream/stream.h"
#include "internal/telemetry/logger/logger.h"

namespace zvk::stacks {

// The directory is created up front, so a data directory that cannot be written fails the
// construction and not the first job. The configuration is copied into a shared constant, so the
// component does not depend on the caller's object.
Result<std::shared_ptr<components::Component>> newPrepareComponent(const config::Config& config,
                                                                   const jobTimeLimit& time_limit) {
  const auto dir = std::filesystem::path(config.DataDir) / "component" / "stack_prepare";
  if (auto ok = components::MkdirAll(dir); !ok) {
    return Fail(Errorf("failed creating component work dir: {}", ok.error()));
  }
  return std::make_shared<prepareComponent>(std::make_shared<const config::Config>(config),
                                            dir.string(), time_limit);
}

Result<void> prepareComponent::Execute(const structs::Job& raw,
                                       const components::JobStatusChan& statuses,
                                       components::Telemetry tel) {
  // The workload step captures the statuses and the telemetry by reference, so these steps must
  // not be used after this call returns.
  const slottedJobSteps steps{
      .jobType = "stack_prepare",
      .idKey = "stack_configuration_id",
      .decodeLog = "decoding prepare job",
      .redact = redactPrepareJobData,
      .decode = [this](const structs::Job& job,
                       const workingDir& dir) -> Result<std::shared_ptr<stackJob>> {
        return decodePrepareJob(job, dir, *agentConfig_);
      },
      .workload =
          [&](const Context& job_ctx, stackJob& job, Sender& sender) {
            // The cast holds because the decode step above takes its job from decodePrepareJob.
            return workload(job_ctx, statuses, tel, static_cast<const prepareJob&>(job), sender);
          }};
  return executeSlottedJob(job_, workDir_, raw, statuses, tel, steps);
}

// Returns an error only when the start event cannot be sent; nothing has run or been uploaded
// then. Later failures are gathered in `err`, handed to reportJobResult, and the return value is
// success.
Result<void> prepareComponent::workload(const Context& job_ctx,
                                        const components::JobStatusChan& statuses,
                                        const telemetry::Telemetry& tel, const prepareJob& job,
                                        Sender& sender) {
  if (auto r = sender.SendEvent(EvtPrepareStarted); !r) {
    return Fail(Errorf("marking start of UI event stream: {}", r.error()));
  }
  // The result is set even when an error comes with it, so the code below can use it without a
  // null check.
  auto [result, err] = executePrepareJob(job_ctx, tel, job, sender, timeLimit_);
  // Error diagnostics fail the job too, but do not replace a more specific error.
  if (!err && result->diags.HasErrors()) err = errDiagnostics;

  // The two artifacts go up also for a failed or cancelled job, so they run under a context
  // without the job's cancellation (and without its deadline).
  const Context upload_ctx = Background();
  if (job.outputs.rawConfigURL) {
    auto blob = result->forRawConfigBlob();
    auto r = blob ? putBytesToURL(upload_ctx, tel, std::move(*blob), *job.outputs.rawConfigURL,
                                  "application/x-protobuf")
                  : Result<void>(Fail(blob.error()));
    // Combined rather than assigned, so an upload failure does not hide why the job failed.
    if (!r) err = combineErrors({err, r.error()});
  } else {
    // A plan needs the raw configuration, so without a place to store it the job may succeed but
    // is not plannable.
    result->plannable = false;
  }
  if (job.outputs.jsonSchemasURL) {
    auto doc = result->forProviderSchemas();
    auto r = doc ? putBytesToURL(upload_ctx, tel, std::move(*doc), *job.outputs.jsonSchemasURL,
                                 "application/json")
                 : Result<void>(Fail(doc.error()));
    if (!r) err = combineErrors({err, r.error()});
  }
  // executePrepareJob may already have set this to true; a failed upload since then has to take it
  // back.
  if (err) result->plannable = false;

  if (auto r = sender.SendEvent(EvtPrepareComplete); !r) {
    err = combineErrors({err, Errorf("marking end of UI event stream: {}", r.error())});
  }
  reportJobResult(job_ctx, statuses, result.get(), err, tel, job.workDir.BasePath());
  return {};
}

Result<void> prepareComponent::Signal(const structs::JobSignal& raw) {
  auto sig = decodePrepareJobSignal(raw);
  if (!sig) return Fail(Errorf("invalid signal: {}", sig.error()));
  // The signal carries the configuration id it is meant for, which goes along with the cancelling
  // action to the shared slot.
  return withSignalledJob(job_, sig->configId, String(sig->signalType), cancelSignalledJob);
}

Result<void> prepareComponent::ForceCancel() {
  return job_.ForceCancel("Force canceling current prepare operation");
}

}  // namespace zvk::stacks
