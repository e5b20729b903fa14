/*
 * Runs one apply job, from fetching its inputs to the end of the core's event stream.
 * executeApplyJob gathers the plan, the prior state and the descriptions, then starts the core;
 * executeApplyJobApply opens the plan there, starts the apply and waits for its outcome. Meanwhile
 * a reader thread folds each applied change into the shared state and descriptions through
 * foldAppliedChange, and two background tasks upload interim copies when the reader marks a
 * change. The applyJobResult ties these together, so the reader is joined and the tasks are
 * stopped before the core phase returns.
 */
#include "core/components/stacks/apply_execute.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <atomic>
#include <thread>

#include "core/components/stacks/cli_install.h"
#include "core/components/stacks/core_change_description.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/eventstream/progress.h"
#include "lib/base/stack.h"
#include "lib/base/timer.h"
#include "lib/plugin/grpc/grpc_conn.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {
namespace {

namespace apb = ::zorvane1::stacks;

// The reader's state changes are uploaded by the interim state task; this marks them.
struct applyReaderMarks {
  std::function<void()> stateChanged;
  std::function<void()> descriptionChanged;
};

// Reads the apply's event stream to its end, then hands the outcome to `queue`: the first
// description the state description refused, and a failure of the stream itself.
void readApplyEvents(grpc::ClientReaderInterface<apb::ApplyStackChanges::Event>& reader,
                     const telemetry::Telemetry& tel, applyJobResult& result,
                     changedesc::Description& apply_desc, const applyReaderMarks& marks,
                     Sender& sender, const coreOutcomeQueue& queue) {
  mvlog::LoggerPtr log = coreProgressLogger(tel);
  statedesc::StateDescription* state_desc =
      result.stateDesc ? &result.stateDesc->description() : nullptr;
  // A refusal does not end the loop: the core goes on applying, and later changes must still reach
  // the state. Only the first one is kept, to be reported at the end.
  std::optional<Error> refused;
  apb::ApplyStackChanges::Event ev;
  while (reader.Read(&ev)) {
    switch (ev.event_case()) {
      case apb::ApplyStackChanges::Event::kAppliedChange: {
        appliedChangeOutcome out =
            foldAppliedChange(ev.applied_change(), *result.newState, state_desc, apply_desc, tel);
        // Marked even when a description was refused, because foldAppliedChange updates the raw
        // state first.
        marks.stateChanged();
        if (out.descriptionAdded) marks.descriptionChanged();
        if (out.stateDescriptionError && !refused) refused = out.stateDescriptionError;
        for (const Error& e : out.undescribed) {
          result.diags.push_back(undescribedChange(e, /*applied=*/true));
        }
        break;
      }
      case apb::ApplyStackChanges::Event::kDiagnostic:
        result.diags.push_back(std::make_shared<const diagnostics::zorvaneCoreRPCDiagnostic>(
            std::make_shared<const ::zorvane1::Diagnostic>(ev.diagnostic())));
        break;
      case apb::ApplyStackChanges::Event::kProgress:
        eventstream::handlePlanOrApplyProgress(*log, ev.progress(), sender, apply_desc);
        break;
      // An event kind this code does not know is logged and skipped, so it does not fail the
      // apply.
      default:
        tel.LogWarn("ignoring unsupported Zorvane Core event type", "type_name",
                    coreEventTypeName(ev, ev.event_case()));
        break;
    }
  }
  std::optional<Error> failed;
  // Read returning false only says that the stream is over; Finish tells whether it ended well.
  if (auto st = reader.Finish(); !st.ok()) {
    failed = Errorf("during the apply operation in Zorvane Core: {}", plugin::StatusError(st));
  }
  // At most one error is sent, both causes joined into one, so it fits the queue's single slot. A
  // queue closed with nothing in it means that the apply succeeded.
  if (auto err = combineErrors({refused, failed})) (void)queue.TrySend(*err);
  queue.Close();
}

struct applyCoreInputs {
  std::vector<google::protobuf::Any> planItems;  // in plan order
  std::unique_ptr<StackState> prior;
};

// The core phase. Every call to the core uses a context that is never cancelled: the core is
// stopped explicitly when the job is cancelled or passes its time limit.
std::optional<Error> executeApplyJobApply(const Context& ctx, const telemetry::Telemetry& tel,
                                          const applyJob& job, stackCoreRun& run,
                                          applyCoreInputs in, Sender& sender,
                                          applyJobResult& result, changedesc::Description& desc,
                                          const coreRunSettings& settings, bool& stopped) {
  if (auto err = run.OpenInCore()) return err;
  zvcorerpc::StacksClient& stacks = run.stacks();
  // The interim uploads use this context too, so cancelling the job does not cut them off while
  // the core is still applying.
  const Context core_ctx = Background();

  std::vector<std::string> known_keys;
  // Copied now because in.prior is moved into result.newState further down.
  for (const auto& [key, d] : in.prior->descriptions()) known_keys.push_back(key);

  // The saved plan goes to the core item by item, in plan order.
  int64_t plan_handle = 0;
  {
    // A gRPC ClientContext serves one call only, so this call has its own, apart from apply_call.
    grpc::ClientContext call;
    apb::OpenStackPlan::Response resp;
    auto writer = stacks.OpenPlan(&call, &resp);
    if (!writer) return Error("preparing to stream plan to Zorvane Core: no stream");
    for (const auto& raw : in.planItems) {
      apb::OpenStackPlan::RequestItem item;
      *item.mutable_raw() = raw;
      (void)writer->Write(item);
    }
    (void)writer->WritesDone();
    // The results of the writes are ignored because a broken stream shows up here as a status that
    // is not OK. The response, and so the plan handle, is valid only after an OK Finish.
    if (auto st = writer->Finish(); !st.ok()) {
      return Errorf("streaming plan to Zorvane Core: {}", plugin::StatusError(st));
    }
    plan_handle = resp.plan_handle();
  }

  // Stays alive for the rest of the function: the reader depends on it, and TryCancel on it is
  // what ends the stream early.
  grpc::ClientContext apply_call;
  apb::ApplyStackChanges::Request req;
  req.set_stack_config_handle(run.stackConfigHandle());
  for (auto& key : known_keys) req.add_known_description_keys(std::move(key));
  req.set_plan_handle(plan_handle);
  req.set_dependency_locks_handle(run.locksHandle());
  req.set_provider_cache_handle(run.providerCacheHandle());
  for (const auto& [name, value] : run.inputs()) (*req.mutable_input_values())[name] = value;
  std::unique_ptr<grpc::ClientReaderInterface<apb::ApplyStackChanges::Event>> reader =
      stacks.ApplyStackChanges(&apply_call, req);
  if (!reader) return Error("starting the apply operation in Zorvane Core: no stream");
  // Ends the stream when the run leaves before the reader took it over.
  bool reader_started = false;
  // Used when the run returns before the reader thread starts, for example when the initial apply
  // description cannot be written. It cancels the call, drains what is left and calls Finish,
  // which gRPC expects once per stream. It is declared after apply_call and reader, so it runs
  // before they are destroyed.
  deferred end_stream([&] {
    if (reader_started) return;
    apply_call.TryCancel();
    apb::ApplyStackChanges::Event ignored;
    while (reader->Read(&ignored)) {
    }
    (void)reader->Finish();
  });

  // From here on the result carries a state, so saveApplyResultArtifacts will upload it even if
  // the apply fails.
  result.newState = std::make_shared<safeStackState>(std::move(in.prior));
  // A failure here is only logged, unlike one of the initial apply description below, which ends
  // the run.
  if (auto r = writeStateSnapshotAndDescriptionSafe(
          core_ctx, tel, result.newState.get(), result.stateDesc.get(), job.state.newSnapshotURL,
          job.outputs.stateDescriptionURL, sender);
      !r) {
    tel.LogError("failed to write interim state snapshot or description (ignored)", "error",
                 r.error().Message());
  }
  interimSnapshots state_task = startInterimStateSnapshots(
      core_ctx, tel, result.newState, result.stateDesc, job.state.newSnapshotURL,
      job.outputs.stateDescriptionURL, sender, settings.stateSnapshotPeriod);
  // Deferred calls run in reverse order of declaration: the description task stops first, then
  // this one, then end_stream. The task holds a reference to the sender and must not outlive this
  // function.
  deferred stop_state_task([&] { state_task.StopAndWait(); });

  auto initial = writeChangeDescription(core_ctx, tel, *result.applyDesc,
                                        job.outputs.applyDescriptionURL, /*interim=*/true);
  if (initial.err) return Errorf("writing initial apply description: {}", *initial.err);
  if (initial.attempted) (void)sender.SendEvent(EvtApplyDescriptionUpdated);

  interimSnapshots desc_task = startInterimChangeDescriptionSnapshots(
      core_ctx, tel, result.applyDesc, job.outputs.applyDescriptionURL,
      [&sender] { (void)sender.SendEvent(EvtApplyDescriptionUpdated); });
  deferred stop_desc_task([&] { desc_task.StopAndWait(); });

  coreOutcomeQueue queue(1);
  // Set before the thread starts, since the reader now calls Finish itself and end_stream must not
  // do it again.
  reader_started = true;
  const applyReaderMarks marks{.stateChanged = state_task.MarkUpdated,
                               .descriptionChanged = desc_task.MarkUpdated};
  // The reader decodes applied values, whose nesting the core decides: it runs on a job's stack.
  std::jthread reader_task([&] {
    RunWithStack(kJobStackSize,
                 [&] { readApplyEvents(*reader, tel, result, desc, marks, sender, queue); });
  });
  coreWaitOutcome waited =
      waitForCoreOperation(ctx, tel, queue, run.client(), "apply", settings.stopWaitBound);
  stopped = waited.stopped;
  // With the core gone, cancelling the call makes the reader's Read return false, so that the join
  // below can complete.
  if (waited.killed) {
    run.MarkCoreKilled();
    apply_call.TryCancel();
  }
  // The reader writes to result, desc and queue by reference. Joining it first means that the
  // caller sees all its diagnostics, and that no mark arrives after the tasks are stopped.
  reader_task.join();
  return waited.err;
}

}  // namespace

