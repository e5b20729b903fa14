// The state description: the readable account of a stack's state as an apply leaves it (its
// component instances, every resource instance object with its value, sensitive parts replaced
// by digests, and the stack's outputs), with the resource summary and the component list of
// the apply's response derived from the same records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/components/stacks/descriptions/descriptions.h"
#include "core/components/stacks/schemas/schemas.h"
#include "internal/redactor/redactor.h"
#include "lib/base/error.h"
#include "lib/semver/semver.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks::statedesc {

// One entry of the apply response's component list.
struct ComponentDto {
  std::string Address;
  std::string ComponentAddress;
  std::string InstanceCorrelator;
  std::string ComponentCorrelator;
  int64_t ResourceInstanceCount = 0;
  bool operator==(const ComponentDto&) const = default;
};

struct ResourceSummaryResourceType {
  std::string Mode;
  std::string Type;
  std::string Provider;
  std::string ComponentAddr;
  auto operator<=>(const ResourceSummaryResourceType&) const = default;
};

struct ResourceSummaryMeasures {
  uint64_t Count = 0;
};

// Resource instance counts by mode, type, provider and component instance.
struct ResourceSummary {
  std::map<ResourceSummaryResourceType, ResourceSummaryMeasures> ResourceTypes;
  // {"zorvane_resource_summary":1,"resource_types":[...] or null when empty}.
  std::string MarshalAsJSON() const;
};

class StateDescription {
 public:
  // Updates: the stream task. Readers (MarshalAsJSON, GetComponentsDtoList, ResourceSummary)
  // hold the read lock for their whole run, so a document never mixes two states.
  [[nodiscard]] Result<void> UpdateFromAppliedChangeDescription(
      const ::zorvane1::stacks::AppliedChange::ChangeDescription& msg);
  void RemoveObjectByKey(const std::string& key);

  [[nodiscard]] Result<std::vector<ComponentDto>> GetComponentsDtoList() const;
  [[nodiscard]] Result<std::string> MarshalAsJSON() const;
  statedesc::ResourceSummary ResourceSummary() const;

 private:
  friend Result<std::unique_ptr<StateDescription>> NewStateDescriptionWithRedactor(
      std::shared_ptr<const schemas::Schemas>, semver::Version,
      std::shared_ptr<const redactor::Redactor>);

  struct component {
    std::string componentInstanceAddr;
    std::string componentAddr;
  };
  struct resourceInstance {
    std::string componentInstanceAddr;
    std::string resourceInstanceAddr;
    std::string deposedKey;
    std::string resourceMode;
    std::string resourceType;
    descriptions::Value value;
    std::vector<Error> errors;
    std::string providerAddr;
  };
  struct output {
    std::string name;
    descriptions::Value value;
  };

  StateDescription(std::shared_ptr<const schemas::Schemas> schemas, semver::Version version,
                   std::shared_ptr<const redactor::Redactor> redactor)
      : zorvaneVersion_(std::move(version)),
        schemas_(std::move(schemas)),
        redactor_(std::move(redactor)) {}

  void addComponentInstanceObject(const std::string& key,
                                  const ::zorvane1::stacks::AppliedChange::ComponentInstance& m);
  void addResourceInstanceObject(const std::string& key,
                                 const ::zorvane1::stacks::AppliedChange::ResourceInstance& m);
  [[nodiscard]] Result<void> addOutput(const std::string& key,
                                       const ::zorvane1::stacks::AppliedChange::OutputValue& m);
  // The value's JSON (none for a null value) and its sensitivity JSON; both none for an absent
  // value.
  [[nodiscard]] Result<std::pair<std::optional<std::string>, std::optional<std::string>>>
  marshalValue(const descriptions::Value& v, const schemas::Schema* schema) const;

  mutable std::shared_mutex mu_;
  const semver::Version zorvaneVersion_;
  std::map<std::string, component> components_;
  std::map<std::string, resourceInstance> resourceInstances_;
  std::map<std::string, output> outputs_;
  const std::shared_ptr<const schemas::Schemas> schemas_;  // may be null
  const std::shared_ptr<const redactor::Redactor> redactor_;
};

// An empty description with a fresh redactor; fails only when the redactor cannot draw its salt.
[[nodiscard]] Result<std::unique_ptr<StateDescription>> NewStateDescription(
    std::shared_ptr<const schemas::Schemas> schemas, semver::Version version);
// The same with a given redactor.
[[nodiscard]] Result<std::unique_ptr<StateDescription>> NewStateDescriptionWithRedactor(
    std::shared_ptr<const schemas::Schemas> schemas, semver::Version version,
    std::shared_ptr<const redactor::Redactor> redactor);

// A description filled from every change description of a state snapshot; the first error ends
// the construction.
[[nodiscard]] Result<std::unique_ptr<StateDescription>> FromProtoStackState(
    const ::zvstacksagent1::StackState& state, std::shared_ptr<const schemas::Schemas> schemas,
    semver::Version version);

}  // namespace zvk::stacks::statedesc
