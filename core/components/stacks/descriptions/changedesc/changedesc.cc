/*
 * Collects the planned and applied changes of a stack, message by message, and writes them as one
 * JSON document. Incoming values are decoded with their schema types, measured against the
 * document's nesting limit and kept in maps, where a later message for the same key replaces the
 * earlier one. Applied values only update changes that were planned before, so planned messages
 * must come first. Values are stored as received: the document writer redacts sensitive parts, and
 * the aggregation leaves out outputs that have them. The methods that touch the maps take one
 * mutex, and their private helpers take none.
 */
#include "core/components/stacks/descriptions/changedesc/changedesc.h"

#include <algorithm>
#include <tuple>

#include "core/components/stacks/correlator/correlator.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/json.h"
#include "lib/dynval/msgpack.h"
#include "lib/json/writer.h"

namespace zvk::stacks::changedesc {
namespace {

using correlator::calculateCorrelator;

// Tells a deposed object from the current one at the same address: component "c", resource "t.r"
// and deposed key "d1" give "c.t.r:d1", and the current object gives "c.t.r". Planned and applied
// messages must build the same key, or an applied value would not find its change.
std::string resourceInstanceObjectUniqueKey(const pb::ResourceInstanceObjectInStackAddr& a) {
  std::string key = a.component_instance_addr() + "." + a.resource_instance_addr();
  if (!a.deposed_key().empty()) key += ":" + a.deposed_key();
  return key;
}

std::string ActionTriggerEventName(int e) {
  // The number is tested before the cast, and one that is not in the enum gives an empty name.
  if (!pb::PlannedChange::ActionTriggerEvent_IsValid(e)) return "";
  return pb::PlannedChange::ActionTriggerEvent_Name(
      static_cast<pb::PlannedChange::ActionTriggerEvent>(e));
}

std::string PlanModeName(pb::PlanMode m) {
  switch (m) {
    case pb::NORMAL:
      return "normal";
    case pb::REFRESH_ONLY:
      return "refresh_only";
    case pb::DESTROY:
      return "destroy";
    default:
      // A mode without a case is written as its number in text form, so the member stays a string.
      return std::to_string(static_cast<int>(m));
  }
}

// Null and [] mean different things here: null says that the message held no action types, [] that
// it held some but none had a name.
void WriteActions(json::Writer& w, const std::optional<std::vector<ChangeAction>>& actions) {
  if (!actions) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& a : *actions) w.String(a);
  w.EndArray();
}

// The arrays and objects of the document around the values of each kind of change (each value's
// place), counted so that the whole document stays within the JSON rules' depth:
// {"resource_instances":[{"change":{"after":
constexpr size_t kResourceLevels = 4;
// {"deferred_resource_instances":[{"resource_instance":{"change":{"after":
constexpr size_t kDeferredResourceLevels = 5;
// {"outputs":{"name":{"change":{"after": (and inputs alike)
constexpr size_t kOutputLevels = 4;
// {"resource_instances":[{"action_invocations":[{"config":{"config":
constexpr size_t kInvocationLevels = 6;
// {"deferred_resource_instances":[{"deferred_action_invocations":[{"action_invocation":{"config":
constexpr size_t kDeferredInvocationLevels = 7;

// Whether both values of a change fit at their place in the document.
Result<void> CheckChangeNesting(const descriptions::Value& before, const descriptions::Value& after,
                                size_t outer_levels) {
  // `outer_levels` is what is already open around the value, and only the rest of the allowed
  // depth is left for the value itself. For a planned resource, an object, an array, the resource
  // object and the change object are open, hence 4.
  if (auto r = descriptions::CheckNesting(before.Value, outer_levels); !r) {
    return Fail(Errorf("value before: {}", r.error()));
  }
  if (auto r = descriptions::CheckNesting(after.Value, outer_levels); !r) {
    return Fail(Errorf("value after: {}", r.error()));
  }
  return {};
}

// The value's plain JSON: its own type's form, without type information (a null is null).
Result<std::string> ValueJSON(const dynval::Value& v) { return dynval::MarshalPlainJSON(v); }

}  // namespace

std::optional<ChangeAction> ChangeActionFromProto(int t) {
  switch (t) {
    case pb::NOOP:
      return "no-op";
    case pb::READ:
      return "read";
    case pb::CREATE:
      return "create";
    case pb::UPDATE:
      return "update";
    case pb::DELETE:
      return "delete";
    case pb::FORGET:
      return "forget";
    default:
      return std::nullopt;
  }
}

// An unrecognised number is dropped and the others are kept, so CREATE beside such a number gives
// ["create"]. Such a number alone gives an empty list, and no numbers at all give no list.
std::optional<std::vector<ChangeAction>> ChangeActionsFromProto(
    const google::protobuf::RepeatedField<int>& types) {
  if (types.empty()) return std::nullopt;
  std::vector<ChangeAction> out;
  for (int t : types) {
    if (auto a = ChangeActionFromProto(t)) out.push_back(std::move(*a));
  }
  return out;
}

