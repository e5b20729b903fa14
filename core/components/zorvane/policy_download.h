// What a run that evaluates policies needs: the policy plugin, fetched through the download cache
// and unpacked into the run's plugin directory, and the policy sets, laid out one directory each:
// a versioned set is one slug archive unpacked into the set's directory, a managed set one file
// per policy; each set's policy directory gets a ".zvpolicy.metadata.json" and is appended to the
// operation's list.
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

// Whether the stored CLI version ("zorvane-version") takes policies: at least the first policy
// release, pre-releases ordered by the version rules. False when no version is stored.
bool zorvaneVersionSupportsPolicy(step::ProcessData& data);

// Fetches the policy plugin zip (checked against its checksum) and unpacks its entries directly
// into `binDir`: each a new file, never through a link and never in a subdirectory.
struct downloadZVPolicyBinaryStep {
  std::string url, checksum, binDir, cacheDir;
  telemetry::Telemetry telemetry;

  [[nodiscard]] Result<void> Execute(step::ProcessData& data);
  // The path of the cached archive.
  [[nodiscard]] Result<std::string> download();
  [[nodiscard]] Result<void> unpack(const std::string& archive);
};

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
