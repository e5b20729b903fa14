/*
 * Turns the JSON data of a "stack_plan" job into a typed planJob, and a finished plan's result
 * back into the JSON response and the serialized plan. decodePlanJob checks the job type, then
 * runs the stackOperationJob decoding steps on one record and stops at the first error, so a
 * partly filled job is never returned. The steps share that record: the run settings read the
 * deployment name, so the deployment has to be decoded before them. On the way out, panics and
 * orchestration results add to one diagnostics list, which the response then writes. Signals for a
 * job have their own small decoder.
 */
#include "core/components/stacks/plan_job.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/job_data.h"
#include "internal/registry/client.h"
#include "lib/base/gofmt.h"
#include "lib/json/writer.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {
namespace {

// A missing or empty mode means a normal plan. An unknown name is an error here, since going on
// would run a different kind of plan from the one requested.
Result<PlanMode> decodePlanMode(std::string_view mode) {
  if (mode.empty() || mode == "normal") return ::zorvane1::stacks::NORMAL;
  if (mode == "refresh_only") return ::zorvane1::stacks::REFRESH_ONLY;
  if (mode == "destroy") return ::zorvane1::stacks::DESTROY;
  return Fail(fmt::format("unsupported planning mode {}", Quote(mode)));
}

// The object check has to come first: the pointer may stand for an absent member, and the next
// step dereferences it.
Result<planJobState> decodePlanJobState(const nlohmann::json* value) {
  if (auto ok = jobDataObject(value); !ok) return Fail(ok.error());
  auto prior = jobDataURL(*value, "prior_snapshot_url");
  if (!prior) return Fail(prior.error());
  return planJobState{.priorSnapshotURL = std::move(*prior)};
}

Result<planJobOutputs> decodePlanJobOutputs(const nlohmann::json* value) {
  if (auto ok = jobDataObject(value); !ok) return Fail(ok.error());
  planJobOutputs out;
  // Pairs each JSON key with the field it fills, so a new output needs one more entry here. The
  // braced list deduces a single pair type, so the fields must all have the same type.
  for (auto [key, field] : {std::pair{"ui_event_stream_url", &planJobOutputs::uiEventStreamURL},
                            std::pair{"raw_plan_url", &planJobOutputs::rawPlanURL},
                            std::pair{"plan_description_url", &planJobOutputs::planDescriptionURL},
                            std::pair{"plan_debug_log_url", &planJobOutputs::planDebugLogURL}}) {
    auto u = jobDataURL(*value, key);
    if (!u) return Fail(u.error());
    out.*field = std::move(*u);
  }
  return out;
}

// The number truncated toward zero. A value outside the 64-bit range cannot be converted and is
// refused like a value of another type.
Result<int64_t> decodeReplans(const nlohmann::json* value) {
  // One message serves an absent value, a wrong type and a number out of range.
  auto bad = [] { return Fail("replans is required and must be a JSON number"); };
  if (value == nullptr || !value->is_number()) return bad();
  // nlohmann::json counts unsigned numbers as integers too, hence the second test. Without it
  // 18446744073709551615 would be read straight into int64_t and come out as -1 instead of being
  // refused below.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    // 9223372036854775807 still passes; 9223372036854775808 is refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad();
    return static_cast<int64_t>(u);
  }
  // Truncates before the range check, so 2.9 gives 2 and -2.9 gives -2. The check must precede the
  // cast, because converting an infinite, NaN or out-of-range double to int64_t is undefined
  // behaviour.
  const double d = std::trunc(value->get<double>());
  // -2^63 is representable; 2^63 is not.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return bad();
  return static_cast<int64_t>(d);
}

// A record another package owns: checked by its decoder (without one: that it is an object) and
// kept as given.
Result<void> decodeOwnedRecord(const nlohmann::json& data, std::string_view key,
                               const std::function<Result<void>(const nlohmann::json*)>& check,
                               structs::JSONMap& into) {
  // Null when the data has no such key. The decoder is called even then, so it decides whether the
  // record may be missing; if it accepts that, `into` stays as it was.
  const nlohmann::json* value = jobDataMember(data, key);
  if (auto ok = check ? check(value) : jobDataObject(value); !ok) {
    return Fail(Errorf("invalid '{}' value: {}", key, ok.error()));
  }
  if (value != nullptr) {
    if (auto m = structs::JSONMap::FromJSON(*value); m) into = std::move(*m);
  }
  return {};
}

// Reverse of decodePlanMode for a name taken from the plan description. It cannot fail: a name
// other than the two tested, such as an empty one, counts as normal.
PlanMode planModeFromName(std::string_view name) {
  if (name == "refresh_only") return ::zorvane1::stacks::REFRESH_ONLY;
  if (name == "destroy") return ::zorvane1::stacks::DESTROY;
  return ::zorvane1::stacks::NORMAL;
}

}  // namespace