std::string DeferredReasonFromProto(int reason) {
  switch (reason) {
    case pb::Deferred::INSTANCE_COUNT_UNKNOWN:
      return "instance_count_unknown";
    case pb::Deferred::RESOURCE_CONFIG_UNKNOWN:
      return "resource_config_unknown";
    case pb::Deferred::PROVIDER_CONFIG_UNKNOWN:
      return "provider_config_unknown";
    case pb::Deferred::ABSENT_PREREQ:
      return "absent_prereq";
    case pb::Deferred::DEFERRED_PREREQ:
      return "deferred_prereq";
    default:
      // A reason without a case does not fail the message; the deferral is still described, with
      // this word as its reason.
      return "unknown";
  }
}

// Does not fail itself. The Result matches NewDescription, which can fail while it makes the
// redactor.
Result<std::unique_ptr<Description>> NewDescriptionWithRedactor(
    pb::PlanMode mode, std::shared_ptr<const schemas::Schemas> schemas,
    std::shared_ptr<const redactor::Redactor> redactor) {
  return std::unique_ptr<Description>(
      new Description(mode, std::move(schemas), std::move(redactor)));
}

Result<std::unique_ptr<Description>> NewDescription(
    pb::PlanMode mode, std::shared_ptr<const schemas::Schemas> schemas) {
  auto r = redactor::NewRedactor();
  if (!r) return Fail(r.error());
  return NewDescriptionWithRedactor(mode, std::move(schemas), std::move(*r));
}

// `schemas_` may be null. An empty set then answers the lookups, so callers need no null test and
// get the lookup's own result. The static is const and shared by the instances.
const schemas::Schemas& Description::schemas() const {
  static const schemas::Schemas kNone;
  return schemas_ ? *schemas_ : kNone;
}

// A change without its values message is an error, while a missing old or new side is passed on as
// a null pointer. Both sides are decoded with the same type, so the caller has to find the type
// first.
Result<Description::change> Description::changeFromProto(
    const google::protobuf::RepeatedField<int>& actions, const pb::DynamicValueChange* values,
    const dynval::Type& type) const {
  change c;
  c.actions = ChangeActionsFromProto(actions);
  if (values == nullptr) return Fail("error converting change from proto: value should not be nil");
  auto before = descriptions::ValueFromProto(values->has_old() ? &values->old() : nullptr, type);
  if (!before) return Fail(before.error());
  auto after = descriptions::ValueFromProto(values->has_new_() ? &values->new_() : nullptr, type);
  if (!after) return Fail(after.error());
  c.before = std::move(*before);
  c.after = std::move(*after);
  return c;
}

// Builds the record without touching the maps, so a failure leaves the description as it was.
// Planned and deferred resources share it and differ in `outer_levels`: a deferred one is wrapped
// in one more object, 5 levels against 4.
Result<Description::resourceInstanceChange> Description::processResourceInstanceObjectPlanned(
    const pb::PlannedChange::ResourceInstance& m, size_t outer_levels) const {
  resourceInstanceChange r;
  r.resourceMode = GetResourceModeStringFrom(m.resource_mode());
  // The mode is part of the schema lookup, so it is worked out before the type.
  auto type = schemas().TypeForResource(m.provider_addr(), m.resource_type(), r.resourceMode);
  if (!type) return Fail(type.error());
  auto c = changeFromProto(m.actions(), m.has_values() ? &m.values() : nullptr, *type);
  if (!c) return Fail(c.error());
  if (auto fits = CheckChangeNesting(c->before, c->after, outer_levels); !fits) {
    return Fail(
        Errorf("resource instance {}: {}", Quote(m.addr().resource_instance_addr()), fits.error()));
  }
  r.chg = std::move(*c);
  if (m.has_index()) {
    // There are three cases: no index, an index not known yet, and an index with a value. The
    // first two are both written as a null index, and `index_unknown` tells them apart.
    r.indexUnknown = m.index().unknown();
    if (!r.indexUnknown && m.index().has_value()) {
      auto idx = dynval::UnmarshalMsgpack(m.index().value().msgpack(), dynval::Type::Dynamic());
      if (!idx) return Fail(idx.error());
      // The index is a member of the resource object, one level above the change's values.
      if (auto fits = descriptions::CheckNesting(*idx, outer_levels - 1); !fits) {
        return Fail(Errorf("resource instance {} index: {}",
                           Quote(m.addr().resource_instance_addr()), fits.error()));
      }
      r.index = std::move(*idx);
    }
  }
  r.componentInstanceAddr = m.addr().component_instance_addr();
  r.resourceInstanceAddr = m.addr().resource_instance_addr();
  r.deposedKey = m.addr().deposed_key();
  r.resourceType = m.resource_type();
  r.providerAddr = m.provider_addr();
  r.resourceName = m.resource_name();
  r.moduleAddr = m.module_addr();
  r.actionReason = m.action_reason();
  // One path that cannot be converted fails the whole message, so a resource is not stored with
  // only part of its replace paths.
  for (const auto& p : m.replace_paths()) {
    auto path = descriptions::PathFromProto(p);
    if (!path) return Fail(path.error());
    r.replacePaths.push_back(std::move(*path));
  }
  // The previous addresses are set only when the message has both a move and its old address;
  // otherwise the document leaves those members out.
  if (m.has_moved() && m.moved().has_prev_addr()) {
    r.previousComponentInstanceAddr = m.moved().prev_addr().component_instance_addr();
    r.previousResourceInstanceAddr = m.moved().prev_addr().resource_instance_addr();
  }
  if (m.has_imported()) {
    r.imp =
        imported{m.imported().import_id(), m.imported().unknown(), m.imported().generated_config()};
  }
  return r;
}

