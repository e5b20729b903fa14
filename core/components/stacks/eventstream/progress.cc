/*
 * Turns one progress message from the core into one event for the user interface. The message's
 * oneof case selects a branch, which copies addresses and counts into an event struct, turns enum
 * numbers into names through small tables, and hands the result to a common send helper. Component
 * instance counts take a second path as well: they go into the caller's change description before
 * the event is sent. Nothing is kept here between messages, so lasting state is in the logger,
 * sender and description passed in.
 */
#include "core/components/stacks/eventstream/progress.h"

#include <array>

namespace zvk::stacks::eventstream {
namespace {

using SCP = pb::StackChangeProgress;

// The enum number is the index into the table, so the names must stay in the order of the proto
// values. 7 gives "deferred", while 0, a negative number or 8 and above gives an empty string.
std::string componentInstanceStatusFromProto(int s) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "", "pending", "planning", "planned", "applying", "applied", "errored", "deferred"};
  // Proto3 enums are open, so a number without a name can arrive; both bounds are tested before
  // the array is indexed.
  return s > 0 && s < static_cast<int>(kNames.size()) ? std::string(kNames[s]) : "";
}

// Needs its own table because the refresh steps shift the numbers: 4 is "planning" here but
// "applying" for a component instance.
std::string resourceInstanceStatusFromProto(int s) {
  static constexpr std::array<std::string_view, 9> kNames = {"",          "pending",  "refreshing",
                                                             "refreshed", "planning", "planned",
                                                             "applying",  "applied",  "errored"};
  return s > 0 && s < static_cast<int>(kNames.size()) ? std::string(kNames[s]) : "";
}

std::string actionInvocationStatusFromProto(int s) {
  static constexpr std::array<std::string_view, 5> kNames = {"", "pending", "running", "completed",
                                                             "errored"};
  return s > 0 && s < static_cast<int>(kNames.size()) ? std::string(kNames[s]) : "";
}

// Unlike the status tables, a number without a name, 0 included, gives "unknown" instead of an
// empty string.
std::string actionTriggerEventToString(int e) {
  static constexpr std::array<std::string_view, 8> kNames = {"",
                                                             "before_create",
                                                             "after_create",
                                                             "before_update",
                                                             "after_update",
                                                             "before_destroy",
                                                             "after_destroy",
                                                             "invoke"};
  return e > 0 && e < static_cast<int>(kNames.size()) ? std::string(kNames[e]) : "unknown";
}

// The address and trigger fields that the three action invocation messages share.
template <class M>
void FillAction(ActionInvocationFields& f, const M& m) {
  // A template because the generated message classes share no typed base with these accessors,
  // while the event structs can all be passed as ActionInvocationFields.
  f.ComponentInstanceAddr = m.addr().component_instance_addr();
  f.ActionInvocationInstanceAddr = m.addr().action_invocation_instance_addr();
  f.ProviderAddr = m.provider_addr();
  // With neither trigger set, the trigger fields keep their defaults, and the event shows an empty
  // trigger type.
  if (m.has_resource_action_trigger()) {
    const SCP::ResourceActionTrigger& t = m.resource_action_trigger();
    f.TriggerType = "lifecycle";
    f.TriggerEvent = actionTriggerEventToString(t.trigger_event());
    // Only the resource address is taken from the trigger; its component instance address is not
    // passed on.
    if (t.has_triggering_resource_address()) {
      f.TriggeringResourceAddr = t.triggering_resource_address().resource_instance_addr();
    }
    // Assigned even when 0, since 0 is a valid first position and must show up in a lifecycle
    // event; an invoke event leaves both indexes unset.
    f.ActionTriggerBlockIndex = t.action_trigger_block_index();
    f.ActionsListIndex = t.actions_list_index();
  } else if (m.has_invoke_action_trigger()) {
    f.TriggerType = "invoke";
  }
}

void Send(mvlog::Logger& log, Sender& sender, const Event& e, std::string_view failure) {
  // The error ends here, so callers cannot tell a failed send from a successful one, and there is
  // no retry.
  if (auto r = sender.SendEvent(e); !r) log.Debug(failure, {"error", r.error()});
}

}  // namespace

// Also used for the change nested in a deferred message, so an edit here alters both events.
EvtResourceInstancePlanned resourceInstancePlannedChange(
    const SCP::ResourceInstancePlannedChange& m) {
  EvtResourceInstancePlanned e;
  for (int a : m.actions()) {
    // An action number without a name is skipped and the others keep their order: 1, 9, 4 becomes
    // "read", "delete".
    if (auto name = changedesc::ChangeActionFromProto(a)) e.Actions.push_back(std::move(*name));
  }
  e.ComponentInstanceAddr = m.addr().component_instance_addr();
  e.ResourceInstanceAddr = m.addr().resource_instance_addr();
  e.ProviderAddr = m.provider_addr();
  // A move without a previous address leaves both previous fields unset, so the event reports no
  // move.
  if (m.has_moved() && m.moved().has_prev_addr()) {
    e.PreviousComponentInstanceAddr = m.moved().prev_addr().component_instance_addr();
    e.PreviousResourceInstanceAddr = m.moved().prev_addr().resource_instance_addr();
  }
  if (m.has_imported()) {
    // An import with an empty id that is not marked unknown sets neither field, and the event then
    // has no import part at all.
    if (!m.imported().import_id().empty()) e.ImportId = m.imported().import_id();
    if (m.imported().unknown()) e.ImportIdUnknown = true;
  }
  return e;
}