// The doubled braces make nlohmann::json build an object with one key, not a two-element array.
Result<structs::JSONMap> stackOperationJob::forAgentIntermediateStatus() const {
  return structs::JSONMap::FromJSON(nlohmann::json{{"stack_plan_operation_id", operationID}});
}

Result<void> stackOperationJob::decodeOperation(const nlohmann::json& data,
                                                const config::Config& agent_config) {
  auto id = requiredJobDataText(data, "stack_plan_operation_id");
  if (!id) return Fail(id.error());
  operationID = std::move(*id);

  // Read before the registry service is set up, because ParseConfig below takes this token
  // together with the agent's address.
  internalAPITokenValue = optionalJobDataText(data, "job_api_token");
  zvxService = std::make_shared<registry::ZVXService>();
  if (auto ok = zvxService->ParseConfig(agent_config.Address, internalAPITokenValue); !ok) {
    return Fail(Errorf("failed parsing registry configuration: {}", ok.error()));
  }
  return {};
}

Result<void> stackOperationJob::decodeIssuedRecords(const nlohmann::json& data,
                                                    const planJobRecordDecoders& decoders) {
  if (auto ok = decodeOwnedRecord(data, "config", decoders.config, config); !ok) {
    return Fail(ok.error());
  }
  // Identity tokens, stores and upstreams are optional, and an explicit JSON null counts as
  // absent: the field then keeps its initial value. A value that is present but malformed fails
  // the whole job.
  if (const nlohmann::json* v = jobDataMember(data, "identity_tokens");
      v != nullptr && !v->is_null()) {
    auto tokens = decodeIssuedIdentityTokens(*v);
    if (!tokens) return Fail(Errorf("invalid 'identity_tokens' value: {}", tokens.error()));
    identityTokens = std::move(*tokens);
  }
  if (const nlohmann::json* v = jobDataMember(data, "stores"); v != nullptr && !v->is_null()) {
    auto [decoded, err] = decodeIssuedStores(*v);
    if (err) return Fail(Errorf("invalid 'stores' value: {}", *err));
    stores = std::move(decoded);
  }
  if (const nlohmann::json* v = jobDataMember(data, "upstreams"); v != nullptr && !v->is_null()) {
    auto ups = decodeUpstreams(*v);
    if (!ups) return Fail(Errorf("invalid 'upstreams' value: {}", ups.error()));
    upstreams = std::move(*ups);
  }
  return {};
}

// Unlike the optional records, an absent deployment or CLI is passed on to its decoder, which
// rules on it.
Result<void> stackOperationJob::decodeDeploymentAndCLI(const nlohmann::json& data,
                                                       const planJobRecordDecoders& decoders) {
  auto meta = decodeDeploymentMeta(jobDataMember(data, "deployment"));
  if (!meta) return Fail(Errorf("invalid 'deployment' value: {}", meta.error()));
  deployment = std::move(*meta);
  return decodeOwnedRecord(data, "zorvane_cli", decoders.zorvaneCLI, zorvaneCLI);
}

Result<void> stackOperationJob::decodeRunSettings(const nlohmann::json& data,
                                                  std::string_view operation,
                                                  std::string_view default_timeout) {
  // Has to be set before the orchestrator below, which is constructed with this count.
  auto n = decodeReplans(jobDataMember(data, "replans"));
  if (!n) return Fail(n.error());
  replans = *n;

  // The orchestrator exists only for a job that carries this member, so code using it must allow
  // for a null pointer. A JSON null is not skipped here but goes to the decoder.
  if (const nlohmann::json* v = jobDataMember(data, "orchestration"); v != nullptr) {
    auto oc = decodeOrchestrationConfig(v);
    if (!oc) return Fail(Errorf("invalid 'orchestration' value: {}", oc.error()));
    orchestrationSettings = *oc;
    orchestrator = orchestrate::NewOrchestrator(deployment.name, std::string(operation), replans);
  }

  // The default applies to this operation alone; the plan passes "2h".
  auto d = jobDataTimeout(data, default_timeout);
  if (!d) return Fail(d.error());
  timeout = *d;
  return {};
}

Result<std::shared_ptr<planJob>> decodePlanJob(const structs::Job& job, const workingDir& dir,
                                               const config::Config& agent_config,
                                               const planJobRecordDecoders& decoders) {
  // Checked before the data is touched, so another kind of job is reported by its type and not by
  // some missing field.
  if (job.Type != "stack_plan") {
    return Fail(fmt::format("unsupported job type {}", Quote(job.Type)));
  }
  const nlohmann::json& data = job.Data.JSON();
  auto pj = std::make_shared<planJob>();
  pj->workDir = dir;

  if (auto ok = pj->decodeOperation(data, agent_config); !ok) return Fail(ok.error());

  auto mode = decodePlanMode(optionalJobDataText(data, "plan_mode"));
  if (!mode) return Fail(mode.error());
  pj->planMode = *mode;

  if (auto ok = pj->decodeIssuedRecords(data, decoders); !ok) return Fail(ok.error());

  auto state = decodePlanJobState(jobDataMember(data, "state"));
  if (!state) return Fail(Errorf("invalid 'state' value: {}", state.error()));
  pj->state = std::move(*state);

  if (auto ok = pj->decodeDeploymentAndCLI(data, decoders); !ok) return Fail(ok.error());

  auto outputs = decodePlanJobOutputs(jobDataMember(data, "outputs"));
  if (!outputs) return Fail(Errorf("invalid 'outputs' value: {}", outputs.error()));
  pj->outputs = std::move(*outputs);

  if (auto ok = pj->decodeRunSettings(data, "plan", "2h"); !ok) return Fail(ok.error());

  pj->features = job.Features;
  pj->useStacksLifecycleActions = job.Features.Enabled("stacks-lifecycle-actions");
  return pj;
}