// Applies one change to the new state, the state description (if there is one) and the apply
// description. The raw entries go first and cannot fail here; a description that one document
// refuses is still offered to the other, and the refusals are returned to the caller.
appliedChangeOutcome foldAppliedChange(const AppliedChange& change, safeStackState& state,
                                       statedesc::StateDescription* state_desc,
                                       changedesc::Description& apply_desc,
                                       const telemetry::Telemetry& tel) {
  appliedChangeOutcome out;
  for (const auto& raw : change.raw()) {
    // An entry without a value is a deletion: key "a" with no value removes "a" from the state.
    if (raw.has_value()) {
      state.SetRaw(raw.key(), raw.value());
    } else {
      state.DeleteRaw(raw.key());
    }
  }
  for (const auto& d : change.descriptions()) {
    // A deleted or moved object leaves the state and its description under this key, but is still
    // added to the apply description below, which records what happened.
    if (d.has_deleted() || d.has_moved()) {
      state.DeleteDescription(d.key());
      if (state_desc != nullptr) state_desc->RemoveObjectByKey(d.key());
    } else {
      state.SetDescription(d.key(), d);
      if (state_desc != nullptr) {
        // Only the first error is kept, and the remaining descriptions are still processed.
        if (auto r = state_desc->UpdateFromAppliedChangeDescription(d);
            !r && !out.stateDescriptionError) {
          out.stateDescriptionError = Errorf("error updating state description: {}", r.error());
        }
      }
    }
    // A refusal here is milder than one by the state description: the reader turns it into a
    // diagnostic and does not fail the apply.
    if (auto r = apply_desc.AddAppliedChangeDescription(d); !r) {
      tel.LogWarn(r.error().Message());
      out.undescribed.push_back(r.error());
    } else {
      out.descriptionAdded = true;
    }
  }
  return out;
}

