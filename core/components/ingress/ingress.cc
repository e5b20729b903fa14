/*
 * Takes an ingress job from its raw data to a final status. Execute decodes the record, picks a
 * directory under the temp directory, runs an operation there and turns its result into a status,
 * except after a force cancel, which sends none from here. The current job and operation sit
 * behind two locks as shared pointers, so Signal, ForceCancel and Cleanup can reach a running
 * operation from other threads. New must prepare the directories before the component is used.
 */
#include "core/components/ingress/ingress.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/components/files.h"
#include "core/components/ingress/operation.h"
#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/record/decode.h"

namespace zvk::ingress {
namespace fs = std::filesystem;

namespace {

// The entity id names the job's directory: it must be exactly one plain path component.
bool SafeComponent(std::string_view id) {
  // "a/b" fails on the slash, and "." is refused because it would name the shared temp directory
  // itself. A NUL matters because the system's path calls stop reading there.
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos &&
         id != "." && pathx::IsLocal(id);
}

}  // namespace

// The operation and payload keys are present only when a payload is given. Without an error the
// status carries an empty error text.
void report(const components::JobStatusChan& statuses, const std::string& job_type,
            const std::string& id, const std::string& status,
            const std::optional<statusPayload>& payload, const std::optional<Error>& err) {
  nlohmann::json data{{"ingressable_entity_id", id}};
  if (payload) {
    data["operation"] = payload->Operation;
    data["payload"] = payload->Value;
  }
  auto map = structs::JSONMap::FromJSON(data);
  statuses.Send(std::make_shared<structs::JobStatus>(structs::JobStatus{
      .Type = job_type, .Status = status, .Error = err ? err->Message() : "", .Data = *map}));
}

// Only computes paths and touches no disk. Members are initialised in the order of their
// declaration, so dataDir_ has to be declared before tempDir_, which is built from it.
component::component(const config::Config& config, telemetry::Telemetry telemetry)
    : telemetry_(std::move(telemetry)),
      dataDir_(fs::path(config.DataDir) / "component" / "ingress"),
      tempDir_(dataDir_ / "temp") {}

// Stores a copy, so a caller of job() can go on using it after Execute has returned and its
// argument is gone. Null clears the current job.
void component::setCurrentJob(const structs::Job* job) {
  std::lock_guard lock(currentJobLock_);
  currentJob_ = job ? std::make_shared<const structs::Job>(*job) : nullptr;
}

std::shared_ptr<const structs::Job> component::job() {
  std::lock_guard lock(currentJobLock_);
  return currentJob_;
}

void component::setCurrentOperation(std::shared_ptr<operation> op) {
  std::lock_guard lock(opLock_);
  currentOperation_ = std::move(op);
}

// The caller gets its own reference, which keeps the operation alive even if Execute clears the
// member right afterwards.
std::shared_ptr<operation> component::currentOperation() {
  std::lock_guard lock(opLock_);
  return currentOperation_;
}

Result<void> component::Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                                components::Telemetry t) {
  setCurrentJob(&job);
  // Clears the job on every way out, including the early return when decoding fails.
  struct ClearJob {
    component* c;
    ~ClearJob() { c->setCurrentJob(nullptr); }
  } clear_job{this};

  ingressJob record;
  if (auto ok = record::Decode(job.Data.JSON(), record); !ok) {
    // This is the one failure Execute returns to its caller. Later failures are reported as a
    // status instead.
    return Fail(Errorf("failed decoding ingress job: {}", ok.error()));
  }

  t.SetAttribute("ingress_job_id", record.IngressableEntityId);
  t.SetAttribute("organization_id", record.OrganizationId);
  t.SetAttribute("organization_name", record.OrganizationName);
  t.SetAttribute("configuration_source", record.ConfigurationSource);
  t.LogInfo("Handling ingress job", "ingress_job_id", record.IngressableEntityId,
            "organization_name", record.OrganizationName);

  (void)t.Trace("Handle ingress job workload", [&]() -> Result<void> {
    const std::string id = job.ID();
    // An empty id is allowed and handled below; a non-empty one is checked before it becomes part
    // of a path.
    if (!id.empty() && !SafeComponent(id)) {
      // The id would name a directory elsewhere: nothing is created for the job.
      Error err(fmt::format("invalid ingressable entity id {}: it must be a single path component",
                            Quote(id)));
      t.LogError("Failed handling ingress", "error", err, "error_class", "other");
      telemetry_.IncrementCounter("job.failed", 1,
                                  {metrics::WithAttribute("error_class", "other")});
      report(statuses, job.Type, record.IngressableEntityId, "errored", std::nullopt, err);
      return {};
    }
    // With the id "job-7" the clone goes to temp/job-7/clone, and with an empty id straight to
    // temp/clone.
    const fs::path jobDir = id.empty() ? tempDir_ : tempDir_ / id;
    // The record is moved into the operation, so code after this point must read it through
    // op->job().
    auto op = std::make_shared<operation>(std::move(record), t, statuses, jobDir / "clone",
                                          jobDir / "output", job.Features);
    // dataDir_ is DataDir/component/ingress, so two parents up is the configured data directory.
    op->agentDir = dataDir_.parent_path().parent_path();
    // Published before execute() starts, so that a signal arriving during the run can find the
    // operation.
    setCurrentOperation(op);
    struct ClearOperation {
      component* c;
      ~ClearOperation() { c->setCurrentOperation(nullptr); }
    } clear_op{this};

    std::optional<Error> err;
    if (auto ok = op->execute(); !ok) err = ok.error();

    std::string status;
    // The cancel flags are tested before the error, so an operation that fails because it was
    // cancelled does not count as a failed job.
    if (op->checkFlag("force-canceled")) {
      t.LogInfo("Finished force canceling ingress");
      telemetry_.IncrementCounter("job.force-canceled", 1);
      return {};
    }
    if (op->checkFlag("canceled")) {
      t.LogInfo("Finished canceling ingress");
      telemetry_.IncrementCounter("job.canceled", 1);
      // An error returned by a cancelled operation is kept and still goes out with this status.
      status = "canceled";
    } else if (err && errors::IsUserError(*err)) {
      t.LogWarn("Finished handling ingress with user errors", "error", *err, "error_class", "user");
      telemetry_.IncrementCounter("job.failed", 1, {metrics::WithAttribute("error_class", "user")});
      status = "errored";
    } else if (err) {
      // The log gets the error as it is; the paths are shortened further down, just for the
      // status.
      t.LogError("Failed handling ingress", "error", *err, "error_class", "other");
      telemetry_.IncrementCounter("job.failed", 1,
                                  {metrics::WithAttribute("error_class", "other")});
      status = "errored";
    } else {
      t.LogInfo("Finished handling ingress");
      telemetry_.IncrementCounter("job.finished", 1);
      status = "finished";
    }
    // The text goes to the service: paths in it are named relative to the clone, the job's
    // working directory.
    if (err) err = Error(components::RelativePaths(err->Message(), jobDir / "clone", op->agentDir));
    report(statuses, job.Type, op->job().IngressableEntityId, status, std::nullopt, err);
    return {};
  });
  return {};
}

