/*
 * Runs the deployment configuration analysis on configurations parsed from source text and checks
 * the resulting record and diagnostics. configOf parses the text, PrepareDeployAnalysis analyses
 * it, and where the whole result matters jsonOf and Dump turn it into text. One test holds a
 * fixture against a golden record under the feature flags, one counts blocks around the limits,
 * and one goes through a table of cross-references. As the text comparisons are exact, a change in
 * the order of keys or diagnostics, in a message or in a source range makes them fail.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg_test_util.h"

namespace zvk::zvdeploycfg {
namespace {

// The source address given to the parser along with the text; it comes back as the file name in
// the expected diagnostics.
constexpr const char* kFile = "https://h.test/s.tgz//stack.zvdeploy.vsk";

std::string testdata(const std::string& name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null,
  // hence the fallback to the working directory.
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  return std::string(root ? root : ".") + "/core/components/stacks/zvdeploycfg/testdata/analysis/" +
         name;
}

std::string readFile(const std::string& path) {
  // Binary mode keeps line endings as they are in the file, since the golden record is compared
  // byte for byte.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses the text and returns just the declarations. Diagnostics of the parser are not looked at,
// so a case may hold text that the decoders complain about as long as a value comes back.
DeploymentsConfig configOf(const std::string& src, const feature::Flags& flags = {}) {
  auto file = ParseFileSource(src, *sourceaddrs::ParseFinalSource(kFile), flags);
  EXPECT_TRUE(file.value) << src;
  DeploymentsConfig cfg;
  // Assigns the base part of the configuration. This copy also carries the feature flags given to
  // the parser, which PrepareDeployAnalysis reads from the configuration. Without a value the
  // expectation above has failed and the configuration stays empty, which avoids reading through a
  // null pointer.
  if (file.value) static_cast<Declarations&>(cfg) = *file.value;
  return cfg;
}

std::string jsonOf(const DeployConfigAnalysis& a) {
  std::string out;
  json::Writer w(out);
  a.WriteJSON(w);
  EXPECT_TRUE(w.ok());
  return out;
}

using testutil::Dump;

// The flags must not alter the record: the same golden file serves all four combinations. Only the
// multi-run flag changes the diagnostics, by removing the error about the shared group.
TEST(PrepareDeployAnalysis, FixtureMatchesGoldenRecordWithEitherFlag) {
  const std::string src = readFile(testdata("stack.zvdeploy.vsk"));
  const std::string golden = readFile(testdata("analysis.json"));
  const std::string f = kFile;
  const std::string common =
      "W external - | Unreferenced upstream input | The upstream input 'idle' has no references.\n";
  const std::string shared =
      "E external " + f +
      ":68,22-45 | Deployment group may only be referenced by one deployment | The deployment "
      "group \"shared\" is already referenced by another deployment\n";
  for (bool developer : {false, true}) {
    for (bool multiRun : {false, true}) {
      SCOPED_TRACE(testing::Message() << "developer=" << developer << " multi-run=" << multiRun);
      feature::Flags flags;
      flags.Set("stacks-developer", developer);
      flags.Set("stacks-multi-run-groups", multiRun);
      DeploymentsConfig cfg = configOf(src, flags);
      auto [analysis, diags] = PrepareDeployAnalysis(cfg);
      // The golden file ends in a newline, which the writer does not produce.
      EXPECT_EQ(jsonOf(analysis) + "\n", golden);
      // The error comes first because deployments are analysed before the upstream inputs are
      // checked for use.
      EXPECT_EQ(Dump(diags), (multiRun ? "" : shared) + common);
    }
  }
}

// Tests the values on both sides of each limit: 20 and 21, then 500 and 501 deployments, and 20
// and 21 upstream inputs.
TEST(PrepareDeployAnalysis, LimitsOfDeploymentsAndUpstreamInputs) {
  // Numbers the names, d0, d1 and so on, so they do not clash. No deployment refers to the
  // upstream inputs, so they bring warnings besides a possible limit error.
  auto config = [](int deployments, int upstreams) {
    std::string src;
    for (int i = 0; i < deployments; ++i) src += "deployment \"d" + std::to_string(i) + "\" {}\n";
    for (int i = 0; i < upstreams; ++i) {
      src += "upstream_input \"u" + std::to_string(i) +
             "\" {\n type = \"stack\"\n source = \"h.test/o/p/s\"\n}\n";
    }
    return src;
  };
  struct Case {
    int deployments, upstreams;
    std::string developer;  // the flag's JSON value; "" leaves it out
    std::string want;       // the errors, one summary and detail a line
  };
  // The flag given as the JSON string "true" instead of the boolean does not raise the limit: 21
  // deployments fail there.
  const std::vector<Case> cases = {
      {20, 20, "", ""},
      {21, 0, "",
       "Too many deployments in configuration | The number of deployments specified in this "
       "configuration (21) exceeds the limit of 20.\n"},
      {21, 0, "\"true\"",
       "Too many deployments in configuration | The number of deployments specified in this "
       "configuration (21) exceeds the limit of 20.\n"},
      {500, 0, "true", ""},
      {501, 0, "true",
       "Too many deployments in configuration | The number of deployments specified in this "
       "configuration (501) exceeds the limit of 500.\n"},
      {1, 21, "",
       "Too many upstream_input blocks in configuration | The number of upstream_input blocks "
       "specified in this configuration (21) exceeds the limit of 20.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.deployments << " deployments, " << c.upstreams
                                    << " upstream inputs, developer " << c.developer);
    feature::Flags flags;
    // SetRaw takes JSON text, which lets a case choose between the boolean and a quoted string.
    if (!c.developer.empty()) flags.SetRaw("stacks-developer", c.developer);
    auto [analysis, diags] =
        PrepareDeployAnalysis(configOf(config(c.deployments, c.upstreams), flags));
    std::string errors;
    for (const auto& d : diags) {
      // Drops the warnings about unreferenced upstream inputs, 20 of them in the first case.
      if (d->Severity == vsk::DiagError) errors += d->Summary + " | " + d->Detail + "\n";
    }
    EXPECT_EQ(errors, c.want);
    // The record stays complete past a limit.
    EXPECT_EQ(analysis.Deployments.size(), size_t(c.deployments));
    // The deployments name no group, so each brings its own default group, d0_default for d0,
    // which makes the two counts equal.
    EXPECT_EQ(analysis.DeploymentGroups.size(), size_t(c.deployments));
  }
}

// The analysis of a small configuration: its JSON and its diagnostics.
std::string analyse(const std::string& src) {
  // No flags are passed, so the limit is 20 deployments and a group shared by two deployments is
  // an error.
  auto [analysis, diags] = PrepareDeployAnalysis(configOf(src));
  return jsonOf(analysis) + "\n" + Dump(diags);
}

// JSON pieces of the analysis record: a deployment that refers to nothing, a group without
// rules, and the record around deployments and groups with nothing else.
std::string bareDeployment(const std::string& name, const std::string& group) {
  // Gives a key with its value and no surrounding braces, so that record can take several joined
  // by commas.
  return "\"" + name + R"(":{"name":")" + name +
         R"(","identity_token_refs":null,"store_refs":null,"upstream_input_refs":null,)"
         R"("destroy":false,"migrate":false,"deployment_group_ref":")" +
         group + "\"}";
}
std::string bareGroup(const std::string& name) {
  return "\"" + name + R"(":{"name":")" + name + R"(","deployment_auto_approve_refs":null})";
}
std::string record(const std::string& deployments, const std::string& groups) {
  return R"({"deployments":{)" + deployments + R"(},"deployment_groups":{)" + groups +
         R"(},"identity_tokens":{},"stores":{},"upstream_inputs":{}})";
}

TEST(PrepareDeployAnalysis, CrossReferenceChecks) {
  const std::string f = kFile;
  // The condition refers to no context value, which decodeCheckRuleBlock reports; that error does
  // not show up here because configOf ignores the parser's diagnostics.
  const std::string rule =
      "deployment_auto_approve \"a\" {\n check {\n condition = true\n reason = \"r\"\n }\n}\n";
  struct Case {
    std::string name, src, want;
  };
  const std::vector<Case> cases = {
      {"declared group named like a default group is replaced by the default one",
       rule + "deployment_group \"web_default\" {\n auto_approve_checks = "
              "[deployment_auto_approve.a]\n}\n"
              "deployment \"api\" {\n deployment_group = deployment_group.web_default\n}\n"
              "deployment \"web\" {}\n",
       record(bareDeployment("api", "web_default") + "," + bareDeployment("web", "web_default"),
              bareGroup("web_default")) +
           "\nE external " + f +
           ":13,1-17 | Deployment group name conflict | The deployment group name "
           "\"web_default\" conflicts with the default deployment group name for this "
           "deployment.\n"
           // The default group web_default is shared with the declared one of that name; the
           // deployment has no deployment_group expression, so its declaration is the subject.
           "E external " +
           f +
           ":13,1-17 | Deployment group may only be referenced by one deployment | The "
           "deployment group \"web_default\" is already referenced by another deployment\n"},
      {"undeclared and malformed group references fall back to the default group",
       "deployment \"a\" {\n deployment_group = deployment_group.nope\n}\n"
       "deployment \"b\" {\n deployment_group = [deployment_group.x, deployment_group.y]\n}\n"
       "deployment \"c\" {\n deployment_group = local.x\n}\n"
       "locals {\n x = 1\n}\n",
       record(
           bareDeployment("a", "a_default") + "," + bareDeployment("b", "b_default") + "," +
               bareDeployment("c", "c_default"),
           bareGroup("a_default") + "," + bareGroup("b_default") + "," + bareGroup("c_default")) +
           "\nE external " + f +
           ":2,21-42 | Reference to nonexistent deployment group | The 'nope' deployment group "
           "referenced in deployment 'a' has no corresponding deployment_group block defined.\n"
           "E external " +
           f +
           ":5,21-61 | Deployment group reference must be reference to a single deployment "
           "group | \n"
           "E external " +
           f +
           ":8,21-28 | Deployment group reference must be reference to a deployment group | \n"},
      {"references to undeclared tokens, stores, locals and upstream inputs are still listed",
       "deployment \"d\" {\n inputs = {\n a = identity_token.t.jwt\n b = store.varset.v.k\n"
       " c = local.l\n d = upstream_input.u.k\n e = store.varset.v.stable.s\n"
       " f = store.varset.v.k\n g = store.varset.v.stable.k\n }\n}\n",
       R"({"deployments":{"d":{"name":"d","identity_token_refs":["t"],"store_refs":[{"type":)"
       R"("varset","name":"v","keys":["k","s"],"stable_keys":["s"]}],"upstream_input_refs":[)"
       R"({"name":"u","keys":["k"]}],"destroy":false,"migrate":false,"deployment_group_ref":)"
       R"("d_default"}},"deployment_groups":{"d_default":{"name":"d_default",)"
       R"("deployment_auto_approve_refs":null}},"identity_tokens":{},"stores":{},)"
       R"("upstream_inputs":{}})"
       "\nE external " +
           f +
           ":9,6-29 | Store key referenced with conflicting ephemerality | The store key "
           "'varset.v' cannot be referenced both with and without 'stable' in deployment 'd'.\n"
           "E external - | Reference to nonexistent token | The 't' token referenced in "
           "deployment 'd' has no corresponding identity_token block defined.\n"
           "E external - | Reference to nonexistent store | The 'varset.v' store referenced in "
           "deployment 'd' has no corresponding store block defined.\n"
           "E external - | Reference to nonexistent local | The 'l' local referenced in "
           "deployment 'd' has no corresponding local value defined.\n"
           "E external - | Reference to nonexistent upstream input | The 'u' upstream input "
           "referenced in deployment 'd' has no corresponding upstream_input block defined.\n"},
      {"orchestration rule checks may use locals, bare deployments and the context",
       "locals {\n ok = true\n}\ndeployment \"web\" {}\n"
       "orchestrate \"auto_approve\" \"r\" {\n check {\n condition = local.ready || local.ok || "
       "context.anything.at.all || deployment == null\n"
       " reason = \"${deployment.web}${deployment.db}${deployment.web.outputs}${var.x}\"\n"
       " }\n}\n",
       record(bareDeployment("web", "web_default"), bareGroup("web_default")) + "\nE external " +
           f +
           ":8,31-44 | Reference to nonexistent deployment | The deployment 'db' referenced in "
           "this rule does not exist.\n"
           "E external " +
           f +
           ":8,47-69 | Invalid reference | References to deployments must be in the form "
           "'deployment.<name>', with no additional attributes.\n"
           "E external " +
           f +
           ":8,72-77 | Invalid reference | Orchestration rules can only reference local "
           "variables, deployments, and the static `context` variable.\n"
           "E external " +
           f +
           ":7,14-25 | Reference to undeclared local variable | The deployments configuration "
           "has no declaration for local variable \"ready\".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyse(c.src), c.want);
  }
}

}  // namespace
}  // namespace zvk::zvdeploycfg
