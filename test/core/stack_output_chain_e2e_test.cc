// A stack's outputs through the chain of jobs that carries them, each through the real
// zvk-agent-core with the stand-in CLI as the Zorvane core: a plan, the apply of that plan, the
// output aggregation over the apply's deployment outputs, and the plan of a stack downstream that
// reads the published summary. Beside a good output, one nests 511 levels deep and one holds
// 1e400: the good output arrives at every stage, and each stage that cannot carry a bad one names
// it with the limit, at the writer or at the reader; nothing is left out unseen.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/dynval/json.h"
#include "lib/dynval/msgpack.h"
#include "lib/json/rules.h"
#include "lib/json/value.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/core/stack_job_env.h"
#include "test/fakes/corerpc/corerpc.h"

namespace zvk::coretest {
namespace {

namespace spb = ::zorvane1::stacks;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// `depth` lists around the string "x", and its JSON.
dynval::Value ChainDeep(size_t depth) {
  dynval::Value v = dynval::StringVal("x");
  for (size_t i = 0; i < depth; ++i) v = dynval::ListVal({v});
  return v;
}
std::string ChainDeepJSON(size_t depth) {
  return std::string(depth, '[') + "\"x\"" + std::string(depth, ']');
}

spb::DynamicValue ChainValue(const dynval::Value& v) {
  spb::DynamicValue out;
  out.set_msgpack(*dynval::MarshalMsgpack(v, dynval::Type::Dynamic()));
  return out;
}

// One event of the stand-in core's script, in the protobuf JSON form it reads.
json ChainStep(const google::protobuf::Message& event) {
  std::string text;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(event, &text).ok());
  return {{"event", json::parse(text)}};
}

// The deployment of the stacks upstream (the standard plan configuration) with the outputs the
// aggregation publishes from it, and the deployment of a stack downstream that reads them.
std::string UpstreamConfig() {
  return std::string(stackjobenv::kStackPlanDeployConfig) + R"(
publish_output "good" {
  value = deployment.web.good
}
publish_output "deep" {
  value = deployment.web.deep
}
)";
}
std::string DownstreamConfig() {
  std::string cfg(stackjobenv::kStackPlanDeployConfig);
  const std::string vpc = "vpc    = upstream_input.net.vpc_id";
  cfg.replace(cfg.find(vpc), vpc.size(),
              "good   = upstream_input.net.good\n    deep   = upstream_input.net.deep");
  return cfg;
}

class StackOutputChainThroughCore : public stackjobenv::StackJobThroughCore {
 protected:
  // Makes `cfg` the deployment configuration of the next job's source bundle.
  void PutConfig(const std::string& cfg, const std::string& sub) {
    ASSERT_NO_FATAL_FAILURE(stackjobenv::PutStackBundle(
        env.dir / sub, {{"main.zvdeploy.vsk", cfg}, {"values.zvvars.vsk", "size = 3\n"}},
        *env.store));
  }
  // The stand-in core's script with the stack's input variables `vars`.
  void Script(const json& stacks, const std::vector<std::string>& vars) {
    json s = stacks;
    json inputs = json::object();
    for (const std::string& v : vars) inputs[v] = json::object();
    inputs["token"] = {{"ephemeral", true}};
    s["components"] = {{"inputVariables", inputs}};
    std::ofstream(env.core_dir / fakes::corerpc::kScriptFile) << json{{"stacks", s}}.dump();
  }
  std::string CoreLog() const { return proc.out->Text() + proc.err->Text(); }
  static std::string Diags(const structs::JobStatus& s) {
    return s.Data.JSON().contains("diags") ? s.Data.JSON()["diags"].dump() : "";
  }
};

