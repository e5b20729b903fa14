// Lays out the policy sets of a run that evaluates policies: a versioned set is one slug archive
// unpacked into the set's directory, a managed set one file per policy; each set's policy
// directory gets a ".zvpolicy.metadata.json" and is appended to the operation's list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/components/zorvane/zvpolicy/policy_set.h"
#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"

namespace zvk::zorvane {

struct downloadZVPolicySets {
  telemetry::Telemetry telemetry;
  std::shared_ptr<retryhttp::Client> httpClient;
  std::vector<zvpolicy::ZvPolicySet> policySets;
  std::string destDir;
  std::vector<std::string>* ZvPolicySetPaths = nullptr;  // appended to

  [[nodiscard]] Result<void> Execute(step::ProcessData& data);
};

// The ".zvpolicy.metadata.json" text of a set: its name, outcome identifier (left out when
// empty), and the "variables" and "sensitive_variables" of its parameters.
[[nodiscard]] Result<std::string> policySetMetadataJSON(const zvpolicy::ZvPolicySet& set);

}  // namespace zvk::zorvane
