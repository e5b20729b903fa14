/*
 * Takes one stack job at a time from raw request data to status messages for the service, and
 * holds the slot through which signals and shutdown reach the running job. Execute and
 * executeSlottedJob follow the same path: working directory, decoding, UI event stream, slot,
 * "running" status, then the work inside a trace. The slot's mutex guards the pointer to the
 * active job, and a separate done context tells waiters that the job has left the slot. In the
 * plan and apply path, errors from each later stage are merged into one value that decides the
 * final status. Texts are stripped of local paths and address details on their way into
 * diagnostics and final statuses.
 */
#include "core/components/stacks/framework.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/components/files.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/records.h"
#include "internal/http/http.h"
#include "internal/stream/stream.h"
#include "internal/telemetry/logger/logger.h"
#include "lib/json/writer.h"
#include "lib/url/url.h"

namespace zvk::stacks {

// Absent parts are skipped, so a caller can fold a new error into one that may be unset: {none,
// "a"} gives "a" itself, while {"a", "b"} gives a new error with the text "a\nb" that carries
// both. Once errDiagnostics is merged with another error it is no longer the same value, so its
// text then appears in the status.
std::optional<Error> combineErrors(std::initializer_list<std::optional<Error>> parts) {
  std::vector<Error> present;
  for (const auto& p : parts) {
    if (p) present.push_back(*p);
  }
  if (present.empty()) return std::nullopt;
  if (present.size() == 1) return present.front();
  std::string text;
  for (const Error& e : present) {
    if (!text.empty()) text.push_back('\n');
    text += e.Message();
  }
  return Error(std::move(text), std::move(present));
}

// Three parent steps lead from the job's directory to the data directory: /data/component/x/job1
// gives /data. An empty `job_dir` means no paths are rewritten and only addresses are redacted.
std::string textForService(std::string_view text, const std::string& job_dir) {
  // Addresses lose their user information and query.
  if (job_dir.empty()) return url::RedactText(text);
  // A job's directory is <data-dir>/component/<component>/<job>.
  const std::filesystem::path dir = std::filesystem::path(job_dir).lexically_normal();
  // A normalised path keeps a trailing slash, and "/data/component/x/job1/" has no file name.
  // Taking its parent drops the slash; otherwise the three parent steps below would stop at
  // /data/component.
  const std::filesystem::path base = dir.has_filename() ? dir : dir.parent_path();
  return url::RedactText(
      components::RelativePaths(text, base, base.parent_path().parent_path().parent_path()));
}

std::vector<orchestrate::JobDiagnostic> jobDiagnosticsOf(const sourcebundle::Diagnostics& diags,
                                                         const workingDir& dir) {
  std::vector<orchestrate::JobDiagnostic> out;
  for (const auto& d : diags) {
    orchestrate::JobDiagnostic j;
    // Severities other than error and warning fall to kOther. Only kError makes the workload treat
    // a job without an error of its own as failed.
    j.severity = d->Severity() == sourcebundle::DiagError     ? orchestrate::JobDiagnostic::kError
                 : d->Severity() == sourcebundle::DiagWarning ? orchestrate::JobDiagnostic::kWarning
                                                              : orchestrate::JobDiagnostic::kOther;
    j.Summary = textForService(d->Description().Summary, dir.BasePath());
    j.Detail = textForService(d->Description().Detail, dir.BasePath());
    out.push_back(std::move(j));
  }
  return out;
}

// Emits a key and an array, so `w` must be inside an open object. No key is written when the
// record conversion yields nothing.
void writeResponseDiagnostics(json::Writer& w, const sourcebundle::Diagnostics& diags,
                              const workingDir& dir, bool always_open_bundle) {
  if (diags.empty() && !always_open_bundle) return;
  // Works on a copy because a failed bundle opening adds a diagnostic, and the caller's list must
  // stay as it is.
  sourcebundle::Diagnostics all = diags;
  std::optional<sourcebundle::Bundle> bundle;
  if (auto b = sourcebundle::OpenDir(dir.SourceBundleRootDir())) {
    bundle = std::move(*b);
  } else {
    // Failing to open the bundle does not stop the response: `bundle` stays empty, the conversion
    // below gets a null pointer, and this entry goes out with the others.
    all.push_back(std::make_shared<diagnostics::sourcelessDiagnostic>(
        sourcebundle::DiagError, "Error preparing response",
        fmt::format("Opening source bundle failed: {}", b.error().Message())));
  }
  if (auto records = diagnostics::diagnosticsForJSONResponse(all, bundle ? &*bundle : nullptr)) {
    w.Key("diags").BeginArray();
    for (auto& r : *records) {
      r.Summary = textForService(r.Summary, dir.BasePath());
      r.Detail = textForService(r.Detail, dir.BasePath());
      // A record without a source position has no range. Where there is one, its file name and
      // source text are cleaned like the messages, since both end up in the response.
      if (r.Range) {
        r.Range->Filename = textForService(r.Range->Filename, dir.BasePath());
        r.Range->Source = textForService(r.Range->Source, dir.BasePath());
      }
      diagnostics::WriteJSON(w, r);
    }
    w.EndArray();
  }
}

std::shared_ptr<const sourcebundle::Diagnostic> configurationTooLargeDiagnostic() {
  return std::make_shared<diagnostics::sourcelessDiagnostic>(
      sourcebundle::DiagError, "Configuration too large",
      "The overall stack configuration, including all of its dependencies, is too large.\n\n"
      "If some source files are from a large monorepo, consider excluding irrelevant "
      "subtrees of that repository using a .zorvaneignore file.");
}

// --- slot ---

activeJob::activeJob(std::shared_ptr<stackJob> job, CancelFunc cancel, telemetry::Telemetry tel)
    : job_(std::move(job)), cancel_(std::move(cancel)), telemetry_(std::move(tel)) {
  // The done context hangs off the background context and not off the job's own, so cancelling the
  // job does not mark it as done. Only the end function from StartTrackingJob closes it.
  auto [done, close] = WithCancel(Background());
  done_ = done;
  close_done_ = close;
}

// A second job is refused at once and does not wait for the first. The returned function captures
// the slot by pointer, so the slot must outlive it, and it shares ownership of the active job.
Result<std::function<void()>> activeJobSlot::StartTrackingJob(telemetry::Telemetry tel,
                                                              std::shared_ptr<stackJob> job,
                                                              CancelFunc cancel) {
  std::lock_guard lock(mu_);
  if (active_) return Fail("already executing another job");
  auto aj = std::make_shared<activeJob>(std::move(job), std::move(cancel), std::move(tel));
  active_ = aj;
  return std::function<void()>([this, aj] {
    std::lock_guard end_lock(mu_);
    // Compares by identity. Running the end function twice, or after another job took the slot,
    // ends the process, because the one-job rule would already be broken.
    if (active_ != aj) {
      std::fputs("current job stolen while executing\n", stderr);
      std::abort();
    }
    // Closing done and clearing the slot happen under one lock, so no caller of the slot can see a
    // finished job still in place.
    aj->close_done_();
    active_.reset();
  });
}

// The mutex is held while `fn` runs, so the job cannot leave the slot under it. In return `fn`
// must be short and must not call back into this slot, since the mutex is not recursive.
Result<void> activeJobSlot::WithActiveJob(const std::function<Result<void>(activeJob&)>& fn) {
  std::lock_guard lock(mu_);
  if (!active_) return Fail("there is no active job");
  return fn(*active_);
}

zvk::Context activeJobSlot::ActiveJobDone() {
  std::lock_guard lock(mu_);
  if (active_) return active_->done_;
  // When idle, a context that is already cancelled is returned, so a waiter goes on immediately
  // instead of blocking for a job that does not exist.
  auto [closed, close] = WithCancel(Background());
  close();
  return closed;
}

// An idle slot counts as a successful shutdown. Otherwise cancellation is only a request, and
// success means that the job's end function ran within `timeout`.
Result<void> activeJobSlot::GracefulShutdown(std::chrono::nanoseconds timeout) {
  std::shared_ptr<activeJob> aj;
  {
    std::lock_guard lock(mu_);
    if (!active_) return {};
    // This shared pointer keeps the done context and the telemetry alive after the job's end
    // function has cleared the slot.
    aj = active_;
    aj->Cancel();
  }
  // Not under the lock: the job's end function takes it to close `done`.
  if (aj->done_.WaitFor(timeout)) return {};
  aj->telemetry_.LogWarn("active job took too long to cancel");
  // The job is not removed on a timeout: it stays in the slot until its own end function runs.
  return Fail("active job took too long to cancel");
}

// --- statuses ---

namespace {

// The error text is redacted here for every status sent through this helper. Paths are not
// handled, so callers shorten them beforehand. The outcome of the send is dropped, so a status
// never fails the job.
void sendStatus(const components::JobStatusChan& ch, std::string type, std::string status,
                std::string error, structs::JSONMap data) {
  auto st = std::make_shared<structs::JobStatus>();
  st->Type = std::move(type);
  st->Status = std::move(status);
  st->Error = url::RedactText(error);
  st->Data = std::move(data);
  (void)ch.Send(std::move(st));
}

structs::JSONMap pairData(const std::string& key, const std::string& value) {
  // The inner braces make an object with one member, such as {"id_key": "op-1"}, and not an array
  // of two strings.
  return *structs::JSONMap::FromJSON(nlohmann::json{{key, value}});
}

}  // namespace

void reportPanics(PanicReporter& reporter) {
  for (const zvcorerpc::Panic& p : zvcorerpc::Panics()) reporter.ReportPanic(p);
}

void reportJobInvalid(const components::JobStatusChan& ch, const std::string& job_type,
                      const structs::JSONMap& raw_data, const std::string& id_key,
                      const Error& err) {
  structs::JSONMap data;
  // Decoding has failed, so the id is read from the raw data. If it is missing or empty, the
  // status still goes out, with no data.
  if (auto id = raw_data.String(id_key); id && !id->empty()) data = pairData(id_key, *id);
  sendStatus(ch, job_type, "invalid", fmt::format("invalid job request data: {}", err.Message()),
             std::move(data));
}

// Fails only when the job cannot build its data. Both execution paths then return before any work
// starts.
Result<void> reportIntermediateJobStatus(const components::JobStatusChan& ch, const stackJob& job,
                                         const std::string& status) {
  auto data = job.forAgentIntermediateStatus();
  if (!data) return Fail(Errorf("failed to prepare status update data: {}", data.error()));
  sendStatus(ch, job.jobTypeName(), status, "", std::move(*data));
  return {};
}

namespace {

// The error text goes to the service: paths in it are named relative to `work_dir`, the job's
// working directory, when it is given.
void reportInner(const components::JobStatusChan& ch, const std::string& job_type,
                 const std::string& status, const stackJobResult* result,
                 const std::optional<Error>& err, const std::string& work_dir) {
  // For errDiagnostics the text is left empty, because the diagnostics in the response data
  // already explain the failure.
  std::string text = err && !err->SameAs(errDiagnostics) ? err->Message() : "";
  text = textForService(text, work_dir);
  // The result's own type name wins. The exported reporters pass an empty `job_type` and rely on
  // this.
  const std::string type = result ? result->jobTypeName() : job_type;
  auto data = result ? result->forAgentResponse() : Result<structs::JSONMap>();
  // A response that cannot be built overrides the intended status: "finished" or "canceled"
  // becomes "errored", and this message replaces the job's own error text.
  if (!data) {
    sendStatus(ch, type, "errored",
               fmt::format("failed to prepare response data: {}", data.error().Message()), {});
    return;
  }
  sendStatus(ch, type, status, std::move(text), std::move(*data));
}

void reportResult(const zvk::Context& job_ctx, const components::JobStatusChan& ch,
                  const std::string& job_type, const stackJobResult* result,
                  const std::optional<Error>& err, const telemetry::Telemetry& tel,
                  const std::string& work_dir) {
  // Cancellation is tested first because a cancelled job often ends with an error as well. That
  // error is only logged, and the status says "canceled" without a text. This also holds for a job
  // that completed its work just before the cancel arrived, so the job context must not be
  // cancelled for clean-up before this call.
  if (job_ctx.Err()) {
    tel.LogError("job cancelled", "error", err ? err->Message() : std::string());
    reportInner(ch, job_type, "canceled", result, std::nullopt, work_dir);
  } else if (err) {
    tel.LogError("job failed", "error", err->Message());
    reportInner(ch, job_type, "errored", result, err, work_dir);
  } else {
    tel.LogTrace("job succeeded");
    reportInner(ch, job_type, "finished", result, std::nullopt, work_dir);
  }
}

}  // namespace

void reportJobResultInner(const components::JobStatusChan& ch, const std::string& status,
                          const stackJobResult* result, const std::optional<Error>& err,
                          const std::string& work_dir) {
  // With no job type given, the status takes its type from the result; a null result leaves the
  // type empty.
  reportInner(ch, "", status, result, err, work_dir);
}

void reportJobResult(const zvk::Context& job_ctx, const components::JobStatusChan& ch,
                     const stackJobResult* result, const std::optional<Error>& err,
                     const telemetry::Telemetry& tel, const std::string& work_dir) {
  reportResult(job_ctx, ch, "", result, err, tel, work_dir);
}

// The sender is set on every path, so callers dereference it without a check, whereas `events` may
// be null. A stream that cannot be opened never fails the job.
uiEventStream openUIEventStream(const telemetry::Telemetry& tel, const std::optional<url::URL>& u,
                                const std::string& temp_dir, std::string_view description) {
  uiEventStream out{nullptr, NewDiscardSender()};
  if (!u) return out;
  auto s = stream::New(stream::StreamOptions{.Telemetry = tel,
                                             .HttpClient = http::NewClient(tel.logger()),
                                             .Url = u->String(),
                                             .TempDir = temp_dir,
                                             .TraceDescription = std::string(description)});
  if (!s) {
    tel.LogError("failed to configure UI event stream", "error", s.error().Message());
    return out;
  }
  out.events = *s;
  out.sender = NewJSONStreamSender(out.events);
  return out;
}

// --- component ---

planApplyComponent::planApplyComponent(std::shared_ptr<const config::Config> agent_config,
                                       std::string work_dir, std::string zv_cache_dir, jobKind kind,
                                       std::chrono::nanoseconds graceful_shutdown_timeout)
    : agentConfig_(std::move(agent_config)),
      workDir_(std::move(work_dir)),
      zvCacheDir_(std::move(zv_cache_dir)),
      kind_(std::move(kind)),
      gracefulShutdownTimeout_(graceful_shutdown_timeout) {}

// A timeout of zero stands for "not given" and becomes 5 seconds. Other values are passed on as
// they are.
Result<void> planApplyComponent::Cleanup() {
  auto timeout =
      gracefulShutdownTimeout_.count() == 0 ? std::chrono::seconds(5) : gracefulShutdownTimeout_;
  return job_.GracefulShutdown(timeout);
}

// An error returned from here means that the job did not get to its work. Failures during the work
// travel in the final status, and the call itself then succeeds.
Result<void> planApplyComponent::Execute(const structs::Job& raw,
                                         const components::JobStatusChan& statuses,
                                         components::Telemetry tel) {
  auto dir = newTempWorkingDir(workDir_, "job");
  if (!dir) return Fail(Errorf("failed creating work directory: {}", dir.error()));
  // Clean-ups run in reverse order of these guards: the slot, the job context, the stream, the
  // working directory.
  deferred remove_dir([d = *dir] { (void)d.CloseAndRemove(); });

  // Decoding comes before the stream is opened because the stream's address is part of the decoded
  // job.
  auto job = kind_.decodeJob(raw, *dir, *agentConfig_);
  if (!job) {
    reportJobInvalid(statuses, kind_.jobTypeName, raw.Data, "stack_plan_operation_id", job.error());
    return Fail(Error(url::RedactText(fmt::format("invalid job: {}", job.error().Message()))));
  }

  // The stream uses the job's working directory for its temporary files, so its guard must be
  // declared after the one that removes the directory, and so runs before it.
  uiEventStream ui =
      openUIEventStream(tel, (*job)->uiEventStreamURL(), dir->BasePath(), "Stream planning events");
  std::shared_ptr<stream::Stream>& events = ui.events;
  std::shared_ptr<Sender>& sender = ui.sender;
  deferred close_stream([&events] {
    if (events) (void)events->Close();
  });

  // The savers run under a context without the job's cancellation: a cancelled job still
  // uploads what it reached. It carries the same values as the job context.
  zvk::Context values_ctx = Background();
  auto [job_ctx, cancel] = WithCancel(values_ctx);
  deferred cancel_job([cancel = cancel] { cancel(); });

  auto end = job_.StartTrackingJob(tel, *job, cancel);
  // When the slot is taken, the guards so far clean up this job's own resources. The tracking
  // guard does not exist yet, so the job that holds the slot is left alone.
  if (!end) return Fail(end.error());
  // As the last guard it runs first: done closes and the slot is free before the stream is closed
  // and the directory removed. Code waiting on done must not assume that the directory is gone.
  deferred end_tracking(*end);

  if (auto r = reportIntermediateJobStatus(statuses, **job, "running"); !r) {
    return Fail(Errorf("failed to report running status: {}", r.error()));
  }
  return tel.Trace(fmt::format("Handle {} job workload", kind_.jobTypeName), [&]() {
    return workload(job_ctx, values_ctx, statuses, tel, **job, *sender, dir->BasePath());
  });
}

Result<void> planApplyComponent::workload(const zvk::Context& job_ctx,
                                          const zvk::Context& saver_ctx,
                                          const components::JobStatusChan& statuses,
                                          const telemetry::Telemetry& tel, stackJob& job,
                                          Sender& sender, const std::string& work_dir) {
  // The one failure that this method returns. From here on, problems are collected in `err` and
  // reported. The kind must set both event pointers, as they are dereferenced without a check.
  if (auto r = sender.SendEvent(*kind_.execEvents.Started); !r) {
    return Fail(Errorf("marking start of UI event stream: {}", r.error()));
  }
  executeOutcome out = kind_.executeJob(job_ctx, tel, job, sender, zvCacheDir_);
  std::optional<Error> err = out.err;
  // A job can return no error and still carry error diagnostics. It is then marked with exactly
  // errDiagnostics, the value that reportInner recognises, and one such diagnostic is enough.
  if (!err && out.result) {
    for (const auto& d : out.result->diagnostics()) {
      if (d.severity == orchestrate::JobDiagnostic::kError) {
        err = errDiagnostics;
        break;
      }
    }
  }
  if (out.result) {
    stackJobResult& result = *out.result;
    // Runs even for a failed job that has a result. Its own failure counts at once: after a failed
    // upload `err` is set, the success-only saver below is skipped and the orchestration rules see
    // an unsuccessful job.
    if (kind_.saveResultArtifacts) {
      if (auto r = kind_.saveResultArtifacts(saver_ctx, tel, job, result, sender); !r) {
        err = combineErrors({err, r.error()});
      }
    }
    if (kind_.saveResultArtifactsOnSuccess && !err) {
      if (auto r = kind_.saveResultArtifactsOnSuccess(saver_ctx, tel, job, result, sender); !r) {
        err = combineErrors({err, r.error()});
      }
    }
    if (job.orchestration().first) {
      // Taken after both savers, so the rules judge the outcome including the uploads. Errors
      // added later do not change it.
      const bool success = !err;
      auto r = tel.Trace("Orchestrate", [&]() -> Result<void> {
        if (auto e = orchestrationStep(job, result, sender, success)) return Fail(*e);
        return {};
      });
      if (!r) err = combineErrors({err, r.error()});
    }
  }
  // Sent after failures too, so that the stream's start has a matching end. If sending fails, a
  // job that was otherwise successful is reported as "errored".
  if (auto r = sender.SendEvent(*kind_.execEvents.Completed); !r) {
    err = combineErrors({err, Errorf("marking end of UI event stream: {}", r.error())});
  }
  reportResult(job_ctx, statuses, kind_.jobTypeName, out.result.get(), err, tel, work_dir);
  return {};
}

std::optional<Error> planApplyComponent::orchestrationStep(stackJob& job, stackJobResult& result,
                                                           Sender& sender, bool success) {
  (void)sender.SendEvent(EvtOrchestrateStarted);
  // The guard sends the completion event on each return path, so even disabled orchestration and a
  // failed context show a start and an end.
  deferred complete([&sender] { (void)sender.SendEvent(EvtOrchestrateComplete); });
  auto [orchestrator, settings] = job.orchestration();
  if (settings && settings->disable) return std::nullopt;
  auto ctx = orchestrator->Context(result.changeDescriptionOf(), result.diagnostics(), success);
  // Only a failure to build the context becomes a job error. Evaluation diagnostics go into the
  // result below and leave the job's error unset, since the check for error diagnostics has
  // already run.
  if (!ctx) return ctx.error();
  const std::string& op = kind_.execEvents.OrchestrationEventType;
  (void)sender.SendEvent(EvtOrchestrateContext(op, *ctx));
  auto [results, diags] = orchestrator->Evaluate(*ctx);
  // Must happen before the final status, whose data is built from the result. `results` is copied
  // into the call because the loop below still sends one event for each entry.
  result.reportOrchestrationResult(results, diags);
  for (const orchestrate::RuleSetResult& r : results) {
    (void)sender.SendEvent(EvtOrchestrateResult(op, r));
  }
  return std::nullopt;
}

// The checks run in order: the signal must decode, a job must be active, its id must match, and
// only then is a missing handler reported.
Result<void> planApplyComponent::Signal(const structs::JobSignal& raw) {
  auto sig = kind_.decodeSignal(raw);
  if (!sig) return Fail(Errorf("invalid signal: {}", sig.error()));
  return withSignalledJob(job_, sig->stackOperationID(), std::string(sig->signalTypeTracingName()),
                          [&](activeJob& aj) -> Result<void> {
                            if (!kind_.handleSignal) {
                              return Fail("job is not expecting any signals");
                            }
                            // The handler gets a background context, so cancelling the job, which
                            // may be what the handler does, does not cut the handler short.
                            return kind_.handleSignal(Background(), aj.Telemetry(), *sig, aj);
                          });
}

// `fn` runs with the slot's mutex held, so it may cancel the job but must not wait for its end:
// the end function needs the same mutex.
Result<void> withSignalledJob(activeJobSlot& slot, const std::string& id, const std::string& name,
                              const std::function<Result<void>(activeJob&)>& fn) {
  return slot.WithActiveJob([&](activeJob& aj) -> Result<void> {
    if (id != aj.job()->stackOperationID()) {
      return Fail("signal is not for the currently-active job");
    }
    aj.Telemetry().LogInfo("Received signal", "signal", name);
    metrics::Timer timer =
        aj.Telemetry().StartTimer("handle_signal", {metrics::WithAttribute("signal", name)});
    // The guard records the time whether `fn` succeeds or fails. It refers to `timer`, which
    // therefore has to be declared before it.
    deferred record([&timer] { timer.Record(); });
    return fn(aj);
  });
}

// Follows the same steps as planApplyComponent::Execute, but sends no start or completion events
// and leaves the final status to the workload.
Result<void> executeSlottedJob(activeJobSlot& slot, const std::string& work_dir,
                               const structs::Job& raw, const components::JobStatusChan& statuses,
                               const components::Telemetry& tel, const slottedJobSteps& steps) {
  auto dir = newTempWorkingDir(work_dir, "job");
  if (!dir) return Fail(Errorf("failed creating work directory: {}", dir.error()));
  // Clean-ups run in reverse order of these guards: the slot, the job context, the stream, the
  // working directory.
  deferred remove_dir([d = *dir] { (void)d.CloseAndRemove(); });

  const auto hide = logger::MakeRedactor({[redact = steps.redact](const mvlog::Value& v) {
    // With the last argument false, a parse failure gives a discarded value instead of an
    // exception. Such text is shown as "[redacted]", so data that `redact` could not go through is
    // never logged raw.
    auto parsed = nlohmann::json::parse(mvlog::Text(v), nullptr, false);
    return mvlog::Value(parsed.is_discarded() ? std::string("[redacted]") : redact(parsed));
  }});
  // Logged before decoding, so that the data of a job rejected as invalid can be traced too.
  tel.LogTrace(steps.decodeLog, "rawJob", hide, raw.Data.JSON().dump());
  auto job = steps.decode(raw, *dir);
  if (!job) {
    reportJobInvalid(statuses, steps.jobType, raw.Data, steps.idKey, job.error());
    return Fail(Error(url::RedactText(fmt::format("invalid job: {}", job.error().Message()))));
  }

  uiEventStream ui = openUIEventStream(tel, (*job)->uiEventStreamURL(), dir->BasePath(),
                                       "Stream preparation events");
  deferred close_stream([&ui] {
    if (ui.events) (void)ui.events->Close();
  });

  // The workload gets only this context. Work that has to go on after a cancel, such as uploads,
  // needs a context of its own there.
  auto [job_ctx, cancel] = WithCancel(Background());
  deferred cancel_job([cancel = cancel] { cancel(); });
  auto end = slot.StartTrackingJob(tel, *job, cancel);
  if (!end) return Fail(end.error());
  deferred end_tracking(*end);

  if (auto r = reportIntermediateJobStatus(statuses, **job, "running"); !r) {
    return Fail(Errorf("failed to report running status: {}", r.error()));
  }
  const Context jctx = job_ctx;
  return tel.Trace(fmt::format("Handle {} job workload", steps.jobType),
                   [&]() { return steps.workload(jctx, **job, *ui.sender); });
}

// Only requests the cancellation and always succeeds. It returns without waiting, which makes it
// fit to run under the slot's lock.
Result<void> cancelSignalledJob(activeJob& aj) {
  aj.Cancel();
  return {};
}

// Unlike GracefulShutdown, this returns as soon as the cancel is requested, and an idle slot is an
// error here.
Result<void> activeJobSlot::ForceCancel(std::string_view message) {
  return WithActiveJob([message](activeJob& aj) -> Result<void> {
    aj.Telemetry().LogInfo(message);
    aj.Cancel();
    return {};
  });
}

Result<void> planApplyComponent::ForceCancel() {
  return job_.ForceCancel("Force canceling current stack operation");
}

}  // namespace zvk::stacks
