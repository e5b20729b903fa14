// The change description: the user-facing account of what a stack plan or apply changes (the
// component instances with their actions, every resource instance with its values before and
// after, sensitive parts replaced by digests, deferred resources, outputs, inputs and the action
// invocations that resources trigger), built from the core's planned and applied changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/components/stacks/descriptions/descriptions.h"
#include "core/components/stacks/schemas/schemas.h"
#include "internal/redactor/redactor.h"
#include "lib/base/error.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"

namespace zvk::stacks::changedesc {

namespace pb = ::zorvane1::stacks;

// "no-op", "read", "create", "update", "delete" or "forget".
using ChangeAction = std::string;

// Change counts of one component instance, or their sum.
struct ChangeSummary {
  int64_t Total = 0, Add = 0, Change = 0, Import = 0, Remove = 0, Defer = 0, Move = 0, Forget = 0;
  bool operator==(const ChangeSummary&) const = default;
};

// The action of a core change type; none for a number outside the enumeration.
std::optional<ChangeAction> ChangeActionFromProto(int t);
// The actions in order without the unnamed ones: none for an empty input, an empty list when
// every entry was dropped.
std::optional<std::vector<ChangeAction>> ChangeActionsFromProto(
    const google::protobuf::RepeatedField<int>& types);
std::string DeferredReasonFromProto(int reason);
using descriptions::GetResourceModeStringFrom;

class Description {
 public:
  // Each adding operation holds the lock for its whole work; a failure leaves the description
  // as it was, but for an output value that the document cannot carry within the JSON rules'
  // depth: that one is left out of the document and kept for the output aggregation.
  [[nodiscard]] Result<void> AddPlannedChangeDescription(
      const pb::PlannedChange::ChangeDescription& msg);
  [[nodiscard]] Result<void> AddAppliedChangeDescription(
      const pb::AppliedChange::ChangeDescription& msg);
  void AddComponentInstanceChangeSummary(
      const pb::StackChangeProgress::ComponentInstanceChanges& m);

  pb::PlanMode PlanMode() const { return planMode_; }
  // Read without the lock: only after the core's event stream has ended.
  bool Applyable() const { return applyable_; }
  const std::map<std::string, changedesc::ChangeSummary>& ComponentChangeSummariesUnsafe() const {
    return changeSummaries_;
  }

  // The sum of every component instance's counts.
  changedesc::ChangeSummary ChangeSummary() const;
  // Output name to the output's new value as plain JSON, for the stack's output aggregation;
  // outputs partly unknown or partly sensitive are left out, one without a value is null. An
  // output too deep for the document (its adding failed naming the limit) is still here.
  [[nodiscard]] Result<std::map<std::string, std::string>> OutputValuesForStackAggregation() const;
  // The whole document, built under the lock.
  [[nodiscard]] Result<std::string> MarshalAsJSON(bool interim) const;

 private:
  friend Result<std::unique_ptr<Description>> NewDescriptionWithRedactor(
      pb::PlanMode, std::shared_ptr<const schemas::Schemas>,
      std::shared_ptr<const redactor::Redactor>);

  struct change {
    std::optional<std::vector<ChangeAction>> actions;
    descriptions::Value before, after;
    // False for an output too deep for the document: it still goes to the output aggregation.
    bool described = true;
  };
  struct componentChange {
    std::string componentInstanceAddr, componentAddr;
    std::optional<std::vector<ChangeAction>> actions;
    bool complete = false;
  };
  struct imported {
    std::string id;
    bool unknown = false;
    std::string generatedConfig;
  };
  struct resourceInstanceChange {
    std::string componentInstanceAddr, resourceInstanceAddr;
    std::optional<std::string> previousComponentInstanceAddr, previousResourceInstanceAddr;
    std::string deposedKey, resourceMode, resourceType, providerAddr;
    change chg;
    std::vector<dynval::Path> replacePaths;
    std::optional<changedesc::Description::imported> imp;
    std::string resourceName;
    bool indexUnknown = false;
    std::optional<dynval::Value> index;
    std::string moduleAddr, actionReason;
  };
  struct resourceInstanceDeferral {
    std::string reason;
    resourceInstanceChange chg;
  };
  struct actionTrigger {
    std::string triggeredResourceInstanceComponentAddr, triggeredResourceInstanceAddr,
        actionTriggerEvent;
    int64_t actionTriggerBlockIndex = 0, actionsListIndex = 0;
  };
  struct actionInvocationInstance {
    std::string componentInstanceAddr, actionInstanceAddr, providerAddr;
    descriptions::Value configValue;
    actionTrigger trigger;
  };
  struct actionInvocationDeferral {
    std::string reason;
    actionInvocationInstance invocation;
  };

