// The component type shared by the stack plan, apply and aggregation jobs, with the one-job slot,
// the status reporting operations and the error values that the hand-written prepare and source
// bundle components use as well.
//
// A job runs from start to end in Execute: a fresh working directory, the decoded job, the UI
// event stream, the job in the slot (so signals reach it), "running", the kind's work, the result
// artifacts, the orchestration rules and one final status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/components/component.h"
#include "core/components/stacks/events.h"
#include "core/components/stacks/orchestrate/orchestrate.h"
#include "core/components/stacks/time_limit.h"
#include "core/components/stacks/transfer.h"
#include "core/components/stacks/working_dir.h"
#include "core/components/stacks/zvcorerpc/panics.h"
#include "internal/config/config.h"
#include "lib/base/context.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stream {
class Stream;
}  // namespace zvk::stream
namespace zvk::json {
class Writer;
}  // namespace zvk::json

namespace zvk::stacks {

// Marks a job whose diagnostics hold an error; recognised by identity: a status gets no error
// text when the job error is this very value.
inline const Error errDiagnostics("see diagnostics for error information");
inline const Error errZorvaneCLIPackageUnverifyable(
    "given Zorvane CLI package has no supported checksum formats");

// Joins the present errors one per line, in order; none present gives none. A single present
// error is returned as it is, so that errDiagnostics alone stays recognisable.
std::optional<Error> combineErrors(std::initializer_list<std::optional<Error>> parts);

// `text` as it may leave the machine: paths named relative to the job's working directory
// `job_dir`, other paths of the agent's data directory by their last element.
std::string textForService(std::string_view text, const std::string& job_dir);

// The bundle diagnostics of a hand-written job's result as the framework sees them, their texts
// as they may leave the machine.
std::vector<orchestrate::JobDiagnostic> jobDiagnosticsOf(const sourcebundle::Diagnostics& diags,
                                                         const workingDir& dir);

// Writes "diags" with the records of `diags` (nothing when there are none), their snippets read
// from the bundle extracted into the job's working directory; when that bundle cannot be opened,
// the records end with the "Error preparing response" diagnostic. With `always_open_bundle` the
// bundle is opened even when there are no diagnostics, so that a missing bundle is reported.
void writeResponseDiagnostics(json::Writer& w, const sourcebundle::Diagnostics& diags,
                              const workingDir& dir, bool always_open_bundle = false);

// The "Configuration too large" diagnostic of a bundle archive over its size limit.
std::shared_ptr<const sourcebundle::Diagnostic> configurationTooLargeDiagnostic();

// Runs `fn` when the scope ends.
class deferred {
 public:
  explicit deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~deferred() {
    if (fn_) fn_();
  }
  deferred(const deferred&) = delete;
  deferred& operator=(const deferred&) = delete;

 private:
  std::function<void()> fn_;
};

// What the framework uses of a decoded job.
class stackJob {
 public:
  virtual ~stackJob() = default;
  virtual std::optional<url::URL> uiEventStreamURL() const = 0;
  // The job's orchestrator (none: no orchestration) and its settings (none: not given).
  virtual std::pair<std::shared_ptr<orchestrate::Orchestrator>, std::optional<orchestrationConfig>>
  orchestration() const = 0;
  virtual std::string stackOperationID() const = 0;
  // The data of the "running" status.
  [[nodiscard]] virtual Result<structs::JSONMap> forAgentIntermediateStatus() const = 0;
  virtual std::string jobTypeName() const = 0;
};

// What the framework uses of a job's result.
class stackJobResult {
 public:
  virtual ~stackJobResult() = default;
  virtual std::vector<orchestrate::JobDiagnostic> diagnostics() const = 0;
  // The operation's change description, or null.
  virtual const changeDescription* changeDescriptionOf() const = 0;
  // Keeps the rule set results and appends the evaluation diagnostics to the result's own.
  virtual void reportOrchestrationResult(std::vector<orchestrate::RuleSetResult> results,
                                         const vsk::Diagnostics& diags) = 0;
  [[nodiscard]] virtual Result<structs::JSONMap> forAgentResponse() const = 0;
  virtual std::string jobTypeName() const = 0;
};

// Takes the crashes recorded from the core RPC server processes; the stack job results implement
// it by adding an error diagnostic.
class PanicReporter {
 public:
  virtual ~PanicReporter() = default;
  virtual void ReportPanic(const zvcorerpc::Panic& panic) = 0;
};

// Hands every crash recorded so far by the process-wide panic recorder to `reporter`, in no
// fixed order. The job executions call it when they end.
void reportPanics(PanicReporter& reporter);

enum class signalType : int32_t { cancel = 0 };

// A decoded signal of the three kinds.
struct stackSignal {
  signalType type = signalType::cancel;
  std::string operationID;
  const std::string& stackOperationID() const { return operationID; }
  std::string_view signalTypeTracingName() const {
    return type == signalType::cancel ? "cancel" : "unknown";
  }
};

// The running job as signals see it.
class activeJob {
 public:
  activeJob(std::shared_ptr<stackJob> job, CancelFunc cancel, telemetry::Telemetry tel);
  const std::shared_ptr<stackJob>& job() const { return job_; }
  void Cancel() const { cancel_(); }
  const telemetry::Telemetry& Telemetry() const { return telemetry_; }
  // Done once the job has ended.
  const zvk::Context& done() const { return done_; }