Result<std::unique_ptr<zvstacksagent1::StackPlan>> fetchPlan(const Context& ctx,
                                                             const telemetry::Telemetry& tel,
                                                             const url::URL& source) {
  return fetchSnapshotRecord(ctx, tel, source, "Fetch plan", "plan", zvstacksagent1::ReadPlan);
}

// Starts a thread that uploads the state at most once per period, and only if MarkUpdated was
// called since the last upload began. The caller must call StopAndWait before the sender goes
// away, because the thread refers to it.
interimSnapshots startInterimStateSnapshots(const Context& ctx, const telemetry::Telemetry& tel,
                                            std::shared_ptr<safeStackState> state,
                                            std::shared_ptr<const stateDescription> desc,
                                            std::optional<url::URL> snapshot_url,
                                            std::optional<url::URL> desc_url, Sender& sender,
                                            std::chrono::nanoseconds period) {
  // Shared by the thread and MarkUpdated, both of which go on using it after this function
  // returns.
  auto changed = std::make_shared<std::atomic<bool>>(false);
  // Derived from Background and not from ctx, so only StopAndWait ends the loop; ctx serves the
  // uploads alone.
  auto stopper = WithCancel(Background());
  const Context stop_ctx = stopper.first;
  CancelFunc stop = stopper.second;
  // Writing the state description walks its values: the task runs on a job's stack.
  auto task = std::make_shared<std::jthread>([=, &sender] {
    RunWithStack(kJobStackSize, [&] {
      // The sleep comes first, so nothing is written at the start; the caller writes the first
      // snapshot itself. Three marks during one sleep lead to one upload.
      while (SleepFor(stop_ctx, period)) {
        // Must be set anew each round: a failed compare_exchange_strong overwrites it with the
        // value it found, here false.
        bool expected = true;
        // The flag is cleared before the upload, not after it, so a change that arrives during the
        // upload sets it again and is picked up in the next round.
        if (!changed->compare_exchange_strong(expected, false)) continue;
        if (auto r = writeStateSnapshotAndDescriptionSafe(ctx, tel, state.get(), desc.get(),
                                                          snapshot_url, desc_url, sender);
            !r) {
          tel.LogError("failed to write interim state snapshot or description (ignored)", "error",
                       r.error().Message());
        }
      }
    });
  });
  interimSnapshots controls;
  controls.MarkUpdated = [changed] { changed->store(true); };
  // Ends the sleep and waits for an upload in progress, which stop does not cancel. It writes
  // nothing itself: changes since the last upload are left to saveApplyResultArtifacts. A second
  // call finds the thread already joined and does not join again.
  controls.StopAndWait = [task, stop] {
    stop();
    if (task->joinable()) task->join();
  };
  return controls;
}

