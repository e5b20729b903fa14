/*
 * Decodes a job's JSON into a policy evaluation, validates it, lets an operation carry it out and
 * turns the result and the cancel flags into a closing status. Execute publishes the job and the
 * operation through two mutex-guarded shared pointers. Signal and ForceCancel, which may run on
 * other threads, copy those pointers and act on the operation. Decoding and validation errors are
 * returned to the caller, while a run that fails later is told through its status alone. New must
 * have prepared the directories before a component runs jobs.
 */
#include "core/components/policy/policy.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/components/files.h"
#include "core/components/policy/operation.h"
#include "internal/errors/errors.h"
#include "internal/http/http.h"
#include "lib/base/gofmt.h"
#include "lib/json/value.h"

namespace zvk::policy {
namespace fs = std::filesystem;
namespace {

// Absent data is read as an empty object, so the decoders get a document either way and decide
// themselves which fields are missing.
Result<json::Document> parseData(const structs::JSONMap& data) {
  return json::Document::Parse(data.present() ? data.JSON().dump() : "{}");
}

class component final : public components::Component {
 public:
  // tempDir_ and agentDir_ are computed from the member dataDir_, since the parameter has been
  // moved from, so dataDir_ must stay declared before them. For "/d/component/policy" they become
  // "/d/component/policy/policy-runs" and "/d".
  component(components::Telemetry telemetry, fs::path dataDir, fs::path policyCacheDir)
      : telemetry_(std::move(telemetry)),
        dataDir_(std::move(dataDir)),
        policyCacheDir_(std::move(policyCacheDir)),
        tempDir_(dataDir_ / "policy-runs"),
        agentDir_(dataDir_.parent_path().parent_path()) {}

  std::string Name() const override { return "policy"; }

  Result<void> Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                       components::Telemetry tel) override;
  Result<void> Signal(const structs::JobSignal& sig) override;

  // Stops whatever is running without comparing ids, and succeeds when nothing is running, where
  // Signal would answer that the component is idle.
  Result<void> ForceCancel() override {
    if (auto op = currentOperation()) {
      telemetry_.LogInfo("Force canceling current policy evaluation");
      op->forceCancel();
    }
    return {};
  }

  Result<void> Cleanup() override {
    if (auto ok = components::RemoveAll(tempDir_); !ok) {
      return Fail(Errorf("failed removing temp dir: {}", ok.error()));
    }
    return {};
  }

  const fs::path& tempDir() const { return tempDir_; }

 private:
  std::shared_ptr<const structs::Job> currentJob() {
    std::lock_guard lock(currentJobLock_);
    return currentJob_;
  }
  void setCurrentJob(std::shared_ptr<const structs::Job> job) {
    std::lock_guard lock(currentJobLock_);
    currentJob_ = std::move(job);
  }
  // The caller's copy keeps the operation alive even if Execute finishes and clears the member
  // meanwhile. The lock guards the pointer, not the operation's contents.
  std::shared_ptr<operation> currentOperation() {
    std::lock_guard lock(opLock_);
    return currentOperation_;
  }
  void setCurrentOperation(std::shared_ptr<operation> op) {
    std::lock_guard lock(opLock_);
    currentOperation_ = std::move(op);
  }

