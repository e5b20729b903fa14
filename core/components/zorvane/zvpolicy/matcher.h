// The policy evaluation log matcher: an output writer that picks the policy lines out of the CLI's
// output, groups them by policy set, policy, enforcement block, diagnostic and resource, and once
// the command has ended yields one evaluation result for the service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/components/zorvane/metadata/line_buffer.h"
#include "core/components/zorvane/zvpolicy/policy_set.h"
#include "internal/telemetry/telemetry.h"
#include "lib/json/writer.h"
#include "lib/retryhttp/io.h"

namespace zvk::zvpolicy {

struct value {
  std::string Traversal;
  std::string Statement = "null";  // JSON text
  bool operator==(const value&) const = default;
};

struct ZvPolicyEvaluationError {
  std::string Type, Summary, Detail;
};
struct ZvPolicyDiagnosticResource {
  std::string ResourceName, ErrorMessage, InfoMessage, Code, FileName;
  int64_t StartLine = 0;
  std::vector<value> Values;
};
struct ZvPolicyDiagnostic {
  std::string Code, Context;
  int64_t StartLine = 0;
  std::string Summary, ErrorMessage;
  std::vector<ZvPolicyDiagnosticResource> Resources;
};
struct ZvPolicyPassedResource {
  std::string ResourceName;
  std::vector<std::string> InfoMessages;
};
struct ZvPolicyEvaluationOutcome {
  std::string PolicyName, EnforcementLevel, Status, FileName;
  std::vector<ZvPolicyDiagnostic> Diagnostics;
  std::vector<ZvPolicyPassedResource> PassedResources;
};
struct ZvPolicySetsResult {
  std::string PolicySetOutcomeID;
  std::vector<ZvPolicyEvaluationOutcome> Outcomes;
};
struct ZvPolicyEvaluationResult {
  std::string PolicyEvaluationID;
  std::optional<ZvPolicyEvaluationError> Error;
  std::vector<ZvPolicySetsResult> Results;
};

// The result in the JSON form the service reads; empty optional members are left out.
void WriteJSON(json::Writer& w, const ZvPolicyEvaluationResult& r);

// Measures each write as the timer "zvpolicy_log_processing", and at each call of Result the
// time since its creation as the timer "zvpolicy_matcher_total_duration".
class ZvPolicyLogMatcher final : public retryhttp::Writer {
 public:
  // Never fails and takes every byte; lines that are not policy lines are skipped.
  zvk::Result<size_t> Write(std::string_view bytes) override;
  // The result, when a policy line was seen or the evaluation failed to set up.
  std::optional<ZvPolicyEvaluationResult> Result();

 private:
  friend ZvPolicyLogMatcher NewZvPolicyLogMatcher(telemetry::Telemetry,
                                                  const std::vector<ZvPolicySet>&);
  explicit ZvPolicyLogMatcher(telemetry::Telemetry t);

  struct resourceGroup {
    std::string ResourceName, ResultStatus;
    std::vector<std::string> InfoMessages;
    std::string ErrorMessage, Code, FileName;
    int64_t StartLine = 0;
    std::vector<value> Values;
  };
  struct diagnosticGroup {
    std::string Status, Summary, Detail;
    std::vector<std::string> ResourceOrder;  // names of the block's resource groups
  };
  struct enforceBlockGroup {
    std::string Code, Context;
    int64_t StartLine = 0;
    std::unordered_map<std::string, resourceGroup> Resources;
    std::vector<std::string> ResourceOrder;
    std::unordered_map<std::string, diagnosticGroup> Diagnostics;
    std::vector<std::string> DiagnosticOrder;
  };
  struct policyGroup {
    std::string OutcomeID, PolicyName, FileName, EnforcementLevel, Status;
    std::map<int64_t, enforceBlockGroup> Blocks;  // in ascending index order
  };
  struct policySetGroup {
    std::string OutcomeID;
    std::unordered_map<std::string, policyGroup> Policies;
    std::vector<std::string> Order;
  };

  void Line(std::string_view line);
  ZvPolicyEvaluationOutcome Finish(const policyGroup& g) const;

  std::string policyEvaluationID_;
  std::optional<ZvPolicyEvaluationError> evaluationError_;
  std::unordered_map<std::string, std::string> policySetOutcomeIDMap_;
  std::unordered_map<std::string, policySetGroup> policySetGroups_;
  std::vector<std::string> policySetOrder_;
  telemetry::Telemetry telemetry_;
  metadata::LineBuffer buffer_;
  metrics::Timer lifecycleTimer_;
};

// A matcher over the run's policy sets, measuring and logging through `t`: the sets' names map to
// outcome identifiers, and the first non-empty evaluation identifier among them is the result's.
ZvPolicyLogMatcher NewZvPolicyLogMatcher(telemetry::Telemetry t,
                                         const std::vector<ZvPolicySet>& sets);

}  // namespace zvk::zvpolicy
