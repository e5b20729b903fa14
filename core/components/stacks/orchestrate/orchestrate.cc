/*
 * Decides which follow-up events a finished plan or apply leads to, by evaluating sets of rules
 * against a description of the operation. An Orchestrator starts with the built-in sets and is
 * then given further rules, deployment names and locals. Context turns the operation's outcome
 * into a typed value, and Evaluate exposes that value to the rule expressions and returns one
 * result per usable set, plus diagnostics. Check outcomes are merged into a rule's status, and
 * rule statuses into the set's. A set whose status is a match yields an Event naming the rules
 * that matched.
 */
#include "core/components/stacks/orchestrate/orchestrate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/components/stacks/lang/lang.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/json/writer.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::orchestrate {

// Keeps the status with the larger enum value, and `a` on a tie. The numeric order of RuleStatus
// is therefore the precedence among the checks of one rule, and reordering the enum changes which
// check decides.
RuleStatus Merge(RuleStatus a, RuleStatus b) {
  return static_cast<int>(b) > static_cast<int>(a) ? b : a;
}

std::string_view String(RuleStatus s) {
  switch (s) {
    case RuleStatus::kMatch:
      return "match";
    case RuleStatus::kIgnore:
      return "ignore";
    case RuleStatus::kError:
      return "error";
    case RuleStatus::kAbort:
      return "abort";
    default:
      return "unknown";
  }
}

// An auto_approve event for the rule empty_plan gives
// {"event_type":"auto_approve","metadata":{"rules":["empty_plan"]}}. Without rules the array is
// still written, but empty.
std::string Event::JSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("event_type").String(Type).Key("metadata").BeginObject().Key("rules");
  w.BeginArray();
  for (const std::string& r : Rules) w.String(r);
  w.EndArray().EndObject().EndObject();
  return out;
}

// Combines rules by a precedence of its own, not by Merge: abort, then match, then error, then
// ignore. One rule that matches and one that errs thus give a match, while an abort anywhere
// overrides both. An empty result list, or one with other statuses alone, counts as ignore.
RuleStatus RuleSetResult::Status() const {
  bool matched = false;
  bool erred = false;
  for (const RuleResult& r : Results) {
    if (r.Status == RuleStatus::kAbort) return RuleStatus::kAbort;
    if (r.Status == RuleStatus::kMatch) matched = true;
    if (r.Status == RuleStatus::kError) erred = true;
  }
  if (matched) return RuleStatus::kMatch;
  return erred ? RuleStatus::kError : RuleStatus::kIgnore;
}

// Yields an event when the set as a whole matches, and names the rules that matched themselves.
// Precondition rules don't appear in it, because evalRuleSet turns their passing checks into
// ignore.
std::optional<orchestrate::Event> RuleSetResult::Event() const {
  if (Status() != RuleStatus::kMatch) return std::nullopt;
  orchestrate::Event ev{.Type = Type, .Rules = {}};
  for (const RuleResult& r : Results) {
    if (r.Status == RuleStatus::kMatch) ev.Rules.push_back(r.Name);
  }
  return ev;
}

// The event has the same name as the rule type. An empty string means the type is unknown, and
// evalRuleSet then refuses the set, so a type added to defaultRuleSets has to be added here too.
EventType eventForRuleType(std::string_view type) {
  for (std::string_view known : {"auto_approve", "deferral_replan", "replan", "converged"}) {
    if (type == known) return std::string(known);
  }
  return "";
}

// --- types ---

const dynval::Type& DeploymentType() {
  // A deployment is a capsule around a std::string holding its name. Equality and hashing go
  // through the name and not the pointer, so a rule comparing context.plan.deployment with
  // deployment.web gets true for equal names even though the two values were allocated separately.
  static const dynval::Type type = [] {
    dynval::CapsuleOps ops;
    // The cast relies on the capsule holding a std::string, which is what DeploymentValue stores.
    auto name = [](const void* p) { return *static_cast<const std::string*>(p); };
    ops.go_string = name;
    ops.raw_equals = [name](const void* a, const void* b) { return name(a) == name(b); };
    ops.equals = ops.raw_equals;
    ops.hash_key = name;
    ops.marshal_json = [name](const void* p) -> Result<std::string> {
      std::string out;
      json::AppendString(out, name(p));
      return out;
    };
    return dynval::Type::Capsule("orchestrate.Deployment", std::move(ops));
  }();
  return type;
}