 private:
  friend class activeJobSlot;
  std::shared_ptr<stackJob> job_;
  CancelFunc cancel_;
  zvk::Context done_;
  CancelFunc close_done_;
  telemetry::Telemetry telemetry_;
};

// Holds at most one running job. Lock order: the slot's mutex is taken alone; functions run
// under it must not wait for the job.
class activeJobSlot {
 public:
  // Fails with "already executing another job"; otherwise returns the end function, which the
  // caller runs exactly once when the job is over.
  [[nodiscard]] Result<std::function<void()>> StartTrackingJob(telemetry::Telemetry tel,
                                                               std::shared_ptr<stackJob> job,
                                                               CancelFunc cancel);
  [[nodiscard]] Result<void> WithActiveJob(const std::function<Result<void>(activeJob&)>& fn);
  // The running job's done signal; a done context when idle.
  zvk::Context ActiveJobDone();
  // Cancels the running job and waits for it at most `timeout`, without holding the lock.
  [[nodiscard]] Result<void> GracefulShutdown(std::chrono::nanoseconds timeout);
  // A component's ForceCancel: logs `message` on the running job's telemetry and cancels the
  // job; "there is no active job" when idle.
  [[nodiscard]] Result<void> ForceCancel(std::string_view message);

 private:
  std::mutex mu_;
  std::shared_ptr<activeJob> active_;
};

// A job's UI event stream and the sender writing to it: without a URL, or when the stream cannot
// be opened (logged as an error), no stream and a sender that drops events.
struct uiEventStream {
  std::shared_ptr<stream::Stream> events;
  std::shared_ptr<Sender> sender;
};
uiEventStream openUIEventStream(const telemetry::Telemetry& tel, const std::optional<url::URL>& u,
                                const std::string& temp_dir, std::string_view description);

// Under the slot lock: refuses a signal whose id is not the active job's ("signal is not for the
// currently-active job"), logs "Received signal" and times `fn` as "handle_signal".
[[nodiscard]] Result<void> withSignalledJob(activeJobSlot& slot, const std::string& id,
                                            const std::string& name,
                                            const std::function<Result<void>(activeJob&)>& fn);
// What a cancel signal does to the job it is for: cancels it.
Result<void> cancelSignalledJob(activeJob& aj);

// How a component that runs one job at a time without the plan and apply kind (prepare, source
// bundle) takes in a job.
struct slottedJobSteps {
  std::string jobType;    // the type of the "invalid" status
  std::string idKey;      // the job data key of the id that the "invalid" status names
  std::string decodeLog;  // the trace line that shows the job data
  // The job data as that line shows it.
  std::function<std::string(const nlohmann::json&)> redact;
  std::function<Result<std::shared_ptr<stackJob>>(const structs::Job&, const workingDir&)> decode;
  // The job's work under a context that a cancel ends; it reports the final status itself.
  std::function<Result<void>(const Context& job_ctx, stackJob& job, Sender& sender)> workload;
};

// A component that runs one job at a time through executeSlottedJob: the agent's
// configuration, the component's work directory, how its jobs' time limits are laid over their
// contexts and the slot of its one job.
class slottedComponent : public components::Component {
 public:
  slottedComponent(std::shared_ptr<const config::Config> agentConfig, std::string workDir,
                   jobTimeLimit timeLimit = WithTimeout)
      : agentConfig_(std::move(agentConfig)),
        workDir_(std::move(workDir)),
        timeLimit_(std::move(timeLimit)) {}
  // Cancels the running job and waits for it at most 5 seconds.
  Result<void> Cleanup() override { return job_.GracefulShutdown(std::chrono::seconds(5)); }

