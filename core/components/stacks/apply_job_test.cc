/*
 * Pins down the JSON contract of the apply job: which keys are required, what their defaults are,
 * which error is reported first, how signals are accepted and what the final response contains.
 * The decoding tests start from one valid record and alter it, so a failure can be traced to the
 * altered key. The result tests fill an applyJobResult by hand, with no run behind it, and read
 * back its response or diagnostics.
 */
#include "core/components/stacks/apply_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/components/stacks/signal_test_util.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {
namespace {

using ApplyTestJSON = nlohmann::json;
using namespace std::chrono_literals;

// A record that decodes as it stands. It leaves out the prior snapshot, the timeout and the
// orchestration settings, which are optional, and returns a fresh object on each call, so callers
// may change it freely.
ApplyTestJSON validApplyData() {
  return ApplyTestJSON{
      {"stack_plan_operation_id", "spo-1"},
      {"config",
       {{"source_bundle_url", "https://blob/bundle"}, {"raw_config_url", "https://blob/raw"}}},
      {"plan", {{"raw_plan_url", "https://blob/plan"}}},
      {"state", {{"new_snapshot_url", "https://blob/state"}}},
      {"deployment", {{"name", "prod"}}},
      {"zorvane_cli", {{"version", "1.10.0"}}},
      {"outputs", ApplyTestJSON::object()},
      {"replans", 2.9},
  };
}

// `type` can be overridden to send valid data under the wrong job type. No record decoders are
// passed, so the defaults apply.
Result<std::shared_ptr<applyJob>> decodeApply(const ApplyTestJSON& data,
                                              std::string type = "stack_apply") {
  structs::Job job;
  job.Type = std::move(type);
  job.Data = *structs::JSONMap::FromJSON(data);
  config::Config agent;
  agent.Address = "https://app.example.io";
  return decodeApplyJob(job, workingDir("/nonexistent"), agent);
}

TEST(DecodeApplyJob, DecodesTheApplyKeysWithTheirDefaults) {
  ApplyTestJSON data = validApplyData();
  data["plan_mode"] = "no such mode";  // the saved plan carries the mode; the key is ignored
  // Covers the three forms an optional output can take: a URL, an explicit null, and keys that are
  // simply missing.
  data["outputs"] = {{"apply_description_url", "https://blob/desc"},
                     {"deployment_outputs_url", nullptr},
                     {"apply_debug_log_url", "https://blob/debug"}};
  data["orchestration"] = {{"disable", true}};
  auto aj = decodeApply(data);
  ASSERT_TRUE(aj.has_value()) << aj.error().Message();
  EXPECT_EQ((*aj)->operationID, "spo-1");
  EXPECT_EQ((*aj)->plan.rawPlanURL.String(), "https://blob/plan");
  // The valid record has no prior snapshot URL, which must decode to an empty optional and not to
  // an error.
  EXPECT_FALSE((*aj)->state.priorSnapshotURL.has_value());
  EXPECT_EQ((*aj)->state.newSnapshotURL.String(), "https://blob/state");
  EXPECT_EQ((*aj)->outputs.applyDescriptionURL->String(), "https://blob/desc");
  EXPECT_FALSE((*aj)->outputs.deploymentOutputsUrl.has_value());
  EXPECT_EQ((*aj)->outputs.applyDebugLogURL->String(), "https://blob/debug");
  // The record holds 2.9: the fraction is cut off, not rounded to 3.
  EXPECT_EQ((*aj)->replans, 2);
  EXPECT_EQ((*aj)->timeout, 24h);  // not the plan's two hours
  // The orchestrator is created even though the settings disable it; the flag is carried
  // separately, so both are checked.
  ASSERT_NE((*aj)->orchestrator, nullptr);
  EXPECT_TRUE((*aj)->orchestrationSettings->disable);
  EXPECT_EQ((*aj)->jobTypeName(), "stack_apply");
  // The comparison is on the whole object, so an additional key in the intermediate status would
  // fail here.
  EXPECT_EQ((*aj)->forAgentIntermediateStatus()->JSON(),
            ApplyTestJSON({{"stack_plan_operation_id", "spo-1"}}));
}

// Each case breaks a valid record and states how the error must begin. Cases that remove two
// sections check the decoding order: with both "state" and "plan" gone, the error must name the
// plan, because it is decoded first.
TEST(DecodeApplyJob, RefusesMalformedData) {
  struct Case {
    std::string name;
    std::function<void(ApplyTestJSON&)> change;
    // Only a prefix of the message, so a case may stop where the text of an underlying parser
    // begins.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty id", [](ApplyTestJSON& d) { d["stack_plan_operation_id"] = ""; },
       "stack_plan_operation_id must not be empty"},
      {"no plan", [](ApplyTestJSON& d) { d.erase("plan"); },
       "invalid 'plan' value: must be a JSON object"},
      {"null raw plan URL", [](ApplyTestJSON& d) { d["plan"]["raw_plan_url"] = nullptr; },
       "invalid 'plan' value: raw_plan_url is required and must be a JSON string"},
      {"bad raw plan URL", [](ApplyTestJSON& d) { d["plan"]["raw_plan_url"] = "http://a b/%zz"; },
       "invalid 'plan' value: invalid raw_plan_url: invalid URL syntax: "},
      {"no new snapshot URL", [](ApplyTestJSON& d) { d["state"] = ApplyTestJSON::object(); },
       "invalid 'state' value: new_snapshot_url is required and must be a JSON string"},
      {"prior snapshot URL", [](ApplyTestJSON& d) { d["state"]["prior_snapshot_url"] = 1; },
       "invalid 'state' value: invalid prior_snapshot_url: must be a JSON string"},
      {"plan before the state", [](ApplyTestJSON& d) { d.erase("state"), d.erase("plan"); },
       "invalid 'plan' value: must be a JSON object"},
      // The keys both job kinds share keep their places around the apply's own.
      {"config before the plan", [](ApplyTestJSON& d) { d.erase("config"), d.erase("plan"); },
       "invalid 'config' value: must be a JSON object"},
      {"state before the deployment",
       [](ApplyTestJSON& d) { d.erase("state"), d.erase("deployment"); },
       "invalid 'state' value: must be a JSON object"},
      {"CLI before the outputs",
       [](ApplyTestJSON& d) { d.erase("zorvane_cli"), d.erase("outputs"); },
       "invalid 'zorvane_cli' value: must be a JSON object"},
      {"outputs",
       [](ApplyTestJSON& d) {
         // A number is refused even though the output itself is optional; only leaving it out or
         // setting it to null means "not wanted".
         d["outputs"] = {{"resource_summary_url", 3}};
       },
       "invalid 'outputs' value: invalid resource_summary_url: must be a JSON string"},
      {"no replans", [](ApplyTestJSON& d) { d.erase("replans"); },
       "replans is required and must be a JSON number"},
      {"null orchestration", [](ApplyTestJSON& d) { d["orchestration"] = nullptr; },
       "invalid 'orchestration' value: must be a JSON object"},
      {"timeout", [](ApplyTestJSON& d) { d["timeout"] = "soon"; },
       R"(failed parsing timeout: time: invalid duration "soon")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's damage does not carry over into the next.
    ApplyTestJSON data = validApplyData();
    c.change(data);
    auto aj = decodeApply(data);
    // Fatal on purpose: a record that decodes has no error to read below. It also ends the test,
    // so the cases after it do not run.
    ASSERT_FALSE(aj.has_value());
    // URL parser texts vary; the prefix is ours.
    EXPECT_EQ(aj.error().Message().substr(0, c.error.size()), c.error);
  }
  // The data is valid here, so the job type is the only possible reason for the refusal.
  auto wrong = decodeApply(validApplyData(), "stack_plan");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), R"(unsupported job type "stack_plan")");
}