EvtActionInvocationPlanned actionInvocationPlannedChange(const SCP::ActionInvocationPlanned& m) {
  EvtActionInvocationPlanned e;
  FillAction(e, m);
  return e;
}

EvtActionInvocationStatus actionInvocationStatusChange(const SCP::ActionInvocationStatus& m) {
  EvtActionInvocationStatus e;
  FillAction(e, m);
  e.Status = actionInvocationStatusFromProto(m.status());
  return e;
}

EvtActionInvocationProgress actionInvocationProgressChange(const SCP::ActionInvocationProgress& m) {
  EvtActionInvocationProgress e;
  FillAction(e, m);
  e.Message = m.message();
  return e;
}

void handlePlanOrApplyProgress(mvlog::Logger& log, const SCP& progress, Sender& sender,
                               changedesc::Description& desc) {
  // A oneof holds at most one member, so one branch runs per message, and each branch makes one
  // send attempt.
  switch (progress.event_case()) {
    case SCP::kComponentInstances: {
      EvtComponentExpanded e;
      e.ComponentAddr = progress.component_instances().component_addr();
      e.InstanceAddrs.assign(progress.component_instances().instance_addrs().begin(),
                             progress.component_instances().instance_addrs().end());
      Send(log, sender, e, "error sending component expanded event");
      return;
    }
    case SCP::kComponentInstanceStatus: {
      const auto& m = progress.component_instance_status();
      EvtComponentInstanceStatus e;
      // Reading an unset submessage yields protobuf's default instance, so a missing address
      // becomes empty strings and needs no check.
      e.ComponentAddr = m.addr().component_addr();
      e.ComponentInstanceAddr = m.addr().component_instance_addr();
      e.Status = componentInstanceStatusFromProto(m.status());
      Send(log, sender, e, "error sending component instance status event");
      return;
    }
    case SCP::kResourceInstanceStatus: {
      const auto& m = progress.resource_instance_status();
      EvtResourceInstanceStatus e;
      e.ComponentInstanceAddr = m.addr().component_instance_addr();
      e.ResourceInstanceAddr = m.addr().resource_instance_addr();
      e.ProviderAddr = m.provider_addr();
      e.Status = resourceInstanceStatusFromProto(m.status());
      Send(log, sender, e, "error sending resource instance status event");
      return;
    }
    case SCP::kResourceInstancePlannedChange:
      Send(log, sender, resourceInstancePlannedChange(progress.resource_instance_planned_change()),
           "error sending resource instance planned change event");
      return;
    case SCP::kDeferredResourceInstancePlannedChange: {
      const auto& m = progress.deferred_resource_instance_planned_change();
      EvtResourceInstanceDeferred e;
      e.Change = resourceInstancePlannedChange(m.change());
      e.Reason = changedesc::DeferredReasonFromProto(m.deferred().reason());
      Send(log, sender, e, "error sending resource instance deferred event");
      return;
    }
    case SCP::kActionInvocationPlanned:
      Send(log, sender, actionInvocationPlannedChange(progress.action_invocation_planned()),
           "error sending action invocation planned event");
      return;
    case SCP::kActionInvocationStatus:
      Send(log, sender, actionInvocationStatusChange(progress.action_invocation_status()),
           "error sending action invocation status event");
      return;
    case SCP::kActionInvocationProgress:
      Send(log, sender, actionInvocationProgressChange(progress.action_invocation_progress()),
           "error sending action invocation progress event");
      return;
    case SCP::kComponentInstanceChanges: {
      const auto& m = progress.component_instance_changes();
      // Must come before the send: the description then has the counts even if the sender fails.
      desc.AddComponentInstanceChangeSummary(m);
      EvtComponentInstanceChanges e;
      e.ComponentInstanceAddr = m.addr().component_instance_addr();
      e.Total = m.total();
      e.Add = m.add();
      e.Change = m.change();
      e.Import = m.import();
      e.Remove = m.remove();
      e.Defer = m.defer();
      e.Move = m.move();
      e.Forget = m.forget();
      e.ActionInvocation = m.action_invocation();
      Send(log, sender, e, "error sending component instance changes event");
      return;
    }
    default: {
      // Case values equal field numbers, so the descriptor can name a kind not handled above. A
      // message with no kind set has case 0, which is no valid field number, hence the null check
      // below.
      const auto* field = SCP::descriptor()->FindFieldByNumber(progress.event_case());
      log.Trace("unsupported change progress event type",
                {"type", field != nullptr ? field->name() : std::string("none")});
      // The receiver still gets an event, without details; the kind is found only in the trace
      // log.
      Send(log, sender, EvtProgressUnrecognized, "error sending progress unrecognized event");
      return;
    }
  }
}

}  // namespace zvk::stacks::eventstream
