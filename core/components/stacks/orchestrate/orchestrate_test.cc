/*
 * Checks how the orchestration rule engine judges plan and apply outcomes. A test builds an
 * orchestrator, adds deployments, locals or rule sets if it needs them, then turns an outcome into
 * a context and evaluates the rules on it. Evaluated wraps those last two steps and keys the
 * results by rule type, and Statuses reduces one result to its status words so that a whole set
 * can be compared in order. The fake outline supplies the counts and UserRule the configured
 * rules. In the expected lists the built-in rules come first and the added rules after them.
 */
#include "core/components/stacks/orchestrate/orchestrate.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/vsk/vsksyntax/public.h"

namespace zvk::orchestrate {
namespace {

// A change description with settable answers. Left as built it is an applyable plan in normal mode
// with zero in each count, which the tests use as the empty plan; a test then changes just the
// field whose effect it checks. The component summaries stay empty whatever the counts say.
class fakeOutline : public ChangeOutline {
 public:
  std::string mode = "normal";
  bool applyable = true;
  ChangeCounts counts;
  std::string PlanModeName() const override { return mode; }
  bool Applyable() const override { return applyable; }
  ChangeCounts Summary() const override { return counts; }
  std::map<std::string, ChangeCounts> ComponentSummaries() const override { return {}; }
};

struct Outcome {
  std::map<std::string, RuleSetResult> sets;
  vsk::Diagnostics diags;
};

// Looking up a type in `sets` with operator[] creates an empty result when the engine gave none,
// so a test for absence has to use count, as RefusedSets does.
Outcome Evaluated(const Orchestrator& o, const ChangeOutline* desc, bool success,
                  std::vector<JobDiagnostic> job_diags = {}) {
  auto ctx = o.Context(desc, job_diags, success);
  EXPECT_TRUE(ctx.has_value()) << ctx.error().Message();
  auto [results, diags] = o.Evaluate(*ctx);
  Outcome out;
  out.diags = diags;
  for (auto& r : results) out.sets[r.Type] = r;
  return out;
}

// Keeps the order of the rules. A rule without checks shows up as "unknown", the text that String
// gives for kNone.
std::vector<std::string> Statuses(const RuleSetResult& r) {
  std::vector<std::string> out;
  for (const RuleResult& rr : r.Results) out.emplace_back(String(rr.Status));
  return out;
}

// BuiltIn and Preconditions keep their false defaults, so a failed check gives ignore instead of
// abort, and diagnostics are reported even without a plan. Each pair is a condition and its
// reason, both expression source: a text reason needs quotes of its own, as in "\"x\"".
OrchestrationRule UserRule(std::string type, std::string name,
                           std::vector<std::pair<std::string, std::string>> checks) {
  OrchestrationRule rule;
  rule.Type = std::move(type);
  rule.Name = std::move(name);
  for (auto& [c, r] : checks) {
    rule.CheckRules.push_back(
        CheckRule{.Condition = mustExpr(c), .Reason = mustExpr(r), .DeclRange = {}});
  }
  return rule;
}

TEST(BuiltInRules, EmptyApplyablePlanAutoApproves) {
  auto o = NewOrchestrator("production", "plan", 0);
  fakeOutline desc;
  Outcome out = Evaluated(*o, &desc, true);
  EXPECT_TRUE(out.diags.empty()) << out.diags.Error();
  ASSERT_EQ(out.sets.size(), 4u);
  const RuleSetResult& aa = out.sets["auto_approve"];
  EXPECT_EQ(aa.Status(), RuleStatus::kMatch);
  // One match carries the set although another rule is ignored. Within a single rule it is the
  // other way round: one failed check turns the rule to ignore, as "half" shows in
  // ChecksAndErrors.
  EXPECT_EQ(Statuses(aa), (std::vector<std::string>{"ignore", "match"}));
  ASSERT_TRUE(aa.Event().has_value());
  // The event names the matching rule and leaves out the ignored one.
  EXPECT_EQ(aa.Event()->JSON(),
            R"({"event_type":"auto_approve","metadata":{"rules":["empty_plan"]}})");
  for (auto [type, reason] : std::initializer_list<std::pair<const char*, const char*>>{
           {"deferral_replan", "Deferral is only valid for apply operations."},
           {"replan", "Replan is only valid for apply operations."},
           {"converged", "Converged is only valid for apply operations."}}) {
    SCOPED_TRACE(type);
    const RuleSetResult& r = out.sets[type];
    EXPECT_EQ(r.Status(), RuleStatus::kAbort);
    // The reason of the failed precondition stands in the first result; at(0) throws if an abort
    // ever comes without a reason.
    EXPECT_EQ(r.Results[0].Reasons.at(0), reason);
    EXPECT_FALSE(r.Event().has_value());
  }
}

TEST(BuiltInRules, PlanOutcomes) {
  fakeOutline desc;
  desc.counts.Total = 3;
  Outcome changed = Evaluated(*NewOrchestrator("d", "plan", 0), &desc, true);
  const RuleSetResult& aa = changed.sets["auto_approve"];
  EXPECT_EQ(aa.Status(), RuleStatus::kIgnore);
  // The count from the summary ends up in the reason text, so the 3 set above must appear here.
  EXPECT_EQ(aa.Results[1].Reasons, std::vector<std::string>{"Plan has 3 changes."});
  EXPECT_FALSE(aa.Event().has_value());

  // Replan limit: the preconditions abort the set even when a configuration rule matches.
  auto o = NewOrchestrator("d", "plan", 5);
  // The added rule joins the built-in rules of its type instead of replacing them, hence three
  // results below.
  o->AddRuleSets({{"auto_approve", {UserRule("auto_approve", "always", {{"true", "\"never\""}})}}});
  // Back to an empty plan, so that both other rules match and nothing but the abort can hold the
  // set back.
  desc.counts.Total = 0;
  Outcome limited = Evaluated(*o, &desc, true);
  const RuleSetResult& lim = limited.sets["auto_approve"];
  // The abort does not keep the later rules from being evaluated and listed. It decides the status
  // of the set, where abort outranks match.
  EXPECT_EQ(Statuses(lim), (std::vector<std::string>{"abort", "match", "match"}));
  EXPECT_EQ(lim.Results[0].Reasons,
            std::vector<std::string>{"Replan limit of 5 reached, auto-approve disabled."});
  EXPECT_EQ(lim.Status(), RuleStatus::kAbort);
}

TEST(BuiltInRules, ApplyOutcomes) {
  fakeOutline desc;
  desc.counts.Total = 2;
  // Both changes are deferred: 2 in total less 2 deferred leaves none to apply, so deferral_replan
  // matches and replan does not.
  desc.counts.Defer = 2;
  Outcome deferred = Evaluated(*NewOrchestrator("d", "apply", 0), &desc, true);
  EXPECT_EQ(deferred.sets["deferral_replan"].Status(), RuleStatus::kMatch);
  EXPECT_EQ(
      deferred.sets["deferral_replan"].Event()->JSON(),
      R"({"event_type":"deferral_replan","metadata":{"rules":["plan_with_deferred_changes"]}})");
  const RuleSetResult& replan = deferred.sets["replan"];
  EXPECT_EQ(Statuses(replan), (std::vector<std::string>{"ignore", "ignore"}));
  EXPECT_EQ(replan.Results[1].Reasons, std::vector<std::string>{"Plan has no undeferred changes."});
  EXPECT_EQ(deferred.sets["auto_approve"].Status(), RuleStatus::kAbort);

  fakeOutline refresh;
  // The counts are zero just as in the `empty` case below, so the mode alone keeps this
  // configuration from counting as converged.
  refresh.mode = "refresh_only";
  Outcome conv = Evaluated(*NewOrchestrator("d", "apply", 0), &refresh, true);
  const RuleSetResult& c = conv.sets["converged"];
  EXPECT_EQ(Statuses(c), (std::vector<std::string>{"ignore", "ignore"}));
  EXPECT_EQ(
      c.Results[1].Reasons,
      std::vector<std::string>{"Refresh-only plan cannot cause a configuration to be converged."});

  fakeOutline empty;
  Outcome done = Evaluated(*NewOrchestrator("d", "apply", 0), &empty, true);
  EXPECT_EQ(done.sets["converged"].Status(), RuleStatus::kMatch);
}

TEST(ConfigurationRules, ChecksAndErrors) {
  auto o = NewOrchestrator("production", "apply", 0);
  // The conditions below refer to deployment.production, deployment.staging and local.limit, which
  // come from these two calls.
  o->AddAvailableDeployments({"production", "staging"});
  o->SetLocals({{"limit", dynval::NumberIntVal(3)}});
  // Each rule takes its own path to a status. "half" has one passed and one failed check and is
  // ignored; "missing" cannot be evaluated; "text" matches because the string "true" converts to a
  // bool, while the number 1 in the next rule does not.
  o->AddRuleSets(
      {{"replan",
        {UserRule("replan", "half", {{"true", "\"a\""}, {"false", "\"  second failed  \""}}),
         UserRule("replan", "missing", {{"context.nothing", "\"not evaluated\""}}),
         UserRule("replan", "text", {{"\"true\"", "\"x\""}}),
         UserRule("replan", "number", {{"1", "\"x\""}}),
         UserRule("replan", "mine",
                  {{"context.plan.deployment == deployment.production", "\"x\""},
                   {"local.limit == 3", "\"x\""}}),
         UserRule("replan", "other", {{"context.plan.deployment == deployment.staging", "\"no\""}}),
         UserRule("replan", "nochecks", {})}}});
  fakeOutline desc;
  Outcome out = Evaluated(*o, &desc, true);
  const RuleSetResult& r = out.sets["replan"];
  // Two built-in replan rules plus the seven above.
  ASSERT_EQ(r.Results.size(), 9u);
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"ignore", "ignore", "ignore", "error", "match",
                                                   "error", "match", "ignore", "unknown"}));
  // Just the failed check gives its reason, with the blanks around it trimmed; the passed check's
  // "a" is absent.
  EXPECT_EQ(r.Results[2].Reasons, std::vector<std::string>{"second failed"});
  EXPECT_TRUE(r.Results[3].Reasons.empty());
  ASSERT_EQ(r.Results[5].Reasons.size(), 1u);
  std::vector<std::string> summaries;
  for (const auto& d : out.diags) summaries.push_back(d->Summary);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[1], "Invalid condition result");
  // The configuration wrote the faulty condition, so the origin is "external". The any_cast throws
  // if Extra holds another type.
  EXPECT_EQ(std::any_cast<DiagnosticOrigin>(out.diags[1]->Extra).Word, "external");
}