// Returns the map key together with the record, because the key depends on trigger details that
// are worked out here. The same code serves planned and deferred invocations.
Result<std::pair<std::string, Description::actionInvocationInstance>>
Description::processActionInvocation(const pb::PlannedChange::ActionInvocationInstance& m,
                                     size_t outer_levels) const {
  auto type = schemas().TypeForAction(m.provider_addr(), m.action_type());
  if (!type) return Fail(type.error());
  auto config =
      descriptions::ValueFromProto(m.has_config_value() ? &m.config_value() : nullptr, *type);
  if (!config) return Fail(config.error());
  if (auto fits = descriptions::CheckNesting(config->Value, outer_levels); !fits) {
    return Fail(Errorf("action invocation {} config: {}",
                       Quote(m.addr().action_invocation_instance_addr()), fits.error()));
  }
  actionInvocationInstance a;
  a.componentInstanceAddr = m.addr().component_instance_addr();
  a.actionInstanceAddr = m.addr().action_invocation_instance_addr();
  a.providerAddr = m.provider_addr();
  a.configValue = std::move(*config);
  // A direct invocation has no triggering resource, so its resource address stays empty.
  // MarshalAsJSON goes by that empty address when it places invocations under resources.
  if (m.has_invoke_action_trigger()) {
    a.trigger.actionTriggerEvent = "INVOKE";
  } else if (m.has_resource_action_trigger()) {
    const auto& t = m.resource_action_trigger();
    // Without this address the invocation would look like one that no resource triggered, and
    // would get the wrong key and no place in the document.
    if (!t.has_triggering_resource_address()) {
      return Fail(Error(fmt::format(
          "Lifecycle trigger for action invocation instance {} is missing triggering resource "
          "address",
          Quote(a.actionInstanceAddr))));
    }
    const auto& addr = t.triggering_resource_address();
    // An empty component address stands for the component instance of the action itself. It is
    // filled in here because MarshalAsJSON matches on the pair of component and resource address.
    a.trigger.triggeredResourceInstanceComponentAddr = addr.component_instance_addr().empty()
                                                           ? a.componentInstanceAddr
                                                           : addr.component_instance_addr();
    a.trigger.triggeredResourceInstanceAddr = addr.resource_instance_addr();
    a.trigger.actionTriggerEvent = ActionTriggerEventName(t.trigger_event());
    a.trigger.actionTriggerBlockIndex = t.action_trigger_block_index();
    a.trigger.actionsListIndex = t.actions_list_index();
  }
  // One action can be triggered by several resources, or by several blocks of one resource, so the
  // trigger is part of the key. Action "act" in component "c", triggered by "t.r" of the same
  // component from block 0 and list position 1, gives "c:act:c:t.r[0:1]". Invoked directly it
  // gives "c.act".
  std::string key =
      a.trigger.triggeredResourceInstanceAddr.empty()
          ? a.componentInstanceAddr + "." + a.actionInstanceAddr
          : fmt::format("{}:{}:{}:{}[{}:{}]", a.componentInstanceAddr, a.actionInstanceAddr,
                        a.trigger.triggeredResourceInstanceComponentAddr,
                        a.trigger.triggeredResourceInstanceAddr, a.trigger.actionTriggerBlockIndex,
                        a.trigger.actionsListIndex);
  return std::pair{std::move(key), std::move(a)};
}

