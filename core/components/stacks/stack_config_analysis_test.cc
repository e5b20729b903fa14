/*
 * Tests the directory scan on real temporary directories, the cross-check on a deployments
 * configuration parsed from text, and the summary from the core's message through to JSON. The
 * cross-check is compared as a list of summaries with positions, so the order and place of the
 * diagnostics are fixed as well as their number. The JSON is compared as exact text, which pins
 * member order and omissions too.
 */
#include "core/components/stacks/stack_config_analysis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/components/stacks/correlator/correlator.h"
#include "core/components/stacks/diagnostics/records.h"
#include "core/components/stacks/stack_config_core.h"
#include "lib/slug/slug_test_util.h"

namespace zvk::stacks {
namespace {

namespace fs = std::filesystem;

// Each case gets its own subdirectory, named after the case, so files of one can't satisfy
// another. The two negative cases cover a directory with a matching name and a matching file that
// lies one level too deep.
TEST(ComponentsFiles, OnlyFilesWithTheSuffixesCount) {
  slug::slugtest::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> files, dirs;
    bool found;
  };
  for (const Case& c : std::vector<Case>{
           {"stack-file", {"main.zvstack.vsk"}, {}, true},
           {"component-json", {"a.zvcomponent.json"}, {}, true},
           {"dir-only", {"README.md"}, {"x.zvcomponent.vsk"}, false},
           {"nested-only", {}, {"sub"}, false},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir / c.name;
    fs::create_directories(d);
    for (const auto& f : c.files) std::ofstream(d / f) << "x";
    for (const auto& s : c.dirs) fs::create_directories(d / s);
    // The deep file can't go in `files`, as those are written before the subdirectories exist.
    if (c.name == "nested-only") std::ofstream(d / "sub" / "deep.zvcomponent.vsk") << "x";
    auto got = containsComponentCfgFiles(d.string());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.found);
  }
  auto missing = containsComponentCfgFiles(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 is a prefix test. What follows the prefix includes the operating
  // system's own message, which differs between platforms.
  EXPECT_EQ(missing.error().Message().rfind("reading components configuration directory: open ", 0),
            0u)
      << missing.error().Message();
}

// Parses one source text as if it came from a bundle. Any diagnostic fails the test, so a typo in
// the sample can't pass for a finding of the code under test.
zvdeploycfg::DeploymentsConfig deployConfigOf(const std::string& src) {
  auto file = zvdeploycfg::ParseFileSource(
      src, *sourceaddrs::ParseFinalSource("https://h.test/s.tgz//d/x.zvdeploy.vsk"), {});
  // An ASSERT can't be used in a function that returns a value, hence the second test of
  // `file.value` before it is dereferenced.
  EXPECT_TRUE(file.value);
  for (const auto& d : file.diags) ADD_FAILURE() << d->Error();
  zvdeploycfg::DeploymentsConfig cfg;
  // Assigns only the Declarations part of the configuration; whatever DeploymentsConfig adds to it
  // keeps its defaults.
  if (file.value) static_cast<zvdeploycfg::Declarations&>(cfg) = *file.value;
  return cfg;
}

// "summary @ line:column" per diagnostic.
std::vector<std::string> describe(const sourcebundle::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) {
    // Stays "-" for a diagnostic without a subject range.
    std::string where = "-";
    if (auto src = d->Source(); src.Subject) {
      where =
          std::to_string(src.Subject->Start.Line) + ":" + std::to_string(src.Subject->Start.Column);
    }
    out.push_back(d->Description().Summary + " @ " + where);
    // The language's own diagnostics carry no origin; every check of this package's does.
    if (d->Description().Summary != "Invalid expression") {
      EXPECT_EQ(diagnostics::DiagnosticCausedByOrigin(*d), "external") << out.back();
    }
  }
  return out;
}

// The positions in the expected list count from the first line of the raw string, so adding or
// moving a line in the sample shifts them. Deployment `d` has complete inputs and exists to be the
// destroyed target of `p5`. `p2`, a literal, and `p7`, a valid reference, are the cases that must
// produce nothing.
TEST(ValidateDeploymentConfigs, ChecksInputsAndPublishedOutputs) {
  const auto cfg = deployConfigOf(R"(deployment "a" {
  inputs = { region = "eu", extra = 1 }
}
deployment "b" {
  inputs = "not a map"
}
deployment "c" {
  inputs = { 1 = "x", name = "n", region = "r" }
}
deployment "d" {
  inputs  = { name = "n", region = "r" }
  destroy = true
}
locals {
  x = 1
}
publish_output "p1" {
  value = null
}
publish_output "p2" {
  value = "text"
}
publish_output "p3" {
  value = local.x
}
publish_output "p4" {
  value = deployment.zz.out
}
publish_output "p5" {
  value = deployment.d.out
}
publish_output "p6" {
  value = deployment.a.nope
}
publish_output "p7" {
  value = deployment.a.out
}
)");
  // `opt` is neither required nor given by any deployment, and so must not appear in the results.
  stackConfigAnalysis analysis;
  analysis.contents.InputVariables = {
      {"name", {.Required = true}}, {"region", {.Required = true}}, {"opt", {}}};
  analysis.contents.OutputValues = {{"out", {}}};
  const auto got = describe(validateDeploymentConfigs(analysis, cfg));
  const std::vector<std::string> want = {
      "Deployment 'a' misses required input 'name' @ 1:1",
      "Deployment 'a' provides unused key 'extra' @ 2:29",
      "Invalid expression @ 5:13",  // the language's own diagnostic; no input checks for b
      "Invalid input @ 8:14",
      "Published output 'p1' has null value @ 18:11",
      "Published output 'p3' references unsupported value @ 24:11",
      "Published output 'p4' references unknown deployment @ 27:11",
      "Published output 'p5' references deployment marked for destroy @ 30:11",
      "Published output 'p6' references unknown stack output @ 33:11",
  };
  EXPECT_EQ(got, want);
}

