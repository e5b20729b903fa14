// The core program's one value: it registers the agent with the service, polls for jobs, hands
// each job to the component for its type, and keeps the service informed of the agent's and the
// running job's status. The launcher drives it through the core plugin interface: Initialize
// once, then HandleNextJob and Error in a loop, and Shutdown at the end.
//
// Tasks: the launcher's calls (each in a thread of its own; one job at a time under the job
// lock), the status task (the only sender of status updates), the metrics task, one polling task
// per HandleNextJob and one profiler task per job.
//
// Lock order: shutdown_mu_ before init_mu_, interrupt_mu_ and job_mu_; nothing that runs under
// job_mu_ takes shutdown_mu_. status_mu_ also covers queuing a status (it may wait for room while
// held). err_mu_, current_job_mu_, retry_after_mu_ and wake_mu_ are leaves; so is the stop
// machine's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/components/component.h"
#include "core/jobend.h"
#include "core/structs/structs.h"
#include "internal/config/config.h"
#include "internal/config/datadir_lock.h"
#include "internal/plugin/plugin.h"
#include "internal/stop/stop.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/sync.h"
#include "lib/mvlog/logger.h"
#include "lib/retryhttp/client.h"

namespace zvk::api {
class Service;
}  // namespace zvk::api

namespace zvk::rpc {
class GrpcConnector;
}  // namespace zvk::rpc

