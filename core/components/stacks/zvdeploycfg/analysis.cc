// The analysis of a deployment configuration for the service: what each deployment refers to,
// the deployment groups, identity tokens, stores and upstream inputs, with the configuration's
// limits and cross-reference checks.
#include <fmt/format.h>

#include <set>

#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/base/gofmt.h"

namespace zvk::zvdeploycfg {
namespace {

// The deployment limits are inclusive, because the check is a strict greater-than: 20 deployments
// pass and 21 bring an error. Going over a limit adds a diagnostic and does not stop the analysis.
constexpr size_t kMaxDeployments = 20;
constexpr size_t kMaxDeploymentsDeveloper = 500;
constexpr size_t kMaxUpstreamInputs = 20;

// Looks at the type alone, so a local whose value is null still counts as declared. When the
// locals are not an object, no name is found and the callers report their local references as
// undeclared.
bool hasLocal(const dynval::Value& locals, std::string_view name) {
  return locals.Type().IsObject() && locals.Type().HasAttribute(name);
}

}  // namespace

// Works in two passes: the first sorts the references in the inputs expression into one collection
// per kind, the second checks the collected names against the declared blocks and the locals. A
// missing declaration adds an error, yet tokens, stores and upstream inputs stay in the result, so
// the record shows what the deployment asked for. The tests compare the order of the diagnostics,
// which follows the order of the checks.
std::pair<DeploymentAnalysis, vsk::Diagnostics> Declarations::AnalyzeDeployment(
    const Deployment& d, const dynval::Value& locals) const {
  DeploymentAnalysis out;
  out.Name = d.Name;
  out.Destroy = d.Destroy;
  out.Migrate = d.Migrate;
  vsk::Diagnostics diags;

  // The decoder reports malformed references; only the well-formed ones count here.
  auto refs = ReferencesInExpression(d.Variables, features).first;
  std::set<std::string> localRefs;
  // Keyed by the address text, the order in which the service receives them: key -> stable.
  std::map<std::string, std::pair<StoreAddr, std::map<std::string, bool>>> storeRefs;
  std::map<std::string, std::set<std::string>> upstreamRefs;
  for (const auto& ref : refs) {
    if (const auto* l = std::get_if<LocalRef>(&ref.Target)) {
      localRefs.insert(l->Name);
    } else if (const auto* s = std::get_if<StoreRef>(&ref.Target)) {
      auto& [addr, keys] = storeRefs[s->Addr.String()];
      addr = s->Addr;
      // try_emplace leaves an existing key alone, so the iterator gives the stable flag seen
      // earlier. With `store.varset.v.k` followed by `store.varset.v.stable.k`, the second finds k
      // mapped to false, differs, is reported, and k stays non-stable.
      auto [it, added] = keys.try_emplace(s->Key, s->Stable);
      if (!added && s->Addr.Type == "varset" && it->second != s->Stable) {
        diags.Append(externalError(
            "Store key referenced with conflicting ephemerality",
            fmt::format("The store key '{}' cannot be referenced both with and without 'stable' "
                        "in deployment '{}'.",
                        s->Addr.String(), d.Name),
            ref.SourceRange));
      } else {
        // Reached for a new key, where it changes nothing, for a repeat that agrees, and for
        // stores other than varset, where the last reference decides whether the key is stable.
        it->second = s->Stable;
      }
    } else if (const auto* u = std::get_if<UpstreamInputRef>(&ref.Target)) {
      upstreamRefs[u->Name].insert(u->Key);
    } else if (const auto* t = std::get_if<IdentityTokenRef>(&ref.Target)) {
      // Tokens keep the order of their first reference, unlike the stores and upstream inputs,
      // which come out sorted; hence a vector with a search before each insertion.
      if (std::find(out.IdentityTokenRefs.begin(), out.IdentityTokenRefs.end(), t->Name) ==
          out.IdentityTokenRefs.end()) {
        out.IdentityTokenRefs.push_back(t->Name);
      }
    }
  }

  for (const auto& token : out.IdentityTokenRefs) {
    if (IdentityTokens.contains(token)) continue;
    diags.Append(externalError(
        "Reference to nonexistent token",
        fmt::format("The '{}' token referenced in deployment '{}' has no corresponding "
                    "identity_token block defined.",
                    token, d.Name)));
  }

  out.StoreRefs.reserve(storeRefs.size());
  for (const auto& [text, entry] : storeRefs) {
    const auto& [addr, keys] = entry;
    if (!Stores.contains(addr)) {
      diags.Append(externalError(
          "Reference to nonexistent store",
          fmt::format("The '{}.{}' store referenced in deployment '{}' has no corresponding store "
                      "block defined.",
                      addr.Type, addr.Name, d.Name)));
    }
    StoreRefAnalysis sr;
    // Assigns the address part of the record through its base type and leaves the two key lists
    // empty for the loop below.
    static_cast<StoreAddr&>(sr) = addr;
    // StableKeys is a subset of Keys: for k read plainly and s read as stable, Keys becomes k, s
    // and StableKeys becomes s. The map's order makes both lists sorted.
    for (const auto& [key, stable] : keys) {
      sr.Keys.push_back(key);
      if (stable) sr.StableKeys.push_back(key);
    }
    out.StoreRefs.push_back(std::move(sr));
  }

  // Locals are checked here but leave no trace in the result.
  for (const auto& local : localRefs) {
    if (hasLocal(locals, local)) continue;
    diags.Append(externalError(
        "Reference to nonexistent local",
        fmt::format("The '{}' local referenced in deployment '{}' has no corresponding local value "
                    "defined.",
                    local, d.Name)));
  }

  for (const auto& [name, keys] : upstreamRefs) {
    if (!UpstreamInputs.contains(name)) {
      diags.Append(externalError(
          "Reference to nonexistent upstream input",
          fmt::format("The '{}' upstream input referenced in deployment '{}' has no corresponding "
                      "upstream_input block defined.",
                      name, d.Name)));
    }
    out.UpstreamInputRefs.push_back({name, {keys.begin(), keys.end()}});
  }

  // An absent or unusable group reference leaves an empty name here; PrepareDeployAnalysis then
  // puts in the default group.
  auto [group, groupDiags] = deploymentGroupRef(d);
  out.DeploymentGroupRef = std::move(group);
  diags.Extend(groupDiags);
  return {std::move(out), std::move(diags)};
}

// Resolves the declared groups against the rules of type auto_approve alone; rules of another
// type, such as replan, are not offered to them. Default groups are not made here but in
// PrepareDeployAnalysis, which adds them to this map.
std::pair<std::map<std::string, DeploymentGroupAnalysis>, vsk::Diagnostics>
Declarations::analyzeDeploymentGroups() const {
  std::map<std::string, OrchestrationRule> rules;
  if (auto set = orchestrationRuleSets.find("auto_approve"); set != orchestrationRuleSets.end()) {
    rules = ToMap(set->second);
  }
  std::map<std::string, DeploymentGroupAnalysis> out;
  vsk::Diagnostics diags;
  for (const auto& [name, group] : DeploymentGroups) {
    auto [analysis, d] = analyzeDeploymentGroup(*group, rules, features);
    out.insert_or_assign(name, std::move(analysis));
    diags.Extend(d);
  }
  return {std::move(out), std::move(diags)};
}

// Checks the references of a rule expression by their shape and name, without evaluating anything.
// Each traversal gives at most one error and the loop goes on, so one expression can report
// several. A null expression, as left by a missing attribute, gives none.
vsk::Diagnostics validateOrchestrationRuleReferences(
    const vsk::ExpressionPtr& expr, const std::map<std::string, DeploymentAnalysis>& deployments,
    const dynval::Value& locals) {
  vsk::Diagnostics diags;
  if (!expr) return diags;
  for (const vsk::Traversal& t : expr->Variables()) {
    if (t.empty()) continue;
    auto fail = [&](std::string summary, std::string detail) {
      diags.Append(externalError(std::move(summary), std::move(detail), t.SourceRange()));
    };
    const std::string& root = t.RootName();
    // Null in two cases: there is no second step, or the second step is something other than an
    // attribute access. The branches below test the size to tell the two apart.
    const auto* second = t.size() > 1 ? t[1].As<vsk::TraverseAttr>() : nullptr;
    if (root == "local") {
      if (t.size() == 1) {
        fail("Invalid reference to local",
             "The symbol \"local\" must be followed by one more attribute access step, naming "
             "the local value to use.");
      } else if (!second) {
        fail("Invalid reference to local",
             "The symbol \"local\" must be followed by one attribute access, naming the local "
             "value to use.");
      } else if (!hasLocal(locals, second->Name)) {
        // Steps after the name are not looked at, so `local.x.y` needs just x to be declared.
        fail("Reference to undeclared local variable",
             "The deployments configuration has no declaration for local variable " +
                 Quote(second->Name) + ".");
      }
    } else if (root == "context") {
      // The static context of the rule engine: anything below it is accepted.
    } else if (root == "deployment") {
      if (t.size() == 1) continue;
      // Length goes before the name lookup: `deployment.web.outputs` has three steps and is
      // refused even when web exists. A bare `deployment` was accepted just above.
      if (t.size() > 2) {
        fail("Invalid reference",
             "References to deployments must be in the form 'deployment.<name>', with no "
             "additional attributes.");
      } else if (!second) {
        fail("Invalid reference",
             "References to deployments must be in the form "
             "'deployment.<name>'.");
      } else if (!deployments.contains(second->Name)) {
        fail("Reference to nonexistent deployment",
             fmt::format("The deployment '{}' referenced in this rule does not exist.",
                         second->Name));
      }
    } else {
      fail("Invalid reference",
           "Orchestration rules can only reference local variables, deployments, and the static "
           "`context` variable.");
    }
  }
  return diags;
}

// Returns a record even when errors were found. The steps depend on each other: locals come first
// because tokens, deployments, rule checks and stores use them; declared groups come before
// deployments, whose default groups may replace them; and deployments come before upstream inputs,
// rule checks and stores, which need the deployments' names or references.
std::pair<DeployConfigAnalysis, vsk::Diagnostics> PrepareDeployAnalysis(
    const DeploymentsConfig& cfg) {
  DeployConfigAnalysis out;
  vsk::Diagnostics diags;

  const size_t limit =
      cfg.features.Enabled("stacks-developer") ? kMaxDeploymentsDeveloper : kMaxDeployments;
  if (cfg.Deployments.size() > limit) {
    diags.Append(externalError(
        "Too many deployments in configuration",
        fmt::format("The number of deployments specified in this configuration ({}) exceeds the "
                    "limit of {}.",
                    cfg.Deployments.size(), limit)));
  }

  auto [locals, localDiags] = cfg.EvaluateLocalVariables();
  diags.Extend(localDiags);

  for (const auto& [name, token] : cfg.IdentityTokens) {
    auto [audience, d] = token->decodeAudienceAttr(locals);
    diags.Extend(d);
    // A token whose audience could not be decoded keeps its place in the record with an empty
    // list, which the JSON shows as null.
    out.IdentityTokens[name] = {name, audience.value_or(std::vector<std::string>{})};
  }

  auto [groups, groupDiags] = cfg.analyzeDeploymentGroups();
  out.DeploymentGroups = std::move(groups);
  diags.Extend(groupDiags);

  std::set<std::string> referencedStores;  // address texts
  std::set<std::string> referencedUpstreams;
  std::map<std::string, size_t> perGroup;
  const bool multiRun = cfg.features.Enabled("stacks-multi-run-groups");
  for (const auto& [name, dep] : cfg.Deployments) {
    auto [analysis, d] = cfg.AnalyzeDeployment(*dep, locals);
    diags.Extend(d);
    // Has to give the same text as the address in the store loop at the end, which looks it up in
    // this set.
    for (const auto& s : analysis.StoreRefs) referencedStores.insert(s.String());
    for (const auto& u : analysis.UpstreamInputRefs) referencedUpstreams.insert(u.Name);

    // A deployment without a usable group gets one named after it: web lands in web_default.
    if (analysis.DeploymentGroupRef.empty()) {
      analysis.DeploymentGroupRef = name + "_default";
      // Compared with the declared groups, not with the output map, which also holds the default
      // groups added so far.
      if (cfg.DeploymentGroups.contains(analysis.DeploymentGroupRef)) {
        diags.Append(externalError(
            "Deployment group name conflict",
            fmt::format("The deployment group name {} conflicts with the default deployment group "
                        "name for this deployment.",
                        Quote(analysis.DeploymentGroupRef)),
            dep->DeclRange));
      }
      // Replaces a declared group of the same name, so after the conflict reported above the
      // record holds this group without rules.
      out.DeploymentGroups.insert_or_assign(
          analysis.DeploymentGroupRef, DeploymentGroupAnalysis{analysis.DeploymentGroupRef, {}});
    }

    // The count goes up before the test. The first user of a group counts 1 and passes; the second
    // and third count 2 and 3 and each bring an error unless multi-run groups are on.
    if (++perGroup[analysis.DeploymentGroupRef] > 1 && !multiRun) {
      // A deployment in its default group has no deployment_group expression to point at.
      const vsk::Range subject =
          dep->DeploymentGroup ? dep->DeploymentGroup->Range() : dep->DeclRange;
      diags.Append(externalError(
          "Deployment group may only be referenced by one deployment",
          fmt::format("The deployment group {} is already referenced by another deployment",
                      Quote(analysis.DeploymentGroupRef)),
          subject));
    }
    out.Deployments.insert_or_assign(name, std::move(analysis));
  }

  if (cfg.UpstreamInputs.size() > kMaxUpstreamInputs) {
    diags.Append(externalError(
        "Too many upstream_input blocks in configuration",
        fmt::format("The number of upstream_input blocks specified in this configuration ({}) "
                    "exceeds the limit of {}.",
                    cfg.UpstreamInputs.size(), kMaxUpstreamInputs)));
  }

  for (const auto& [name, upstream] : cfg.UpstreamInputs) {
    if (!referencedUpstreams.contains(name)) {
      // Built as an error and then lowered to a warning; the input is left out of the record.
      vsk::Diagnostic w =
          externalError("Unreferenced upstream input",
                        fmt::format("The upstream input '{}' has no references.", name));
      w.Severity = vsk::DiagWarning;
      diags.Append(std::move(w));
      continue;
    }
    out.UpstreamInputs[name] = {upstream->Name, upstream->Type, upstream->Source};
  }

  // Rule sets of every type are checked, not just auto_approve. The reason goes before the
  // condition, which fixes the order of the diagnostics.
  for (const auto& [type, rules] : cfg.orchestrationRuleSets) {
    for (const auto& rule : rules) {
      for (const auto& check : rule.CheckRules) {
        diags.Extend(validateOrchestrationRuleReferences(check.Reason, out.Deployments, locals));
        diags.Extend(validateOrchestrationRuleReferences(check.Condition, out.Deployments, locals));
      }
    }
  }

  for (const auto& [addr, store] : cfg.Stores) {
    // Stores that no deployment refers to are skipped without a warning and are not analysed, so
    // no diagnostics arise from them here.
    if (!referencedStores.contains(addr.String())) continue;
    auto [analysis, d] = store->Analyze(locals);
    // Nested by type, then name. The type's map is made on first use, so a type whose stores are
    // all unused has no entry.
    out.Stores[addr.Type].insert_or_assign(addr.Name, std::move(analysis));
    diags.Extend(d);
  }
  return {std::move(out), std::move(diags)};
}

// --- JSON ---

namespace {

// A list written as null when empty (a list that was never given an element).
template <class T, class F>
void writeList(json::Writer& w, const std::vector<T>& items, bool nullWhenEmpty, F&& each) {
  // An empty list with nullWhenEmpty false becomes [], so the caller chooses which of the two
  // forms a field shows.
  if (items.empty() && nullWhenEmpty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : items) each(item);
  w.EndArray();
}

void writeStrings(json::Writer& w, const std::vector<std::string>& items, bool nullWhenEmpty) {
  writeList(w, items, nullWhenEmpty, [&](const std::string& s) { w.String(s); });
}

template <class Map>
void writeRecords(json::Writer& w, const Map& m) {
  json::WriteSortedMap(w, m, [](json::Writer& w, const auto& rec) { rec.WriteJSON(w); });
}

}  // namespace

void StoreAnalysis::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("type").String(Type).Key("name").String(Name);
  // The one optional key in these records: it is left out when there are no attributes, while
  // other empty fields are written as null, [] or {}.
  if (!Attributes.empty()) {
    w.Key("attributes");
    json::WriteSortedMap(w, Attributes, [](json::Writer& w, const StoreAttribute& a) {
      w.BeginObject().Key("type").String(a.Type).Key("value").String(a.Value).EndObject();
    });
  }
  w.EndObject();
}