 protected:
  std::shared_ptr<const config::Config> agentConfig_;
  std::string workDir_;
  jobTimeLimit timeLimit_;
  activeJobSlot job_;
};

// A component's Execute: makes a working directory beneath `work_dir` (removed at the end), logs
// the job data (at trace, through `redact`) and decodes it, reporting an invalid job; opens the
// job's UI event stream, takes the job's place in `slot`, reports "running" and runs the
// workload in the trace "Handle <jobType> job workload".
[[nodiscard]] Result<void> executeSlottedJob(activeJobSlot& slot, const std::string& work_dir,
                                             const structs::Job& raw,
                                             const components::JobStatusChan& statuses,
                                             const components::Telemetry& tel,
                                             const slottedJobSteps& steps);

// Status reporting on the job status channel.
void reportJobInvalid(const components::JobStatusChan& ch, const std::string& job_type,
                      const structs::JSONMap& raw_data, const std::string& id_key,
                      const Error& err);
[[nodiscard]] Result<void> reportIntermediateJobStatus(const components::JobStatusChan& ch,
                                                       const stackJob& job,
                                                       const std::string& status);
// `work_dir`, the job's working directory: the error text names paths relative to it.
void reportJobResult(const zvk::Context& job_ctx, const components::JobStatusChan& ch,
                     const stackJobResult* result, const std::optional<Error>& err,
                     const telemetry::Telemetry& tel, const std::string& work_dir = {});
void reportJobResultInner(const components::JobStatusChan& ch, const std::string& status,
                          const stackJobResult* result, const std::optional<Error>& err,
                          const std::string& work_dir = {});

// A kind's job result with its error; the result may be absent only with an error.
struct executeOutcome {
  std::shared_ptr<stackJobResult> result;
  std::optional<Error> err;
};

using artifactSaver = std::function<Result<void>(const zvk::Context&, const telemetry::Telemetry&,
                                                 stackJob&, stackJobResult&, Sender&)>;

struct jobExecutionEvents {
  const Event* Started = nullptr;
  const Event* Completed = nullptr;
  std::string OrchestrationEventType;
};

// What a kind supplies to the component.
struct jobKind {
  std::string jobTypeName;
  std::function<Result<std::shared_ptr<stackJob>>(const structs::Job&, const workingDir&,
                                                  const config::Config&)>
      decodeJob;
  std::function<executeOutcome(const zvk::Context&, const telemetry::Telemetry&, stackJob&, Sender&,
                               const std::string& zv_cache_dir)>
      executeJob;
  std::function<Result<stackSignal>(const structs::JobSignal&)> decodeSignal;
  // May be absent.
  std::function<Result<void>(const zvk::Context&, const telemetry::Telemetry&, const stackSignal&,
                             activeJob&)>
      handleSignal;
  artifactSaver saveResultArtifacts;           // may be absent; runs whenever there is a result
  artifactSaver saveResultArtifactsOnSuccess;  // may be absent; runs only without an error
  jobExecutionEvents execEvents;
};

// The one component type of the plan, apply and aggregation kinds.
class planApplyComponent final : public components::Component {
 public:
  planApplyComponent(std::shared_ptr<const config::Config> agent_config, std::string work_dir,
                     std::string zv_cache_dir, jobKind kind,
                     std::chrono::nanoseconds graceful_shutdown_timeout = {});

  Result<void> Cleanup() override;
  Result<void> Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                       components::Telemetry telemetry) override;
  Result<void> ForceCancel() override;
  std::string Name() const override { return kind_.jobTypeName; }
  Result<void> Signal(const structs::JobSignal& signal) override;

 private:
  Result<void> workload(const zvk::Context& job_ctx, const zvk::Context& saver_ctx,
                        const components::JobStatusChan& statuses, const telemetry::Telemetry& tel,
                        stackJob& job, Sender& sender, const std::string& work_dir);
  std::optional<Error> orchestrationStep(stackJob& job, stackJobResult& result, Sender& sender,
                                         bool success);

  std::shared_ptr<const config::Config> agentConfig_;
  std::string workDir_;
  std::string zvCacheDir_;
  activeJobSlot job_;
  jobKind kind_;
  std::chrono::nanoseconds gracefulShutdownTimeout_;
};

}  // namespace zvk::stacks