// Drives rpcToStackConfig and WriteJSON together, so a change in either shows up in the text.
TEST(StackConfigSummary, WritesTheCoreRecordCompactly) {
  ::zorvane1::stacks::FindStackConfigurationComponents::StackConfig rpc;
  auto& comp = (*rpc.mutable_components())["web"];
  comp.set_source_addr("./web");
  comp.set_instances(::zorvane1::stacks::FindStackConfigurationComponents::FOR_EACH);
  // The address itself is not part of the summary; it reaches the JSON only as the input of the
  // correlator.
  comp.set_component_addr("component.web");
  // A removed entry as older cores send it: its own fields, no blocks.
  auto& old = (*rpc.mutable_removed())["old"];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  old.set_source_addr("./old");
  old.set_component_addr("component.old");
  old.set_destroy(true);
#pragma GCC diagnostic pop
  (*rpc.mutable_input_variables())["opt"].set_optional(true);
  (*rpc.mutable_input_variables())["pw"].set_sensitive(true);
  (*rpc.mutable_output_values())["o"].set_ephemeral(true);

  const stackConfig summary = rpcToStackConfig(rpc);
  std::string text;
  json::Writer w(text);
  summary.WriteJSON(w);
  const std::string web = correlator::calculateCorrelator("component", "component.web");
  const std::string gone = correlator::calculateCorrelator("component", "component.old");
  // `old` never had its instances set and shows the enum's default, SINGLE. Its single block
  // repeats the entry's own fields. `pw` is required simply because it was not marked optional.
  EXPECT_EQ(
      text,
      R"({"components":{"web":{"source_addr":"./web","instances":"FOR_EACH","correlator":")" + web +
          R"("}},"input_variables":{"opt":{"required":false,"ephemeral":false,"sensitive":false},"pw":{"required":true,"ephemeral":false,"sensitive":true}},"output_values":{"o":{"ephemeral":true,"sensitive":false}},"removed":{"old":{"source_addr":"./old","instances":"SINGLE","correlator":")" +
          gone +
          R"(","destroy":true,"blocks":[{"source_addr":"./old","instances":"SINGLE","correlator":")" +
          gone + R"(","destroy":true}]}}})");

  // An embedded stack is summarised one level down; empty maps are left out.
  ::zorvane1::stacks::FindStackConfigurationComponents::StackConfig outer;
  auto& inner = (*outer.mutable_embedded_stacks())["net"];
  inner.set_source_addr("./net");
  // 7 is a value without a name in the enum, and the expected text shows it written as the number
  // "7".
  inner.set_instances(
      static_cast<::zorvane1::stacks::FindStackConfigurationComponents::Instances>(7));
  (*inner.mutable_config()->mutable_output_values())["id"];
  // Both writers append to the same string, so the first result has to go before the second
  // starts.
  text.clear();
  json::Writer w2(text);
  rpcToStackConfig(outer).WriteJSON(w2);
  EXPECT_EQ(
      text,
      R"({"embedded_stacks":{"net":{"source_addr":"./net","instances":"7","config":{"output_values":{"id":{"ephemeral":false,"sensitive":false}}}}}})");
}

}  // namespace
}  // namespace zvk::stacks