  components::Telemetry telemetry_;
  fs::path dataDir_;
  fs::path policyCacheDir_;
  fs::path tempDir_;
  // The agent's data directory, two levels above the component's.
  fs::path agentDir_;
  // The two locks are never held together. The job is set before the operation and cleared after
  // it, so a reader can find a job without an operation.
  std::mutex currentJobLock_;
  std::shared_ptr<const structs::Job> currentJob_;
  std::mutex opLock_;
  std::shared_ptr<operation> currentOperation_;
};

Result<void> component::Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                                components::Telemetry tel) {
  setCurrentJob(std::make_shared<const structs::Job>(job));
  struct ClearJob {
    component* c;
    ~ClearJob() { c->setCurrentJob(nullptr); }
  } clear_job{this};

  auto doc = parseData(job.Data);
  Result<policy> decoded = doc ? DecodePolicy(doc->root()) : Result<policy>(Fail(doc.error()));
  if (!decoded) return Fail(Errorf("failed decoding policy evaluation: {}", decoded.error()));
  const std::string id = decoded->PolicyEvaluationID;

  tel.SetAttribute("policy_evaluation_id", id);
  // Sent before validation, so an invalid evaluation shows "running" and then "errored". A
  // decoding failure above sends nothing, as there is no id to report under.
  report(statuses, job.Type, id, "running", nullptr, nullptr);
  tel.LogInfo("Handling policy evaluation", "policy_evaluation_id", id);

  // Carries a validation error out of the traced lambda, whose own result is dropped.
  std::optional<Error> invalid;
  (void)tel.Trace("Handle policy evaluation workload", [&]() -> Result<void> {
    if (auto ok = decoded->Validate(); !ok) {
      invalid = Errorf("failed validating policy evaluation data: {}", ok.error());
      report(statuses, job.Type, id, "errored", nullptr, &*invalid);
      return Fail(*invalid);
    }

    auto op = std::make_shared<operation>();
    op->policy = std::move(*decoded);
    op->httpClient = http::NewClient(tel.logger());
    op->telemetry = tel;
    op->features = job.Features;
    op->statusCh = statuses;
    op->jobType = job.Type;
    // The id was checked to be one path component.
    op->setDirs(tempDir_ / id, policyCacheDir_);
    // The policy is already in place here because Signal reads its evaluation id as soon as the
    // operation is visible.
    setCurrentOperation(op);
    struct ClearOperation {
      component* c;
      ~ClearOperation() { c->setCurrentOperation(nullptr); }
    } clear_op{this};

    op->agentDir = agentDir_;
    Result<void> res = op->execute();
    // The text goes to the service: paths in it are named relative to the evaluation directory.
    const std::optional<Error> shown = res ? std::nullopt
                                           : std::optional<Error>(Error(components::RelativePaths(
                                                 res.error().Message(), op->dir, agentDir_)));
    const Error* err = shown ? &*shown : nullptr;
    // Force cancel is tested first, so a cancel followed by a force cancel sends no closing
    // status. Both come before the error, since stopping the run may itself have made it fail.
    if (op->checkFlag(kFlagForceCanceled)) {
      tel.LogInfo("Finished force canceling policy evaluation");
    } else if (op->checkFlag(kFlagCanceled)) {
      tel.LogInfo("Finished canceling policy evaluation");
      report(statuses, job.Type, id, "canceled", nullptr, err);
    } else if (err && errors::IsUserError(*err)) {
      tel.LogError("Finished handling policy evaluation with errors", "error", *err, "error_class",
                   "user");
      report(statuses, job.Type, id, "errored", nullptr, err);
    } else if (err) {
      tel.LogError("Failed handling policy evaluation", "error", *err);
      report(statuses, job.Type, id, "errored", nullptr, err);
    } else {
      tel.LogInfo("Finished handling policy evaluation");
      report(statuses, job.Type, id, "finished", nullptr, nullptr);
    }
    return res;
  });
  // Only validation fails the job here; a failed or canceled run returns success because its
  // status has already told the outcome.
  if (invalid) return Fail(*invalid);
  return {};
}

Result<void> component::Signal(const structs::JobSignal& sig) {
  auto doc = parseData(sig.Data);
  Result<signal> s = doc ? DecodeSignal(doc->root()) : Result<signal>(Fail(doc.error()));
  if (!s) return Fail(Errorf("failed decoding signal: {}", s.error()));
  if (auto ok = s->Check(); !ok) return Fail(Errorf("invalid signal: {}", ok.error()));

  auto job = currentJob();
  auto op = currentOperation();
  // Also covers the moments when the job is published but its operation is not yet, or no longer.
  if (!job || !op) return Fail("component is currently idle");
  if (sig.JobType != job->Type) {
    return Fail(fmt::format("job type {} does not match current job {}", Quote(sig.JobType),
                            Quote(job->Type)));
  }
  const std::string& running = op->policy.PolicyEvaluationID;
  if (s->PolicyEvaluationID != running) {
    return Fail(fmt::format("policy evaluation id {} does not match current job {}",
                            Quote(s->PolicyEvaluationID), Quote(running)));
  }
  telemetry_.LogInfo("Received signal", "signal", s->Signal);
  const auto timer =
      telemetry_.StartTimer("handle_signal", {metrics::WithAttribute("signal", s->Signal)});
  // Anything but cancel becomes a force cancel, so this relies on Check having refused unknown
  // names.
  if (s->Signal == kSignalCancel) {
    op->cancel();
  } else {
    op->forceCancel();
  }
  timer.Record();
  return {};
}

}  // namespace

Result<std::shared_ptr<components::Component>> New(const ::zvk::config::Config& config,
                                                   components::Telemetry telemetry) {
  const fs::path data_dir = fs::path(config.DataDir) / "component" / "policy";
  if (auto ok = components::MkdirAll(data_dir); !ok) {
    return Fail(Errorf("failed creating component data dir: {}", ok.error()));
  }
  const fs::path cache_dir = fs::path(config.CacheDir) / "policy";
  if (auto ok = components::MkdirAll(cache_dir); !ok) {
    return Fail(Errorf("failed creating policy cache dir: {}", ok.error()));
  }
  auto c = std::make_shared<component>(std::move(telemetry), data_dir, cache_dir);
  // Drops working directories that an earlier process left behind; this has to come before the
  // directory is made again.
  if (auto ok = components::RemoveAll(c->tempDir()); !ok) {
    return Fail(Errorf("failed removing stale temp dir: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(c->tempDir()); !ok) {
    return Fail(Errorf("failed creating temp dir: {}", ok.error()));
  }
  return std::shared_ptr<components::Component>(std::move(c));
}

}  // namespace zvk::policy