executeOutcome executeApplyJob(const Context& ctx, const telemetry::Telemetry& tel, applyJob& job,
                               Sender& sender, const std::string& zvCacheDir,
                               const coreRunSettings& settings) {
  const stackRunLimit limit(ctx, job.timeout, "apply", settings.timeLimit);
  const Context& run_ctx = limit.ctx();
  // Created before any step can fail and returned with every outcome, so a failed run still hands
  // back the diagnostics and descriptions gathered so far.
  auto result = std::make_shared<applyJobResult>(job.operationID, job.workDir);
  auto ended_early = [&] { return limit.endedEarly(); };
  auto fail = [&](Error e) { return executeOutcome{result, limit.stepFailure(std::move(e))}; };

  stackRunJob run_job = stackRunJobOf(job);
  run_job.undeclaredVerb = "apply changes for";
  run_job.upstreamsFirst = true;
  run_job.debugLogURL = job.outputs.applyDebugLogURL;
  run_job.debugLogName = "apply_debug.log";
  stackCoreRun run(tel, std::move(run_job), result->diags, *result);
  if (auto err = run.FetchSources(run_ctx)) return fail(*err);

  auto plan = fetchPlan(run_ctx, tel, job.plan.rawPlanURL);
  if (!plan) return fail(Errorf("fetching plan: {}", plan.error()));

  std::shared_ptr<schemas::Schemas> schemas = run.providerSchemas();
  auto created = changedesc::NewDescription((*plan)->plan_mode(), schemas);
  if (!created) return fail(Errorf("error setting up change description: {}", created.error()));
  std::shared_ptr<changedesc::Description> apply_desc = std::move(*created);
  // The wrapper shares apply_desc with the code below, so what is added through either is seen by
  // both.
  result->applyDesc = std::make_shared<coreChangeDescription>(apply_desc);

  applyCoreInputs in;
  for (const auto& change : (*plan)->planned_changes()) {
    // Flattened in plan order: changes with raw items [a, b] and [c] give a, b, c.
    in.planItems.insert(in.planItems.end(), change.raw().begin(), change.raw().end());
    for (const auto& d : change.descriptions()) {
      // A refused planned description costs only its entry in the document: it becomes a
      // diagnostic, and the raw items above still go to the core.
      if (auto r = apply_desc->AddPlannedChangeDescription(d); !r) {
        tel.LogWarn(r.error().Message());
        result->diags.push_back(undescribedChange(r.error()));
      }
    }
  }

  auto prior = fetchStateSnapshot(run_ctx, tel, job.state.priorSnapshotURL);
  if (!prior) return fail(Errorf("fetching prior state snapshot: {}", prior.error()));
  in.prior = std::move(*prior);

  // The CLI selection was checked when the job was decoded.
  auto selected = decodeSelectedZorvaneCLIPackage(job.zorvaneCLI.JSON());
  if (!selected) {
    return fail(Errorf("creating initial state description document failed: {}", selected.error()));
  }
  // Built while in.prior still holds the state; the core phase moves it into result.newState. The
  // description starts from the prior state and then follows the applied changes.
  auto state_desc = statedesc::FromProtoStackState(*in.prior, schemas, selected->version);
  if (!state_desc) {
    return fail(
        Errorf("creating initial state description document failed: {}", state_desc.error()));
  }
  result->stateDesc = std::make_shared<applyStateDescription>(std::move(*state_desc));

  // Comes before StartCore, so a deployment that cannot be prepared never starts a core.
  if (auto err = run.PrepareDeployment(run_ctx)) return fail(*err);
  if (auto err = run.StartCore(run_ctx, zvCacheDir, sender, ended_early)) return fail(*err);

  // Stays false when the core phase returns before it waits for the apply, for example because the
  // plan could not be streamed.
  bool stopped = false;
  std::optional<Error> err = executeApplyJobApply(run_ctx, tel, job, run, std::move(in), sender,
                                                  *result, *apply_desc, settings, stopped);
  return {result, limit.operationEnd(std::move(err), stopped)};
}

}  // namespace zvk::stacks