TEST_F(StackOutputChainThroughCore, GoodOutputsArriveAndBadOnesAreNamed) {
  const dynval::Value huge = dynval::NumberVal(*dynval::Number::Parse("1e400"));

  // 1. The plan: the outputs are known already; "deep512" is as deep as a value may nest.
  ASSERT_NO_FATAL_FAILURE(PutConfig(UpstreamConfig(), "upstream"));
  spb::PlanStackChanges::Event planned;
  for (const auto& [name, v] :
       std::vector<std::pair<std::string, dynval::Value>>{{"good", dynval::StringVal("ok")},
                                                          {"deep", ChainDeep(511)},
                                                          {"huge", huge},
                                                          {"deep512", ChainDeep(512)}}) {
    auto* out =
        planned.mutable_planned_change()->add_descriptions()->mutable_output_value_planned();
    out->set_name(name);
    out->add_actions(spb::CREATE);
    *out->mutable_values()->mutable_new_() = ChainValue(v);
  }
  planned.mutable_planned_change()->add_descriptions()->set_plan_applyable(true);
  Script({{"plan_events", json::array({ChainStep(planned)})}}, {"region", "size", "vpc"});
  auto plan = RunJob(env.Job(env.JobData("op-p")));
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.back().Status, "finished") << plan.back().Error;
  // The outputs too deep for the plan description stand in warnings with the limit.
  const std::string plan_diags = Diags(plan.back());
  for (const auto& [name, depth] : {std::pair{"deep", 511}, std::pair{"deep512", 512}}) {
    EXPECT_THAT(plan_diags,
                HasSubstr(fmt::format(R"(output value \"{}\": value after: it nests {} levels of )"
                                      R"(arrays and objects, more than the 508 that fit at its )"
                                      R"(place in the document within the JSON depth limit of 512)",
                                      name, depth)))
        << plan_diags;
  }
  // The description holds the others, and its reader takes it whole.
  const std::string plan_desc = env.store->Object("/descs/op-p").value_or("");
  EXPECT_EQ(zvk::json::TooDeepOffset(plan_desc, zvk::json::kMaxNestingDepth), std::nullopt);
  auto read = zvk::json::Document::ParseView(plan_desc);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_THAT(plan_desc, HasSubstr(R"("good":{"change":{"actions":["create"],"after":"ok")"));
  EXPECT_THAT(plan_desc, HasSubstr(R"("huge":{"change")"));
  EXPECT_THAT(plan_desc, Not(HasSubstr(R"("deep)")));

  // 2. The apply of that plan.
  zvstacksagent1::StackState prior;
  prior.set_format_version(1);
  env.store->Put("/prior", prior.SerializeAsString());
  spb::ApplyStackChanges::Event applied;
  for (const auto& [name, v] : std::vector<std::pair<std::string, dynval::Value>>{
           {"good", dynval::StringVal("ok")}, {"deep", ChainDeep(511)}, {"huge", huge}}) {
    auto* d = applied.mutable_applied_change()->add_descriptions();
    d->set_key("output." + name);
    d->mutable_output_value()->set_name(name);
    *d->mutable_output_value()->mutable_new_value() = ChainValue(v);
  }
  Script({{"apply_events", json::array({ChainStep(applied)})}}, {"region", "size", "vpc"});
  json apply_data = env.JobData("op-a");
  apply_data["plan"] = {{"raw_plan_url", env.store->URL("/plans/op-p?sig=s")}};
  apply_data["state"] = {{"prior_snapshot_url", env.store->URL("/prior?sig=s")},
                         {"new_snapshot_url", env.store->URL("/state/op-a?sig=s")}};
  apply_data["outputs"] = {{"apply_description_url", env.store->URL("/apply-desc/op-a?sig=s")},
                           {"state_description_url", env.store->URL("/state-desc/op-a?sig=s")},
                           {"deployment_outputs_url", env.store->URL("/outputs/op-a?sig=s")}};
  auto apply = RunJob(env.Job(apply_data, "stack_apply"));
  ASSERT_FALSE(apply.empty());
  // The state description cannot carry "deep" three levels into its document: the apply names it
  // with the limit and fails, as for any output that description cannot take.
  EXPECT_EQ(apply.back().Status, "errored");
  EXPECT_THAT(apply.back().Error,
              HasSubstr(R"(failed to marshal output value "deep": it nests 511 levels of arrays )"
                        R"(and objects, more than the 509 that fit)"));
  EXPECT_THAT(Diags(apply.back()),
              HasSubstr(R"(Applied change left out of the change description)"));
  const std::string apply_desc = env.store->Object("/apply-desc/op-a").value_or("");
  EXPECT_EQ(zvk::json::TooDeepOffset(apply_desc, zvk::json::kMaxNestingDepth), std::nullopt);
  EXPECT_THAT(apply_desc, HasSubstr(R"("good":{"change":{"actions":["create"],"after":"ok")"));
  // Every output goes to the aggregation; the one that its reader of doubles refuses is named
  // where it is written.
  const std::string outputs = env.store->Object("/outputs/op-a").value_or("");
  EXPECT_THAT(outputs, HasSubstr(R"("good":"ok")"));
  EXPECT_THAT(outputs, HasSubstr(R"("deep":)" + ChainDeepJSON(511)));
  EXPECT_THAT(outputs, HasSubstr(R"("huge":1)"));
  // The planned 512-deep output goes with them, as deep as the aggregation's reader takes.
  EXPECT_THAT(outputs, HasSubstr(R"("deep512":)" + ChainDeepJSON(512)));
  EXPECT_THAT(CoreLog(), ::testing::ContainsRegex(
                             "deployment output .{1,2}huge.{1,2} cannot be read by the output "
                             "aggregation"));

  // 3. The output aggregation over the apply's outputs.
  const std::string pkg(zvdeploycfg::testutil::kPkg);
  const json agg_data = {
      {"stack_plan_operation_id", "op-g"},
      {"stack_id", "st-1"},
      {"plan_mode", "normal"},
      {"job_api_token", "job-token"},
      {"config",
       {{"source_bundle_url", env.store->URL("/bundle.tar.gz?sig=s")},
        {"stack_config", {{"source", pkg}}},
        {"deploy_config", {{"source", pkg}}},
        {"raw_config_url", env.store->URL("/raw-config?sig=s")}}},
      {"outputs", {{"stack_output_summary_upload_url", env.store->URL("/summary?sig=s")}}},
      {"inputs",
       {{"deployment_output_download_urls",
         json::array({env.store->URL("/outputs/op-a?sig=s")})}}}};
  auto agg = RunJob(env.Job(agg_data, "stack_aggregate_outputs"));
  ASSERT_FALSE(agg.empty());
  ASSERT_EQ(agg.back().Status, "finished") << agg.back().Error << Diags(agg.back());
  // The reader names the output it cannot read and keeps the others.
  const std::string agg_diags = Diags(agg.back());
  EXPECT_THAT(agg_diags, HasSubstr(R"(The output \"huge\" of deployment \"web\" cannot be read: )"))
      << agg_diags;
  // The status carries the change of "good"; that of "deep" would take it past the depth limit
  // and stands in a warning with the limit.
  const json diff = agg.back().Data.JSON()["published_output_diff"];
  EXPECT_EQ(diff, json::parse(R"({"good":{"Action":"create","After":"ok","Before":null}})"));
  EXPECT_THAT(agg_diags,
              HasSubstr(R"(The change of the published output \"deep\" cannot be reported: its )"
                        R"(value nests 511 levels of arrays and objects, more than the 507 that )"
                        R"(fit at its place in the status within the JSON depth limit of 512.)"));
  const std::string summary = env.store->Object("/summary").value_or("");
  EXPECT_THAT(summary, HasSubstr(R"("value":)" + ChainDeepJSON(511)));

  // 4. The plan of a stack downstream, reading the published summary.
  env.upstream->Put("/net", summary);
  ASSERT_NO_FATAL_FAILURE(PutConfig(DownstreamConfig(), "downstream"));
  Script(json::object(), {"region", "size", "good", "deep"});
  auto next = RunJob(env.Job(env.JobData("op-n")));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back().Status, "finished") << next.back().Error << Diags(next.back());
  auto plans = env.CoreRequests("PlanStackChanges");
  ASSERT_FALSE(plans.empty());
  spb::PlanStackChanges::Request req;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(plans.back().dump(), &req).ok());
  for (const auto& [name, want] :
       {std::pair{"good", std::string(R"("ok")")}, std::pair{"deep", ChainDeepJSON(511)}}) {
    ASSERT_TRUE(req.input_values().contains(name)) << name;
    auto v = dynval::UnmarshalMsgpack(req.input_values().at(name).value().msgpack(),
                                      dynval::Type::Dynamic());
    ASSERT_TRUE(v.has_value()) << name << ": " << v.error().Message();
    EXPECT_EQ(dynval::MarshalPlainJSON(*v).value_or("?"), want) << name;
  }
}

}  // namespace
}  // namespace zvk::coretest