TEST(ConfigurationRules, ConditionsThatAreNoBoolShareOneWording) {
  // "yes" is a text that does not convert, unlike "true" in the test above; a number and a
  // bracketed list get the same wording.
  for (const char* cond : {"1", "\"yes\"", "[true]"}) {
    SCOPED_TRACE(cond);
    auto o = NewOrchestrator("d", "apply", 0);
    o->AddRuleSets({{"replan", {UserRule("replan", "r", {{cond, "\"x\""}})}}});
    fakeOutline desc;
    Outcome out = Evaluated(*o, &desc, true);
    ASSERT_EQ(out.diags.size(), 1u) << out.diags.Error();
    EXPECT_EQ(out.diags[0]->Summary, "Invalid condition result");
    EXPECT_EQ(out.diags[0]->Detail, "Invalid condition result value: a bool is required.");
  }
}

TEST(ConfigurationRules, RefusedSets) {
  auto o = NewOrchestrator("d", "apply", 0);
  // The first set mixes "other" with the built-in "replan" rules and is refused whole, so even the
  // built-in rules give no result. The second has one type, but one the engine does not know.
  o->AddRuleSets({{"replan", {UserRule("other", "x", {{"true", "\"x\""}})}},
                  {"weird", {UserRule("weird", "x", {{"true", "\"x\""}})}}});
  fakeOutline desc;
  Outcome out = Evaluated(*o, &desc, true);
  EXPECT_EQ(out.sets.count("replan"), 0u);
  EXPECT_EQ(out.sets.count("weird"), 0u);
  std::vector<std::string> details;
  for (const auto& d : out.diags) details.push_back(d->Detail);
  EXPECT_EQ(details,
            (std::vector<std::string>{
                R"(Refusing to evaluate rule set with multiple types ("replan", "other").)",
                R"(Unable to evaluate rule with type "weird".)"}));
}

