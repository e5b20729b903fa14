/*
 * Runs a task job and lets other callers cancel it while it runs. Execute decodes the job data,
 * reports "running", validates the record with Eval and builds an operation, whose execute
 * prepares directories and runs the chain of steps; Execute then turns the result into a closing
 * status. Signal and ForceCancel reach the running operation through currentOperation_, set a flag
 * on it and cancel its context, and Execute reads the flags after the steps have returned. The
 * component has one slot for the job and one for the operation, each under its own mutex, so it
 * tracks a single run at a time.
 */
#include "core/components/task/task.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "core/components/files.h"
#include "core/components/task/steps.h"
#include "internal/errors/errors.h"
#include "internal/http/http.h"
#include "lib/base/gofmt.h"

namespace zvk::task {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRunTaskFlag = "duvarederedi-native-run-task-agent";

// Absent job data is parsed as an empty object, not treated as a parse failure. Unknown fields are
// refused, so a sender cannot add a field before task declares it.
Result<task> decodeTask(const structs::Job& job) {
  task t;
  auto doc = json::Document::Parse(job.Data.present() ? job.Data.JSON().dump() : "{}");
  if (!doc) return Fail(Errorf("failed reading task data: {}", doc.error()));
  if (auto ok = record::Decode(doc->root(), t, {.reject_unknown = true}); !ok) {
    return Fail(Errorf("failed decoding task data: {}", ok.error()));
  }
  return t;
}

// The payload of a job signal, such as {"signal":"cancel","task_result_id":"x"}; the tags in
// Fields give the JSON names, which differ from the member names.
struct signalRecord {
  std::string Signal;
  std::string TaskResultID;
  static constexpr auto Fields() {
    using record::Field;
    return std::make_tuple(
        Field("Signal", &signalRecord::Signal, R"(json:"signal")"),
        Field("TaskResultID", &signalRecord::TaskResultID, R"(json:"task_result_id")"));
  }
};

// Checks what decoding cannot: required values and an id that is fit to be a directory name. It
// must pass before Execute derives a path from the id.
Result<void> Eval(const task& t) {
  if (t.TaskResultID.empty()) return Fail("task_result_id is required");
  if (t.CurrentOperation.empty()) return Fail("current_operation is required");
  if (t.CurrentOperation == "native" && t.Integration.empty()) {
    return Fail("integration is required for native operations");
  }
  // The id is appended to the runs directory and init deletes the resulting path recursively. With
  // ".." that would be the parent of runs, and with an absolute id such as "/x" the path operator
  // would drop the runs prefix altogether. A NUL would cut the path short once it is passed as a C
  // string.
  if (t.TaskResultID == "." || t.TaskResultID == ".." ||
      t.TaskResultID.find('/') != std::string::npos ||
      t.TaskResultID.find('\0') != std::string::npos) {
    return Fail(
        fmt::format("task_result_id {} must be a single path component", Quote(t.TaskResultID)));
  }
  return {};
}

// The state of one run. Execute fills in the fields before setOp publishes the object; after that
// other threads may use it, and only flags changes, under flagLock.
struct operation {
  task t;
  std::shared_ptr<retryhttp::Client> httpClient;
  components::Telemetry telemetry;
  std::mutex flagLock;
  std::set<std::string> flags;
  feature::Flags features;
  fs::path dir, configDir;
  Context ctx;
  CancelFunc ctxCancelFunc;
  std::string jobType;
  components::JobStatusChan statusCh;

  void setFlag(const std::string& f) {
    std::lock_guard lock(flagLock);
    flags.insert(f);
  }
  bool hasFlag(const std::string& f) {
    std::lock_guard lock(flagLock);
    return flags.contains(f);
  }
  // The flag is set before the context is canceled, so that when the steps stop because of the
  // cancellation, Execute already finds the reason.
  void cancel() {
    setFlag("canceled");
    ctxCancelFunc();
  }
  void forceCancel() {
    setFlag("force-canceled");
    ctxCancelFunc();
  }

