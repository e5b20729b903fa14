// Stack apply jobs through the real zvk-agent-core against the fake service, a blob store and the
// stand-in CLI as the Zorvane core: an apply fed the raw plan blob of a plan run in the same test
// replays the plan's items in order and uploads the new state, its description, the resource
// summary and the deployment output values; a cancel sends one Stop and keeps every change
// streamed until the end; an output the state description cannot take ends the apply "errored"
// while the changes after it still reach the state.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "lib/dynval/msgpack.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/core/scripted_component.h"
#include "test/core/stack_job_env.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
namespace spb = ::zorvane1::stacks;
using nlohmann::json;
using ::testing::HasSubstr;

// Ties the schema stored by SetUp to the resource in the first test: both use this address, and
// the resource's type is looked up under it.
constexpr const char* kApplyProvider = "registry.zorvane.io/hashicorp/null";

// Wraps the text in a StringValue because protobuf JSON writes that as an Any with the text under
// "value". The first test relies on this when it reads item["raw"]["value"] from the recorded
// requests.
google::protobuf::Any ApplyItem(const std::string& text) {
  google::protobuf::StringValue v;
  v.set_value(text);
  google::protobuf::Any any;
  any.PackFrom(v);
  return any;
}

// UnpackTo fails when the Any holds another message type. The marker text then shows up in the
// failed comparison instead of passing for an empty item.
std::string ApplyItemText(const google::protobuf::Any& any) {
  google::protobuf::StringValue v;
  return any.UnpackTo(&v) ? v.value() : "<not a text>";
}

// The marshalling result is dereferenced unchecked, so `v` must fit `t`. The resource below passes
// its object type to match the schema; outputs keep the dynamic default.
spb::DynamicValue ApplyValue(const dynval::Value& v,
                             const dynval::Type& t = dynval::Type::Dynamic()) {
  spb::DynamicValue out;
  out.set_msgpack(*dynval::MarshalMsgpack(v, t));
  return out;
}

// A script step holding one event, in the protobuf JSON form the stand-in reads.
json ApplyStep(const google::protobuf::Message& event) {
  std::string text;
  // EXPECT is used because ASSERT cannot return from a function with a result.
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(event, &text).ok());
  return {{"event", json::parse(text)}};
}

// The key is derived from the name, so "plain" is filed under "output.plain", the key the tests
// look for in the uploaded state.
spb::AppliedChange::ChangeDescription ApplyOutput(const std::string& name,
                                                  spb::DynamicValue value) {
  spb::AppliedChange::ChangeDescription d;
  d.set_key("output." + name);
  d.mutable_output_value()->set_name(name);
  *d.mutable_output_value()->mutable_new_value() = std::move(value);
  return d;
}

// `key` is where the state files the description, while `addr` is what it describes: "ci-a" stands
// for component.a. The component and its instance share one address here.
spb::AppliedChange::ChangeDescription ApplyComponent(const std::string& key,
                                                     const std::string& addr) {
  spb::AppliedChange::ChangeDescription d;
  d.set_key(key);
  d.mutable_component_instance()->set_component_addr(addr);
  d.mutable_component_instance()->set_component_instance_addr(addr);
  return d;
}

spb::AppliedChange::ChangeDescription ApplyKeyGone(const std::string& key, bool moved) {
  spb::AppliedChange::ChangeDescription d;
  d.set_key(key);
  if (moved) {
    // Calling the accessor is enough: it marks the empty submessage as present, and that presence
    // is the whole message.
    d.mutable_moved();
  } else {
    d.mutable_deleted();
  }
  return d;
}

// Builds one event of the apply stream. A raw pair without a value is sent with its key alone,
// which drops that key from the state: {"r-old", nullopt} removes r-old, {"r-new", "new"} adds
// r-new. With both lists empty the event carries no applied change at all.
json ApplyChangeStep(const std::vector<std::pair<std::string, std::optional<std::string>>>& raw,
                     const std::vector<spb::AppliedChange::ChangeDescription>& descriptions) {
  spb::ApplyStackChanges::Event ev;
  for (const auto& [key, value] : raw) {
    auto* r = ev.mutable_applied_change()->add_raw();
    r->set_key(key);
    if (value) *r->mutable_value() = ApplyItem(*value);
  }
  for (const auto& d : descriptions) *ev.mutable_applied_change()->add_descriptions() = d;
  return ApplyStep(ev);
}

std::string ApplyGoldenPath(const std::string& name) {
  return std::string(ZVK_STACK_APPLY_TESTDATA) + "/" + name;
}

