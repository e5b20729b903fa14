// Stack plan jobs against the fake service, a blob store and the stand-in CLI as the Zorvane
// core: through the real zvk-agent-core a plan ends "finished" with its artifacts, a cancel sends
// one Stop and ends "canceled", a plan past its time limit sends one Stop and ends "errored"; in
// process, a core that never ends its stream after the Stop is killed after the bound.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/components/stacks/cli_install.h"
#include "core/components/stacks/plan_component.h"
#include "core/components/stacks/zvcorerpc/process_test_util.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg_test_util.h"
#include "core/components/zorvane/prep_test_util.h"
#include "internal/feature/feature.h"
#include "lib/dynval/msgpack.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/core/core_process.h"
#include "test/core/stack_job_env.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/corerpc/corerpc.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using stackjobenv::StackPlanEnv;
using ::testing::HasSubstr;
using ::testing::Not;

const json kStackPlanComponentChange = {
    {"event",
     {{"plannedChange",
       {{"descriptions", json::array({{{"componentInstancePlanned",
                                        {{"addr",
                                          {{"componentAddr", "component.a"},
                                           {"componentInstanceAddr", "component.a"}}},
                                         {"actions", json::array({"CREATE"})},
                                         {"planComplete", true}}}}})}}}}}};
const json kStackPlanComponentCounts = {
    {"event",
     {{"progress",
       {{"componentInstanceChanges",
         {{"addr", {{"componentAddr", "component.a"}, {"componentInstanceAddr", "component.a"}}},
          {"total", 1},
          {"add", 1}}}}}}}};
// Left out of the plan while the job's "stacks-lifecycle-actions" flag is off.
const json kStackPlanActionInvocation = {
    {"event",
     {{"plannedChange",
       {{"descriptions", json::array({{{"actionInvocationPlanned", json::object()}}})}}}}}};
const json kStackPlanApplyable = {
    {"event", {{"plannedChange", {{"descriptions", json::array({{{"planApplyable", true}}})}}}}}};

class StackPlanThroughCore : public stackjobenv::StackJobThroughCore {
 protected:
  std::vector<structs::JobStatus> Run(const json& data,
                                      const std::function<void()>& during = nullptr) {
    return RunJob(env.Job(data), during);
  }
  void Cancel(const std::string& id) { CancelJob("stack_plan", id); }
  // The input `name` of the one plan the stand-in core was asked for; nothing (a failure
  // recorded) without one.
  std::optional<dynval::Value> PlannedInput(const std::string& name) const {
    auto plans = env.CoreRequests("PlanStackChanges");
    ::zorvane1::stacks::PlanStackChanges::Request req;
    if (plans.size() != 1u ||
        !google::protobuf::util::JsonStringToMessage(plans[0].dump(), &req).ok() ||
        !req.input_values().contains(name)) {
      ADD_FAILURE() << "no one plan with " << name << ": " << json(plans).dump();
      return std::nullopt;
    }
    auto v = dynval::UnmarshalMsgpack(req.input_values().at(name).value().msgpack(),
                                      dynval::Type::Dynamic());
    if (!v) ADD_FAILURE() << v.error().Message();
    return v ? std::optional<dynval::Value>(std::move(*v)) : std::nullopt;
  }
};
// Cores that push a heartbeat every 200 ms: a cancel queued at the service reaches the core with
// the next push instead of after the agent's 30 s. The job's "running" may then repeat.
class StackPlanCancelThroughCore : public StackPlanThroughCore {
  fakes::ScopedEnv heartbeat_{kHeartbeatSetting, "200"};
};