TEST(Context, WithoutDescriptionAndWithDiagnostics) {
  auto o = NewOrchestrator("d", "plan", 0);
  auto ctx = o->Context(nullptr,
                        {{JobDiagnostic::kError, "s", "d"},
                         {JobDiagnostic::kError, "s", "d"},
                         {JobDiagnostic::kWarning, "w", ""},
                         {JobDiagnostic::kOther, "o", ""}},
                        false);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  // The two equal errors count once, and the kOther diagnostic lands in neither list.
  EXPECT_EQ(ctx->GetAttr("errors").LengthInt(), 1);
  EXPECT_EQ(ctx->GetAttr("warnings").LengthInt(), 1);
  // The plan object is there even without a description, with null changes, so a rule that reads a
  // count fails instead of seeing zero.
  EXPECT_TRUE(ctx->GetAttr("plan").GetAttr("changes").IsNull());
  auto [results, diags] = o->Evaluate(*ctx);
  // The built-in rules have no plan to judge and add no diagnostics of their own.
  EXPECT_TRUE(diags.empty()) << diags.Error();
  for (const auto& r : results) {
    if (r.Type == "auto_approve") {
      EXPECT_EQ(r.Status(), RuleStatus::kAbort);
      // This rule needs the absent counts. The set still ends in abort, because abort (4) outranks
      // error (3).
      EXPECT_EQ(String(r.Results[1].Status), "error");
    }
  }
}