// Compares with a golden file; digests of sensitive values differ from run to run and compare as
// one placeholder. ZVK_UPDATE_GOLDEN=1 writes the files instead.
void ExpectApplyGolden(const std::optional<std::string>& got, const std::string& name) {
  // Guards the dereference below. It leaves this helper but not the calling test, so the remaining
  // golden files are still compared.
  ASSERT_TRUE(got.has_value()) << name << " was not uploaded";
  // Matches any run of 64 lowercase hex digits, wherever it stands in the document. A run of 70
  // becomes the placeholder followed by the last 6 digits.
  static const std::regex digest("[0-9a-f]{64}");
  const std::string normal = std::regex_replace(*got, digest, "<digest>");
  if (const char* update = std::getenv("ZVK_UPDATE_GOLDEN"); update && *update == '1') {
    // The normalised text is written, so the file holds placeholders and matches later runs whose
    // digests differ. The comparison is skipped in this mode.
    std::ofstream(ApplyGoldenPath(name)) << normal << "\n";
    return;
  }
  // A file that cannot be opened reads as empty, so it shows up as a mismatch against the uploaded
  // text.
  std::ifstream in(ApplyGoldenPath(name));
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Drops the one newline that update mode appends; further trailing newlines count in the
  // comparison.
  if (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(normal, want) << name;
}

class StackApplyThroughCore : public stackjobenv::StackJobThroughCore {
 protected:
  void SetUp() override {
    // Must come first, since it creates env.store, which the rest of this method writes to. A
    // fatal failure in it would otherwise leave that pointer null.
    ASSERT_NO_FATAL_FAILURE(StackJobThroughCore::SetUp());
    // The provider's schema gives the resource instances their type.
    zvstacksagent1::StackConfig raw;
    raw.set_format_version(1);
    auto* block = (*(*raw.mutable_provider_schemas())[kApplyProvider]
                        .mutable_managed_resource_types())["null_resource"]
                      .mutable_block();
    block->add_attributes()->set_name("id");
    // The inner quotes belong to the value: the type is given as JSON text, not as a bare word.
    block->mutable_attributes(0)->set_type("\"string\"");
    // Takes the place of the configuration without schemas that StackPlanEnv::SetUp stored under
    // the same path.
    env.store->Put("/raw-config", raw.SerializeAsString());

    // The prior state: "r-old" goes, "r-keep" stays, component.old is moved away.
    zvstacksagent1::StackState prior;
    prior.set_format_version(1);
    (*prior.mutable_raw())["r-old"] = ApplyItem("old");
    (*prior.mutable_raw())["r-keep"] = ApplyItem("keep");
    (*prior.mutable_descriptions())["ci-old"] = ApplyComponent("ci-old", "component.old");
    env.store->Put("/prior", prior.SerializeAsString());
  }

  json ApplyJobData(const std::string& id, const std::string& plan_path) const {
    return env.ApplyJobData(id, plan_path);
  }

  // A saved plan of one change with one item, put where an apply job finds it.
  std::string PutPlan(const std::string& path) {
    // Lets a test apply without running a plan job first. The path comes back so that the call can
    // stand directly inside ApplyJobData.
    zvstacksagent1::StackPlan plan;
    plan.set_format_version(1);
    *plan.add_planned_changes()->add_raw() = ApplyItem("item-1");
    env.store->Put(path, plan.SerializeAsString());
    return path;
  }

  std::vector<structs::JobStatus> Apply(const json& data,
                                        const std::function<void()>& during = nullptr) {
    // The type must equal the one given to CancelJob, or the signal would name a different job.
    return RunJob(env.Job(data, "stack_apply"), during);
  }

  zvstacksagent1::StackState UploadedState(const std::string& id) const {
    zvstacksagent1::StackState state;
    // A missing object becomes an empty string, which protobuf parses as an empty state. A missing
    // upload is therefore caught by the callers' checks on the keys.
    EXPECT_TRUE(state.ParseFromString(env.store->Object("/state/" + id).value_or("")));
    return state;
  }
};

TEST_F(StackApplyThroughCore, AppliesThePlanOfAPlanRunAndUploadsTheNewState) {
  // The items are split over two events, two in the first and one in the second, so the order is
  // checked both within an event and across events.
  spb::PlanStackChanges::Event first, second;
  auto* c1 = first.mutable_planned_change();
  *c1->add_raw() = ApplyItem("item-1");
  *c1->add_raw() = ApplyItem("item-2");
  auto* planned = c1->add_descriptions()->mutable_component_instance_planned();
  planned->mutable_addr()->set_component_addr("component.a");
  planned->mutable_addr()->set_component_instance_addr("component.a");
  planned->add_actions(spb::CREATE);
  planned->set_plan_complete(true);
  *second.mutable_planned_change()->add_raw() = ApplyItem("item-3");
  second.mutable_planned_change()->add_descriptions()->set_plan_applyable(true);
  // The outputs are known once applied; the apply below never reports "later".
  for (const char* name : {"plain", "secret", "later"}) {
    auto* out = second.mutable_planned_change()->add_descriptions()->mutable_output_value_planned();
    out->set_name(name);
    out->add_actions(spb::CREATE);
    *out->mutable_values()->mutable_new_() = ApplyValue(dynval::UnknownVal(dynval::Type::String()));
  }

  spb::AppliedChange::ChangeDescription resource;
  resource.set_key("ri-a");
  auto* ri = resource.mutable_resource_instance();
  // The same instance address as in the "ci-a" description, which is why the final status counts
  // one resource instance for component.a.
  ri->mutable_addr()->set_component_instance_addr("component.a");
  ri->mutable_addr()->set_resource_instance_addr("null_resource.x");
  ri->set_resource_mode(spb::MANAGED);
  ri->set_resource_type("null_resource");
  ri->set_provider_addr(kApplyProvider);
  *ri->mutable_new_value() = ApplyValue(dynval::ObjectVal({{"id", dynval::StringVal("i-1")}}),
                                        dynval::Type::Object({{"id", dynval::Type::String()}}));
  spb::DynamicValue secret = ApplyValue(dynval::StringVal("hunter2"));
  secret.add_sensitive();  // the whole value
  // Both streams go into one script because Script rewrites the whole file, and the plan and apply
  // jobs below run against it in turn.
  env.Script({{"plan_events", json::array({ApplyStep(first), ApplyStep(second)})},
              {"apply_events",
               json::array({ApplyChangeStep({{"r-new", "new"}, {"r-old", std::nullopt}},
                                            {ApplyComponent("ci-a", "component.a"), resource}),
                            ApplyChangeStep(
                                {}, {ApplyKeyGone("ci-old", /*moved=*/true),
                                     ApplyOutput("plain", ApplyValue(dynval::StringVal("<hello>"))),
                                     ApplyOutput("secret", secret)})})}});

  // The operation id decides where the raw plan is uploaded: "op-p" gives "/plans/op-p", the path
  // the apply then reads.
  auto planned_statuses = RunJob(env.Job(env.JobData("op-p")));
  ASSERT_EQ(planned_statuses.back().Status, "finished") << planned_statuses.back().Error;

  auto got = Apply(ApplyJobData("op-a", "/plans/op-p"));
  ASSERT_EQ(got.size(), 2u) << got.back().Status << ": " << got.back().Error;
  EXPECT_EQ(got[0].Status, "running");
  EXPECT_EQ(got[0].Data.JSON(), json({{"stack_plan_operation_id", "op-a"}}));
  EXPECT_EQ(got[1].Status, "finished") << got[1].Error << got[1].Data.JSON().dump();

  // The plan's items reached the core in the plan's order, then the apply started on them.
  std::vector<std::string> items;
  for (const json& item : env.CoreRequests("OpenPlan")) items.push_back(item["raw"]["value"]);
  EXPECT_EQ(items, (std::vector<std::string>{"item-1", "item-2", "item-3"}));
  auto applies = env.CoreRequests("ApplyStackChanges");
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0]["planHandle"], "9");
  // These are the description keys of the prior state. The raw keys r-old and r-keep are not among
  // them.
  EXPECT_EQ(applies[0]["knownDescriptionKeys"], json::array({"ci-old"}));
  // The value comes from the job's "creds" store through the deployment configuration, so an apply
  // resolves the deployment inputs as well.
  EXPECT_TRUE(applies[0]["inputValues"].contains("region")) << applies[0].dump();

  const zvstacksagent1::StackState state = UploadedState("op-a");
  // Starting from r-old and r-keep, the stream adds r-new and removes r-old, which leaves r-keep
  // and r-new. Copying into a std::map gives an ordered, printable comparison.
  std::map<std::string, std::string> raw;
  for (const auto& [key, value] : state.raw()) raw[key] = ApplyItemText(value);
  EXPECT_EQ(raw, (std::map<std::string, std::string>{{"r-keep", "keep"}, {"r-new", "new"}}));
  std::vector<std::string> keys;
  for (const auto& [key, d] : state.descriptions()) keys.push_back(key);
  // Protobuf maps iterate in no fixed order, so the keys are sorted first. ci-old is absent
  // because it was moved, and there is no output.later because the apply never reported it.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ci-a", "output.plain", "output.secret", "ri-a"}));

  ExpectApplyGolden(env.store->Object("/state-desc/op-a"), "state_description.json");
  ExpectApplyGolden(env.store->Object("/summary/op-a"), "resource_summary.json");
  ExpectApplyGolden(env.store->Object("/outputs/op-a"), "deployment_outputs.json");
  EXPECT_TRUE(env.store->Object("/apply-desc/op-a").has_value());
  EXPECT_TRUE(env.store->Object("/debug/op-a").has_value());
  bool debug_type = false;
  for (const auto& r : env.store->Requests()) {
    if (r.Method != "PUT" || r.Path != "/debug/op-a") continue;
    for (const auto& [k, v] : r.Headers)
      debug_type |= k == "Content-Type" && v == "apply_debug.log";
  }
  EXPECT_TRUE(debug_type);

  const json data = got[1].Data.JSON();
  ASSERT_TRUE(data.contains("components")) << data.dump();
  // component.old from the prior state is not counted, as its description was moved away during
  // this apply.
  ASSERT_EQ(data["components"].size(), 1u) << data.dump();
  EXPECT_EQ(data["components"][0]["address"], "component.a");
  EXPECT_EQ(data["components"][0]["resource_instance_count"], 1);
  EXPECT_TRUE(data.contains("change_summary")) << data.dump();

  auto events = env.store->Object("/events/op-a");
  ASSERT_TRUE(events);
  EXPECT_THAT(*events, HasSubstr(R"({"type":"apply_begin","stream_format":1})"));
  EXPECT_THAT(*events, HasSubstr(R"("type":"apply_state_desc")"));
  EXPECT_THAT(*events, HasSubstr(R"("type":"apply_desc")"));
}

