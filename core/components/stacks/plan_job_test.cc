/*
 * Exercises the decoding of a plan job and of its cancel signal, then the two records made from a
 * run's outcome. The decoding tests take one minimal valid record, change a copy of it, wrap it in
 * a job and compare either the decoded fields or the full error message. The result tests need no
 * run: they fill a result by hand through its reporting methods and public fields, then read the
 * agent response and the raw plan blob back. They share no state, so the tests can run alone and
 * in any order.
 */
#include "core/components/stacks/plan_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/components/stacks/diagnostics/kinds.h"
#include "internal/registry/client.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/fakes/scoped_env.h"

namespace zvk::stacks {
namespace {

using namespace std::chrono_literals;

// "eyJhbGciOiJub25lIn0" is {"alg":"none"}, "eyJzdWIiOiJ4In0" is {"sub":"x"}.
constexpr const char* kPlanJobJWT = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2ln";

// The smallest record the decoder accepts, apart from "replans", which is required too and is 0
// here. "state" and "outputs" are empty rather than left out, because their members are optional
// but the objects themselves are not. It is returned by value, so a test can change it freely
// without touching the next one.
nlohmann::json validData() {
  return nlohmann::json{
      {"stack_plan_operation_id", "spo-1"},
      {"job_api_token", "job-token"},
      {"config",
       {{"source_bundle_url", "https://blob/bundle"}, {"raw_config_url", "https://blob/raw"}}},
      {"state", nlohmann::json::object()},
      {"deployment", {{"name", "prod"}}},
      {"zorvane_cli", {{"version", "1.10.0"}}},
      {"outputs", nlohmann::json::object()},
      {"replans", 0},
  };
}

// Only the type and the data are set; a test that needs feature flags adds them to the returned
// job. The parsed data is dereferenced without a check, so the caller must pass a value that
// FromJSON accepts, which here is a JSON object throughout.
structs::Job jobOf(const nlohmann::json& data, std::string type = "stack_plan") {
  structs::Job job;
  job.Type = std::move(type);
  job.Data = *structs::JSONMap::FromJSON(data);
  return job;
}

// The address matters to the decoder because it builds the registry service from it:
// DecodesAFullJob expects the host of this address back from the service.
config::Config agentConfig() {
  config::Config c;
  c.Address = "https://app.example.io";
  return c;
}

// Leaves the record decoders at their default, so "config" and "zorvane_cli" are only checked to
// be JSON objects. Tests that need features, their own record decoders or a particular working
// directory call decodePlanJob directly.
Result<std::shared_ptr<planJob>> decode(const nlohmann::json& data,
                                        std::string type = "stack_plan") {
  return decodePlanJob(jobOf(data, std::move(type)), workingDir("/nonexistent"), agentConfig());
}

// Sets the optional keys as well, so that each decoded field can be told from its default: destroy
// instead of normal, 90 minutes instead of two hours, 2 replans instead of 0.
TEST(DecodePlanJob, DecodesAFullJob) {
  nlohmann::json data = validData();
  data["plan_mode"] = "destroy";
  data["identity_tokens"] = {{"aws", {{"jwt", {{"encoded", kPlanJobJWT}}}}}};
  // The list is made with json::array because nlohmann otherwise decides from the shape of the
  // braces, turning a list of pairs that start with a string into an object.
  data["stores"] = nlohmann::json::array(
      {{{"type", "varset"}, {"name", "creds"}, {"values", {{"k", {{"value", "v"}}}}}}});
  // One upstream without a summary URL and one with it: the first must stay in the map with an
  // absent URL, not be dropped or refused.
  data["upstreams"] = {{"net", nlohmann::json::object()},
                       {"db", {{"output_summary_url", "https://app.example.io/sum"}}}};
  data["state"] = {{"prior_snapshot_url", "https://blob/prior"}};
  // A null URL counts as absent, so the UI event stream is expected to be off, while the raw plan
  // URL beside it is kept.
  data["outputs"] = {{"raw_plan_url", "https://blob/plan"}, {"ui_event_stream_url", nullptr}};
  // A fractional number is accepted and loses its fraction: 2.9 becomes 2, not 3.
  data["replans"] = 2.9;
  // An empty object is enough to switch orchestration on; the key's presence decides, and
  // "disable" then defaults to false.
  data["orchestration"] = nlohmann::json::object();
  data["timeout"] = "1h30m";
  structs::Job job = jobOf(data);
  // The lifecycle actions setting comes from the job's features and not from its data, which is
  // why the job is built first and changed here.
  job.Features.Set("stacks-lifecycle-actions", true);

  auto pj = decodePlanJob(job, workingDir("/w"), agentConfig());
  // Has to be an ASSERT: the next line dereferences the result, which is only valid after a
  // successful decode.
  ASSERT_TRUE(pj.has_value()) << pj.error().Message();
  const planJob& p = **pj;
  EXPECT_EQ(p.operationID, "spo-1");
  EXPECT_EQ(p.internalAPITokenValue, "job-token");
  EXPECT_EQ(p.planMode, ::zorvane1::stacks::DESTROY);
  EXPECT_EQ(p.identityTokens.at("aws").JWT.Raw.text, kPlanJobJWT);
  EXPECT_EQ(p.stores.size(), 1u);
  EXPECT_FALSE(p.upstreams.at("net").OutputSummaryURL.has_value());
  EXPECT_EQ(p.upstreams.at("db").OutputSummaryURL->Path, "/sum");
  EXPECT_EQ(p.state.priorSnapshotURL->Path, "/prior");
  EXPECT_EQ(p.deployment.name, "prod");
  EXPECT_TRUE(p.outputs.rawPlanURL.has_value());
  EXPECT_FALSE(p.outputs.uiEventStreamURL.has_value());
  EXPECT_EQ(p.replans, 2);
  ASSERT_TRUE(p.orchestrationSettings.has_value());
  EXPECT_FALSE(p.orchestrationSettings->disable);
  EXPECT_NE(p.orchestrator, nullptr);
  EXPECT_EQ(p.timeout, 90min);
  EXPECT_TRUE(p.useStacksLifecycleActions);
  EXPECT_EQ(p.zvxService->GetZVXAddress()->Host, "app.example.io");
  EXPECT_TRUE(p.config.Has("raw_config_url"));
  EXPECT_EQ(p.zorvaneCLI.String("version"), "1.10.0");
  EXPECT_EQ(p.workDir.BasePath(), "/w");
  EXPECT_EQ(p.forAgentIntermediateStatus()->JSON(),
            nlohmann::json({{"stack_plan_operation_id", "spo-1"}}));
}

// Covers both ways to get a default: keys that are left out, such as "plan_mode" and
// "orchestration", and keys whose value is passed over, such as the two set below.
TEST(DecodePlanJob, DefaultsOfOptionalKeys) {
  nlohmann::json data = validData();
  // A value of another type is ignored here, while a text that is no duration, such as "soon" in
  // RefusesMalformedData, fails the decoding.
  data["timeout"] = 30;  // not a text: the default
  // Null means no stores, the same as leaving the key out. This does not hold for every key: a
  // null "orchestration" is refused.
  data["stores"] = nullptr;
  auto pj = decode(data);
  ASSERT_TRUE(pj.has_value()) << pj.error().Message();
  EXPECT_EQ((*pj)->planMode, ::zorvane1::stacks::NORMAL);
  EXPECT_EQ((*pj)->timeout, 2h);
  EXPECT_EQ((*pj)->orchestrator, nullptr);
  EXPECT_FALSE((*pj)->orchestrationSettings.has_value());
  EXPECT_TRUE((*pj)->identityTokens.empty());
  EXPECT_TRUE((*pj)->stores.empty());
  EXPECT_FALSE((*pj)->useStacksLifecycleActions);
}

// Absent, empty and non-text modes all fall back to normal. An unknown text does not: the names
// are case-sensitive, so "Normal" is refused in RefusesMalformedData.
TEST(DecodePlanJob, PlanModes) {
  struct Case {
    nlohmann::json mode;  // null: the key is left out
    PlanMode want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {nlohmann::json(), ::zorvane1::stacks::NORMAL},
           {nlohmann::json(""), ::zorvane1::stacks::NORMAL},
           {nlohmann::json(3), ::zorvane1::stacks::NORMAL},
           {nlohmann::json("normal"), ::zorvane1::stacks::NORMAL},
           {nlohmann::json("refresh_only"), ::zorvane1::stacks::REFRESH_ONLY},
           {nlohmann::json("destroy"), ::zorvane1::stacks::DESTROY}}) {
    SCOPED_TRACE(c.mode.dump());
    nlohmann::json data = validData();
    if (!c.mode.is_null()) data["plan_mode"] = c.mode;
    auto pj = decode(data);
    ASSERT_TRUE(pj.has_value()) << pj.error().Message();
    EXPECT_EQ((*pj)->planMode, c.want);
  }
}

// Each case spoils one part of an otherwise valid record, so the message can only come from that
// part. The whole message is compared, including the prefix naming the outer key, so rewording an
// error in the decoder means changing it here.
TEST(DecodePlanJob, RefusesMalformedData) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  // The replans cases share one message for an absent key, a text and a number that does not fit.
  // The largest signed 64-bit value is 9223372036854775807, so both 1e300 and
  // 18446744073709551615, the largest unsigned one, must be refused rather than wrapped or
  // clamped.
  const std::vector<Case> cases = {
      {"no id", [](nlohmann::json& d) { d.erase("stack_plan_operation_id"); },
       "missing required stack_plan_operation_id"},
      {"numeric id", [](nlohmann::json& d) { d["stack_plan_operation_id"] = 1; },
       "stack_plan_operation_id must be a string"},
      {"empty id", [](nlohmann::json& d) { d["stack_plan_operation_id"] = ""; },
       "stack_plan_operation_id must not be empty"},
      {"plan mode", [](nlohmann::json& d) { d["plan_mode"] = "Normal"; },
       R"(unsupported planning mode "Normal")"},
      {"no config", [](nlohmann::json& d) { d.erase("config"); },
       "invalid 'config' value: must be a JSON object"},
      {"token without jwt",
       [](nlohmann::json& d) {
         d["identity_tokens"] = {{"aws", {{"other", 1}}}};
       },
       "invalid 'identity_tokens' value: invalid identity token \"aws\": this agent only "
       "supports JWT tokens; this job uses another unsupported token type"},
      {"two bad stores",
       [](nlohmann::json& d) {
         // Two faulty entries, to show that the stores are all checked and their errors joined by
         // a newline, instead of stopping at the first as the keys of the record do.
         d["stores"] = nlohmann::json::array({1, {{"type", "other"}, {"name", "x"}}});
       },
       "invalid 'stores' value: invalid store: must be a JSON object\n"
       "invalid store: unsupported store type for other.x"},
      {"null upstream",
       [](nlohmann::json& d) {
         // Null gets its own message, different from the one for a value of a wrong type in the
         // next case.
         d["upstreams"] = {{"net", nullptr}};
       },
       "invalid 'upstreams' value: missing metadata for upstream net"},
      {"upstream not an object",
       [](nlohmann::json& d) {
         d["upstreams"] = {{"net", 1}};
       },
       "invalid 'upstreams' value: metadata for upstream net must be a JSON object"},
      {"upstream URL",
       [](nlohmann::json& d) {
         d["upstreams"] = {{"net", {{"output_summary_url", 1}}}};
       },
       "invalid 'upstreams' value: invalid URL for upstream \"net\": must be a JSON string"},
      {"no state", [](nlohmann::json& d) { d.erase("state"); },
       "invalid 'state' value: must be a JSON object"},
      {"prior snapshot URL",
       [](nlohmann::json& d) {
         d["state"] = {{"prior_snapshot_url", 5}};
       },
       "invalid 'state' value: invalid prior_snapshot_url: must be a JSON string"},
      {"deployment without name",
       [](nlohmann::json& d) { d["deployment"] = nlohmann::json::object(); },
       "invalid 'deployment' value: name is required and must be a JSON string"},
      {"no CLI", [](nlohmann::json& d) { d.erase("zorvane_cli"); },
       "invalid 'zorvane_cli' value: must be a JSON object"},
      {"numeric raw plan URL",
       [](nlohmann::json& d) {
         // A number is refused although null is accepted as absent, so a badly typed URL cannot
         // silently turn an artifact off.
         d["outputs"] = {{"raw_plan_url", 1}};
       },
       "invalid 'outputs' value: invalid raw_plan_url: must be a JSON string"},
      {"no outputs", [](nlohmann::json& d) { d.erase("outputs"); },
       "invalid 'outputs' value: must be a JSON object"},
      {"replans as text", [](nlohmann::json& d) { d["replans"] = "3"; },
       "replans is required and must be a JSON number"},
      {"replans beyond 64 bits", [](nlohmann::json& d) { d["replans"] = 1e300; },
       "replans is required and must be a JSON number"},
      {"replans beyond 64 bits unsigned",
       [](nlohmann::json& d) { d["replans"] = 18446744073709551615u; },
       "replans is required and must be a JSON number"},
      {"no replans", [](nlohmann::json& d) { d.erase("replans"); },
       "replans is required and must be a JSON number"},
      {"null orchestration", [](nlohmann::json& d) { d["orchestration"] = nullptr; },
       "invalid 'orchestration' value: must be a JSON object"},
      {"timeout", [](nlohmann::json& d) { d["timeout"] = "soon"; },
       R"(failed parsing timeout: time: invalid duration "soon")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json data = validData();
    c.change(data);
    auto pj = decode(data);
    // A failing ASSERT leaves the whole test, so later cases do not run; the EXPECT after it lets
    // the loop go on when only the wording differs.
    ASSERT_FALSE(pj.has_value());
    EXPECT_EQ(pj.error().Message(), c.error);
  }
  // The data is valid and only the job type is wrong, so the refusal must come from the type
  // check.
  auto wrongType = decode(validData(), "stack_apply");
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_EQ(wrongType.error().Message(), R"(unsupported job type "stack_apply")");
}

// An error from a supplied decoder must come out behind the prefix of its key. Only the CLI
// decoder is set: the config one stays empty, and the valid "config" object still passes the
// default check.
TEST(DecodePlanJob, OtherPackagesCheckTheirRecords) {
  planJobRecordDecoders decoders;
  decoders.zorvaneCLI = [](const nlohmann::json*) -> Result<void> {
    return Fail("version is bad");
  };
  auto pj = decodePlanJob(jobOf(validData()), workingDir("/w"), agentConfig(), decoders);
  ASSERT_FALSE(pj.has_value());
  EXPECT_EQ(pj.error().Message(), "invalid 'zorvane_cli' value: version is bad");
}

// "force-cancel" decodes to the same signal as "cancel", so the decoded signal no longer tells the
// two apart. The remaining cases fail on the job type, the operation id or the signal type.
TEST(DecodePlanJobSignal, Cases) {
  struct Case {
    std::string type;
    nlohmann::json data;
    std::string error;  // empty: decodes as a cancel
  };
  for (const Case& c : std::vector<Case>{
           {"stack_plan", {{"stack_plan_operation_id", "spo-1"}, {"type", "cancel"}}, ""},
           {"stack_plan", {{"stack_plan_operation_id", "spo-1"}, {"type", "force-cancel"}}, ""},
           {"stack_apply",
            {{"stack_plan_operation_id", "spo-1"}, {"type", "cancel"}},
            R"(incorrect job type "stack_apply")"},
           {"stack_plan", {{"type", "cancel"}}, "missing required stack_plan_operation_id"},
           {"stack_plan",
            {{"stack_plan_operation_id", ""}, {"type", "cancel"}},
            "stack_plan_operation_id must not be empty"},
           {"stack_plan", {{"stack_plan_operation_id", "spo-1"}}, "missing \"type\" property"},
           {"stack_plan",
            {{"stack_plan_operation_id", "spo-1"}, {"type", "pause"}},
            R"(unsupported signal type "pause")"}}) {
    SCOPED_TRACE(c.data.dump());
    structs::JobSignal s;
    s.JobType = c.type;
    s.Data = *structs::JSONMap::FromJSON(c.data);
    auto sig = decodePlanJobSignal(s);
    if (c.error.empty()) {
      ASSERT_TRUE(sig.has_value()) << sig.error().Message();
      EXPECT_EQ(sig->stackOperationID(), "spo-1");
      EXPECT_EQ(sig->signalTypeTracingName(), "cancel");
    } else {
      ASSERT_FALSE(sig.has_value());
      EXPECT_EQ(sig.error().Message(), c.error);
    }
  }
  // The enum has char as its fixed underlying type, so casting a character without an enumerator
  // is well defined, and String must print it rather than assume 'X'.
  EXPECT_EQ(String(static_cast<planJobSignalType>('Q')), "unknown(Q)");
}

// A description with fixed answers. Its mode is refresh_only because a blob that fell back to
// normal would then fail the test, and its counts are consistent: 1 added and 2 changed make the
// total of 3.
class fixedDescription : public changeDescription {
 public:
  std::string PlanModeName() const override { return "refresh_only"; }
  bool Applyable() const override { return true; }
  orchestrate::ChangeCounts Summary() const override {
    return {.Total = 3,
            .Add = 1,
            .Change = 2,
            .Import = 0,
            .Remove = 0,
            .Move = 0,
            .Forget = 0,
            .Defer = 0};
  }
  std::map<std::string, orchestrate::ChangeCounts> ComponentSummaries() const override {
    return {};
  }
  Result<std::string> MarshalAsJSON(bool) const override { return std::string("{}"); }
  Result<std::map<std::string, std::string>> OutputValuesForStackAggregation() const override {
    return std::map<std::string, std::string>{};
  }
};

// The working directory holds no bundle here either, yet no "diags" key appears: without
// diagnostics to render, the lack of a bundle is not reported.
TEST(PlanJobResult, ResponseHoldsOnlyTheIdWhenThereIsNothingElse) {
  planJobResult r("spo-1", workingDir("/nonexistent"));
  auto data = r.forAgentResponse();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->JSON(), nlohmann::json({{"stack_plan_operation_id", "spo-1"}}));
}