TEST_F(StackPlanThroughCore, PlansToFinishedWithArtifactsAndStatus) {
  env.Script({{"plan_events", json::array({kStackPlanComponentChange, kStackPlanComponentCounts,
                                           kStackPlanActionInvocation, kStackPlanApplyable})}});
  auto got = Run(env.JobData("op-1"));
  ASSERT_EQ(got.size(), 2u) << got[0].Status << ": " << got[0].Error;
  EXPECT_EQ(got[0].Status, "running");
  EXPECT_EQ(got[0].Data.JSON(), json({{"stack_plan_operation_id", "op-1"}}));
  EXPECT_EQ(got[1].Status, "finished") << got[1].Error << got[1].Data.JSON().dump();
  const json data = got[1].Data.JSON();
  ASSERT_TRUE(data.contains("change_summary")) << data.dump();
  EXPECT_EQ(data["stack_plan_operation_id"], "op-1");
  EXPECT_EQ(data["change_summary"]["add"], 1);
  EXPECT_EQ(data["change_summary"]["total"], 1);
  ASSERT_TRUE(data.contains("orchestration_events")) << data.dump();
  EXPECT_FALSE(data.contains("diags")) << data.dump();

  // The inputs reached the core with the prior state's handle and the plan mode.
  auto plans = env.CoreRequests("PlanStackChanges");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0]["previousStateHandle"], "5");
  const json& inputs = plans[0]["inputValues"];
  for (const char* name : {"token", "region", "size", "vpc"}) {
    EXPECT_TRUE(inputs.contains(name)) << name << " " << inputs.dump();
  }

  auto desc = env.store->Object("/descs/op-1");
  ASSERT_TRUE(desc);
  EXPECT_THAT(*desc, HasSubstr("component.a"));
  auto blob = env.store->Object("/plans/op-1");
  ASSERT_TRUE(blob);
  zvstacksagent1::StackPlan plan;
  ASSERT_TRUE(plan.ParseFromString(*blob));
  ASSERT_EQ(plan.planned_changes_size(), 2);
  EXPECT_TRUE(plan.planned_changes(0).descriptions(0).has_component_instance_planned());
  EXPECT_TRUE(plan.planned_changes(1).descriptions(0).plan_applyable());
  EXPECT_EQ(plan.plan_mode(), ::zorvane1::stacks::NORMAL);
  EXPECT_TRUE(env.store->Object("/debug/op-1").has_value());
  bool debug_type = false;
  for (const auto& r : env.store->Requests()) {
    if (r.Method != "PUT" || r.Path != "/debug/op-1") continue;
    for (const auto& [k, v] : r.Headers) debug_type |= k == "Content-Type" && v == "plan_debug.log";
  }
  EXPECT_TRUE(debug_type);

  // The event lines, inside the stream's start and end marks, run from plan_begin to
  // plan_complete.
  auto events = env.store->Object("/events/op-1");
  ASSERT_TRUE(events);
  std::string lines = *events;
  std::erase_if(lines, [](char c) { return c == '\x02' || c == '\x03'; });
  EXPECT_TRUE(lines.starts_with(R"({"type":"plan_begin","stream_format":1})")) << lines;
  EXPECT_TRUE(lines.ends_with("{\"type\":\"plan_complete\"}\n")) << json(lines).dump();

  // The upstream summary on another address got no job token.
  bool fetched = false;
  for (const auto& r : env.upstream->Requests()) {
    fetched = true;
    for (const auto& [k, v] : r.Headers) EXPECT_NE(k, "Authorization");
  }
  EXPECT_TRUE(fetched);
  const std::string log = proc.out->Text() + proc.err->Text();
  EXPECT_THAT(log, Not(HasSubstr("job-token")));
}

TEST_F(StackPlanCancelThroughCore, CancelStopsTheCoreOnceAndEndsCanceled) {
  env.Script({{"plan_events", json::array({kStackPlanComponentChange})},
              {"plan_wait_for_stop", true},
              {"stop_delay_ms", 300}});
  auto got = Run(env.JobData("op-c"), [&] {
    ASSERT_TRUE(env.WaitPlanning());
    Cancel("op-c");
  });
  // The core may repeat "running" while it hands the signal on; the job ends once.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().Status, "running");
  EXPECT_EQ(got.back().Status, "canceled");
  EXPECT_EQ(got.back().Error, "");
  EXPECT_EQ(env.Stops(), 1);
  // What arrived before the stop is kept.
  EXPECT_TRUE(env.store->Object("/plans/op-c").has_value());
}