// Cores that push a heartbeat every 200 ms: a cancel queued at the service reaches the core with
// the next push instead of after the agent's 30 s.
class StackApplyCancelThroughCore : public StackApplyThroughCore {
  // A member rather than a line in the test body: it is constructed before SetUp starts the core,
  // and the core process takes its environment at start.
  fakes::ScopedEnv heartbeat_{kHeartbeatSetting, "200"};
};

TEST_F(StackApplyCancelThroughCore, CancelStopsOnceAndKeepsEveryChangeUntilTheStreamEnds) {
  // The stream sends r-new, holds until Stop arrives, and sends r-late after a further 200 ms. The
  // late change thus falls between the cancel and the end of the stream.
  env.Script(
      {{"apply_events", json::array({ApplyChangeStep({{"r-new", "new"}}, {})})},
       {"apply_wait_for_stop", true},
       {"stop_delay_ms", 200},
       {"apply_events_after_stop", json::array({ApplyChangeStep({{"r-late", "late"}}, {})})}});
  auto got = Apply(ApplyJobData("op-c", PutPlan("/plan-c")), [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The cancel waits until the core has recorded the apply request, so that there is a running
    // stream to stop. After 60 seconds it is sent regardless, because the scripted stream waits
    // for a Stop.
    while (env.CoreRequests("ApplyStackChanges").empty() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CancelJob("stack_apply", "op-c");
  });
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().Status, "canceled");
  // A cancel is an outcome of its own and leaves the error text empty.
  EXPECT_EQ(got.back().Error, "");
  EXPECT_EQ(env.Stops(), 1);
  const zvstacksagent1::StackState state = UploadedState("op-c");
  // The three keys cover a change from before the Stop, one from after it, and a prior entry the
  // stream never touched.
  EXPECT_TRUE(state.raw().contains("r-new"));
  EXPECT_TRUE(state.raw().contains("r-late"));
  EXPECT_TRUE(state.raw().contains("r-keep"));
}