namespace zvk::core {

// Makes one job component from the evaluated configuration and its telemetry scope.
using ComponentConstructor = std::function<Result<std::shared_ptr<components::Component>>(
    const config::Config&, telemetry::Telemetry)>;

// One job component as the core makes it: the name it is stored under (and its telemetry scope is
// named after) and its constructor.
struct ComponentSpec {
  std::string Name;
  ComponentConstructor New;
};

// The agent's job components in the order they are made: "zorvane", "policy", "ingress",
// "stack_prepare", "source_bundle", "stack_plan", "stack_apply", "stack_output_aggregation" and
// "task".
std::vector<ComponentSpec> DefaultComponents();

// The members of a job's data that identify the job in its statuses, as the job type's component
// reports them, so far as the job's data holds them: "run_id", "operation" and "run_type"
// for runs; "task_result_id" and "operation" for run tasks; the job's identifier for the other
// types ("stack_aggregate_outputs_id" for output aggregations). An identifier ("..._id") that is
// a whole number is given as its decimal text; members of other types are left out. The
// statuses the core reports for a job in place of its component carry them.
structs::JSONMap JobStatusIdentity(const structs::Job& job);

// The running-job record (kRunningJobFile), the order of a job's final pushes and what the
// next start reports: see core/jobend.h, which owns a job's end.

// The waits of the core; the defaults are the agent's, tests shorten them.
struct Timing {
  std::chrono::nanoseconds Heartbeat = std::chrono::seconds(30);       // before jitter
  std::chrono::nanoseconds NoJobWait = std::chrono::seconds(30);       // before jitter
  std::chrono::nanoseconds FetchErrorWait = std::chrono::seconds(10);  // no jitter
  // The window of the progress rule's floor rate for the body of a service answer: a body that
  // brings fewer than retryhttp::kDownloadProgress.FloorBytesPerSecond per second over this much
  // waiting is cut (and the job fetched again); one that keeps coming is never cut.
  std::chrono::nanoseconds ServiceBodyTimeout = retryhttp::kDownloadProgress.Window;
  // How long a service request waits for the answer's head once it has gone out, and for each
  // next byte of the answer's body.
  std::chrono::milliseconds ServiceHeaderTimeout = retryhttp::kDefaultResponseHeaderTimeout;
  std::chrono::nanoseconds MetricsInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds ProfilerInterval = std::chrono::seconds(1);
  // A job's last status whose push failed is sent again this many times, this far apart, within
  // the shutdown bound counted from the job's end; what is still unanswered then stays in the
  // running-job record for the next start.
  int FinalStatusRetries = 3;
  std::chrono::nanoseconds FinalStatusRetryWait = std::chrono::seconds(5);
  // Shutdown's last pushes (the job's last statuses, "idle", "exited") share this one bound,
  // counted from the end of the running job, from the start of a shutdown without a job, or from
  // the loss of the launcher; what has not got through by then is given up. After the loss of
  // the launcher, half of it is left for a cancelled job to end before it is force-cancelled.
  std::chrono::nanoseconds ShutdownPushBound = std::chrono::seconds(30);
  // How long a dialled broker connection waits for the link's gRPC server to take it.
  std::chrono::nanoseconds BrokerAcceptWait = std::chrono::milliseconds(100);
};

struct Options {
  // Where the core's log lines go; absent: standard output. The program passes the plugin's
  // standard output handle, whose bytes travel to the launcher.
  std::shared_ptr<mvlog::Writer> LogOutput;
  // The job components; empty: DefaultComponents().
  std::vector<ComponentSpec> Components;
  core::Timing Timing;
};

class Core final : public coreplugin::Interface {
 public:
  explicit Core(Options options = {});
  // Shuts the core down in order if Shutdown was not called, and joins its tasks.
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The stored fatal error's text, empty when there is none.
  Result<std::string> Error() override;
  // Waits for one job and runs it; returns once every status of the job has been pushed, or at
  // once (success, no job) when polling has been interrupted.
  Result<void> HandleNextJob() override;
  // Does nothing.
  Result<void> HandleRequests() override;
  // Evaluates the configuration, builds telemetry and the HTTP client, registers the agent, makes
  // the job components, sets the agent status "idle" and starts the status and metrics tasks.
  Result<void> Initialize(const config::Config& config) override;
  // Stops polling, now and for every later HandleNextJob. A running job goes on.
  Result<void> Interrupt() override;
  // Stops the core in order (the stop machine's drain): a registration under way ends at once,
  // polling stops, a running job goes on to its end with its own retry policy, the components are
  // cleaned up, the job's last statuses, "idle" and "exited" are pushed within the shutdown
  // bound counted from the job's end (from now without a job) and telemetry is flushed. Only the
  // first call does the work; later ones wait for it.
  Result<void> Shutdown() override;
  // The agent version.
  Result<std::string> Version() override;
  // Why the start failed (a wrong configuration, a data directory another agent holds, a
  // rejected agent) or why the core holds a fatal error (stop::ExitReasonForAnswer of its
  // answer); kNone when neither.
  Result<stop::ExitReason> ExitReason() override;

  // The launcher is gone and no Shutdown will come: polling stops, a running job is cancelled
  // (force-cancelled when it has not ended within half the shutdown bound) so that its processes
  // stop and it reports its end, and the core shuts down in order, its last pushes within the
  // shutdown bound counted from this call.
  Result<void> HostGone();

  // The agent identifier from the registration receipt (empty before).
  std::string AgentID() const;

 private:
  // Polling and dispatch.
  void pollJobs(const Chan<structs::Job>& jobs);
  Result<void> runJob(const structs::Job& job);
  std::shared_ptr<components::Component> component(std::string_view job_type) const;
  std::chrono::nanoseconds jobWaitDuration();
  void setRetryAfter(std::chrono::nanoseconds d);
  void setCurrentJob(std::shared_ptr<const structs::Job> job);
  std::shared_ptr<const structs::Job> job() const;
  std::optional<Context> jobWaitCh();
  void notifyJobWait();
  void forceCancel();
  void stopJobForHostLoss();
  void handleJobSignal(const structs::JobSignal& signal);
  // Sets the status pushed at the job's end if the component has sent at most `seen_at_most`
  // statuses by then.
  void setFallbackStatus(const structs::Job& job, const std::string& error, int64_t seen_at_most);