std::vector<orchestrate::JobDiagnostic> stackOperationResult::diagnostics() const {
  return jobDiagnosticsOf(diags, workDir);
}

// Replaces the earlier rule results but appends the diagnostics, so those gathered during the plan
// are kept.
void stackOperationResult::reportOrchestrationResult(
    std::vector<orchestrate::RuleSetResult> results, const vsk::Diagnostics& vdiags) {
  orchestrationResults = std::move(results);
  for (auto& d : diagnostics::vskDiagnostics(vdiags)) diags.push_back(std::move(d));
}

// Diagnostics, orchestration events and the change summary appear only when there is something to
// report. A run that ended before it had any of them answers with the operation id alone.
Result<structs::JSONMap> planJobResult::forAgentResponse() const {
  nlohmann::json out = nlohmann::json::object();
  out["stack_plan_operation_id"] = operationID;
  if (!diags.empty()) {
    std::string text;
    // The shared diagnostics code writes members into an already open object through the streaming
    // writer, so a temporary object is written, parsed back and its "diags" member moved into the
    // response.
    zvk::json::Writer w(text);
    w.BeginObject();
    writeResponseDiagnostics(w, diags, workDir);
    w.EndObject();
    if (auto st = w.status(); !st) return Fail(st.error());
    nlohmann::json written = nlohmann::json::parse(text);
    if (auto it = written.find("diags"); it != written.end()) out["diags"] = std::move(*it);
  }
  if (!orchestrationResults.empty()) {
    nlohmann::json events = nlohmann::json::array();
    for (const auto& r : orchestrationResults) {
      auto ev = r.Event();
      // A result without an event becomes a JSON null, which keeps the array the same length and
      // order as the rule results.
      events.push_back(ev ? nlohmann::json::parse(ev->JSON()) : nlohmann::json(nullptr));
    }
    out["orchestration_events"] = std::move(events);
  }
  if (planDesc) {
    const orchestrate::ChangeCounts c = planDesc->Summary();
    out["change_summary"] = nlohmann::json{
        {"total", c.Total},   {"add", c.Add},     {"change", c.Change}, {"import", c.Import},
        {"remove", c.Remove}, {"defer", c.Defer}, {"move", c.Move},     {"forget", c.Forget}};
  }
  return structs::JSONMap::FromJSON(out);
}

// Needs the plan description, because the mode is taken from it and not from the job. The planned
// changes are copied in their order, leaving the result itself unchanged.
Result<std::string> planJobResult::forRawPlanBlob() const {
  if (!planDesc) return Fail("no plan description");
  zvstacksagent1::StackPlan record;
  record.set_format_version(1);
  for (const auto& change : plan) *record.add_planned_changes() = change;
  record.set_plan_mode(planModeFromName(planDesc->PlanModeName()));
  return zvstacksagent1::EncodeSnapshot(record);
}

// Records a core crash as an error diagnostic with the stack trace as its detail, so it reaches
// the response along with the plan's other diagnostics.
void planJobResult::ReportPanic(const zvcorerpc::Panic& panic) {
  diags.push_back(std::make_shared<const diagnostics::sourcelessDiagnostic>(
      sourcebundle::DiagError, fmt::format("Detected crash in {} while planning", panic.Name),
      panic.StackTrace, diagnostics::DiagnosticExtraOrigin{"internal"}));
}

std::string String(planJobSignalType t) {
  if (t == planJobSignalType::cancel) return "cancel";
  // The value is printed as a character, so one equal to 'x' gives "unknown(x)".
  return fmt::format("unknown({})", static_cast<char>(t));
}

// Cancel is the only signal produced. The operation id is returned with it and is not compared
// with a running job here.
Result<planJobSignal> decodePlanJobSignal(const structs::JobSignal& signal) {
  if (signal.JobType != "stack_plan") {
    return Fail(fmt::format("incorrect job type {}", Quote(signal.JobType)));
  }
  auto id = decodeCancelSignalData(signal.Data.JSON(), "stack_plan_operation_id");
  if (!id) return Fail(id.error());
  return planJobSignal{.signalType = planJobSignalType::cancel, .operationID = std::move(*id)};
}

}  // namespace zvk::stacks
