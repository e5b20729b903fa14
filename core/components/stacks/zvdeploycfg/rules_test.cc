/*
 * Checks which orchestration rules a deployment gets, in which order, and what is returned when
 * something goes wrong. Selected parses a configuration, asks OrchestrationRulesForDeployment for
 * one deployment and prints the rule names by type, followed by the errors. The cases mostly
 * append their own blocks to the shared kRules text and compare the whole output.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"

namespace zvk::zvdeploycfg {
namespace {

constexpr const char* kRulesFile = "https://h.test/s.tgz//r.zvdeploy.vsk";

// Rules of the "auto_approve" set by name, then the other sets' names, then the errors.
std::string Selected(const std::string& src, std::string_view deployment) {
  auto file = ParseFileSource(src, *sourceaddrs::ParseFinalSource(kRulesFile), feature::Flags{});
  // Only the presence of a file is required here, so configurations with bad references still
  // reach the rule selection.
  EXPECT_TRUE(file.value) << src;
  if (!file.value) return "";
  auto [rules, diags] = file.value->OrchestrationRulesForDeployment(deployment);
  std::ostringstream out;
  // An empty map prints nothing at all, so the output tells a result without the auto_approve key
  // from one that holds an empty set.
  for (const auto& [type, set] : rules) {
    out << type << ":";
    for (const auto& r : set) out << " " << r.Name;
    out << "\n";
  }
  for (const auto& d : diags) {
    // Warnings are left out, so the expected text depends on errors alone.
    if (d->Severity != vsk::DiagError) continue;
    // The origin separates mistakes in the configuration, external, from a bad request by the
    // caller, internal. A dash stands for an error without a source range.
    out << "E " << stacks::diagnostics::DiagnosticCausedByOrigin(*d) << " "
        << (d->Subject ? d->Subject->String() : "-") << " | " << d->Summary << " | " << d->Detail
        << "\n";
  }
  return out.str();
}

const std::string kRules =
    "orchestrate \"auto_approve\" \"o1\" {\n check {\n condition = true\n reason = \"r\"\n }\n}\n"
    "deployment_auto_approve \"a\" {\n check {\n condition = true\n reason = \"r\"\n }\n}\n"
    "deployment_auto_approve \"b\" {\n check {\n condition = true\n reason = \"r\"\n }\n}\n"
    "orchestrate \"auto_approve\" \"o2\" {\n check {\n condition = true\n reason = \"r\"\n }\n}\n";

TEST(OrchestrationRulesForDeployment, SelectsOrchestrateRulesThenTheGroupsInItsOrder) {
  const std::string f = std::string(kRulesFile);
  struct Case {
    std::string name, config, deployment, want;
  };
  // The first case lists b before a, against their order of declaration, and expects b a, so the
  // group's list decides. The failures fall into two sorts: broken locals and an unknown
  // deployment give no rules at all, while an error in the deployment or its group still leaves o1
  // o2 in the result. Where a group lists a and the undeclared zz, even a is left out, and the
  // range 52-78 marks just the second entry.
  const std::vector<Case> cases = {
      {"grouped deployment gets the group's rules after the orchestrate ones",
       kRules + "deployment_group \"g\" {\n auto_approve_checks = [deployment_auto_approve.b, "
                "deployment_auto_approve.a]\n}\n"
                "deployment \"web\" {\n deployment_group = deployment_group.g\n}\n"
                "deployment \"db\" {}\n",
       "web", "auto_approve: o1 o2 b a\n"},
      {"deployment without a group gets only the orchestrate rules",
       kRules + "deployment_group \"g\" {\n auto_approve_checks = [deployment_auto_approve.a]\n}\n"
                "deployment \"web\" {\n deployment_group = deployment_group.g\n}\n"
                "deployment \"db\" {}\n",
       "db", "auto_approve: o1 o2\n"},
      {"no rules at all gives an empty map", "deployment \"db\" {}\n", "db", ""},
      {"group naming a missing rule: the group's error with the rules gathered before",
       kRules + "deployment_group \"g\" {\n auto_approve_checks = [deployment_auto_approve.a, "
                "deployment_auto_approve.zz]\n}\n"
                "deployment \"web\" {\n deployment_group = deployment_group.g\n}\n",
       "web",
       "auto_approve: o1 o2\n"
       "E external " +
           f +
           ":26,52-78 | Reference to nonexistent deployment auto-approve check | The "
           "deployment auto-approve rule 'zz' referenced does not exist.\n"},
      {"group listing something other than a rule",
       kRules + "deployment_group \"g\" {\n auto_approve_checks = [deployment.x.y]\n}\n"
                "deployment \"web\" {\n deployment_group = deployment_group.g\n}\n",
       "web",
       "auto_approve: o1 o2\n"
       "E external " +
           f + ":26,25-39 | Reference must be to a deployment auto-approval check | \n"},
      {"deployment naming an undeclared group",
       kRules + "deployment \"web\" {\n deployment_group = deployment_group.nope\n}\n", "web",
       "auto_approve: o1 o2\n"
       "E external " +
           f +
           ":26,21-42 | Reference to nonexistent deployment group | The 'nope' deployment group "
           "referenced in deployment 'web' has no corresponding deployment_group block "
           "defined.\n"},
      {"deployment naming two groups",
       kRules +
           "deployment_group \"g\" {}\ndeployment_group \"h\" {}\n"
           "deployment \"web\" {\n deployment_group = [deployment_group.g, deployment_group.h]\n"
           "}\n",
       "web",
       "auto_approve: o1 o2\n"
       "E external " +
           f +
           ":28,21-61 | Deployment group reference must be reference to a single deployment "
           "group | \n"},
      {"locals that fail to evaluate give their errors and an empty map",
       kRules + "locals {\n a = local.a\n}\ndeployment \"web\" {}\n", "web",
       "E external " + f +
           ":26,2-13 | Cycle detected in local variable references | A cycle was detected in "
           "the references between local variables: a -> a\n"},
      {"an error of the deployment's analysis stops before its group's rules",
       kRules + "deployment_group \"g\" {\n auto_approve_checks = [deployment_auto_approve.a]\n}\n"
                "deployment \"web\" {\n inputs = { t = identity_token.nope.jwt }\n"
                " deployment_group = deployment_group.g\n}\n",
       "web",
       "auto_approve: o1 o2\n"
       "E external - | Reference to nonexistent token | The 'nope' token referenced in deployment "
       "'web' has no corresponding identity_token block defined.\n"},
      {"unknown deployment", kRules + "deployment \"web\" {}\n", "nope",
       "E internal - | Orchestration rules for unknown deployment requested | Unknown deployment "
       "\"nope\"\n"},
  };
  for (const auto& c : cases) {
    // Prints the case's name on failure, as the configurations are long and much alike.
    EXPECT_EQ(Selected(c.config, c.deployment), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zvk::zvdeploycfg