  // Status reporting.
  void setStatus(const std::string& status);
  std::string currentStatus() const;
  void sendStatusUpdates(std::string agent_status);
  Result<void> logAndPushStatusUpdates(const std::string& agent_status,
                                       const std::shared_ptr<const structs::JobStatus>& job_status,
                                       const Context& push_ctx, const Context& retry_stop);
  // The job has ended: its statuses not yet pushed go to jobend_, which pushes its final one.
  void finishJob(std::shared_ptr<const structs::JobStatus> first);
  void handleSignal(const structs::Signal& signal);
  void handleFlashMessages(const std::vector<std::shared_ptr<structs::FlashMessage>>& messages);
  void emitMetrics();

  // Builds the broker link for the registration's broker address.
  Result<void> createGrpcConnector(const std::string& address);

  void setError(const zvk::Error& err);
  void setStartFailure(stop::ExitReason reason);
  telemetry::Telemetry tel() const;

  const Options options_;

  std::mutex init_mu_;  // held for the whole of Initialize
  bool initialize_called_ = false;
  std::atomic<bool> ready_{false};  // Initialize succeeded
  config::Config config_;
  std::unique_ptr<api::Service> service_;
  std::string agent_id_;
  mutable std::mutex tel_mu_;  // guards telemetry_ while Initialize sets it
  telemetry::Telemetry telemetry_;
  telemetry::Telemetry notice_;  // the "notice" scope of service messages
  std::map<std::string, std::shared_ptr<components::Component>, std::less<>> components_;

  std::mutex interrupt_mu_;
  bool interrupted_ = false;
  Context interrupt_ctx_;
  CancelFunc interrupt_cancel_;

  mutable std::mutex status_mu_;
  std::string status_ = "idle";
  Chan<std::string> status_ch_{8};
  components::JobStatusChan job_status_ch_{8};
  // Wakes the status task's wait for a job status when an agent status is queued.
  std::mutex wake_mu_;
  CancelFunc wake_;

  std::mutex job_mu_;           // one job at a time
  // Set after the loss of the launcher when the running job did not end after its force-cancel.
  std::atomic<bool> job_abandoned_{false};
  bool job_lock_kept_ = false;  // under job_mu_: set by Shutdown, which keeps the jobs locked out
  Context closing_ctx_;         // done when the core is destroyed
  CancelFunc closing_cancel_;

  mutable std::mutex current_job_mu_;
  std::shared_ptr<const structs::Job> current_job_;
  std::optional<std::pair<Context, CancelFunc>> job_done_;

  std::mutex retry_after_mu_;
  std::chrono::nanoseconds retry_after_{0};

  mutable std::mutex err_mu_;
  std::optional<zvk::Error> err_;
  stop::ExitReason start_failure_ = stop::ExitReason::kNone;  // under err_mu_

  // The data directory's lock, held from Initialize to the core's end (shared with the launcher's
  // when the launcher left its descriptor to the core).
  std::shared_ptr<config::DataDirLock> data_dir_lock_;

  WaitGroup wg_;  // the running job until its last status is pushed

  std::mutex shutdown_mu_;  // held for the whole of Shutdown
  bool shutdown_ = false;
  Context shutdown_ctx_;
  CancelFunc shutdown_cancel_;

  Context done_ctx_;  // done when the status task has ended
  CancelFunc done_cancel_;

  // The stop: its phases and the shutdown bound of the last pushes. Every status push runs under
  // its PushContext, done once the bound has passed.
  stop::Machine stop_;

  // The owner of a job's end: the job's statuses and their answers, the running-job record and
  // the order of the final pushes. Its lock is a leaf.
  JobEnd jobend_;

  // The broker link, when request forwarding or customer-held keys are on, and the task that
  // runs it.
  std::unique_ptr<rpc::GrpcConnector> grpc_connector_;
  std::jthread broker_task_;

  std::jthread status_task_;
  std::jthread metrics_task_;
};

}  // namespace zvk::core
