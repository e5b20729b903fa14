/*
 * Translates between JSON and the apply job's records: job data into an applyJob, a cancel signal
 * into a stackSignal, and the outcome of a run into the final response. Decoding alternates
 * between steps inherited from stackOperationJob and local helpers for the plan, state and outputs
 * sections, and the first failure ends it. The helpers name the bad key and the caller adds the
 * section, so an error reads from the outside in. The response is built from whatever the result
 * holds when it is asked for, so parts a run did not reach are left out.
 */
#include "core/components/stacks/apply_job.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/job_data.h"
#include "lib/base/gofmt.h"
#include "lib/json/writer.h"

namespace zvk::stacks {
namespace {

// A required URL member: a string, parsed.
Result<url::URL> applyRequiredURL(const nlohmann::json& object, std::string_view key) {
  // A missing key gives a null pointer and a JSON null gives a non-string value; both end in the
  // same "is required" error.
  const nlohmann::json* v = jobDataMember(object, key);
  if (v == nullptr || !v->is_string()) {
    return Fail(fmt::format("{} is required and must be a JSON string", key));
  }
  auto u = decodeURLFromJSON(v);
  // The caller puts the section in front, so a bad plan URL ends up as "invalid 'plan' value:
  // invalid raw_plan_url: invalid URL syntax: ...".
  if (!u) return Fail(Errorf("invalid {}: {}", key, u.error()));
  return std::move(**u);
}

Result<applyJobPlan> decodeApplyJobPlan(const nlohmann::json* value) {
  // `value` is null when the job data lacks the section. This check refuses that as well as
  // non-objects, and must come before `*value` is used.
  if (auto ok = jobDataObject(value); !ok) return Fail(ok.error());
  auto raw = applyRequiredURL(*value, "raw_plan_url");
  if (!raw) return Fail(raw.error());
  return applyJobPlan{.rawPlanURL = std::move(*raw)};
}

Result<applyJobState> decodeApplyJobState(const nlohmann::json* value) {
  if (auto ok = jobDataObject(value); !ok) return Fail(ok.error());
  // An absent prior snapshot is accepted and leaves the optional empty, but a malformed one is an
  // error. It is checked before the new URL, so its error wins when both are bad.
  auto prior = jobDataURL(*value, "prior_snapshot_url");
  if (!prior) return Fail(prior.error());
  auto next = applyRequiredURL(*value, "new_snapshot_url");
  if (!next) return Fail(next.error());
  return applyJobState{.priorSnapshotURL = std::move(*prior), .newSnapshotURL = std::move(*next)};
}

Result<applyJobOutputs> decodeApplyJobOutputs(const nlohmann::json* value) {
  if (auto ok = jobDataObject(value); !ok) return Fail(ok.error());
  applyJobOutputs out;
  // Pairs each JSON key with the struct member it fills, so a new output needs a member and a row
  // here. The row order decides which of several bad URLs is reported.
  for (auto [key, field] :
       {std::pair{"ui_event_stream_url", &applyJobOutputs::uiEventStreamURL},
        std::pair{"apply_description_url", &applyJobOutputs::applyDescriptionURL},
        std::pair{"state_description_url", &applyJobOutputs::stateDescriptionURL},
        std::pair{"resource_summary_url", &applyJobOutputs::resourceSummaryURL},
        std::pair{"deployment_outputs_url", &applyJobOutputs::deploymentOutputsUrl},
        std::pair{"apply_debug_log_url", &applyJobOutputs::applyDebugLogURL}}) {
    // An absent or null key leaves the field empty; a value of the wrong type, such as the number
    // 3, fails the whole section.
    auto u = jobDataURL(*value, key);
    if (!u) return Fail(u.error());
    out.*field = std::move(*u);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<applyJob>> decodeApplyJob(const structs::Job& job, const workingDir& dir,
                                                 const config::Config& agent_config,
                                                 const planJobRecordDecoders& decoders) {
  // Checked before the data is read, so a job of another kind is refused for its type and not for
  // a key it lacks.
  if (job.Type != "stack_apply") {
    return Fail(fmt::format("unsupported job type {}", Quote(job.Type)));
  }
  const nlohmann::json& data = job.Data.JSON();
  auto aj = std::make_shared<applyJob>();
  aj->workDir = dir;

  // The order of the steps from here on is visible to callers, because only the first failure is
  // reported: config before plan, plan before state, state before deployment, CLI before outputs.
  // The tests pin this order.
  if (auto ok = aj->decodeOperation(data, agent_config); !ok) return Fail(ok.error());
  if (auto ok = aj->decodeIssuedRecords(data, decoders); !ok) return Fail(ok.error());

  auto plan = decodeApplyJobPlan(jobDataMember(data, "plan"));
  if (!plan) return Fail(Errorf("invalid 'plan' value: {}", plan.error()));
  aj->plan = std::move(*plan);

  auto state = decodeApplyJobState(jobDataMember(data, "state"));
  if (!state) return Fail(Errorf("invalid 'state' value: {}", state.error()));
  aj->state = std::move(*state);

  if (auto ok = aj->decodeDeploymentAndCLI(data, decoders); !ok) return Fail(ok.error());

  auto outputs = decodeApplyJobOutputs(jobDataMember(data, "outputs"));
  if (!outputs) return Fail(Errorf("invalid 'outputs' value: {}", outputs.error()));
  aj->outputs = std::move(*outputs);

  // "24h" applies when the data sets no timeout, and agrees with kDefaultApplyTimeout.
  if (auto ok = aj->decodeRunSettings(data, "apply", "24h"); !ok) return Fail(ok.error());

  aj->features = job.Features;
  return aj;
}

// Builds the JSON as text and parses it back at the end. An error on the way returns no partial
// response.
Result<structs::JSONMap> applyJobResult::forAgentResponse() const {
  std::string text;
  zvk::json::Writer w(text);
  w.BeginObject().Key("stack_plan_operation_id").String(operationID);
  writeResponseDiagnostics(w, diags, workDir);
  if (!orchestrationResults.empty()) {
    w.Key("orchestration_events").BeginArray();
    for (const auto& r : orchestrationResults) {
      if (auto ev = r.Event()) {
        w.Raw(ev->JSON());
      } else {
        // A result without an event still takes a slot, so positions in the array match those in
        // `orchestrationResults`.
        w.Null();
      }
    }
    w.EndArray();
  }
  if (applyDesc) {
    // Taken once, so that the eight numbers come from a single summary even if the description is
    // shared with other tasks.
    const orchestrate::ChangeCounts c = applyDesc->Summary();
    w.Key("change_summary").BeginObject();
    for (auto [key, n] :
         {std::pair{"total", c.Total}, std::pair{"add", c.Add}, std::pair{"change", c.Change},
          std::pair{"import", c.Import}, std::pair{"remove", c.Remove}, std::pair{"defer", c.Defer},
          std::pair{"move", c.Move}, std::pair{"forget", c.Forget}}) {
      w.Key(key).Int(n);
    }
    w.EndObject();
  }
  // Depends on the description existing, not on its content: with no components in it the key is
  // still written, as an empty array.
  if (stateDesc) {
    auto components = stateDesc->description().GetComponentsDtoList();
    if (!components) return Fail(components.error());
    w.Key("components").BeginArray();
    for (const auto& c : *components) {
      w.BeginObject()
          .Key("address")
          .String(c.Address)
          .Key("component_address")
          .String(c.ComponentAddress)
          .Key("instance_correlator")
          .String(c.InstanceCorrelator)
          .Key("component_correlator")
          .String(c.ComponentCorrelator)
          .Key("resource_instance_count")
          .Int(c.ResourceInstanceCount)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  // Writer errors are collected and looked at once here, before the text is parsed.
  if (auto st = w.status(); !st) return Fail(st.error());
  return structs::JSONMap::Parse(text);
}

// Turns a crash into an error diagnostic with the stack trace as its detail. A panic named
// "zorvane" gives the summary "Detected crash in zorvane while applying plan".
void applyJobResult::ReportPanic(const zvcorerpc::Panic& panic) {
  diags.push_back(std::make_shared<const diagnostics::sourcelessDiagnostic>(
      sourcebundle::DiagError, fmt::format("Detected crash in {} while applying plan", panic.Name),
      panic.StackTrace, diagnostics::DiagnosticExtraOrigin{"internal"}));
}

Result<stackSignal> decodeApplyJobSignal(const structs::JobSignal& signal) {
  if (signal.JobType != "stack_apply") {
    return Fail(fmt::format("incorrect job type {}", Quote(signal.JobType)));
  }
  auto id = decodeCancelSignalData(signal.Data.JSON(), "stack_plan_operation_id");
  if (!id) return Fail(id.error());
  // "cancel" and "force-cancel" both become signalType::cancel, so the distinction does not
  // survive decoding.
  return stackSignal{.type = signalType::cancel, .operationID = std::move(*id)};
}

}  // namespace zvk::stacks
