// The orchestration rule engine: after a stack plan or apply, rule sets written in the
// configuration language judge the outcome (may the plan be approved on its own, should the
// stack be planned again, has the configuration converged). Each rule type has a built-in rule
// set; the deployment configuration adds rules of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "lib/base/error.h"
#include "lib/dynval/type.h"
#include "lib/dynval/value.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/expression.h"

namespace zvk::orchestrate {

// The rule records of the deployment configuration. The configuration loader fills them; the
// built-in sets come from defaultRuleSets.
using RuleType = std::string;

struct CheckRule {
  vsk::ExpressionPtr Condition;
  vsk::ExpressionPtr Reason;
  vsk::Range DeclRange;
};

struct OrchestrationRule {
  RuleType Type;
  std::string Name;
  vsk::ExpressionPtr Description;  // may be absent
  std::vector<CheckRule> CheckRules;
  // A failed check aborts the whole rule set; set only on the built-in rules.
  bool Preconditions = false;
  bool IsLegacyAutoApprove = false;
  // One of the built-in rules. They judge a plan: without one (an operation that failed before
  // its change description existed) they give their statuses but no diagnostics.
  bool BuiltIn = false;
  vsk::Range DeclRange;
};

using OrchestrationRuleSet = std::vector<OrchestrationRule>;

// Carried in a diagnostic's Extra: whether the user's configuration ("external") or the agent
// ("internal") is at fault.
using DiagnosticOrigin = stacks::diagnostics::DiagnosticExtraOrigin;

// 0 no status (a rule without checks), 1 match, 2 ignore, 3 error, 4 abort; larger outranks.
enum class RuleStatus : int { kNone = 0, kMatch = 1, kIgnore = 2, kError = 3, kAbort = 4 };
RuleStatus Merge(RuleStatus a, RuleStatus b);
// "match", "ignore", "error", "abort", or "unknown".
std::string_view String(RuleStatus s);

struct RuleResult {
  std::string Name;
  std::string Description;
  RuleStatus Status = RuleStatus::kNone;
  std::vector<std::string> Reasons;
};

using EventType = std::string;

// The outcome's event for the job response: {"event_type":..,"metadata":{"rules":[..]}}.
struct Event {
  EventType Type;
  std::vector<std::string> Rules;
  // The compact JSON object.
  std::string JSON() const;
};

struct RuleSetResult {
  EventType Type;
  std::vector<RuleResult> Results;

  RuleStatus Status() const;
  // An event only when the set matched.
  std::optional<orchestrate::Event> Event() const;
};

// The eight counts of a change summary.
struct ChangeCounts {
  int64_t Total = 0, Add = 0, Change = 0, Import = 0, Remove = 0, Move = 0, Forget = 0, Defer = 0;
};

// What the engine reads of an operation's change description.
class ChangeOutline {
 public:
  virtual ~ChangeOutline() = default;
  // "normal", "refresh_only" or "destroy".
  virtual std::string PlanModeName() const = 0;
  virtual bool Applyable() const = 0;
  virtual ChangeCounts Summary() const = 0;
  // Component instance address -> its counts.
  virtual std::map<std::string, ChangeCounts> ComponentSummaries() const = 0;
};

// One job diagnostic as the context sees it.
struct JobDiagnostic {
  enum Severity { kError, kWarning, kOther };
  Severity severity = kOther;
  std::string Summary;
  std::string Detail;
};

// The capsule type of deployments, named "orchestrate.Deployment".
const dynval::Type& DeploymentType();
dynval::Value DeploymentValue(std::string name);
// The object type of the evaluation context.
const dynval::Type& ContextType();

// auto_approve, deferral_replan, replan and converged give their own text; others "".
EventType eventForRuleType(std::string_view type);

// Parses one native-syntax expression; a parse error is a programming error.
vsk::ExpressionPtr mustExpr(std::string_view src);

// A new map of the built-in rule sets.
std::map<RuleType, OrchestrationRuleSet> defaultRuleSets();

class Orchestrator {
 public:
  void AddRuleSets(const std::map<RuleType, OrchestrationRuleSet>& sets);
  void AddAvailableDeployments(const std::vector<std::string>& names);
  void SetLocals(const std::map<std::string, dynval::Value>& locals);

  // The evaluation context of an outcome: the change description (or none), the job's
  // diagnostics and whether the operation succeeded.
  [[nodiscard]] Result<dynval::Value> Context(const ChangeOutline* desc,
                                              const std::vector<JobDiagnostic>& diags,
                                              bool success) const;
  // Evaluates every rule set against the context.
  std::pair<std::vector<RuleSetResult>, vsk::Diagnostics> Evaluate(
      const dynval::Value& context) const;

  const std::map<RuleType, OrchestrationRuleSet>& ruleSets() const { return ruleSets_; }

 private:
  friend std::shared_ptr<Orchestrator> NewOrchestrator(std::string, std::string, int64_t);

  std::string deployment_;
  std::vector<std::string> availableDeployments_;
  std::string operation_;
  int64_t replans_ = 0;
  std::map<RuleType, OrchestrationRuleSet> ruleSets_;
  std::map<std::string, dynval::Value> locals_;
};

// An orchestrator for one job with the built-in rule sets.
std::shared_ptr<Orchestrator> NewOrchestrator(std::string deployment, std::string operation,
                                              int64_t replans);

}  // namespace zvk::orchestrate
