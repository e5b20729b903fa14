#include "core/components/stacks/apply_job.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/job_data.h"
#include "internal/registry/client.h"
#include "lib/base/gofmt.h"
#include "lib/json/writer.h"

namespace zvk::stacks {
namespace {

Result<void> applyDataIsObject(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return Fail("must be a JSON object");
  return {};
}

// An optional URL member: absent or null give none.
Result<std::optional<url::URL>> applyOptionalURL(const nlohmann::json& object,
                                                 std::string_view key) {
  auto u = decodeURLFromJSON(jobDataMember(object, key));
  if (!u) return Fail(Errorf("invalid {}: {}", key, u.error()));
  return *u;
}

// A required URL member: a string, parsed.
Result<url::URL> applyRequiredURL(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = jobDataMember(object, key);
  if (v == nullptr || !v->is_string()) {
    return Fail(fmt::format("{} is required and must be a JSON string", key));
  }
  auto u = decodeURLFromJSON(v);
  if (!u) return Fail(Errorf("invalid {}: {}", key, u.error()));
  return std::move(**u);
}

Result<applyJobPlan> decodeApplyJobPlan(const nlohmann::json* value) {
  if (auto ok = applyDataIsObject(value); !ok) return Fail(ok.error());
  auto raw = applyRequiredURL(*value, "raw_plan_url");
  if (!raw) return Fail(raw.error());
  return applyJobPlan{.rawPlanURL = std::move(*raw)};
}

Result<applyJobState> decodeApplyJobState(const nlohmann::json* value) {
  if (auto ok = applyDataIsObject(value); !ok) return Fail(ok.error());
  auto prior = applyOptionalURL(*value, "prior_snapshot_url");
  if (!prior) return Fail(prior.error());
  auto next = applyRequiredURL(*value, "new_snapshot_url");
  if (!next) return Fail(next.error());
  return applyJobState{.priorSnapshotURL = std::move(*prior), .newSnapshotURL = std::move(*next)};
}

Result<applyJobOutputs> decodeApplyJobOutputs(const nlohmann::json* value) {
  if (auto ok = applyDataIsObject(value); !ok) return Fail(ok.error());
  applyJobOutputs out;
  for (auto [key, field] :
       {std::pair{"ui_event_stream_url", &applyJobOutputs::uiEventStreamURL},
        std::pair{"apply_description_url", &applyJobOutputs::applyDescriptionURL},
        std::pair{"state_description_url", &applyJobOutputs::stateDescriptionURL},
        std::pair{"resource_summary_url", &applyJobOutputs::resourceSummaryURL},
        std::pair{"deployment_outputs_url", &applyJobOutputs::deploymentOutputsUrl},
        std::pair{"apply_debug_log_url", &applyJobOutputs::applyDebugLogURL}}) {
    auto u = applyOptionalURL(*value, key);
    if (!u) return Fail(u.error());
    out.*field = std::move(*u);
  }
  return out;
}

// The number truncated toward zero; a value outside the 64-bit range is refused like a value of
// another type.
Result<int64_t> decodeApplyReplans(const nlohmann::json* value) {
  auto bad = [] { return Fail("replans is required and must be a JSON number"); };
  if (value == nullptr || !value->is_number()) return bad();
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad();
    return static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  const double d = std::trunc(value->get<double>());
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return bad();
  return static_cast<int64_t>(d);
}

// A record another package owns, checked by its decoder and kept as given.
Result<void> applyOwnedRecord(std::string_view key, const nlohmann::json* value,
                              const std::function<Result<void>(const nlohmann::json*)>& check,
                              structs::JSONMap& into) {
  auto ok = check ? check(value) : applyDataIsObject(value);
  if (!ok) return Fail(Errorf("invalid '{}' value: {}", key, ok.error()));
  if (value != nullptr) {
    if (auto m = structs::JSONMap::FromJSON(*value); m) into = std::move(*m);
  }
  return {};
}

}  // namespace

Result<structs::JSONMap> applyJob::forAgentIntermediateStatus() const {
  return structs::JSONMap::FromJSON(nlohmann::json{{"stack_plan_operation_id", operationID}});
}

Result<std::shared_ptr<applyJob>> decodeApplyJob(const structs::Job& job, const workingDir& dir,
                                                 const config::Config& agent_config,
                                                 const planJobRecordDecoders& decoders) {
  if (job.Type != "stack_apply") {
    return Fail(fmt::format("unsupported job type {}", Quote(job.Type)));
  }
  const nlohmann::json& data = job.Data.JSON();
  auto aj = std::make_shared<applyJob>();
  aj->workDir = dir;

  auto id = requiredJobDataText(data, "stack_plan_operation_id");
  if (!id) return Fail(id.error());
  aj->operationID = std::move(*id);

  if (const nlohmann::json* v = jobDataMember(data, "job_api_token"); v && v->is_string()) {
    aj->internalAPITokenValue = v->get<std::string>();
  }
  aj->zvxService = std::make_shared<registry::ZVXService>();
  if (auto ok = aj->zvxService->ParseConfig(agent_config.Address, aj->internalAPITokenValue); !ok) {
    return Fail(Errorf("failed parsing registry configuration: {}", ok.error()));
  }

  if (auto ok =
          applyOwnedRecord("config", jobDataMember(data, "config"), decoders.config, aj->config);
      !ok) {
    return Fail(ok.error());
  }
  if (const nlohmann::json* v = jobDataMember(data, "identity_tokens"); v && !v->is_null()) {
    auto tokens = decodeIssuedIdentityTokens(*v);
    if (!tokens) return Fail(Errorf("invalid 'identity_tokens' value: {}", tokens.error()));
    aj->identityTokens = std::move(*tokens);
  }
  if (const nlohmann::json* v = jobDataMember(data, "stores"); v && !v->is_null()) {
    auto [stores, err] = decodeIssuedStores(*v);
    if (err) return Fail(Errorf("invalid 'stores' value: {}", *err));
    aj->stores = std::move(stores);
  }
  if (const nlohmann::json* v = jobDataMember(data, "upstreams"); v && !v->is_null()) {
    auto ups = decodeUpstreams(*v);
    if (!ups) return Fail(Errorf("invalid 'upstreams' value: {}", ups.error()));
    aj->upstreams = std::move(*ups);
  }

  auto plan = decodeApplyJobPlan(jobDataMember(data, "plan"));
  if (!plan) return Fail(Errorf("invalid 'plan' value: {}", plan.error()));
  aj->plan = std::move(*plan);

  auto state = decodeApplyJobState(jobDataMember(data, "state"));
  if (!state) return Fail(Errorf("invalid 'state' value: {}", state.error()));
  aj->state = std::move(*state);

  auto deployment = decodeDeploymentMeta(jobDataMember(data, "deployment"));
  if (!deployment) return Fail(Errorf("invalid 'deployment' value: {}", deployment.error()));
  aj->deployment = std::move(*deployment);

  if (auto ok = applyOwnedRecord("zorvane_cli", jobDataMember(data, "zorvane_cli"),
                                 decoders.zorvaneCLI, aj->zorvaneCLI);
      !ok) {
    return Fail(ok.error());
  }

  auto outputs = decodeApplyJobOutputs(jobDataMember(data, "outputs"));
  if (!outputs) return Fail(Errorf("invalid 'outputs' value: {}", outputs.error()));
  aj->outputs = std::move(*outputs);

  auto replans = decodeApplyReplans(jobDataMember(data, "replans"));
  if (!replans) return Fail(replans.error());
  aj->replans = *replans;

  if (const nlohmann::json* v = jobDataMember(data, "orchestration"); v != nullptr) {
    auto oc = decodeOrchestrationConfig(v);
    if (!oc) return Fail(Errorf("invalid 'orchestration' value: {}", oc.error()));
    aj->orchestrationSettings = *oc;
    aj->orchestrator = orchestrate::NewOrchestrator(aj->deployment.name, "apply", aj->replans);
  }

  const nlohmann::json* timeout = jobDataMember(data, "timeout");
  auto d = ParseDuration(timeout != nullptr && timeout->is_string()
                             ? timeout->get_ref<const std::string&>()
                             : std::string_view("24h"));
  if (!d) return Fail(Errorf("failed parsing timeout: {}", d.error()));
  aj->timeout = *d;

  aj->features = job.Features;
  return aj;
}

std::vector<orchestrate::JobDiagnostic> applyJobResult::diagnostics() const {
  return jobDiagnosticsOf(diags);
}

void applyJobResult::reportOrchestrationResult(std::vector<orchestrate::RuleSetResult> results,
                                               const vsk::Diagnostics& vdiags) {
  orchestrationResults = std::move(results);
  for (auto& d : diagnostics::vskDiagnostics(vdiags)) diags.push_back(std::move(d));
}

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
        w.Null();
      }
    }
    w.EndArray();
  }
  if (applyDesc) {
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
  if (auto st = w.status(); !st) return Fail(st.error());
  return structs::JSONMap::Parse(text);
}

void applyJobResult::ReportPanic(const zvcorerpc::Panic& panic) {
  diags.push_back(std::make_shared<const diagnostics::sourcelessDiagnostic>(
      sourcebundle::DiagError, fmt::format("Detected crash in {} while applying plan", panic.Name),
      panic.StackTrace, diagnostics::DiagnosticExtraOrigin{"internal"}));
}

Result<stackSignal> decodeApplyJobSignal(const structs::JobSignal& signal) {
  if (signal.JobType != "stack_apply") {
    return Fail(fmt::format("incorrect job type {}", Quote(signal.JobType)));
  }
  // The apply signal has the plan signal's keys, values and messages.
  structs::JobSignal as_plan = signal;
  as_plan.JobType = "stack_plan";
  auto sig = decodePlanJobSignal(as_plan);
  if (!sig) return Fail(sig.error());
  return stackSignal{.type = signalType::cancel, .operationID = sig->operationID};
}

}  // namespace zvk::stacks
