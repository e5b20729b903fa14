/*
 * Checks the mapping from progress messages to events by comparing whole JSON lines. A fixture
 * joins a recording sender, an in-memory log and a real change description, and its Handle method
 * runs one message through the handler and returns what was sent. The first test walks a table of
 * messages, and the second follows change counts into the description with a working and then a
 * failing sender.
 */
#include "core/components/stacks/eventstream/progress.h"

#include <gtest/gtest.h>

#include <functional>

namespace zvk::stacks::eventstream {
namespace {

using SCP = pb::StackChangeProgress;

// Keeps every line sent; fails every send when asked to.
class RecordingSender : public Sender {
 public:
  std::vector<std::string> lines;
  bool fail = false;
  Result<void> SendEvent(const Event& e) override {
    // Returns before recording, so a failed send leaves no line behind.
    if (fail) return Fail("closed");
    // The JSON line brings its own newline, which is why the expectations end in one.
    lines.push_back(*e.asJSONLine());
    return {};
  }
};

// Collects log output in memory; text is not cleared between messages, so a test can search it
// after several calls.
class StringLog : public mvlog::Writer {
 public:
  std::string text;
  Result<size_t> Write(std::string_view b) override {
    text.append(b);
    // Reports the whole input as written.
    return b.size();
  }
};

struct Fixture {
  // Shared with the logger, so the tests can read the text while the logger writes to it.
  std::shared_ptr<StringLog> out = std::make_shared<StringLog>();
  mvlog::LoggerPtr log;
  RecordingSender sender;
  std::unique_ptr<changedesc::Description> desc;
  Fixture() {
    mvlog::LoggerOptions opts;
    // Unsupported kinds are logged at trace level and send errors at debug level; a higher
    // threshold would hide the lines that the tests look for.
    opts.Level = mvlog::Level::kTrace;
    opts.Output = out;
    log = mvlog::New(&opts);
    desc = *changedesc::NewDescription(pb::NORMAL, nullptr);
  }
  std::string Handle(const SCP& p) {
    // Only the sent lines start afresh here. The log and the description carry over from one call
    // to the next.
    sender.lines.clear();
    handlePlanOrApplyProgress(*log, p, sender, *desc);
    // Joining all lines means that a second, unexpected event would also break the comparison.
    std::string all;
    for (const auto& l : sender.lines) all += l;
    return all;
  }
};

// Drops the correlator members, which the event tests cover, to keep expectations short.
std::string WithoutCorrelators(std::string s) {
  // The search text is 13 characters long, so at + 13 is where the value starts. The cut runs from
  // the comma before the key to the value's closing quote: {"a":"b","correlator":"x"} becomes
  // {"a":"b"}. This relies on the member not being first in its object and on a value without
  // escaped quotes. Each pass removes one match, so the loop ends.
  for (size_t at; (at = s.find("correlator\":\"")) != std::string::npos;) {
    const size_t key = s.rfind(",\"", at);
    const size_t end = s.find('"', at + 13);
    s.erase(key, end + 1 - key);
  }
  return s;
}

TEST(Progress, MappedEvents) {
  struct Case {
    const char* name;
    std::function<void(SCP&)> build;
    std::string want;
  };
  const Case cases[] = {
      {"component instances",
       [](SCP& p) {
         auto* m = p.mutable_component_instances();
         m->set_component_addr("component.a");
         m->add_instance_addrs("component.a[0]");
       },
       R"({"type":"component_expanded","component_addr":"component.a","instances":[{"component_instance_addr":"component.a[0]"}]})"},
      {"component status deferred",
       [](SCP& p) {
         p.mutable_component_instance_status()->set_status(SCP::ComponentInstanceStatus::DEFERRED);
       },
       R"({"type":"component_instance_status","component_addr":"","component_instance_addr":"","status":"deferred"})"},
      {"component status out of range",
       [](SCP& p) {
         // 9 lies past the last index of the status table, 7, so the expected status is empty.
         p.mutable_component_instance_status()->set_status(
             static_cast<SCP::ComponentInstanceStatus::Status>(9));
       },
       R"({"type":"component_instance_status","component_addr":"","component_instance_addr":"","status":""})"},
      {"resource status refreshing, deposed key not used",
       [](SCP& p) {
         auto* m = p.mutable_resource_instance_status();
         m->mutable_addr()->set_component_instance_addr("c");
         m->mutable_addr()->set_resource_instance_addr("r.a");
         m->mutable_addr()->set_deposed_key("d");
         m->set_provider_addr("p");
         m->set_status(SCP::ResourceInstanceStatus::REFRESHING);
       },
       R"({"type":"resource_instance_status","component_instance_addr":"c","provider_addr":"p","resource_instance_addr":"r.a","status":"refreshing"})"},
      {"planned change: unnamed actions dropped, moved without previous address, unknown import",
       [](SCP& p) {
         auto* m = p.mutable_resource_instance_planned_change();
         // 9 has no action name and sits between two that do, which shows that it is dropped
         // without ending the loop.
         for (int a : {1, 9, 4}) m->add_actions(static_cast<pb::ChangeType>(a));
         // Calling the mutable accessor is enough to mark the submessage as present, with its
         // previous address still unset.
         m->mutable_moved();
         m->mutable_imported()->set_unknown(true);
       },
       R"({"type":"resource_instance_planned","actions":["read","delete"],"component_instance_addr":"","importing":{"id":null,"unknown":true},"provider_addr":"","resource_instance_addr":""})"},
      {"planned change: empty import id, not unknown",
       [](SCP& p) { p.mutable_resource_instance_planned_change()->mutable_imported(); },
       R"({"type":"resource_instance_planned","actions":[],"component_instance_addr":"","provider_addr":"","resource_instance_addr":""})"},
      {"deferred planned change",
       [](SCP& p) {
         auto* m = p.mutable_deferred_resource_instance_planned_change();
         m->mutable_deferred()->set_reason(pb::Deferred::PROVIDER_CONFIG_UNKNOWN);
         m->mutable_change()->mutable_moved()->mutable_prev_addr()->set_resource_instance_addr(
             "r.old");
       },
       R"({"type":"resource_instance_deferred","change":{"actions":[],"component_instance_addr":"","previous_addr":{"component_instance_addr":"","resource_instance_addr":"r.old"},"provider_addr":"","resource_instance_addr":""},"deferred":{"reason":"provider_config_unknown"}})"},
      {"planned action, lifecycle trigger event 0 and zero indexes",
       [](SCP& p) {
         auto* m = p.mutable_action_invocation_planned();
         m->mutable_addr()->set_action_invocation_instance_addr("action.a.b");
         // The trigger event and both indexes stay unset, so the expected line shows "unknown" and
         // two zeros.
         auto* t = m->mutable_resource_action_trigger();
         t->mutable_triggering_resource_address()->set_component_instance_addr("ignored");
         t->mutable_triggering_resource_address()->set_resource_instance_addr("r.t");
       },
       R"({"type":"action_invocation_planned","action_invocation_instance_addr":"action.a.b","action_trigger_block_index":0,"action_type":"","actions_list_index":0,"component_instance_addr":"","provider_addr":"","trigger_event":"unknown","trigger_type":"lifecycle","triggering_resource_addr":"r.t"})"},
      {"action status, invoke trigger",
       [](SCP& p) {
         auto* m = p.mutable_action_invocation_status();
         m->set_status(SCP::ActionInvocationStatus::COMPLETED);
         // Sets only the presence of the invoke trigger; the expected line has no trigger event or
         // index members.
         m->mutable_invoke_action_trigger();
       },
       R"({"type":"action_invocation_status","action_invocation_instance_addr":"","component_instance_addr":"","provider_addr":"","status":"completed","trigger_type":"invoke"})"},
      {"action progress without trigger",
       [](SCP& p) { p.mutable_action_invocation_progress()->set_message("half"); },
       R"({"type":"action_progress","action_invocation_instance_addr":"","component_instance_addr":"","message":"half","provider_addr":"","trigger_type":""})"},
      {"provisioner status", [](SCP& p) { p.mutable_provisioner_status(); },
       R"({"type":"progress_unrecognized"})"},
      {"no kind", [](SCP&) {}, R"({"type":"progress_unrecognized"})"},
  };
  // One fixture serves all cases, so the log checks after the loop see the output of every case.
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCP p;
    c.build(p);
    EXPECT_EQ(WithoutCorrelators(f.Handle(p)), c.want + "\n");
  }
  EXPECT_NE(f.out->text.find("unsupported change progress event type"), std::string::npos);
  // The name comes from the protobuf descriptor, so this fails if the lookup by case number
  // breaks.
  EXPECT_NE(f.out->text.find("provisioner_status"), std::string::npos);
}

// Sends the same message twice, first with a working sender and then with a failing one, and reads
// the description after each.
TEST(Progress, ChangeCountsReachTheDescriptionEvenWhenSendingFails) {
  Fixture f;
  SCP p;
  auto* m = p.mutable_component_instance_changes();
  m->mutable_addr()->set_component_instance_addr("c");
  m->set_total(3);
  m->set_move(2);
  m->set_forget(1);
  m->set_action_invocation(4);
  EXPECT_EQ(
      WithoutCorrelators(f.Handle(p)),
      R"({"type":"component_instance_changes","changes":{"action_invocation":4,"add":0,"change":0,"defer":0,"forget":1,"import":0,"move":2,"remove":0,"total":3},"component_instance_addr":"c"})"
      "\n");
  // The values are positional: total 3 comes first, and the last two are move 2 and forget 1. The
  // 4 action invocations appear in the event but not in this summary.
  EXPECT_EQ(f.desc->ChangeSummary(), (changedesc::ChangeSummary{3, 0, 0, 0, 0, 0, 2, 1}));

  f.sender.fail = true;
  // m still points into p, so this changes the message that is handled next.
  m->set_move(5);
  EXPECT_EQ(f.Handle(p), "");
  // 5 and not 7: a second message for the same component instance replaces its earlier counts
  // instead of adding to them.
  EXPECT_EQ(f.desc->ChangeSummary().Move, 5);
  EXPECT_NE(f.out->text.find("error sending component instance changes event"), std::string::npos);
}

}  // namespace
}  // namespace zvk::stacks::eventstream
