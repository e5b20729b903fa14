/*
 * Takes a job through decoding, validation, execution and status reporting, and lets other threads
 * cancel it meanwhile. New prepares the directories and hands them to the component; Execute
 * decodes the run, sends a running status, validates the run, builds an operation and turns its
 * outcome into a final status. The job and operation in progress sit in shared pointers behind
 * separate locks, where Signal and ForceCancel look for their target.
 */
#include "core/components/zorvane/zorvane.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/components/files.h"
#include "core/components/zorvane/hooks.h"
#include "core/components/zorvane/operation.h"
#include "core/components/zorvane/rundir.h"
#include "internal/errors/errors.h"
#include "internal/http/http.h"
#include "lib/base/gofmt.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/record/decode.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;

}  // namespace

Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                   components::Telemetry telemetry) {
  const fs::path data_dir = fs::path(config.DataDir) / "component" / "zorvane";
  if (auto ok = components::MkdirAll(data_dir); !ok) {
    return Fail(Errorf("failed creating component data dir: {}", ok.error()));
  }
  const fs::path cache_dir = fs::path(config.CacheDir) / "zorvane";
  if (auto ok = components::MkdirAll(cache_dir); !ok) {
    return Fail(Errorf("failed creating Zorvane cache dir: {}", ok.error()));
  }
  const fs::path runs = data_dir / "runs";
  // Directories left by runs of an earlier process are dropped here; the empty directory made next
  // is where operations put theirs.
  if (auto ok = components::RemoveAll(runs); !ok) {
    return Fail(Errorf("failed removing stale temp dir: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(runs); !ok)
    return Fail(Errorf("failed creating temp dir: {}", ok.error()));
  reserveCleanupDescriptors();
  const fs::path hooks = fs::path(config.DataDir) / "hooks";
  // Taken once, at startup, and copied into each operation next to the hooks path.
  auto sum = checksumDir(hooks.string());
  if (!sum) return Fail(Errorf("failed to checksum hooks dir: {}", sum.error()));
  return std::make_shared<component>(config, std::move(telemetry), data_dir, cache_dir, hooks,
                                     std::move(*sum));
}

// The configuration is kept by reference and must outlive the component. tempDir_ is built from
// dataDir_, not from data_dir, which has been moved from by then, and so depends on dataDir_ being
// declared first.
component::component(const config::Config& config, components::Telemetry telemetry,
                     fs::path data_dir, fs::path cache_dir, fs::path hooks_dir,
                     std::string hooks_sum)
    : config_(config),
      telemetry_(std::move(telemetry)),
      dataDir_(std::move(data_dir)),
      zvCacheDir_(std::move(cache_dir)),
      tempDir_(dataDir_ / "runs"),
      hooksDir_(std::move(hooks_dir)),
      hooksSum_(std::move(hooks_sum)) {}

Result<void> component::Cleanup() {
  if (auto ok = components::RemoveAll(tempDir_); !ok) {
    return Fail(Errorf("failed removing temp dir: {}", ok.error()));
  }
  return {};
}

void component::setCurrentJob(std::shared_ptr<const structs::Job> job) {
  std::lock_guard lock(currentJobLock_);
  currentJob_ = std::move(job);
}

// Returns a second owner, so a signal can go on using the job after Execute has cleared the
// member.
std::shared_ptr<const structs::Job> component::job() {
  std::lock_guard lock(currentJobLock_);
  return currentJob_;
}

void component::setCurrentOperation(std::shared_ptr<operation> op) {
  std::lock_guard lock(opLock_);
  currentOperation_ = std::move(op);
}

// The caller shares ownership, so the operation stays alive through a cancel even when the run
// ends at the same moment.
std::shared_ptr<operation> component::currentOperation() {
  std::lock_guard lock(opLock_);
  return currentOperation_;
}

// Sends one status and then returns err unchanged, so a caller can report and fail in one
// statement. Without a result the data holds just the run keys.
Result<void> component::report(const components::JobStatusChan& statuses, const structs::Job& job,
                               const zorvane::run* r, std::string_view status,
                               const operationResult* result, const std::optional<Error>& err) {
  std::map<std::string, record::RawJSON> data;
  if (result) data = statusData(*result);
  if (r) {
    // run_type repeats the operation. These keys are set after the result data, so they win over
    // entries of the same name.
    for (auto [key, value] :
         {std::pair{"run_id", &r->run_id}, std::pair{"operation", &r->operation},
          std::pair{"run_type", &r->operation}}) {
      std::string text;
      json::Writer w(text);
      w.String(*value);
      data[key] = record::RawJSON{std::move(text)};
    }
  }
  std::string text;
  json::Writer w(text);
  json::WriteSortedMap(w, data, [](json::Writer& jw, const record::RawJSON& v) { jw.Raw(v.text); });
  auto map = structs::JSONMap::Parse(text);
  // The service sees paths relative to the run's working directory, never the agent's own.
  std::string shown;
  if (err) {
    // After a failed validation there is no current operation, and only the data directory is then
    // available for shortening paths.
    std::shared_ptr<operation> op = currentOperation();
    shown = components::RelativePaths(err->Message(), op ? op->workingDir : std::string(),
                                      config_.DataDir);
  }
  // Data that cannot be parsed back is replaced by an empty map, so the status itself still goes
  // out.
  auto js = std::make_shared<structs::JobStatus>(
      structs::JobStatus{.Type = job.Type,
                         .Status = std::string(status),
                         .Error = std::move(shown),
                         .Data = map ? *map : structs::JSONMap::Empty()});
  if (!map) telemetry_.LogError("Failed encoding job status data", "error", map.error());
  statuses.Send(std::move(js));
  if (err) return Fail(*err);
  return {};
}

// A run that fails while executing still returns success here, since its failure travels in the
// errored status; only a decoding or validation failure comes back as an error.
Result<void> component::Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                                components::Telemetry telemetry) {
  setCurrentJob(std::make_shared<const structs::Job>(job));
  struct ClearJob {
    component* c;
    ~ClearJob() { c->setCurrentJob(nullptr); }
  } clear_job{this};

  auto decoded = decodeJobRun(job.Data);
  if (!decoded) return Fail(Errorf("failed decoding run: {}", decoded.error()));
  zorvane::run r = std::move(*decoded);

  telemetry.SetAttribute("run_id", r.run_id);
  telemetry.SetAttribute("run_operation", r.operation);
  telemetry.SetAttribute("organization_name", r.organization_name);
  telemetry.SetAttribute("workspace_name", r.workspace_name);
  (void)report(statuses, job, &r, "running", nullptr, std::nullopt);
  telemetry.LogInfo("Handling run", "run_id", r.run_id, "run_operation", r.operation,
                    "organization_name", r.organization_name, "workspace_name", r.workspace_name);

  // Filled by a validation failure inside the traced closure, whose own result is discarded.
  std::optional<Error> returned;
  (void)telemetry.Trace("Handle Zorvane workload", [&]() -> Result<void> {
    if (auto ok = Eval(r, job.Features); !ok) {
      returned = Errorf("failed evaluating run: {}", ok.error());
      return report(statuses, job, &r, "errored", nullptr, returned);
    }
    auto op = std::make_shared<operation>();
    op->config = &config_;
    // The operation takes the run over (its variables may be tens of megabytes); the reports
    // below read the run identifier and operation from it.
    op->run = std::move(r);
    op->runsDir = tempDir_.string();
    // Eval has already refused an id such as ../escape, so this path stays directly below runs.
    op->dir = (tempDir_ / op->run.run_id).string();
    op->zvCacheDir = zvCacheDir_.string();
    op->hooksDir = hooksDir_.string();
    op->hooksSum = hooksSum_;
    op->httpClient = http::NewClient(telemetry.logger());
    op->jobType = job.Type;
    op->features = job.Features;
    op->telemetry = telemetry;
    if (prepareOperation) prepareOperation(*op);

    // Published before execute starts, so signals can find it, and cleared only after the final
    // report, which reads the working directory from it.
    setCurrentOperation(op);
    struct ClearOperation {
      component* c;
      ~ClearOperation() { c->setCurrentOperation(nullptr); }
    } clear_op{this};

    executeOutcome out = op->execute();
    const operationResult* result = out.result ? &*out.result : nullptr;
    std::string_view status;
    // Tested first, because a force-canceled run ends without a final status.
    if (op->checkFlag("force-canceled")) {
      telemetry.LogInfo("Finished force canceling run");
      return {};
    }
    // An interrupted command can leave an error too, so the flag is tested before the error; the
    // status is then canceled and still carries the error's text.
    if (op->checkFlag("canceled")) {
      telemetry.LogInfo("Finished canceling run");
      status = "canceled";
    } else if (out.err && errors::IsUserError(*out.err)) {
      telemetry.LogError("Finished handling run with errors", "error", *out.err, "error_class",
                         "user");
      status = "errored";
    } else if (out.err) {
      telemetry.LogError("Failed handling run", "error", *out.err);
      status = "errored";
    } else {
      telemetry.LogInfo("Finished handling run");
      status = "finished";
    }
    (void)report(statuses, job, &op->run, status, result, out.err);
    return {};
  });
  if (returned) return Fail(*returned);
  return {};
}

// Checks the signal's own contents first, then whether a run is active, and last whether type and
// id match it. A malformed signal is therefore reported as such even while idle.
Result<void> component::Signal(const structs::JobSignal& js) {
  struct signalRecord {
    std::string signal;
    std::string run_id;
    static constexpr auto Fields() {
      return std::make_tuple(record::Field("signal", &signalRecord::signal, R"(json:"signal")"),
                             record::Field("run_id", &signalRecord::run_id, R"(json:"run_id")"));
    }
  };
  signalRecord s;
  std::string text;
  {
    json::Writer w(text);
    js.Data.WriteJSON(w);
  }
  if (auto ok = record::DecodeText(text, s, {.reject_unknown = true}); !ok) {
    return Fail(Errorf("failed decoding signal: {}", ok.error()));
  }
  std::optional<Error> invalid;
  if (s.signal != "cancel" && s.signal != "force-cancel") {
    invalid = Error(fmt::format("invalid signal type {}", Quote(s.signal)));
  } else if (s.run_id.empty()) {
    invalid = Error("missing run id");
  }
  if (invalid) return Fail(Errorf("invalid signal: {}", *invalid));

  auto current = job();
  auto op = currentOperation();
  // Also covers the short spans where the job is set but its operation is not yet, or no longer,
  // published.
  if (!current || !op) return Fail("component is currently idle");
  // The job type is compared, not the run's operation: an assessment job can carry a run whose
  // operation is plan.
  if (js.JobType != current->Type) {
    return Fail(fmt::format("job type {} does not match current job {}", Quote(js.JobType),
                            Quote(current->Type)));
  }
  // Keeps a late cancel for an earlier run from stopping the current one.
  if (s.run_id != op->run.run_id) {
    return Fail(fmt::format("run id {} does not match current job {}", Quote(s.run_id),
                            Quote(op->run.run_id)));
  }
  op->telemetry.LogInfo("Received signal", "signal", s.signal);
  const std::vector<metrics::Option> attrs{metrics::WithAttribute("signal", s.signal)};
  const metrics::Timer timer = op->telemetry.StartTimer("handle_signal", attrs);
  if (s.signal == "cancel") {
    op->cancel();
  } else {
    op->forceCancel();
  }
  timer.Record();
  return {};
}

// Takes no run id and so stops whichever run is current; when idle it does nothing and succeeds.
Result<void> component::ForceCancel() {
  if (auto op = currentOperation()) {
    op->telemetry.LogInfo("Force canceling current zorvane operation");
    op->forceCancel();
  }
  return {};
}

}  // namespace zvk::zorvane