TEST(PlanJobResult, ResponseWithDiagnosticsEventsAndSummary) {
  // No bundle in the working directory: the response says so in one more diagnostic.
  const fakes::TempDir tmp;
  planJobResult r("spo-1", workingDir(tmp.path() + "/no-bundle"));
  // Gives the first diagnostic. The panic's name ends up in the summary and its stack trace in the
  // detail, with the origin "internal".
  r.ReportPanic(zvcorerpc::Panic{.Name = "zorvane", .StackTrace = "goroutine 1"});
  // The first rule set has no results and the second has one matching rule, to compare how each is
  // turned into an event. The empty diagnostics argument adds nothing to the count checked below.
  r.reportOrchestrationResult(
      {orchestrate::RuleSetResult{.Type = "auto_approve", .Results = {}},
       orchestrate::RuleSetResult{.Type = "replan",
                                  .Results = {{.Name = "r",
                                               .Description = "",
                                               .Status = orchestrate::RuleStatus::kMatch,
                                               .Reasons = {}}}}},
      {});
  r.planDesc = std::make_shared<fixedDescription>();

  auto data = r.forAgentResponse();
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  const nlohmann::json& j = data->JSON();
  // Two entries: the reported crash, then the failure to open the bundle, which is added while the
  // response is made.
  ASSERT_EQ(j["diags"].size(), 2u);
  EXPECT_EQ(j["diags"][0]["summary"], "Detected crash in zorvane while planning");
  EXPECT_EQ(j["diags"][0]["detail"], "goroutine 1");
  EXPECT_EQ(j["diags"][0]["origin"], "internal");
  EXPECT_EQ(j["diags"][1]["summary"], "Error preparing response");
  // Only the start is compared, since the rest of the text is the underlying error of the failed
  // opening.
  EXPECT_TRUE(
      j["diags"][1]["detail"].get<std::string>().starts_with("Opening source bundle failed: "));
  ASSERT_EQ(j["orchestration_events"].size(), 2u);
  // A rule set without an event keeps its place as null, so the list stays parallel to the rule
  // sets and the second one is still at index 1.
  EXPECT_TRUE(j["orchestration_events"][0].is_null());
  EXPECT_EQ(j["orchestration_events"][1]["metadata"]["rules"], nlohmann::json::array({"r"}));
  // Compared as a whole object, so the zero counts must be written out too and not omitted.
  EXPECT_EQ(j["change_summary"], nlohmann::json({{"total", 3},
                                                 {"add", 1},
                                                 {"change", 2},
                                                 {"import", 0},
                                                 {"remove", 0},
                                                 {"defer", 0},
                                                 {"move", 0},
                                                 {"forget", 0}}));
  // Making the response leaves the result unchanged: the bundle diagnostic went into the response
  // only, so one diagnostic remains here against two there.
  EXPECT_EQ(r.diagnostics().size(), 1u);
  EXPECT_EQ(r.diagnostics()[0].severity, orchestrate::JobDiagnostic::kError);
}