TEST(Context, WithoutDescriptionOnlyConfiguredRulesReport) {
  for (const char* op : {"plan", "apply"}) {
    SCOPED_TRACE(op);
    auto o = NewOrchestrator("d", op, 0);
    o->AddRuleSets(
        {{"replan", {UserRule("replan", "mine", {{"context.plan.changes.total == 0", "\"x\""}})}}});
    // The job's own "Cycle" error is input to the context and does not come back among the
    // diagnostics.
    Outcome out = Evaluated(*o, nullptr, false, {{JobDiagnostic::kError, "Cycle", "in locals"}});
    ASSERT_EQ(out.diags.size(), 1u) << out.diags.Error();
    EXPECT_EQ(out.diags[0]->Summary, "Attempt to get attribute from null value");
    // The statuses stay: a rule that reads the missing plan is error, unless a precondition
    // aborts its set first.
    const RuleStatus want = std::string(op) == "apply" ? RuleStatus::kError : RuleStatus::kAbort;
    EXPECT_EQ(out.sets["deferral_replan"].Status(), want);
    EXPECT_EQ(out.sets["replan"].Status(), want);
  }
}

TEST(Deployment, CapsuleComparesButIsNotText) {
  auto o = NewOrchestrator("production", "plan", 0);
  o->AddRuleSets(
      {{"auto_approve",
        {UserRule("auto_approve", "text", {{"upper(context.plan.deployment) == \"X\"", "\"x\""}}),
         UserRule("auto_approve", "name",
                  {{"context.plan.deployment == \"production\"", "\"not a text\""}})}}});
  fakeOutline desc;
  // One change keeps the built-in empty plan rule from matching, which gives the second "ignore"
  // below.
  desc.counts.Total = 1;
  Outcome out = Evaluated(*o, &desc, true);
  const RuleSetResult& r = out.sets["auto_approve"];
  // Passing the capsule to upper is an error, whereas comparing it with a text evaluates to false
  // and merely ignores the rule.
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"ignore", "ignore", "error", "ignore"}));
  EXPECT_TRUE(out.diags.HasErrors());
  EXPECT_EQ(DeploymentType().CapsuleName(), "orchestrate.Deployment");
  // Two separately made values are equal when their names are.
  EXPECT_TRUE(DeploymentValue("a").RawEquals(DeploymentValue("a")));
  EXPECT_FALSE(DeploymentValue("a").RawEquals(DeploymentValue("b")));
}

}  // namespace
}  // namespace zvk::orchestrate