// Conversion and checks come before the map is written, so a failed message leaves the maps
// unchanged. The one exception is an output that is too deep, which is stored and also reported.
// Kinds of message without a case are accepted and ignored.
Result<void> Description::AddPlannedChangeDescription(
    const pb::PlannedChange::ChangeDescription& msg) {
  using CD = pb::PlannedChange::ChangeDescription;
  std::lock_guard lock(mu_);
  switch (msg.description_case()) {
    case CD::kComponentInstancePlanned: {
      const auto& m = msg.component_instance_planned();
      componentChanges_[m.addr().component_instance_addr()] =
          componentChange{m.addr().component_instance_addr(), m.addr().component_addr(),
                          ChangeActionsFromProto(m.actions()), m.plan_complete()};
      return {};
    }
    case CD::kResourceInstancePlanned: {
      auto r =
          processResourceInstanceObjectPlanned(msg.resource_instance_planned(), kResourceLevels);
      if (!r) return Fail(r.error());
      resourceInstanceChanges_[resourceInstanceObjectUniqueKey(
          msg.resource_instance_planned().addr())] = std::move(*r);
      return {};
    }
    case CD::kResourceInstanceDeferred: {
      const auto& m = msg.resource_instance_deferred();
      auto r = processResourceInstanceObjectPlanned(m.resource_instance(), kDeferredResourceLevels);
      if (!r) return Fail(r.error());
      // Deferred objects have a map of their own, so a planned and a deferred record at the same
      // address do not overwrite each other.
      resourceInstanceDeferrals_[resourceInstanceObjectUniqueKey(m.resource_instance().addr())] =
          resourceInstanceDeferral{DeferredReasonFromProto(m.deferred().reason()), std::move(*r)};
      return {};
    }
    case CD::kActionInvocationPlanned: {
      auto a = processActionInvocation(msg.action_invocation_planned(), kInvocationLevels);
      if (!a) return Fail(a.error());
      actionInvocations_[a->first] = std::move(a->second);
      return {};
    }
    case CD::kActionInvocationDeferred: {
      const auto& m = msg.action_invocation_deferred();
      auto a = processActionInvocation(m.action_invocation(), kDeferredInvocationLevels);
      if (!a) return Fail(a.error());
      actionInvocationDeferrals_[a->first] = actionInvocationDeferral{
          DeferredReasonFromProto(m.deferred().reason()), std::move(a->second)};
      return {};
    }
    case CD::kOutputValuePlanned: {
      const auto& m = msg.output_value_planned();
      auto c = changeFromProto(m.actions(), m.has_values() ? &m.values() : nullptr,
                               dynval::Type::Dynamic());
      if (!c) return Fail(Errorf("output value {}: {}", Quote(m.name()), c.error()));
      // Too deep for the document, the output still goes to the aggregation, whose reader takes
      // each value as deep as the JSON rules allow; the failure names it for the job.
      auto fits = CheckChangeNesting(c->before, c->after, kOutputLevels);
      // The flag keeps the output out of the document. OutputValuesForStackAggregation does not
      // look at it, so the value still gets there.
      c->described = fits.has_value();
      outputChanges_[m.name()] = std::move(*c);
      if (!fits) return Fail(Errorf("output value {}: {}", Quote(m.name()), fits.error()));
      return {};
    }
    case CD::kInputVariablePlanned: {
      const auto& m = msg.input_variable_planned();
      auto c = changeFromProto(m.actions(), m.has_values() ? &m.values() : nullptr,
                               dynval::Type::Dynamic());
      if (!c) return Fail(Errorf("input variable {}: {}", Quote(m.name()), c.error()));
      // Unlike an output, an input has no use outside the document, so one that does not fit is
      // not stored.
      if (auto fits = CheckChangeNesting(c->before, c->after, kOutputLevels); !fits) {
        return Fail(Errorf("input variable {}: {}", Quote(m.name()), fits.error()));
      }
      inputChanges_[m.name()] = std::move(*c);
      return {};
    }
    case CD::kPlanApplyable:
      applyable_ = msg.plan_applyable();
      return {};
    default:
      return {};
  }
}

// Replaces the after value alone; the actions and the before value stay as planned. A message for
// something that was not planned is ignored and counts as success.
Result<void> Description::AddAppliedChangeDescription(
    const pb::AppliedChange::ChangeDescription& msg) {
  using CD = pb::AppliedChange::ChangeDescription;
  std::lock_guard lock(mu_);
  switch (msg.description_case()) {
    case CD::kResourceInstance: {
      const auto& m = msg.resource_instance();
      auto it = resourceInstanceChanges_.find(resourceInstanceObjectUniqueKey(m.addr()));
      if (it == resourceInstanceChanges_.end()) return {};
      // The type is looked up with the provider, resource type and mode kept from the planned
      // record, so the record has to be found before the value can be decoded.
      auto type = schemas().TypeForResource(it->second.providerAddr, it->second.resourceType,
                                            it->second.resourceMode);
      if (!type) return Fail(type.error());
      auto v = descriptions::ValueFromProto(m.has_new_value() ? &m.new_value() : nullptr, *type);
      if (!v) return Fail(v.error());
      // The before value passed the same check when it was planned, so only the new one is
      // measured.
      if (auto fits = descriptions::CheckNesting(v->Value, kResourceLevels); !fits) {
        return Fail(Errorf("resource instance {}: value after: {}",
                           Quote(m.addr().resource_instance_addr()), fits.error()));
      }
      it->second.chg.after = std::move(*v);
      return {};
    }
    case CD::kOutputValue:
    case CD::kInputVariable: {
      // Outputs and inputs share this path. They differ in the map, in the wording of errors, and
      // in what happens to a value that is too deep.
      const bool output = msg.description_case() == CD::kOutputValue;
      const std::string& name = output ? msg.output_value().name() : msg.input_variable().name();
      // Stays null when the message has no new value, and is then handed to ValueFromProto just as
      // a missing side is in changeFromProto.
      const pb::DynamicValue* nv = nullptr;
      if (output && msg.output_value().has_new_value()) nv = &msg.output_value().new_value();
      if (!output && msg.input_variable().has_new_value()) nv = &msg.input_variable().new_value();
      auto& changes = output ? outputChanges_ : inputChanges_;
      auto it = changes.find(name);
      if (it == changes.end()) return {};
      auto v = descriptions::ValueFromProto(nv, dynval::Type::Dynamic());
      if (!v) {
        return Fail(Errorf("{} {}: {}", output ? "output value" : "input variable", Quote(name),
                           v.error()));
      }
      // The before value is measured again, since an output that was planned too deep is still
      // stored. An output becomes described once both its values fit, even if the planned after
      // value did not.
      auto fits = CheckChangeNesting(it->second.before, *v, kOutputLevels);
      if (!fits) {
        fits = Fail(Errorf("{} {}: {}", output ? "output value" : "input variable", Quote(name),
                           fits.error()));
        if (!output) return fits;
      }
      // An output too deep for the document is kept for the output aggregation, as planned ones.
      it->second.after = std::move(*v);
      if (output) it->second.described = fits.has_value();
      // For an output this can be an error although the value was stored. The caller learns that
      // the document lacks it, and the aggregation still has it.
      return fits;
    }
    default:
      return {};
  }
}