void StoreRefAnalysis::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("type").String(Type).Key("name").String(Name).Key("keys");
  writeStrings(w, Keys, false);
  w.Key("stable_keys");
  writeStrings(w, StableKeys, false);
  w.EndObject();
}

void UpstreamInputRefAnalysis::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("name").String(Name).Key("keys");
  writeStrings(w, Keys, false);
  w.EndObject();
}

// The three reference lists become null when empty, yet the key lists inside their entries become
// [] when empty.
void DeploymentAnalysis::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("name").String(Name).Key("identity_token_refs");
  writeStrings(w, IdentityTokenRefs, true);
  w.Key("store_refs");
  writeList(w, StoreRefs, true, [&](const StoreRefAnalysis& s) { s.WriteJSON(w); });
  w.Key("upstream_input_refs");
  writeList(w, UpstreamInputRefs, true, [&](const UpstreamInputRefAnalysis& u) { u.WriteJSON(w); });
  w.Key("destroy").Bool(Destroy).Key("migrate").Bool(Migrate);
  w.Key("deployment_group_ref").String(DeploymentGroupRef).EndObject();
}

void DeploymentGroupAnalysis::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("name").String(Name).Key("deployment_auto_approve_refs");
  writeList(w, DeploymentAutoApproveRuleRefs, true,
            [&](const DeploymentAutoApproveRuleAnalysis& r) {
              w.BeginObject().Key("name").String(r.Name).EndObject();
            });
  w.EndObject();
}

void IdentityTokenAnalysis::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("name").String(Name).Key("audience");
  writeStrings(w, Audience, true);
  w.EndObject();
}

void UpstreamInputAnalysis::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("name").String(Name).Key("type").String(Type).Key("source").String(Source);
  w.EndObject();
}

// Empty sections are written as {} rather than null or left out, so the five keys are present in
// each record.
void DeployConfigAnalysis::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("deployments");
  writeRecords(w, Deployments);
  w.Key("deployment_groups");
  writeRecords(w, DeploymentGroups);
  w.Key("identity_tokens");
  writeRecords(w, IdentityTokens);
  w.Key("stores");
  json::WriteSortedMap(w, Stores,
                       [](json::Writer& w, const auto& byName) { writeRecords(w, byName); });
  w.Key("upstream_inputs");
  writeRecords(w, UpstreamInputs);
  w.EndObject();
}

}  // namespace zvk::zvdeploycfg
