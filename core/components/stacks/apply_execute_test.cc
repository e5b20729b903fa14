/*
 * Checks three pieces of an apply run on their own: folding one applied change into the new state
 * and the two descriptions, the task that uploads interim state snapshots, and the download of the
 * saved plan. The fold test works purely in memory, while the other two talk to a fake blob store.
 * The fold and snapshot tests start from the same prior state, which first seeds the state
 * description and is then moved into the shared state object, so that order matters. Expected
 * results are read back from the state, the marshalled description or the store's recorded
 * requests.
 */
#include "core/components/stacks/apply_execute.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/dynval/msgpack.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/fakes/blob_store.h"

namespace zvk::stacks {
namespace {

namespace apb = ::zorvane1::stacks;

// Takes the value as already encoded bytes, so a caller can also pass bytes that do not decode.
AppliedChange::ChangeDescription applyTestOutput(const std::string& key, const std::string& name,
                                                 std::string msgpack) {
  AppliedChange::ChangeDescription d;
  d.set_key(key);
  d.mutable_output_value()->set_name(name);
  d.mutable_output_value()->mutable_new_value()->set_msgpack(std::move(msgpack));
  return d;
}

std::string applyTestMsgpack(const dynval::Value& v) {
  return *dynval::MarshalMsgpack(v, dynval::Type::Dynamic());
}

// The upload task sends events from its own thread while the test reads them, so `mu` guards
// `lines`. The test indexes `lines` without the lock only after StopAndWait.
class recordingApplySender : public Sender {
 public:
  Result<void> SendEvent(const Event& e) override {
    std::lock_guard lock(mu);
    lines.push_back(*e.asJSONLine());
    return {};
  }
  size_t count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The prior state: raw "gone" and "kept", descriptions "old" (an output) and "mv" (a component).
std::unique_ptr<StackState> applyTestPrior() {
  auto s = std::make_unique<StackState>();
  s->set_format_version(1);
  (*s->mutable_raw())["gone"].set_type_url("t/gone");
  (*s->mutable_raw())["kept"].set_type_url("t/kept");
  (*s->mutable_descriptions())["old"] =
      applyTestOutput("old", "o", applyTestMsgpack(dynval::StringVal("x")));
  // Stored under the same key it carries, "mv", so that a later change naming "mv" finds it.
  AppliedChange::ChangeDescription mv;
  mv.set_key("mv");
  mv.mutable_component_instance()->set_component_addr("component.a");
  mv.mutable_component_instance()->set_component_instance_addr("component.a");
  (*s->mutable_descriptions())["mv"] = mv;
  return s;
}

TEST(FoldAppliedChange, TakesEveryChangeEvenAfterTheStateDescriptionRefusedOne) {
  // The description is built from `*prior` before the pointer is moved into `state` below; after
  // the move `prior` is null and could not be read.
  auto prior = applyTestPrior();
  auto sd = statedesc::FromProtoStackState(*prior, nullptr, semver::Version{1, 9, 0});
  ASSERT_TRUE(sd.has_value()) << sd.error().Message();
  auto ad = changedesc::NewDescription(apb::NORMAL, nullptr);
  ASSERT_TRUE(ad.has_value());
  safeStackState state(std::move(prior));
  telemetry::Telemetry tel;

  // One change mixes a raw removal, a raw addition, a move, an undecodable output and a good
  // output. The good output comes last, so it shows whether folding goes on after the refusal.
  AppliedChange change;
  auto* removed = change.add_raw();
  removed->set_key("gone");  // no value: removed
  auto* set = change.add_raw();
  set->set_key("new");
  set->mutable_value()->set_type_url("t/new");
  auto* moved = change.add_descriptions();
  moved->set_key("mv");
  // Touching the mutable accessor is enough to select the "moved" case; the message needs no
  // fields of its own.
  moved->mutable_moved();
  *change.add_descriptions() = applyTestOutput("bad", "b", "\xc1");  // does not decode
  *change.add_descriptions() = applyTestOutput("good", "g", applyTestMsgpack(dynval::True()));

  appliedChangeOutcome out = foldAppliedChange(change, state, sd->get(), **ad, tel);
  ASSERT_TRUE(out.stateDescriptionError.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the decoder's own
  // text after the prefix is left open.
  EXPECT_EQ(out.stateDescriptionError->Message().rfind("error updating state description: ", 0), 0u)
      << out.stateDescriptionError->Message();
  // One description reaching the apply description is enough for true, whatever the state
  // description refused.
  EXPECT_TRUE(out.descriptionAdded);

  // No other task shares this state, so it can be read without going through its lock.
  const StackState& got = *state.GetUnsafe();
  EXPECT_FALSE(got.raw().contains("gone"));
  EXPECT_EQ(got.raw().at("kept").type_url(), "t/kept");
  EXPECT_EQ(got.raw().at("new").type_url(), "t/new");
  EXPECT_FALSE(got.descriptions().contains("mv"));
  EXPECT_TRUE(got.descriptions().contains("old"));
  // The refused description is still in the snapshot, and so is the one after it.
  EXPECT_TRUE(got.descriptions().contains("bad"));
  EXPECT_TRUE(got.descriptions().contains("good"));

  // The component was moved away, so its address must be gone from the document, while "g" proves
  // that the output after the refused one was still taken.
  const std::string doc = *(*sd)->MarshalAsJSON();
  EXPECT_EQ(doc.find("component.a"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("g":)"), std::string::npos) << doc;
}

TEST(InterimStateSnapshots, UploadOnlyWhenMarkedAndSendTheEvent) {
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store.has_value());
  auto prior = applyTestPrior();
  auto sd = statedesc::FromProtoStackState(*prior, nullptr, semver::Version{1, 9, 0});
  ASSERT_TRUE(sd.has_value());
  // The wrapper owns the description and is shared with the task, which keeps it alive for as long
  // as the task uses it.
  auto desc = std::make_shared<applyStateDescription>(std::move(*sd));
  auto state = std::make_shared<safeStackState>(std::move(prior));
  recordingApplySender sender;
  telemetry::Telemetry tel;
  interimSnapshots task = startInterimStateSnapshots(
      Background(), tel, state, desc, url::Parse((*store)->URL("/state?sig=1")).value(),
      url::Parse((*store)->URL("/state-desc?sig=1")).value(), sender,
      std::chrono::milliseconds(10));
  // At a period of 10 ms this covers about ten ticks, so an empty request list shows that unmarked
  // ticks upload nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE((*store)->Requests().empty());  // nothing changed, nothing uploaded

  // The state is changed before it is marked. In the other order a tick could fall between the
  // two, take the mark and upload a snapshot that still holds "gone".
  state->DeleteRaw("gone");
  task.MarkUpdated();
  EXPECT_TRUE((*store)->WaitFor([](const auto& reqs) { return reqs.size() >= 2; },
                                std::chrono::seconds(30)));
  // The event follows the uploads, so the second request can be visible before the event is sent.
  // Waiting for the task to end makes the counts below final.
  task.StopAndWait();
  const auto reqs = (*store)->Requests();
  ASSERT_EQ(reqs.size(), 2u);  // one snapshot, one description: the mark was taken once
  EXPECT_EQ(reqs[0].Path, "/state");
  EXPECT_EQ(reqs[1].Path, "/state-desc");
  StackState uploaded;
  // The object is looked up by path alone; the "?sig=1" of the upload URL is not part of its key.
  ASSERT_TRUE(uploaded.ParseFromString(*(*store)->Object("/state")));
  EXPECT_FALSE(uploaded.raw().contains("gone"));
  ASSERT_EQ(sender.count(), 1u);
  EXPECT_NE(sender.lines[0].find("apply_state_desc"), std::string::npos);
}

TEST(FetchPlan, DecodesTheBlobOrNamesTheFailure) {
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store.has_value());
  zvstacksagent1::StackPlan plan;
  plan.set_format_version(7);  // accepted whatever it holds
  plan.set_plan_mode(apb::DESTROY);
  plan.add_planned_changes()->add_raw()->set_type_url("t/1");
  (*store)->Put("/plan", plan.SerializeAsString());
  (*store)->Put("/junk", "\xff\xff\xff");
  telemetry::Telemetry tel;

  auto got = fetchPlan(Background(), tel, url::Parse((*store)->URL("/plan?sig=1")).value());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->plan_mode(), apb::DESTROY);
  EXPECT_EQ((*got)->planned_changes(0).raw(0).type_url(), "t/1");

  // Nothing was stored under this path, so the store answers 404 and the error carries that status
  // line.
  auto missing = fetchPlan(Background(), tel, url::Parse((*store)->URL("/none?sig=1")).value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "request failed: 404 Not Found");
  // Each 0xff byte has the varint continuation bit set, so the first protobuf tag is cut short and
  // the downloaded blob fails to parse.
  EXPECT_FALSE(
      fetchPlan(Background(), tel, url::Parse((*store)->URL("/junk?sig=1")).value()).has_value());
}

}  // namespace
}  // namespace zvk::stacks