void Description::AddComponentInstanceChangeSummary(
    const pb::StackChangeProgress::ComponentInstanceChanges& m) {
  std::lock_guard lock(mu_);
  // Replaces the earlier counts of the same component instance, so repeated progress messages are
  // not added up twice. The namespace is spelled out because inside the class the method
  // ChangeSummary hides the type of that name.
  changeSummaries_[m.addr().component_instance_addr()] = changedesc::ChangeSummary{
      m.total(), m.add(), m.change(), m.import(), m.remove(), m.defer(), m.move(), m.forget()};
}

ChangeSummary Description::ChangeSummary() const {
  std::lock_guard lock(mu_);
  changedesc::ChangeSummary sum;
  for (const auto& [addr, s] : changeSummaries_) {
    sum.Total += s.Total;
    sum.Add += s.Add;
    sum.Change += s.Change;
    sum.Import += s.Import;
    sum.Remove += s.Remove;
    sum.Defer += s.Defer;
    sum.Move += s.Move;
    sum.Forget += s.Forget;
  }
  return sum;
}

// Gives the JSON text of each output under its name. An output that has unknown parts or a
// sensitive mark, even deep inside, is left out; an absent or null one is kept as "null".
Result<std::map<std::string, std::string>> Description::OutputValuesForStackAggregation() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, c] : outputChanges_) {
    // Comes before the other tests, so an output without an after value still appears in the
    // result by name.
    if (c.after.Value.IsAbsent()) {
      out[name] = "null";
      continue;
    }
    if (!c.after.Value.IsWhollyKnown()) continue;
    // Marks are kept beside the value, so the test for sensitive parts needs the form with the
    // marks put back.
    const dynval::Value marked = c.after.Marked();
    if (marked.HasMarkDeep(dynval::kSensitive)) continue;
    redactor::Path path;
    // Unlike redactValue, this runs the redactor although no sensitive mark is present, so the
    // text is written from the redacted form in each case.
    auto redacted = redactor::RedactDynamicValue(marked, *redactor_, path);
    if (!redacted) {
      return Fail(
          Errorf("error redacting sensitive deployment output values: {}", redacted.error()));
    }
    if (redacted->IsNull()) {
      out[name] = "null";
      continue;
    }
    auto j = ValueJSON(*redacted);
    if (!j) return Fail(Errorf("failed to marshal deployment output value: {}", j.error()));
    out[name] = std::move(*j);
  }
  return out;
}

// Keeps the correlators by address, as many resources can belong to one component instance. This
// const method fills the cache, so the caller must hold the lock, which MarshalAsJSON does.
const std::string& Description::instanceCorrelator(const std::string& addr) const {
  auto it = instanceCorrelators_.find(addr);
  if (it == instanceCorrelators_.end()) {
    it = instanceCorrelators_.emplace(addr, calculateCorrelator("component_instance", addr)).first;
  }
  return it->second;
}

Result<dynval::Value> Description::redactValue(const dynval::Value& marked) const {
  // Without a sensitive mark the redacted value writes the same JSON as the value itself (the
  // redactor only turns maps into objects and collections into tuples), so it is skipped.
  if (!marked.HasMarkDeep(dynval::kSensitive)) return marked;
  redactor::Path path;
  auto redacted = redactor::RedactDynamicValue(marked, *redactor_, path);
  if (!redacted) return Fail(Errorf("error redacting sensitive values: {}", redacted.error()));
  return *redacted;
}