dynval::Value DeploymentValue(std::string name) {
  return dynval::CapsuleVal(DeploymentType(), std::make_shared<const std::string>(std::move(name)));
}

namespace {

// The attributes must stay in step with countsValue, because Context converts what that function
// builds to the type declared here.
const dynval::Type& changesType() {
  static const dynval::Type type = dynval::Type::Object({{"total", dynval::Type::Number()},
                                                         {"add", dynval::Type::Number()},
                                                         {"change", dynval::Type::Number()},
                                                         {"import", dynval::Type::Number()},
                                                         {"remove", dynval::Type::Number()},
                                                         {"move", dynval::Type::Number()},
                                                         {"forget", dynval::Type::Number()},
                                                         {"defer", dynval::Type::Number()}});
  return type;
}

const dynval::Type& diagType() {
  static const dynval::Type type = dynval::Type::Object(
      {{"summary", dynval::Type::String()}, {"detail", dynval::Type::String()}});
  return type;
}

dynval::Value countsValue(const ChangeCounts& c) {
  return dynval::ObjectVal({{"total", dynval::NumberIntVal(c.Total)},
                            {"add", dynval::NumberIntVal(c.Add)},
                            {"change", dynval::NumberIntVal(c.Change)},
                            {"import", dynval::NumberIntVal(c.Import)},
                            {"remove", dynval::NumberIntVal(c.Remove)},
                            {"move", dynval::NumberIntVal(c.Move)},
                            {"forget", dynval::NumberIntVal(c.Forget)},
                            {"defer", dynval::NumberIntVal(c.Defer)}});
}

dynval::Value diagSet(std::vector<dynval::Value> diags) {
  // An empty vector has no element to take the type from, so it must be named. Being a set, the
  // result holds two diagnostics with equal summary and detail as one element.
  if (diags.empty()) return dynval::SetValEmpty(diagType());
  return dynval::SetVal(std::move(diags));
}

}  // namespace

// The shape that rule expressions can rely on, with or without a plan. component_changes is a map
// and not an object because its keys are component addresses, which differ from stack to stack.
const dynval::Type& ContextType() {
  static const dynval::Type type = dynval::Type::Object(
      {{"operation", dynval::Type::String()},
       {"success", dynval::Type::Bool()},
       {"plan", dynval::Type::Object({{"mode", dynval::Type::String()},
                                      {"applyable", dynval::Type::Bool()},
                                      {"changes", changesType()},
                                      {"component_changes", dynval::Type::Map(changesType())},
                                      {"replans", dynval::Type::Number()},
                                      {"deployment", DeploymentType()}})},
       {"errors", dynval::Type::Set(diagType())},
       {"warnings", dynval::Type::Set(diagType())}});
  return type;
}

// --- built-in rule sets ---

vsk::ExpressionPtr mustExpr(std::string_view src) {
  auto [expr, diags] = vsk::vsksyntax::ParseExpression(src, "", vsk::InitialPos);
  // A parse error prints the diagnostics and aborts the process. That suits source text compiled
  // into the program, as in the built-in rules below, but text from a configuration must not come
  // through here.
  if (diags.HasErrors()) {
    std::fprintf(stderr, "%s\n", diags.Error().c_str());
    std::abort();
  }
  return expr;
}

namespace {

// Each pair in `checks` is a condition and the reason reported when that condition is false, both
// as expression source. BuiltIn lets evalRuleSet hold back the rule's diagnostics when there is no
// plan to read.
OrchestrationRule builtIn(
    std::string type, std::string name, bool preconditions,
    std::initializer_list<std::pair<std::string_view, std::string_view>> checks) {
  OrchestrationRule rule;
  rule.Type = std::move(type);
  rule.Name = std::move(name);
  rule.Preconditions = preconditions;
  rule.BuiltIn = true;
  for (const auto& [cond, reason] : checks) {
    rule.CheckRules.push_back(
        CheckRule{.Condition = mustExpr(cond), .Reason = mustExpr(reason), .DeclRange = {}});
  }
  return rule;
}

}  // namespace

