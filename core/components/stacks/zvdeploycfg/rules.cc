// Selection of the orchestration rules that apply to one deployment.
#include <fmt/format.h>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/base/gofmt.h"

namespace zvk::zvdeploycfg {
namespace {

// Key of the one rule set read here and the one key put into a result. The result gets the key
// with its first rule, so without applicable rules the map is empty and holds no empty set.
constexpr const char* kAutoApprove = "auto_approve";

// Carries no source range, as both uses report a failed lookup by name and not a place in the
// configuration.
vsk::Diagnostic internalError(std::string summary, std::string detail) {
  return stacks::diagnostics::WithOrigin(
      vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), std::move(detail), std::nullopt),
      "internal");
}

}  // namespace

// Gives the name of the deployment's group. An empty name means either no group or an error, and
// only the diagnostics tell the two apart.
std::pair<std::string, vsk::Diagnostics> Declarations::deploymentGroupRef(
    const Deployment& d) const {
  vsk::Diagnostics diags;
  if (!d.DeploymentGroup) return {"", diags};
  // Malformed references are reported by reference checking at load; only the kinds count here.
  auto refs = ReferencesInExpression(d.DeploymentGroup, features).first;
  const vsk::Range rng = d.DeploymentGroup->Range();
  if (refs.empty()) return {"", diags};
  // Counts references of any kind, repeated ones included, so a list naming the same group twice
  // is refused too.
  if (refs.size() > 1) {
    diags.Append(
        externalError("Deployment group reference must be reference to a single "
                      "deployment group",
                      "", rng));
    return {"", diags};
  }
  const auto* group = std::get_if<DeploymentGroupRef>(&refs[0].Target);
  if (!group) {
    diags.Append(externalError("Deployment group reference must be reference to a deployment group",
                               "", rng));
    return {"", diags};
  }
  if (!DeploymentGroups.contains(group->Name)) {
    diags.Append(externalError(
        "Reference to nonexistent deployment group",
        fmt::format("The '{}' deployment group referenced in deployment '{}' has no corresponding "
                    "deployment_group block defined.",
                    group->Name, d.Name),
        rng));
    return {"", diags};
  }
  return {group->Name, diags};
}

// Collects the rule names a group lists, in list order. A bad entry adds an error and the loop
// goes on, so one pass reports them all.
std::pair<DeploymentGroupAnalysis, vsk::Diagnostics> analyzeDeploymentGroup(
    const DeploymentGroup& group, const std::map<std::string, OrchestrationRule>& rules,
    const feature::Flags& features) {
  DeploymentGroupAnalysis out{.Name = group.Name, .DeploymentAutoApproveRuleRefs = {}};
  auto [refs, diags] = ReferencesInExpression(group.AutoApproveChecks, features);
  for (const auto& ref : refs) {
    const auto* rule = std::get_if<DeploymentAutoApproveRuleRef>(&ref.Target);
    if (!rule) {
      diags.Append(externalError("Reference must be to a deployment auto-approval check", "",
                                 ref.SourceRange));
      continue;
    }
    // Recorded before the existence check, so the analysis also holds names of undeclared rules.
    // Callers must look at the diagnostics before they resolve the names.
    out.DeploymentAutoApproveRuleRefs.push_back({.Name = rule->Name});
    if (!rules.contains(rule->Name)) {
      diags.Append(externalError(
          "Reference to nonexistent deployment auto-approve check",
          fmt::format("The deployment auto-approve rule '{}' referenced does not exist.",
                      rule->Name),
          ref.SourceRange));
    }
  }
  return {std::move(out), std::move(diags)};
}

// Gathers rules in two stages: first those that apply to each deployment, then those of the
// deployment's group. With o1, a, b, o2 declared and a group listing b then a, the result is o1 o2
// b a. An error in the second stage returns the rules of the first along with the diagnostics.
std::pair<std::map<RuleType, OrchestrationRuleSet>, vsk::Diagnostics>
Declarations::OrchestrationRulesForDeployment(std::string_view deploymentName) const {
  std::map<RuleType, OrchestrationRuleSet> result;
  vsk::Diagnostics diags;
  auto dep = Deployments.find(std::string(deploymentName));
  if (dep == Deployments.end()) {
    diags.Append(internalError("Orchestration rules for unknown deployment requested",
                               "Unknown deployment " + Quote(deploymentName)));
    return {std::move(result), std::move(diags)};
  }

  auto [locals, localDiags] = EvaluateLocalVariables();
  // Comes before any rule is gathered, so failing locals give an empty map.
  if (localDiags.HasErrors()) return {std::move(result), std::move(localDiags)};

  // Static, so that the reference below can bind to a lasting empty set when no rules are
  // declared.
  static const OrchestrationRuleSet kNoRules;
  auto declared = orchestrationRuleSets.find(kAutoApprove);
  const OrchestrationRuleSet& autoApprove =
      declared == orchestrationRuleSets.end() ? kNoRules : declared->second;
  for (const auto& rule : autoApprove) {
    // Rules without this flag apply only when the deployment's group names them.
    if (rule.IsLegacyAutoApprove) result[kAutoApprove].push_back(rule);
  }

  auto [analysis, analysisDiags] = AnalyzeDeployment(*dep->second, locals);
  diags.Extend(analysisDiags);
  const std::string& groupName = analysis.DeploymentGroupRef;
  // Any error in the deployment's analysis, even one about its inputs, keeps the group's rules
  // out.
  if (diags.HasErrors() || groupName.empty()) return {std::move(result), std::move(diags)};

  auto group = DeploymentGroups.find(groupName);
  if (group == DeploymentGroups.end()) {
    diags.Append(externalError("Deployment refers to unknown deployment group",
                               "Unknown deployment group " + Quote(groupName),
                               dep->second->DeploymentGroup->Range()));
    return {std::move(result), std::move(diags)};
  }
  const auto byName = ToMap(autoApprove);
  auto [groupAnalysis, groupDiags] = analyzeDeploymentGroup(*group->second, byName, features);
  // One bad entry drops the whole group: with a declared and zz not, a list of both adds neither.
  if (groupDiags.HasErrors()) {
    diags.Extend(groupDiags);
    return {std::move(result), std::move(diags)};
  }
  for (const auto& ref : groupAnalysis.DeploymentAutoApproveRuleRefs) {
    auto rule = byName.find(ref.Name);
    // The analysis above checked the names against this same map and stopped on errors, so this
    // guards against the two getting out of step.
    if (rule == byName.end()) {
      diags.Append(internalError("Deployment group references unknown auto-approve rule",
                                 "Unknown auto-approve rule " + Quote(ref.Name)));
      continue;
    }
    result[kAutoApprove].push_back(rule->second);
  }
  return {std::move(result), std::move(diags)};
}

}  // namespace zvk::zvdeploycfg