  // Starts from an empty directory: leftovers of an earlier run with the same task result id are
  // removed first, and a directory that does not exist is no error for remove_all.
  Result<void> init() {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return Fail(Errorf("failed removing temporary directory: {}", Error(ec.message())));
    if (auto ok = components::MkdirAll(dir); !ok) {
      return Fail(Errorf("failed creating temporary directory: {}", ok.error()));
    }
    // A plain mkdir is enough, because the parent was just created empty; an existing config
    // directory would be an error here. Only an interrupted call is repeated.
    int rc;
    do {
      rc = ::mkdir(configDir.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return Fail(Errorf(
          "failed creating config directory: {}",
          Error(fmt::format("mkdir {}: {}", configDir.string(), components::ErrnoText(errno)))));
    }
    return {};
  }

  Result<void> execute() {
    if (auto ok = init(); !ok) return ok;
    // Cancels the context on every return below, so work still bound to it is released even when
    // nobody sent a cancel signal.
    struct CancelOnExit {
      CancelFunc f;
      ~CancelOnExit() { f(); }
    } cancel_on_exit{ctxCancelFunc};
    if (t.CurrentOperation != "native") {
      return Fail(fmt::format("current_operation type {} not supported for {} job",
                              Quote(t.CurrentOperation), Quote(jobType)));
    }
    // Both conditions give the same message, so a job whose feature flag is off looks like one
    // with an unknown integration.
    if (t.Integration != "duvarederedi" || !features.Enabled(kRunTaskFlag)) {
      return Fail(fmt::format("integration type {} not supported for {} job", Quote(t.Integration),
                              Quote(jobType)));
    }
    // Shared with the result handler step, which can leave an error here without failing the chain
    // itself.
    auto reported = std::make_shared<std::optional<Error>>();
    Shared s{.httpClient = httpClient, .telemetry = telemetry, .ctx = ctx};
    // The order matters: configuration and plan are fetched before the integration step, and its
    // outcome is processed before the handler reports it. The first and third steps are given the
    // same configDir.
    step::Steps steps{
        NewZorvaneConfigStep(s, t.ConfigurationVersionURL, configDir.string()),
        NewArtifactFetcherStep(s, std::string(kRedactedPlanKey), t.JSONPlanURL),
        NewDuvarederediIntegrationStep(s, configDir.string(), t),
        NewDuvarederediResultProcessorStep(telemetry),
        NewTaskResultHandlerStep(std::make_shared<blobUploader>(httpClient, telemetry, ctx),
                                 telemetry, statusCh, jobType, t, reported),
    };
    // An error of the chain takes precedence over one the handler recorded.
    auto [data, err] = step::Execute(steps);
    if (err) return Fail(*err);
    // The handler reported "errored": the job closes so too, with the same text.
    if (*reported) return Fail(**reported);
    return {};
  }
};

class component final : public components::Component {
 public:
  component(config::Config cfg, components::Telemetry tel, fs::path temp)
      : config_(std::move(cfg)), telemetry_(std::move(tel)), tempDir_(std::move(temp)) {}

  std::string Name() const override { return "task"; }

  // Removes the whole runs directory, not just one job's part; the next operation's init creates
  // the path again.
  Result<void> Cleanup() override {
    if (auto ok = components::RemoveAll(tempDir_); !ok) {
      return Fail(Errorf("failed removing temp dir: {}", ok.error()));
    }
    return {};
  }

  // Being idle is not an error here, unlike in Signal.
  Result<void> ForceCancel() override {
    if (auto op = currentOp()) {
      telemetry_.LogInfo("Force canceling current task operation");
      op->forceCancel();
    }
    return {};
  }

  // Checks the payload first and the running job second, so a malformed signal gets its own
  // message even when the component is idle. The job type and the task result id must both match
  // before anything is canceled.
  Result<void> Signal(const structs::JobSignal& signal) override {
    signalRecord sig;
    {
      auto doc = json::Document::Parse(signal.Data.present() ? signal.Data.JSON().dump() : "{}");
      Result<void> ok = doc ? record::Decode(doc->root(), sig, {.reject_unknown = true})
                            : Result<void>(Fail(doc.error()));
      if (!ok) return Fail(Errorf("failed decoding signal: {}", ok.error()));
    }
    if (sig.Signal != "cancel" && sig.Signal != "force-cancel") {
      return Fail(Errorf("invalid signal: {}",
                         Error(fmt::format("invalid signal type {}", Quote(sig.Signal)))));
    }
    if (sig.TaskResultID.empty()) {
      return Fail(Errorf("invalid signal: {}", Error("missing task result id")));
    }
    std::shared_ptr<const structs::Job> job;
    {
      std::lock_guard lock(currentJobLock_);
      job = currentJob_;
    }
    // The copied pointer keeps the operation alive while it is used below, even if Execute
    // finishes and clears the slot in the meantime.
    auto op = currentOp();
    // The operation is set later than the job and cleared earlier, so a signal that arrives while
    // the job is still being decoded or evaluated also gets this answer.
    if (!job || !op) return Fail("component is currently idle");
    telemetry_.LogInfo("Received signal", "signal", sig.Signal);
    if (signal.JobType != job->Type) {
      return Fail(fmt::format("signal job type {} does not match current job {}",
                              Quote(signal.JobType), Quote(job->Type)));
    }
    if (sig.TaskResultID != op->t.TaskResultID) {
      return Fail(fmt::format("signal task result id {} does not match current job {}",
                              Quote(sig.TaskResultID), Quote(op->t.TaskResultID)));
    }
    if (sig.Signal == "cancel") {
      op->cancel();
    } else {
      op->forceCancel();
    }
    return {};
  }