// Works in three stages: decode and validate the signal, match its job type and entity id against
// the running operation, then cancel. A late signal meant for an earlier job with another id is
// therefore refused.
Result<void> component::Signal(const structs::JobSignal& sig) {
  signal s;
  if (auto ok = record::Decode(sig.Data.JSON(), s, {.reject_unknown = true}); !ok) {
    return Fail(Errorf("failed decoding signal: {}", ok.error()));
  }
  std::optional<Error> invalid;
  if (s.Signal != "cancel" && s.Signal != "force-cancel") {
    invalid = Error(fmt::format("invalid signal type {}", Quote(s.Signal)));
  } else if (s.IngressableEntityId.empty()) {
    invalid = Error("missing ingressable entity id");
  }
  if (invalid) return Fail(Errorf("invalid signal: {}", *invalid));

  auto current = job();
  auto op = currentOperation();
  // Both are needed. The job is set before the operation and cleared after it, so at the start and
  // end of Execute there can be a job without an operation.
  if (!current || !op) return Fail("component is currently idle");
  if (sig.JobType != current->Type) {
    return Fail(fmt::format("job type {} does not match current job {}", Quote(sig.JobType),
                            Quote(current->Type)));
  }
  // The reference stays valid because op holds the operation for the rest of this call.
  const std::string& running = op->job().IngressableEntityId;
  if (s.IngressableEntityId != running) {
    return Fail(fmt::format("ingressable entity id {} does not match current job {}",
                            Quote(s.IngressableEntityId), Quote(running)));
  }
  telemetry_.LogInfo("Received signal", "signal", s.Signal);
  const auto timer =
      telemetry_.StartTimer("handle_signal", {metrics::WithAttribute("signal", s.Signal)});
  Result<void> result;
  if (s.Signal == "cancel") {
    op->cancel();
  } else {
    // Validation above let through just two values, so this branch can only mean "force-cancel".
    op->forceCancel();
  }
  timer.Record();
  return result;
}

// With nothing running this does nothing and still succeeds.
Result<void> component::ForceCancel() {
  if (auto op = currentOperation()) {
    telemetry_.LogInfo("Force canceling current ingress operation");
    op->forceCancel();
  }
  return {};
}

Result<void> component::Cleanup() {
  {
    // The lock is kept during the wait, so calls that read or change the current operation may
    // block for up to five seconds.
    std::lock_guard lock(opLock_);
    if (currentOperation_) {
      currentOperation_->cancelContext();
      // Waiting gives the operation a chance to stop using its files before they are removed.
      // After the timeout the removal goes ahead anyway.
      if (!currentOperation_->waitDone(std::chrono::seconds(5))) {
        telemetry_.LogWarn(
            "operation clean-up did NOT finish in 5 seconds, we're forcefully terminating it.");
      }
    }
  }
  if (auto ok = components::RemoveAll(tempDir_); !ok) {
    return Fail(Errorf("failed removing temp dir: {}", ok.error()));
  }
  return {};
}

Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                   components::Telemetry telemetry) {
  auto c = std::make_shared<component>(config, std::move(telemetry));
  // This must stay the same path as the one the constructor builds for dataDir_.
  const fs::path data_dir = fs::path(config.DataDir) / "component" / "ingress";
  if (auto ok = components::MkdirAll(data_dir); !ok) {
    return Fail(Errorf("failed creating component data dir: {}", ok.error()));
  }
  // Clears what an earlier run may have left behind. The directory itself goes too, which is why
  // it is created again next.
  if (auto ok = components::RemoveAll(c->tempDir()); !ok) {
    return Fail(Errorf("failed removing stale temp dir: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(c->tempDir()); !ok) {
    return Fail(Errorf("failed creating temp dir: {}", ok.error()));
  }
  return c;
}

}  // namespace zvk::ingress