// Appends three members, the value, its `_sensitive` and its `_unknown` form, without braces or a
// leading comma; those are the caller's. `out` is extended only after the parts have been built,
// so a failure here leaves it as it was.
Result<void> Description::writeValuePart(std::string& out, const descriptions::Value& v,
                                         std::string_view name) const {
  const std::string key(name);
  if (v.Value.IsAbsent()) {
    out += "\"" + key + "\":null,\"" + key + "_sensitive\":null,\"" + key + "_unknown\":null";
    return {};
  }
  const dynval::Value marked = v.Marked();
  auto sens_json = descriptions::SensitiveAsBoolJSON(v);
  if (!sens_json) {
    return Fail(Errorf("failed to marshal '{}_sensitive' data: {}", name, sens_json.error()));
  }
  // With no sensitive paths there is nothing to redact, and the deep search for marks in
  // redactValue is saved as well.
  auto redacted = v.SensitivePaths.empty() ? Result<dynval::Value>(marked) : redactValue(marked);
  if (!redacted) return Fail(redacted.error());
  // Stands for "nothing unknown" whatever the type of the value, so a known string also gets {}.
  std::string unknown_json = "{}";
  // Plain JSON has no form for unknown parts and the writer refuses them, so they are taken out of
  // the value and shown in the `_unknown` member. That member is built from `marked`, which still
  // has them.
  if (!marked.IsWhollyKnown()) {
    *redacted = descriptions::OmitUnknowns(*redacted);
    const dynval::Value unknown = descriptions::UnknownAsBool(marked);
    auto u = ValueJSON(unknown);
    if (!u) {
      if (name == "after") return Fail(Errorf("failed to marshal 'after' value: {}", u.error()));
      return Fail(u.error());
    }
    unknown_json = std::move(*u);
  }
  // Stays when the value is null, and also when nothing is left of it once its unknown parts are
  // omitted. In the second case `_unknown` tells the reader that this is not a real null.
  std::string value_json = "null";
  if (!redacted->IsAbsent() && !redacted->IsNull()) {
    auto j = ValueJSON(*redacted);
    if (!j) return Fail(Errorf("failed to marshal '{}' value: {}", name, j.error()));
    value_json = std::move(*j);
  }
  // The name is copied without escaping, which holds because the callers pass only "after",
  // "before" and "config".
  for (const std::string_view part :
       {std::string_view("\""), name, std::string_view("\":"), std::string_view(value_json),
        std::string_view(",\""), name, std::string_view("_sensitive\":"),
        std::string_view(*sens_json), std::string_view(",\""), name,
        std::string_view("_unknown\":"), std::string_view(unknown_json)}) {
    out.append(part);
  }
  return {};
}

// `resource` is null for outputs and inputs, which have no import and no replace paths. On failure
// `out` may already hold part of the object, so the caller has to give the text up, as
// MarshalAsJSON does by returning the error.
Result<void> Description::writeChange(std::string& out, const change& c,
                                      const resourceInstanceChange* resource) const {
  // Keys in byte order: actions, after*, before*, generated_config, importing, replace_paths.
  out += "{\"actions\":";
  json::Writer aw(out);
  WriteActions(aw, c.actions);
  out += ",";
  if (auto r = writeValuePart(out, c.after, "after"); !r) return r;
  out += ",";
  if (auto r = writeValuePart(out, c.before, "before"); !r) return r;
  if (resource != nullptr && resource->imp) {
    out += ",\"generated_config\":";
    json::AppendString(out, resource->imp->generatedConfig);
    out += ",\"importing\":";
    // An id that is not known yet is written as a flag without an "id" member, so a reader cannot
    // take an empty id for the real one.
    if (resource->imp->unknown) {
      out += "{\"unknown\":true}";
    } else {
      out += "{\"id\":";
      json::AppendString(out, resource->imp->id);
      out += "}";
    }
  }
  if (resource != nullptr && !resource->replacePaths.empty()) {
    out += ",\"replace_paths\":[";
    for (size_t i = 0; i < resource->replacePaths.size(); ++i) {
      if (i > 0) out += ",";
      std::string steps;
      // Counts the steps written, not the steps seen, so a skipped step leaves no stray comma.
      // Attribute "disks" followed by key 0 gives ["disks",0], and a path with no step written
      // becomes null.
      size_t written = 0;
      for (size_t j = 0; j < resource->replacePaths[i].size(); ++j) {
        const dynval::PathStep& step = resource->replacePaths[i][j];
        std::string elem;
        if (step.kind == dynval::PathStep::Kind::kGetAttr) {
          json::AppendString(elem, step.name);
        } else if (step.key) {
          auto k = ValueJSON(*step.key);
          if (!k) {
            return Fail(Errorf(
                "failed to marshal 'replace_paths[{}]' value: {}", i,
                Errorf("failed to marshal 'replacePaths[{}][{}]' value: {}", i, j, k.error())));
          }
          elem = std::move(*k);
        } else {
          // A step with neither an attribute name nor a key has no JSON form and is left out of
          // the path.
          continue;
        }
        steps += (written++ > 0 ? "," : "") + elem;
      }
      out += written == 0 ? "null" : "[" + steps + "]";
    }
    out += "]";
  }
  out += "}";
  return {};
}

Result<void> Description::writeActionInvocation(std::string& out,
                                                const actionInvocationInstance& a) const {
  json::Writer w(out);
  w.BeginObject();
  w.Key("address").String(a.actionInstanceAddr);
  w.Key("provider_name").String(a.providerAddr);
  w.Key("action_trigger_event").String(a.trigger.actionTriggerEvent);
  w.Key("list_index").Int(a.trigger.actionsListIndex);
  w.Key("trigger_block_index").Int(a.trigger.actionTriggerBlockIndex);
  // Opens the object by hand because writeValuePart appends straight to `out`, and the matching
  // brace is added the same way. The value ends up under "config" inside "config", and that extra
  // object is counted in kInvocationLevels.
  w.Key("config").Raw("{");
  if (auto r = writeValuePart(out, a.configValue, "config"); !r) return r;
  out += '}';
  w.EndObject();
  return {};
}