  // Returns an error only for data that does not decode or does not pass Eval. A failure of the
  // operation itself goes out as a status, and the call still succeeds.
  Result<void> Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                       components::Telemetry tel) override {
    {
      std::lock_guard lock(currentJobLock_);
      currentJob_ = std::make_shared<const structs::Job>(job);
    }
    struct ClearJob {
      component* c;
      ~ClearJob() {
        std::lock_guard lock(c->currentJobLock_);
        c->currentJob_.reset();
      }
    } clear_job{this};

    // Nothing has been reported at this point, so a record that does not decode leaves no status
    // at all, only the returned error.
    auto t = decodeTask(job);
    if (!t) return Fail(Errorf("failed decoding run: {}", t.error()));
    tel.SetAttribute("task_operation", t->CurrentOperation);
    tel.SetAttribute("task_result_id", t->TaskResultID);
    report(statuses, job.Type, &*t, "running", nullptr, nullptr);
    tel.LogInfo("Handling task", "task_operation", t->CurrentOperation, "task_result_id",
                t->TaskResultID);

    // Carries the evaluation error out of the traced lambda, since the result of Trace is dropped
    // on purpose: it would also hold operation failures, which have already been reported as a
    // status.
    std::optional<Error> eval_err;
    (void)tel.Trace("Handle Task workload", [&]() -> Result<void> {
      if (auto ok = Eval(*t); !ok) {
        Error e = Errorf("failed evaluating run: {}", ok.error());
        report(statuses, job.Type, &*t, "errored", nullptr, &e);
        eval_err = e;
        return Fail(e);
      }
      auto op = std::make_shared<operation>();
      op->t = *t;
      op->httpClient = http::NewClient(tel.logger());
      op->telemetry = tel;
      op->features = job.Features;
      op->dir = tempDir_ / t->TaskResultID;
      op->configDir = op->dir / "config";
      std::tie(op->ctx, op->ctxCancelFunc) = WithCancel(Background());
      op->jobType = job.Type;
      op->statusCh = statuses;
      // Published only once all fields are set, because a signal may call cancel on it right away,
      // which needs ctxCancelFunc.
      setOp(op);
      struct ClearOp {
        component* c;
        ~ClearOp() { c->setOp(nullptr); }
      } clear_op{this};

      Result<void> res = op->execute();
      // The flags are tested before the result, as a canceled context usually makes the steps fail
      // and that would otherwise be reported as "errored". Force wins if both flags are set, and
      // it sends no closing status.
      if (op->hasFlag("force-canceled")) {
        tel.LogInfo("Finished force canceling task");
      } else if (op->hasFlag("canceled")) {
        tel.LogInfo("Finished canceling task");
        // A cancel can come too late to stop the steps; the status is still "canceled", then
        // without an error text.
        report(statuses, job.Type, &*t, "canceled", nullptr, res ? nullptr : &res.error());
      } else if (!res && errors::IsUserError(res.error())) {
        tel.LogError("Finished handling task with errors", "error", res.error().Message(),
                     "error_class", "user");
        report(statuses, job.Type, &*t, "errored", nullptr, &res.error());
      } else if (!res) {
        tel.LogError("Failed handling task", "error", res.error().Message());
        report(statuses, job.Type, &*t, "errored", nullptr, &res.error());
      } else {
        tel.LogInfo("Passed handling task");
        report(statuses, job.Type, &*t, "passed", nullptr, nullptr);
      }
      return res;
    });
    if (eval_err) return Fail(*eval_err);
    return {};
  }

 private:
  std::shared_ptr<operation> currentOp() {
    std::lock_guard lock(opLock_);
    return currentOperation_;
  }
  void setOp(std::shared_ptr<operation> op) {
    std::lock_guard lock(opLock_);
    currentOperation_ = std::move(op);
  }

  config::Config config_;
  components::Telemetry telemetry_;
  fs::path tempDir_;
  // Guards only the pointer below; the job behind it is const and can be read without the lock.
  std::mutex currentJobLock_;
  std::shared_ptr<const structs::Job> currentJob_;
  std::mutex opLock_;
  std::shared_ptr<operation> currentOperation_;
};

}  // namespace

Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                   components::Telemetry telemetry) {
  const fs::path data_dir = fs::path(config.DataDir) / "component" / "task";
  if (auto ok = components::MkdirAll(data_dir); !ok) {
    return Fail(Errorf("failed creating component data dir: {}", ok.error()));
  }
  // Whatever an earlier process left here is removed. The directory is not recreated now; it
  // appears with the first operation.
  const fs::path runs = data_dir / "runs";
  if (auto ok = components::RemoveAll(runs); !ok) {
    return Fail(Errorf("failed removing stale temp dir: {}", ok.error()));
  }
  return std::shared_ptr<components::Component>(
      std::make_shared<component>(config, std::move(telemetry), runs));
}

}  // namespace zvk::task