TEST_F(StackApplyThroughCore, AnUndecodableOutputErrorsButLaterChangesReachTheState) {
  spb::DynamicValue broken;
  // The byte 0xc1 is the one MessagePack leaves unassigned, so no decoder can read a value from
  // it.
  broken.set_msgpack("\xc1");
  // The bad output comes in the first event and the good changes in the second, so finding r-after
  // and ci-b shows that the stream was read on past the error.
  env.Script(
      {{"apply_events", json::array({ApplyChangeStep({}, {ApplyOutput("broken", broken)}),
                                     ApplyChangeStep({{"r-after", "after"}},
                                                     {ApplyComponent("ci-b", "component.b")})})}});
  auto got = Apply(ApplyJobData("op-u", PutPlan("/plan-u")));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Status, "errored");
  EXPECT_THAT(got[1].Error, ::testing::StartsWith("error updating state description: "));
  const zvstacksagent1::StackState state = UploadedState("op-u");
  EXPECT_TRUE(state.raw().contains("r-after"));
  EXPECT_TRUE(state.descriptions().contains("ci-b"));
  // The state keeps the output's description even though the state description could not take its
  // value.
  EXPECT_TRUE(state.descriptions().contains("output.broken"));
  EXPECT_THAT(env.store->Object("/state-desc/op-u").value_or(""), HasSubstr("component.b"));
}

}  // namespace
}  // namespace zvk::coretest