std::map<RuleType, OrchestrationRuleSet> defaultRuleSets() {
  std::map<RuleType, OrchestrationRuleSet> sets;
  // A precondition that isn't met aborts the whole set, so it vetoes rules added from a
  // configuration as well. With replans at 4 the limit check passes, and at 5 it fails and nothing
  // in this set can match.
  sets["auto_approve"] = {
      builtIn(
          "auto_approve", "preconditions", true,
          {{R"(context.operation == "plan")",
            R"("Auto-approve is only valid for plan operations.")"},
           {"context.success == true", R"("Auto-approve requires a successful plan operation.")"},
           {"context.plan.replans < 5", R"("Replan limit of 5 reached, auto-approve disabled.")"},
           {"context.plan.applyable", R"("Cannot approve an unapplyable plan.")"}}),
      builtIn("auto_approve", "empty_plan", false,
              {{"context.plan.changes.total == 0",
                R"("Plan has ${context.plan.changes.total} changes.")"}}),
  };
  sets["deferral_replan"] = {
      builtIn("deferral_replan", "preconditions", true,
              {{R"(context.operation == "apply")",
                R"("Deferral is only valid for apply operations.")"}}),
      builtIn("deferral_replan", "plan_with_deferred_changes", false,
              {{"context.plan.changes.defer > 0", R"("Plan has no deferred changes.")"}}),
  };
  // Complements deferral_replan: 3 changes with none deferred match here, while 3 changes with 1
  // deferred are ignored here and match plan_with_deferred_changes instead.
  sets["replan"] = {
      builtIn(
          "replan", "preconditions", true,
          {{R"(context.operation == "apply")", R"("Replan is only valid for apply operations.")"}}),
      builtIn("replan", "non_empty_plan", false,
              {{"context.plan.changes.total > 0 && context.plan.changes.defer == 0",
                R"("Plan has no undeferred changes.")"}}),
  };
  // The second rule has two checks. For a refresh_only plan without changes the first gives a
  // match and the second an ignore, and Merge settles which of the two becomes the rule's status.
  sets["converged"] = {
      builtIn(
          "converged", "preconditions", true,
          {{R"(context.operation == "apply")",
            R"("Converged is only valid for apply operations.")"},
           {"context.success == true", R"("Convergence requires a successful apply operation.")"}}),
      builtIn("converged", "empty_plan", false,
              {{"context.plan.changes.total == 0",
                R"("Plan has ${context.plan.changes.total} changes.")"},
               {R"(context.plan.mode != "refresh_only")",
                R"("Refresh-only plan cannot cause a configuration to be converged.")"}}),
  };
  return sets;
}

// --- orchestrator ---

std::shared_ptr<Orchestrator> NewOrchestrator(std::string deployment, std::string operation,
                                              int64_t replans) {
  auto o = std::make_shared<Orchestrator>();
  o->deployment_ = std::move(deployment);
  o->operation_ = std::move(operation);
  o->replans_ = replans;
  // The built-in rules go in first, so rules added later are appended behind them and can't
  // replace them.
  o->ruleSets_ = defaultRuleSets();
  return o;
}

void Orchestrator::AddRuleSets(const std::map<RuleType, OrchestrationRuleSet>& sets) {
  for (const auto& [type, rules] : sets) {
    // operator[] starts an empty set for a type not held yet. A type without an event is accepted
    // at this point and reported by Evaluate. Adding the same sets twice holds their rules twice.
    auto& held = ruleSets_[type];
    held.insert(held.end(), rules.begin(), rules.end());
  }
}

void Orchestrator::AddAvailableDeployments(const std::vector<std::string>& names) {
  availableDeployments_.insert(availableDeployments_.end(), names.begin(), names.end());
}

void Orchestrator::SetLocals(const std::map<std::string, dynval::Value>& locals) {
  // A later value replaces an earlier one of the same name, and other locals stay as they were.
  for (const auto& [name, value] : locals) locals_.insert_or_assign(name, value);
}