  Description(pb::PlanMode mode, std::shared_ptr<const schemas::Schemas> schemas,
              std::shared_ptr<const redactor::Redactor> redactor)
      : planMode_(mode), schemas_(std::move(schemas)), redactor_(std::move(redactor)) {}

  const schemas::Schemas& schemas() const;
  Result<change> changeFromProto(const google::protobuf::RepeatedField<int>& actions,
                                 const pb::DynamicValueChange* values,
                                 const dynval::Type& type) const;
  // `outer_levels`: the arrays and objects of the document around the values (their place in it).
  Result<resourceInstanceChange> processResourceInstanceObjectPlanned(
      const pb::PlannedChange::ResourceInstance& m, size_t outer_levels) const;
  Result<std::pair<std::string, actionInvocationInstance>> processActionInvocation(
      const pb::PlannedChange::ActionInvocationInstance& m, size_t outer_levels) const;

  // The component instance correlator of `addr`, computed once per address.
  const std::string& instanceCorrelator(const std::string& addr) const;
  // The value with each sensitive leaf replaced by its digest.
  Result<dynval::Value> redactValue(const dynval::Value& marked) const;
  // Writers of the document's parts; the lock is held by the caller.
  Result<void> writeValuePart(std::string& out, const descriptions::Value& v,
                              std::string_view name) const;
  Result<void> writeChange(std::string& out, const change& c,
                           const resourceInstanceChange* resource) const;
  Result<void> writeResourceInstance(
      std::string& out, const resourceInstanceChange& r,
      const std::vector<const actionInvocationInstance*>* invocations) const;
  Result<void> writeActionInvocation(std::string& out, const actionInvocationInstance& a) const;

  mutable std::mutex mu_;
  mutable size_t lastDocumentSize_ = 0;                                          // guarded by mu_
  mutable std::map<std::string, std::string, std::less<>> instanceCorrelators_;  // guarded by mu_
  const pb::PlanMode planMode_;
  bool applyable_ = false;
  std::map<std::string, componentChange> componentChanges_;
  std::map<std::string, resourceInstanceChange> resourceInstanceChanges_;
  std::map<std::string, resourceInstanceDeferral> resourceInstanceDeferrals_;
  std::map<std::string, change> outputChanges_;
  std::map<std::string, change> inputChanges_;
  std::map<std::string, changedesc::ChangeSummary> changeSummaries_;
  std::map<std::string, actionInvocationInstance> actionInvocations_;
  std::map<std::string, actionInvocationDeferral> actionInvocationDeferrals_;
  const std::shared_ptr<const schemas::Schemas> schemas_;  // may be null
  const std::shared_ptr<const redactor::Redactor> redactor_;
};

// An empty description with a fresh redactor, whose salt makes its digests its own.
[[nodiscard]] Result<std::unique_ptr<Description>> NewDescription(
    pb::PlanMode mode, std::shared_ptr<const schemas::Schemas> schemas);
[[nodiscard]] Result<std::unique_ptr<Description>> NewDescriptionWithRedactor(
    pb::PlanMode mode, std::shared_ptr<const schemas::Schemas> schemas,
    std::shared_ptr<const redactor::Redactor> redactor);

}  // namespace zvk::stacks::changedesc