Result<void> Description::writeResourceInstance(
    std::string& out, const resourceInstanceChange& r,
    const std::vector<const actionInvocationInstance*>* invocations) const {
  // One writer over the document: the change and the invocations are appended to `out` in
  // between its members, so no part of the object is built in a string of its own.
  json::Writer w(out);
  w.BeginObject();
  w.Key("component_instance_correlator").String(instanceCorrelator(r.componentInstanceAddr));
  w.Key("component_instance_address").String(r.componentInstanceAddr);
  w.Key("address").String(r.resourceInstanceAddr);
  if (r.previousComponentInstanceAddr && !r.previousComponentInstanceAddr->empty()) {
    w.Key("previous_component_instance_address").String(*r.previousComponentInstanceAddr);
  }
  if (r.previousResourceInstanceAddr && !r.previousResourceInstanceAddr->empty()) {
    w.Key("previous_address").String(*r.previousResourceInstanceAddr);
  }
  if (!r.deposedKey.empty()) w.Key("deposed").String(r.deposedKey);
  if (!r.resourceMode.empty()) w.Key("mode").String(r.resourceMode);
  w.Key("type").String(r.resourceType);
  w.Key("provider_name").String(r.providerAddr);
  // The empty raw text takes the value's turn in the writer, and writeChange then appends the real
  // value directly. The order matters, as the next Key call continues right after it.
  w.Key("change").Raw("");
  if (auto c = writeChange(out, r.chg, &r); !c) {
    return Fail(Errorf("failed to marshal resource change: {}", c.error()));
  }
  w.Key("resource_name").String(r.resourceName);
  w.Key("index");
  // The value itself is also tested for being known, because the plain JSON writer refuses an
  // unknown one.
  if (r.index && r.index->IsKnown() && !r.indexUnknown) {
    auto j = ValueJSON(*r.index);
    if (!j) return Fail(Errorf("failed to marshal resource index: {}", j.error()));
    w.Raw(*j);
  } else {
    w.Null();
  }
  w.Key("index_unknown").Bool(r.indexUnknown);
  w.Key("module_address").String(r.moduleAddr);
  if (!r.actionReason.empty()) w.Key("action_reason").String(r.actionReason);
  // Null for a deferred resource, whose invocations MarshalAsJSON writes beside it with a reason
  // each. A resource without invocations has no such member at all.
  if (invocations != nullptr && !invocations->empty()) {
    w.Key("action_invocations").Raw("[");
    for (size_t i = 0; i < invocations->size(); ++i) {
      // The array was opened as raw text, so the writer does not know about it and the commas are
      // set here.
      if (i > 0) out += ',';
      if (auto a = writeActionInvocation(out, *(*invocations)[i]); !a) {
        return Fail(Errorf("failed to marshal action invocation config value: {}", a.error()));
      }
    }
    out += ']';
  }
  w.EndObject();
  return {};
}