Result<dynval::Value> Orchestrator::Context(const ChangeOutline* desc,
                                            const std::vector<JobDiagnostic>& diags,
                                            bool success) const {
  // The defaults stand for an operation that has no change description: typed nulls and an empty
  // map, so that the attributes exist and the final conversion still succeeds. Evaluate recognises
  // this case by the null `changes`.
  dynval::Value mode = dynval::NullVal(dynval::Type::String());
  dynval::Value applyable = dynval::False();
  dynval::Value changes = dynval::NullVal(changesType());
  dynval::Value component_changes = dynval::MapValEmpty(changesType());
  if (desc != nullptr) {
    mode = dynval::StringVal(desc->PlanModeName());
    applyable = dynval::BoolVal(desc->Applyable());
    changes = countsValue(desc->Summary());
    std::vector<std::pair<std::string, dynval::Value>> per;
    for (const auto& [addr, counts] : desc->ComponentSummaries()) {
      per.emplace_back(addr, countsValue(counts));
    }
    // MapVal takes its element type from its entries, so with no components the typed empty map
    // from above is kept.
    if (!per.empty()) component_changes = dynval::MapVal(std::move(per));
  }
  dynval::Value plan = dynval::ObjectVal({{"mode", mode},
                                          {"applyable", applyable},
                                          {"changes", changes},
                                          {"component_changes", component_changes},
                                          {"replans", dynval::NumberIntVal(replans_)},
                                          {"deployment", DeploymentValue(deployment_)}});
  std::vector<dynval::Value> errors;
  std::vector<dynval::Value> warnings;
  for (const JobDiagnostic& d : diags) {
    // Diagnostics of severity kOther reach neither set. Of the rest, whatever isn't an error is
    // filed as a warning.
    if (d.severity == JobDiagnostic::kOther) continue;
    dynval::Value v = dynval::ObjectVal(
        {{"summary", dynval::StringVal(d.Summary)}, {"detail", dynval::StringVal(d.Detail)}});
    (d.severity == JobDiagnostic::kError ? errors : warnings).push_back(std::move(v));
  }
  dynval::Value ctx = dynval::ObjectVal({{"operation", dynval::StringVal(operation_)},
                                         {"success", dynval::BoolVal(success)},
                                         {"plan", plan},
                                         {"errors", diagSet(std::move(errors))},
                                         {"warnings", diagSet(std::move(warnings))}});
  // Conversion gives the rules one fixed type to work with, and a mismatch comes back as an error
  // to the caller.
  return dynval::Convert(ctx, ContextType());
}

namespace {

// Attaches the expression and its context so that the report can point at the source and show the
// values involved. `expr` must not be null, because its range is read. In the calls below, origin
// "internal" marks the messages that ask for a bug report, and "external" marks faults in what the
// rule's expressions returned.
vsk::Diagnostic ruleDiag(std::string summary, std::string detail, const char* origin,
                         const vsk::ExpressionPtr& expr, const vsk::EvalContextPtr& ctx) {
  vsk::Diagnostic d =
      vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), std::move(detail), expr->Range());
  d.Expression = expr;
  d.EvalContext = ctx;
  d.Extra = DiagnosticOrigin{origin};
  return d;
}

// For faults of a set as a whole, which have no single expression or source range to point at.
vsk::Diagnostic setDiag(std::string summary, std::string detail, const char* origin) {
  vsk::Diagnostic d = vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), std::move(detail));
  d.Extra = DiagnosticOrigin{origin};
  return d;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  // `e` is the index of the last kept character, hence the + 1: for " ab " b is 1 and e is 2,
  // which gives a length of 2 and the result "ab".
  return std::string(s.substr(b, e - b + 1));
}

std::pair<std::string, vsk::Diagnostics> evalDescription(const vsk::ExpressionPtr& expr,
                                                         const vsk::EvalContextPtr& ctx) {
  // A description is optional: a rule without one has a null expression and gets an empty text and
  // no diagnostics.
  if (!expr) return {};
  auto [v, diags] = expr->Value(ctx);
  if (diags.HasErrors()) return {"", diags};
  // A null description is accepted as empty, unlike a null error message, which
  // evalCheckErrorMessage reports as an error.
  if (v.IsNull()) return {"", diags};
  if (!v.IsKnown()) {
    diags.Append(ruleDiag("Unknown value for rule description",
                          "Evaluating description expression resulted in an unknown value. This "
                          "is a bug; please report it.",
                          "internal", expr, ctx));
    return {"", diags};
  }
  auto s = dynval::Convert(v, dynval::Type::String());
  if (!s) {
    diags.Append(ruleDiag("Invalid rule description",
                          fmt::format("Invalid rule description value: {}.", s.error().Message()),
                          "external", expr, ctx));
    return {"", diags};
  }
  return {s->AsString(), diags};
}