TEST(PlanJobResult, RawPlanBlobKeepsChangesInOrderWithThePlanMode) {
  planJobResult r("spo-1", workingDir("/nonexistent"));
  // Without a description there is no plan mode to write, so the blob is refused even though an
  // empty list of changes could be serialized.
  EXPECT_FALSE(r.forRawPlanBlob().has_value());
  // The type URL serves only as a label that survives serialization, so the order can be checked
  // after parsing.
  for (const char* url : {"first", "second"}) {
    PlannedChange c;
    c.add_raw()->set_type_url(url);
    r.plan.push_back(c);
  }
  r.planDesc = std::make_shared<fixedDescription>();
  auto blob = r.forRawPlanBlob();
  ASSERT_TRUE(blob.has_value()) << blob.error().Message();
  zvstacksagent1::StackPlan plan;
  ASSERT_TRUE(plan.ParseFromString(*blob));
  EXPECT_EQ(plan.format_version(), 1);
  EXPECT_EQ(plan.plan_mode(), ::zorvane1::stacks::REFRESH_ONLY);
  // Must hold before the indexed reads below, which need both elements to exist.
  ASSERT_EQ(plan.planned_changes_size(), 2);
  EXPECT_EQ(plan.planned_changes(0).raw(0).type_url(), "first");
  EXPECT_EQ(plan.planned_changes(1).raw(0).type_url(), "second");
}

}  // namespace
}  // namespace zvk::stacks
