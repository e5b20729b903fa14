/*
 * Pins down the status keys for each kind of operation, the version gates and the rendered CLI
 * configuration. Status maps are flattened to one string and compared whole, so an extra key fails
 * a case just as a missing one does. Rendered templates are mostly parsed again with the
 * configuration parser, which checks that escaped values mean the same after reading, not merely
 * how they are spelled.
 */
#include "core/components/zorvane/result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buildsettings/buildsettings.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::zorvane {
namespace {

// std::map iterates in key order, so the string is stable whatever order the keys were inserted
// in. Each pair ends with a space, which is why the non-empty expected strings do too.
std::string Keys(const std::map<std::string, record::RawJSON>& d) {
  std::string out;
  for (const auto& [k, v] : d) out += k + "=" + v.text + " ";
  return out;
}

TEST(StatusData, KeysPerOperation) {
  // The counts all differ, so two swapped fields would show up in the expected text.
  metadata::Summary summary{metadata::Resources{1, 2, 3, 4}, 5};
  zvpolicy::ZvPolicyEvaluationResult policy{"pe", std::nullopt, {}};
  metadata::Query query;
  query.ResourcesDiscovered = 3;
  query.ListCompletions = {{"list.a", "aws_x", 3}};
  struct Case {
    operationResult r;
    std::string want;
  };
  // The cases pair an operation with and without its optional data. The last one has tests set
  // under another operation and still expects nothing, since the operation name has to match as
  // well.
  for (
      const Case& c : std::vector<Case>{
          // A failed plan: no summary, its flags and the policy result.
          {{.operation = "plan",
          .generatedConfiguration = true,
          .zvPolicyEvaluationResult = policy},
           R"(generated_configuration=true has_changes=false zv_policy_evaluation_result={"policy_evaluation_id":"pe","results":[]} )"},
          {{.operation = "apply", .summary = summary, .initZvPolicyEvaluationResult = policy},
           R"(action_invocations=5 init_zv_policy_evaluation_result={"policy_evaluation_id":"pe","results":[]} )"
           R"(resource_additions=1 resource_changes=2 resource_destructions=3 resource_imports=4 )"},
          {{.operation = "apply"}, ""},
          {{.operation = "test"}, ""},
          {{.operation = "test", .tests = metadata::Tests{"fail", 1, 2, 3, 4}},
           R"(test_status="fail" tests_errored=3 tests_failed=2 tests_passed=1 tests_skipped=4 )"},
          {{.operation = "query", .query = query},
           R"(list_completions=[{"address":"list.a","resource_type":"aws_x","total":3}] resources_discovered=3 )"},
          {{.operation = "query", .query = metadata::Query{}},
           "list_completions=[] resources_discovered=0 "},
          {{.operation = "test_cleanup", .testCleanupSummary = metadata::TestCleanupSummary{}},
           "result_summary={} "},
          {{.operation = "runtime_report", .tests = metadata::Tests{}}, ""},
      }) {
    SCOPED_TRACE(c.r.operation);
    EXPECT_EQ(Keys(statusData(c.r)), c.want);
  }
}

TEST(Tables, VersionGates) {
  auto gate = [](const char* v) {
    step::ProcessData d;
    // A null argument leaves the key out, which covers the gate's missing-version path.
    if (v) d.WithData("zorvane-version", *version::NewVersion(v));
    return zorvaneVersionSupportsActionInvocation(d);
  };
  EXPECT_TRUE(gate("1.14.0-alpha20250101"));
  EXPECT_TRUE(gate("1.14.0"));
  EXPECT_FALSE(gate("1.13.5"));
  EXPECT_FALSE(gate(nullptr));
  // The text alone would pass the gate, but it is stored as a string and not as a parsed version,
  // so the typed lookup finds nothing.
  step::ProcessData text;
  text.WithData("zorvane-version", std::string("1.14.0"));
  EXPECT_FALSE(zorvaneVersionSupportsActionInvocation(text));
  EXPECT_TRUE(minimumEphemeralValuesVersion().Check(*version::NewVersion("1.10.0")));
  EXPECT_FALSE(minimumEphemeralValuesVersion().Check(*version::NewVersion("1.11.0-alpha20241106")));
  EXPECT_TRUE(minGitVersion().LessThan(*version::NewVersion("2.39.2")));
}

// The token attributes of the credentials blocks, read back with the configuration parser.
std::vector<std::pair<std::string, std::string>> ReadCredentials(const std::string& text) {
  auto [file, diags] = vsk::vsksyntax::ParseConfig(text, "credentials.zvrc", vsk::InitialPos);
  EXPECT_FALSE(diags.HasErrors()) << diags.Error();
  auto [content, cdiags] = file->Body->Content(vsk::BodySchema{{}, {{"credentials", {"host"}}}});
  EXPECT_FALSE(cdiags.HasErrors()) << cdiags.Error();
  std::vector<std::pair<std::string, std::string>> out;
  // Blocks are collected in file order, which the ElementsAre check relies on: the alias host
  // comes first.
  for (const auto& b : content.Blocks) {
    auto [attrs, adiags] = b->Body->JustAttributes();
    // The token is evaluated with no context, so it has to be a plain literal. A ${x} left
    // unescaped would be read as an expression and not come back as the same characters.
    auto [v, vdiags] = attrs.at("token")->Expr->Value(nullptr);
    EXPECT_FALSE(vdiags.HasErrors()) << vdiags.Error();
    out.emplace_back(b->Labels.at(0), v.AsString());
  }
  return out;
}

TEST(Templates, ValuesReadBackExactly) {
  const std::string alias(buildsettings::kCLIAliasHost);
  // The second token meets each escaping rule: it is written as a\"b\\c$${x}%%{y}$$z, where the
  // final $$ is unchanged because no brace follows. The third has bytes above 0x7f, which must not
  // count as control characters.
  for (std::string token : {"plain.token-123", R"(a"b\c${x}%{y}$$z)", "ünïcode"}) {
    SCOPED_TRACE(token);
    auto text = RenderTemplate(credentialsTemplate(), {"app.example.test", token, ""});
    ASSERT_TRUE(text);
    EXPECT_THAT(ReadCredentials(*text),
                ::testing::ElementsAre(std::pair{alias, token},
                                       std::pair{std::string("app.example.test"), token}));
  }
  auto plain = RenderTemplate(credentialsTemplate(), {"app.example.test", "tok", ""});
  EXPECT_EQ(*plain, "\ncredentials \"" + alias +
                        "\" {\n  token = \"tok\"\n}\n\n"
                        "credentials \"app.example.test\" {\n  token = \"tok\"\n}");

  // The newline is refused, and the exact message shows that the error names the placeholder
  // without repeating any of the token.
  auto bad = RenderTemplate(credentialsTemplate(), {"h", "line\nbreak-secret", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "template value Token holds a control character");
}

TEST(Templates, HostBlocksWithAndWithoutProxy) {
  const std::string alias(buildsettings::kCLIAliasHost);
  auto host = RenderTemplate(hostTemplate(), {"app.example.test", "", ""});
  ASSERT_TRUE(host);
  // The alias appears only as the block's label, while the service addresses use the host passed
  // in.
  EXPECT_EQ(*host,
            "\nhost \"" + alias +
                "\" {\n  services = {\n"
                "    \"modules.v1\"   = \"https://app.example.test/api/registry/v1/modules/\"\n"
                "    \"providers.v1\" = \"https://app.example.test/api/registry/v1/providers/\"\n"
                "  }\n}\n");
  auto proxy = RenderTemplate(proxyHostTemplate(), {"app.example.test", "", "127.0.0.1:4567"});
  ASSERT_TRUE(proxy);
  auto [file, diags] = vsk::vsksyntax::ParseConfig(*proxy, "p.zvrc", vsk::InitialPos);
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  auto [content, cdiags] = file->Body->Content(vsk::BodySchema{{}, {{"host", {"name"}}}});
  // Stops the test on a wrong count, because the next checks index both blocks.
  ASSERT_EQ(content.Blocks.size(), 2u);
  EXPECT_EQ(content.Blocks[0]->Labels[0], "app.example.test");
  EXPECT_EQ(content.Blocks[1]->Labels[0], alias);
  EXPECT_THAT(*proxy, ::testing::HasSubstr("\"zvx.v2.2\"     = \"http://127.0.0.1:4567/api/v2/\""));
  EXPECT_THAT(*proxy,
              ::testing::HasSubstr(
                  "\"modules.v1\"   = \"https://app.example.test/api/registry/v1/modules/\""));
}

}  // namespace
}  // namespace zvk::zorvane