std::pair<std::string, vsk::Diagnostics> evalCheckErrorMessage(const vsk::ExpressionPtr& expr,
                                                               const vsk::EvalContextPtr& ctx) {
  auto [v, diags] = expr->Value(ctx);
  if (diags.HasErrors()) return {"", diags};
  // Converting first lets a reason be any value with a string form, such as a number.
  auto s = dynval::Convert(v, dynval::Type::String());
  if (!s) {
    diags.Append(
        ruleDiag("Invalid error message",
                 fmt::format("Unsuitable value for error message: {}.", s.error().Message()),
                 "external", expr, ctx));
    return {"", diags};
  }
  // An unknown reason gives an empty text without a diagnostic, and evalCheck then puts its
  // fallback text in place. This test comes first because an unknown value can't be read as a
  // string.
  if (!s->IsKnown()) return {"", diags};
  if (s->IsNull()) {
    diags.Append(ruleDiag("Invalid error message",
                          "Unsuitable value for error message: must not be null.", "external", expr,
                          ctx));
    return {"", diags};
  }
  return {trimSpace(s->AsString()), diags};
}

struct checkOutcome {
  RuleStatus status;
  std::string reason;
  vsk::Diagnostics diags;
};

checkOutcome evalCheck(const CheckRule& check, const vsk::EvalContextPtr& ctx) {
  auto [v, diags] = check.Condition->Value(ctx);
  // Returns before the reason is evaluated, so a condition that fails to evaluate leaves its
  // diagnostics but no reason text.
  if (diags.HasErrors()) return {RuleStatus::kError, "", diags};
  // Stays empty unless the condition gives a known, non-null value convertible to bool. An empty
  // result ends as kError below.
  std::optional<bool> result;
  if (!v.IsKnown()) {
    diags.Append(ruleDiag("Unknown value for rule condition",
                          "Evaluating condition expression resulted in an unknown value. This is "
                          "a bug; please report it.",
                          "internal", check.Condition, ctx));
  } else if (v.IsNull()) {
    diags.Append(ruleDiag("Invalid condition result",
                          "Condition expression must return either true or false, not null.",
                          "external", check.Condition, ctx));
  } else if (auto b = dynval::Convert(v, dynval::Type::Bool()); !b) {
    diags.Append(ruleDiag("Invalid condition result",
                          fmt::format("Invalid condition result value: {}.", b.error().Message()),
                          "external", check.Condition, ctx));
  } else if (b->IsKnown() && !b->IsNull()) {
    result = b->AsBool();
  }
  // The reason is evaluated even if the condition holds, so a faulty one is reported at once and
  // not first on the day the check fails. It also means that an error in the reason turns a
  // passing check into kError.
  auto [reason, reason_diags] = evalCheckErrorMessage(check.Reason, ctx);
  diags.Extend(reason_diags);
  if (reason.empty()) {
    reason =
        "This check failed, but has an invalid error message as described in the other "
        "accompanying messages.";
  }
  if (diags.HasErrors() || !result) return {RuleStatus::kError, reason, diags};
  // A passing check returns no reason, so a rule's Reasons come from checks that didn't pass.
  if (*result) return {RuleStatus::kMatch, "", diags};
  return {RuleStatus::kIgnore, reason, diags};
}