TEST_F(StackPlanThroughCore, TimeLimitStopsTheCoreOnceAndEndsErrored) {
  env.Script({{"plan_wait_for_stop", true}, {"stop_delay_ms", 100}});
  // The plan itself never ends alone; its time limit is ended once it runs at the core (the
  // job's own duration only bounds a test that goes wrong).
  auto got = Run(env.JobData("op-t", "10m"), [&] {
    EXPECT_TRUE(env.WaitPlanning());
    env.time_limit.End();
  });
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().Status, "errored");
  EXPECT_EQ(got.back().Error, "the plan passed its time limit of 10m0s");
  EXPECT_EQ(env.Stops(), 1);
  EXPECT_FALSE(env.time_limit.Pending());
}

TEST_F(StackPlanThroughCore, EphemeralValueForAPlainVariableStartsNoPlan) {
  // "token" declared without ephemeral.
  json s = {{"components",
             {{"inputVariables",
               {{"token", json::object()},
                {"region", json::object()},
                {"size", json::object()},
                {"vpc", json::object()}}}}}};
  std::ofstream(env.core_dir / fakes::corerpc::kScriptFile) << json{{"stacks", s}}.dump();
  auto got = Run(env.JobData("op-e"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Status, "errored");
  EXPECT_EQ(got[1].Error, "");
  EXPECT_THAT(got[1].Data.JSON()["diags"].dump(), HasSubstr("ephemeral"));
  EXPECT_TRUE(env.CoreRequests("PlanStackChanges").empty());
}

TEST_F(StackPlanThroughCore, UpstreamListsWithNestedNullsAndEmptyListsReachTheCore) {
  env.Script({{"plan_events", json::array({kStackPlanApplyable})}});
  // Optional members left null or empty in some elements, at several depths.
  env.upstream->Put("/net", R"({"published_outputs":{
    "vpc_id":{"value":"vpc-1"},
    "subnets":{"value":[{"name":"a","zone":null,"tags":[]},{"name":"b","zone":"z1","tags":["t"]}]},
    "nested":{"value":[{"b":{"c":null}},{"b":{"c":"x"}}]},
    "grid":{"value":[[1],[]]}}})");
  std::string config(stackjobenv::kStackPlanDeployConfig);
  const std::string vpc = "vpc    = upstream_input.net.vpc_id";
  config.replace(config.find(vpc), vpc.size(),
                 "vpc    = [upstream_input.net.subnets, upstream_input.net.nested, "
                 "upstream_input.net.grid]");
  ASSERT_NO_FATAL_FAILURE(stackjobenv::PutStackBundle(
      env.dir / "nulls", {{"main.zvdeploy.vsk", config}, {"values.zvvars.vsk", "size = 3\n"}},
      *env.store));

  auto got = Run(env.JobData("op-n"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Status, "finished") << got[1].Error << got[1].Data.JSON().dump();
  const auto planned_input = PlannedInput("vpc");
  ASSERT_TRUE(planned_input);
  const dynval::Value& planned = *planned_input;
  using dynval::ListVal, dynval::ObjectVal, dynval::StringVal;
  const dynval::Type str = dynval::Type::String();
  const dynval::Value want =
      dynval::TupleVal({ListVal({ObjectVal({{"name", StringVal("a")},
                                            {"tags", dynval::ListValEmpty(str)},
                                            {"zone", dynval::NullVal(str)}}),
                                 ObjectVal({{"name", StringVal("b")},
                                            {"tags", ListVal({StringVal("t")})},
                                            {"zone", StringVal("z1")}})}),
                        ListVal({ObjectVal({{"b", ObjectVal({{"c", dynval::NullVal(str)}})}}),
                                 ObjectVal({{"b", ObjectVal({{"c", StringVal("x")}})}})}),
                        ListVal({ListVal({dynval::NumberIntVal(1)}),
                                 dynval::ListValEmpty(dynval::Type::Number())})});
  EXPECT_TRUE(planned.RawEquals(want)) << planned.GoString();
}