// Holds the lock for the whole build, so the document shows one state and not a mix of two. An
// error at one value fails the document, and the partly written text is dropped.
Result<std::string> Description::MarshalAsJSON(bool interim) const {
  std::lock_guard lock(mu_);
  std::string out;
  // The document is rebuilt from scratch each time; starting at the size of the last one (or an
  // estimate from the number of resources) spares the growth of a buffer of several megabytes.
  out.reserve(
      std::max(lastDocumentSize_ + lastDocumentSize_ / 8,
               512 * (resourceInstanceChanges_.size() + resourceInstanceDeferrals_.size())));
  out += "{\"zorvane_stack_change_description\":1";
  if (interim) out += ",\"interim\":true";
  out += applyable_ ? ",\"applyable\":true" : ",\"applyable\":false";
  out += ",\"plan_mode\":";
  json::AppendString(out, PlanModeName(planMode_));

  // Pointers into the map are enough here: the lock is held, and nothing below changes the map
  // while they are in use.
  std::vector<const componentChange*> comps;
  for (const auto& [k, c] : componentChanges_) comps.push_back(&c);
  std::sort(comps.begin(), comps.end(), [](const componentChange* a, const componentChange* b) {
    return a->componentInstanceAddr < b->componentInstanceAddr;
  });
  out += ",\"components\":[";
  for (size_t i = 0; i < comps.size(); ++i) {
    const componentChange& c = *comps[i];
    std::string obj;
    json::Writer w(obj);
    w.BeginObject();
    w.Key("address").String(c.componentInstanceAddr);
    w.Key("component_address").String(c.componentAddr);
    w.Key("instance_correlator")
        .String(calculateCorrelator("component_instance", c.componentInstanceAddr));
    w.Key("component_correlator").String(calculateCorrelator("component", c.componentAddr));
    w.Key("actions");
    WriteActions(w, c.actions);
    w.Key("complete").Bool(c.complete);
    w.EndObject();
    out += (i > 0 ? "," : "") + obj;
  }
  out += "]";

  // Invocations by the resource instance (component instance and address) they are placed under.
  using Target = std::pair<std::string, std::string>;
  // Grouping first costs one pass and then one lookup for each resource, instead of a scan of the
  // invocations for each. An invocation without a triggering resource is skipped, since the
  // document places invocations only under resources.
  std::map<Target, std::vector<const actionInvocationInstance*>> invocations;
  for (const auto& [k, a] : actionInvocations_) {
    if (a.trigger.triggeredResourceInstanceAddr.empty()) continue;
    invocations[{a.trigger.triggeredResourceInstanceComponentAddr,
                 a.trigger.triggeredResourceInstanceAddr}]
        .push_back(&a);
  }
  std::map<Target, std::vector<const actionInvocationDeferral*>> deferred_invocations;
  for (const auto& [k, d] : actionInvocationDeferrals_) {
    if (d.invocation.trigger.triggeredResourceInstanceAddr.empty()) continue;
    deferred_invocations[{d.invocation.trigger.triggeredResourceInstanceComponentAddr,
                          d.invocation.trigger.triggeredResourceInstanceAddr}]
        .push_back(&d);
  }

  std::vector<const resourceInstanceChange*> ris;
  for (const auto& [k, r] : resourceInstanceChanges_) ris.push_back(&r);
  // Sorting makes the order independent of the map's keys. The deposed key comes last, so the
  // current object, whose key is empty, precedes the deposed ones at its address.
  std::sort(ris.begin(), ris.end(),
            [](const resourceInstanceChange* a, const resourceInstanceChange* b) {
              return std::tie(a->componentInstanceAddr, a->resourceInstanceAddr, a->deposedKey) <
                     std::tie(b->componentInstanceAddr, b->resourceInstanceAddr, b->deposedKey);
            });
  out += ",\"resource_instances\":[";
  for (size_t i = 0; i < ris.size(); ++i) {
    if (i > 0) out += ",";
    auto it = invocations.find({ris[i]->componentInstanceAddr, ris[i]->resourceInstanceAddr});
    if (auto r =
            writeResourceInstance(out, *ris[i], it == invocations.end() ? nullptr : &it->second);
        !r) {
      return Fail(Errorf("failed to marshal resource change: {}", r.error()));
    }
  }
  out += "]";

  out += ",\"deferred_resource_instances\":[";
  bool first = true;
  // Each entry wraps the usual resource object and adds the reason, and then the deferred
  // invocations if there are some. This wrapper is the additional level in
  // kDeferredResourceLevels.
  for (const auto& [k, d] : resourceInstanceDeferrals_) {
    out += first ? "{\"resource_instance\":" : ",{\"resource_instance\":";
    first = false;
    if (auto r = writeResourceInstance(out, d.chg, nullptr); !r) {
      return Fail(Errorf("failed to marshal resource change: {}", r.error()));
    }
    out += ",\"deferred\":{\"reason\":";
    json::AppendString(out, d.reason);
    out += "}";
    auto it = deferred_invocations.find({d.chg.componentInstanceAddr, d.chg.resourceInstanceAddr});
    if (it != deferred_invocations.end()) {
      out += ",\"deferred_action_invocations\":[";
      for (size_t i = 0; i < it->second.size(); ++i) {
        out += i > 0 ? ",{\"action_invocation\":" : "{\"action_invocation\":";
        if (auto a = writeActionInvocation(out, it->second[i]->invocation); !a) {
          return Fail(Errorf("failed to marshal deferred action invocation: {}", a.error()));
        }
        out += ",\"deferred\":{\"reason\":";
        json::AppendString(out, it->second[i]->reason);
        out += "}}";
      }
      out += "]";
    }
    out += "}";
  }
  out += "]";

  // Outputs and inputs have the same shape, so one loop body writes both. The label also picks the
  // wording of the error.
  for (const auto& [label, changes] :
       {std::pair{"outputs", &outputChanges_}, std::pair{"inputs", &inputChanges_}}) {
    out += ",\"" + std::string(label) + "\":{";
    // The position in the map cannot decide about the comma, because an output that is not
    // described writes nothing.
    bool first_change = true;
    for (const auto& [name, c] : *changes) {
      if (!c.described) continue;  // named when it was added
      if (!first_change) out += ",";
      first_change = false;
      json::AppendString(out, name);
      out += ":{\"change\":";
      if (auto r = writeChange(out, c, nullptr); !r) {
        if (std::string_view(label) == "inputs") {
          return Fail(Errorf("failed to marshal input change: {}", r.error()));
        }
        return Fail(Errorf("failed to marshal output change: {}", r.error()));
      }
      out += "}";
    }
    out += "}";
  }
  out += "}";
  // Feeds the reserve at the top of the next call: 8,000,000 bytes now reserve at least 9,000,000
  // then. It is set only after success, so a failed build keeps the earlier size.
  lastDocumentSize_ = out.size();
  return out;
}

}  // namespace zvk::stacks::changedesc