// `planless`: the context has no change description; the built-in rules, which read it, then
// keep their diagnostics to themselves so that the job's own error stands alone.
std::pair<std::optional<RuleSetResult>, vsk::Diagnostics> evalRuleSet(
    const OrchestrationRuleSet& rules, const vsk::EvalContextPtr& ctx, bool planless) {
  vsk::Diagnostics diags;
  // An empty set gives neither a result nor a diagnostic. The check also guards the front() below.
  if (rules.empty()) return {std::nullopt, diags};
  const RuleType& type = rules.front().Type;
  // The whole set is checked before any rule runs, so a set with mixed types yields no partial
  // result.
  for (const OrchestrationRule& r : rules) {
    if (r.Type != type) {
      diags.Append(
          setDiag("Invalid rule set evaluated",
                  fmt::format("Refusing to evaluate rule set with multiple types ({}, {}).",
                              Quote(type), Quote(r.Type)),
                  "external"));
      return {std::nullopt, diags};
    }
  }
  EventType event = eventForRuleType(type);
  if (event.empty()) {
    diags.Append(setDiag("Unknown rule type evaluated",
                         fmt::format("Unable to evaluate rule with type {}.", Quote(type)),
                         "internal"));
    return {std::nullopt, diags};
  }
  RuleSetResult result{.Type = event, .Results = {}};
  for (const OrchestrationRule& rule : rules) {
    RuleResult rr;
    rr.Name = rule.Name;
    // Silences the diagnostics alone. Statuses and reasons are still recorded, so without a plan
    // empty_plan still ends as kError, since it reads an attribute of a null object.
    const bool quiet = planless && rule.BuiltIn;
    auto [desc, desc_diags] = evalDescription(rule.Description, ctx);
    rr.Description = trimSpace(desc);
    if (!quiet) diags.Extend(desc_diags);
    // The loop doesn't stop at a failing check, so Reasons covers each check that gave one, in
    // declaration order.
    for (const CheckRule& check : rule.CheckRules) {
      checkOutcome out = evalCheck(check, ctx);
      if (!quiet) diags.Extend(out.diags);
      RuleStatus status = out.status;
      // Preconditions can veto but not vote: a check that holds becomes ignore, and anything else,
      // an evaluation error included, becomes abort. Without this step a met precondition such as
      // context.operation == "plan" would make the whole set match.
      if (rule.Preconditions) {
        status = status == RuleStatus::kMatch ? RuleStatus::kIgnore : RuleStatus::kAbort;
      }
      rr.Status = Merge(rr.Status, status);
      if (!out.reason.empty()) rr.Reasons.push_back(out.reason);
    }
    result.Results.push_back(std::move(rr));
  }
  return {std::move(result), diags};
}

}  // namespace

std::pair<std::vector<RuleSetResult>, vsk::Diagnostics> Orchestrator::Evaluate(
    const dynval::Value& context) const {
  std::vector<std::pair<std::string, dynval::Value>> deployments;
  // Each available name becomes an attribute of `deployment`, so a rule can write deployment.web
  // and compare it with context.plan.deployment.
  for (const std::string& name : availableDeployments_) {
    deployments.emplace_back(name, DeploymentValue(name));
  }
  std::vector<std::pair<std::string, dynval::Value>> locals(locals_.begin(), locals_.end());
  auto ctx = std::make_shared<vsk::EvalContext>();
  ctx->Variables = std::map<std::string, dynval::Value>{
      {"context", context},
      {"deployment",
       deployments.empty() ? dynval::EmptyObjectVal() : dynval::ObjectVal(std::move(deployments))},
      {"local", locals.empty() ? dynval::EmptyObjectVal() : dynval::ObjectVal(std::move(locals))}};
  ctx->Functions = lang::Functions();
  auto changes = dynval::ApplyPath(
      context, {dynval::PathStep::Attr("plan"), dynval::PathStep::Attr("changes")});
  // A context in which plan.changes can't be reached is treated like one where it is null.
  const bool planless = !changes || changes->IsNull();
  std::vector<RuleSetResult> results;
  vsk::Diagnostics diags;
  // The map orders the sets by type name, so auto_approve comes before converged, whatever order
  // they were added in. A refused set adds its diagnostics but no result, and the remaining sets
  // are still evaluated.
  for (const auto& [type, rules] : ruleSets_) {
    auto [result, set_diags] = evalRuleSet(rules, ctx, planless);
    diags.Extend(set_diags);
    if (result) results.push_back(std::move(*result));
  }
  return {std::move(results), diags};
}

}  // namespace zvk::orchestrate