// Upstream lists whose elements do not unify reach the core as tuples, as jsondecode reads the
// same JSON, and an upstream double is its shortest decimal: equal to the literal, summed exactly.
TEST_F(StackPlanThroughCore, UpstreamMixedShapesAndDecimalsReachTheCore) {
  env.Script({{"plan_events", json::array({kStackPlanApplyable})}});
  env.upstream->Put("/net", R"({"published_outputs":{
    "vpc_id":{"value":"vpc-1"},
    "o":{"value":[{"a":1},{"a":"x"}]},
    "mixed":{"value":[1,"x"]},
    "tenth":{"value":0.1}}})");
  std::string config(stackjobenv::kStackPlanDeployConfig);
  const std::string vpc = "vpc    = upstream_input.net.vpc_id";
  config.replace(config.find(vpc), vpc.size(),
                 "vpc    = [upstream_input.net.o, upstream_input.net.mixed, "
                 "upstream_input.net.tenth == 0.1, upstream_input.net.tenth + 0.2]");
  ASSERT_NO_FATAL_FAILURE(stackjobenv::PutStackBundle(
      env.dir / "nulls", {{"main.zvdeploy.vsk", config}, {"values.zvvars.vsk", "size = 3\n"}},
      *env.store));

  auto got = Run(env.JobData("op-u"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Status, "finished") << got[1].Error << got[1].Data.JSON().dump();
  const auto planned_input = PlannedInput("vpc");
  ASSERT_TRUE(planned_input);
  const dynval::Value& planned = *planned_input;
  using dynval::ObjectVal, dynval::StringVal, dynval::TupleVal, dynval::NumberIntVal;
  const dynval::Value want = TupleVal(
      {TupleVal({ObjectVal({{"a", NumberIntVal(1)}}), ObjectVal({{"a", StringVal("x")}})}),
       TupleVal({NumberIntVal(1), StringVal("x")}), dynval::True(),
       dynval::NumberVal(*dynval::Number::Parse("0.3"))});
  EXPECT_TRUE(planned.RawEquals(want)) << planned.GoString();
}

// An upstream output read with a lone surrogate escape and a byte that is not UTF-8 reaches the
// core with U+FFFD in their places; the plan is not failed over them.
TEST_F(StackPlanThroughCore, UpstreamOutputsWithLoneSurrogatesAndInvalidBytesReachTheCore) {
  env.Script({{"plan_events", json::array({kStackPlanApplyable})}});
  env.upstream->Put("/net",
                    "{\"published_outputs\":{\"vpc_id\":{\"value\":\"vpc-\\udc80-\xff\"}}}");
  auto got = Run(env.JobData("op-s"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Status, "finished") << got[1].Error << got[1].Data.JSON().dump();
  auto v = PlannedInput("vpc");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->RawEquals(dynval::StringVal("vpc-\xEF\xBF\xBD-\xEF\xBF\xBD"))) << v->GoString();
}

// Errors in a variables-file store name the file by its place in the bundle. Nothing the service
// or the blob store receives (statuses, diagnostics, events) holds the data directory, and no
// second record calls the user's own error an agent bug.
TEST_F(StackPlanThroughCore, StoreErrorsNameNoPathOfTheAgent) {
  struct Case {
    std::string name, file, content;  // an empty content: the file is a directory
  };
  const std::vector<Case> cases = {
      {"syntax", "values.zvvars.vsk", "size = \n"},
      {"function", "values.zvvars.vsk", "size = max(1, 2)\n"},
      {"block", "values.zvvars.vsk", "size = 3\nb {}\n"},
      {"json", "values.zvvars.json", "{\"size\": }"},
      {"directory", "values.zvvars.vsk", ""},
  };
  const std::string data_dir = core.data_dir.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config(stackjobenv::kStackPlanDeployConfig);
    const std::string path = "./values.zvvars.vsk";
    config.replace(config.find(path), path.size(), "./" + c.file);
    const fs::path root = env.dir / ("store-" + c.name);
    std::vector<std::pair<std::string, std::string_view>> files = {{"main.zvdeploy.vsk", config}};
    if (c.content.empty()) {
      fs::create_directories(root / "tree" / c.file);
      std::ofstream(root / "tree" / c.file / "x") << "size = 3\n";
    } else {
      files.emplace_back(c.file, c.content);
    }
    ASSERT_NO_FATAL_FAILURE(stackjobenv::PutStackBundle(root, files, *env.store));

    auto got = Run(env.JobData("op-store-" + c.name));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Status, "errored");
    const json data = got[1].Data.JSON();
    ASSERT_TRUE(data.contains("diags")) << data.dump();
    bool names_the_file = false;
    for (const json& d : data["diags"]) {
      EXPECT_NE(d["summary"], "Error while serializing diagnostic") << d.dump();
      if (d.contains("range")) {
        names_the_file = names_the_file || d["range"]["filename"] == c.file;
      }
    }
    EXPECT_TRUE(names_the_file || c.content.empty()) << data.dump();
    EXPECT_THAT(fakes::RequestsHolding(svc->Requests(), data_dir), ::testing::IsEmpty());
    EXPECT_THAT(fakes::RequestsHolding(env.store->Requests(), data_dir), ::testing::IsEmpty());
  }
}

