// The engine evaluation steps. This build fetches engines, sets and subjects but runs no engine:
// each set's outcome says so and is reported with a "running" status, and the job goes on.
#include <fmt/format.h>

#include "core/components/policy/operation.h"

namespace zvk::policy {
namespace {

std::string engineName(const PolicySet& set) {
  if (set.Kind == kKindPravik) return "Pravik";
  return set.IsOpaWrapper ? "OPA wrapper" : "OPA";
}

struct engineNotRunStep final : step::Step {
  operation* op = nullptr;
  policySetSteps set;

  Result<void> Execute(step::ProcessData&) override {
    std::vector<policyOutcome> outcomes;
    {
      std::lock_guard lock(set.outcome->mu);
      set.outcome->value.Error =
          fmt::format("this build of the agent does not run the {} engine", engineName(*set.set));
      outcomes.push_back(set.outcome->value);
    }
    report(op->statusCh, op->jobType, op->policy.PolicyEvaluationID, "running", &outcomes, nullptr);
    return {};
  }
};

}  // namespace

std::shared_ptr<step::Step> newWriteOpaInputFileStep(operation&) { return nullptr; }

step::Steps newPolicySetSteps(operation& op, const policySetSteps& set) {
  auto s = std::make_shared<engineNotRunStep>();
  s->op = &op;
  s->set = set;
  return {s};
}

}  // namespace zvk::policy