// Each row holds the job type, the signal data and the expected error, where an empty error means
// the signal is accepted. The rows cover both accepted cancel types, a foreign job type, a missing
// and an unknown signal type, and a missing operation ID.
TEST(DecodeApplyJobSignal, Cases) {
  testutil::ExpectSignalCases(
      decodeApplyJobSignal,
      {{"stack_apply", {{"stack_plan_operation_id", "op"}, {"type", "force-cancel"}}, ""},
       {"stack_apply", {{"stack_plan_operation_id", "op"}, {"type", "cancel"}}, ""},
       {"stack_plan",
        {{"stack_plan_operation_id", "op"}, {"type", "cancel"}},
        R"(incorrect job type "stack_plan")"},
       {"stack_apply", {{"stack_plan_operation_id", "op"}}, R"(missing "type" property)"},
       {"stack_apply",
        {{"stack_plan_operation_id", "op"}, {"type", "pause"}},
        R"(unsupported signal type "pause")"},
       {"stack_apply", {{"type", "cancel"}}, "missing required stack_plan_operation_id"}});
}

TEST(ApplyJobResult, ResponseListsComponentsOnceTheStateDescriptionExists) {
  applyJobResult result("op", workingDir("/nonexistent"));
  // A new result has no diagnostics, events or descriptions, so the operation ID is the only key
  // in the response.
  EXPECT_EQ(result.forAgentResponse()->JSON(), ApplyTestJSON({{"stack_plan_operation_id", "op"}}));

  zvstacksagent1::StackState prior;
  ::zorvane1::stacks::AppliedChange::ChangeDescription c;
  // The component address and the instance address differ by the ["x"] key, so a response that
  // swapped the two would be caught below.
  c.mutable_component_instance()->set_component_addr("component.a");
  c.mutable_component_instance()->set_component_instance_addr("component.a[\"x\"]");
  (*prior.mutable_descriptions())["c1"] = c;
  auto desc = statedesc::FromProtoStackState(prior, nullptr, semver::Version{1, 9, 0});
  ASSERT_TRUE(desc.has_value()) << desc.error().Message();
  // Setting the description is what makes "components" appear; the same result object gave a
  // response without it a moment ago.
  result.stateDesc = std::make_shared<applyStateDescription>(std::move(*desc));
  const ApplyTestJSON got = result.forAgentResponse()->JSON();
  ASSERT_EQ(got["components"].size(), 1u) << got.dump();
  const ApplyTestJSON& entry = got["components"][0];
  EXPECT_EQ(entry["address"], "component.a[\"x\"]");
  EXPECT_EQ(entry["component_address"], "component.a");
  // The prior state describes a component instance but no resources, so the count is 0, and it is
  // still written out.
  EXPECT_EQ(entry["resource_instance_count"], 0);
  // Only the type is checked, so the test does not depend on how the correlator is formed.
  EXPECT_TRUE(entry["instance_correlator"].is_string());
}

TEST(ApplyJobResult, CrashReportNamesTheApply) {
  applyJobResult result("op", workingDir("/nonexistent"));
  // The name goes into the summary and the stack trace into the detail, unchanged; the two checks
  // at the end keep them from being mixed up.
  result.ReportPanic({.Name = "zorvane", .StackTrace = "goroutine 1"});
  ASSERT_EQ(result.diagnostics().size(), 1u);
  EXPECT_EQ(result.diagnostics()[0].Summary, "Detected crash in zorvane while applying plan");
  EXPECT_EQ(result.diagnostics()[0].Detail, "goroutine 1");
}

}  // namespace
}  // namespace zvk::stacks