TEST(StackPlanInProcess, ACoreThatNeverEndsAfterStopIsKilledAfterTheBound) {
  StackPlanEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  env.Script({{"plan_wait_for_stop", true}, {"stop_never_ends", true}});
  config::Config cfg;
  cfg.Address = "http://127.0.0.1:1";
  cfg.DataDir = (env.dir / "data");
  cfg.CacheDir = (env.dir / "cache");
  auto component = stacks::newPlanComponent(cfg, {.stopWaitBound = std::chrono::milliseconds(500)});
  ASSERT_TRUE(component) << component.error().Message();
  components::JobStatusChan statuses(8);
  json data = env.JobData("op-k");
  data["outputs"].erase("ui_event_stream_url");
  std::thread canceller([&] {
    ASSERT_TRUE(env.WaitPlanning());
    auto sig = std::make_shared<structs::JobSignal>();
    sig->JobType = "stack_plan";
    sig->Data = *structs::JSONMap::FromJSON(
        json{{"stack_plan_operation_id", "op-k"}, {"type", "force-cancel"}});
    EXPECT_TRUE((*component)->Signal(*sig));
  });
  EXPECT_TRUE((*component)->Execute(env.Job(data), statuses, {}));
  canceller.join();
  std::vector<std::string> got;
  while (auto st = statuses.TryReceive()) got.push_back((*st)->Status + (*st)->Error);
  EXPECT_EQ(got, (std::vector<std::string>{"running", "canceled"}));
  EXPECT_EQ(env.Stops(), 1);
  const json start =
      json::parse(zorvane::preptest::Slurp((env.core_dir / fakes::corerpc::kStartFile).string()));
  EXPECT_TRUE(zvcorerpc::testutil::WaitGone(start["pid"].get<pid_t>()));
  // Nothing of its process group is left.
  const pid_t pgid = start["pgid"].get<pid_t>();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(-pgid, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(-pgid, 0), 0);
}

// The stand-in core sends an applyable plan without removals, which the deployment's
// auto-approve checks accept, and ends its stream cleanly once stopped: a plan cut short by the
// cancel is still no successful plan, so nothing reports it as auto-approved.
TEST_F(StackPlanCancelThroughCore, ACancelledPlanWhoseCoreEndsCleanlyIsNeverAutoApproved) {
  env.Script({{"plan_events", json::array({kStackPlanComponentChange, kStackPlanApplyable})},
              {"plan_wait_for_stop", true}});
  auto got = Run(env.JobData("op-a"), [&] {
    ASSERT_TRUE(env.WaitPlanning());
    Cancel("op-a");
  });
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().Status, "canceled");
  EXPECT_EQ(env.Stops(), 1);
  EXPECT_THAT(got.back().Data.JSON().dump(), Not(HasSubstr("auto_approve")));
  auto events = env.store->Object("/events/op-a");
  ASSERT_TRUE(events);
  std::string lines = *events;
  std::erase_if(lines, [](char c) { return c == '\x02' || c == '\x03'; });
  std::istringstream in(lines);
  bool judged = false;
  for (std::string line; std::getline(in, line);) {
    const json ev = json::parse(line);
    if (ev["type"] != "orchestrate_result" || ev["rule_type"] != "auto_approve") continue;
    judged = true;
    EXPECT_NE(ev["status"], "match") << line;
  }
  EXPECT_TRUE(judged) << lines;
}

}  // namespace
}  // namespace zvk::coretest
