/*
 * Exercises a stack change description from the outside: planned and applied change messages go
 * in, and the tests check the JSON document, the output values for aggregation and the change
 * totals that come out. Small builders make the messages, and many of these go through a serialize
 * and parse step before they are added. Tests that match a whole recorded document as text use a
 * redactor with predictable digests. Applied values go in after the planned changes they update.
 * The last test mutates and reads one description from two threads.
 */
#include "core/components/stacks/descriptions/changedesc/changedesc.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "core/components/stacks/correlator/correlator_test_util.h"
#include "lib/dynval/msgpack.h"
#include "lib/json/rules.h"
#include "lib/json/value.h"

namespace zvk::stacks::changedesc {
namespace {

using correlator::calculateCorrelator;
using correlator::ExpandCorrelators;
using dynval::Type;
using PC = pb::PlannedChange;

// Digests that name their path, so documents can be compared byte for byte.
class PathRedactor : public redactor::Redactor {
 public:
  // The value is ignored and a digest is returned for whatever is asked, so the secret "<p>" comes
  // out as "digest:secret" in the recorded document. Nothing random is involved, which is what
  // lets the expected text be a literal.
  Result<std::optional<std::string>> Redact(const zvjson::FreeValue&,
                                            const redactor::Path& path) const override {
    return "digest:" + redactor::pathToString(path);
  }
};

// Must agree with the attributes Fixture gives to "r": values are packed with this type, while the
// description works from the schema. An attribute added to one needs adding to the other.
const Type kRType = Type::Object({{"id", Type::String()}, {"secret", Type::String()}});

// Provider "p": managed resource "r" (id, secret) and action "notify" (msg).
std::shared_ptr<const schemas::Schemas> Fixture() {
  schemas::ProviderSchema p;
  auto* block = (*p.mutable_managed_resource_types())["r"].mutable_block();
  for (const char* name : {"id", "secret"}) {
    auto* a = block->add_attributes();
    a->set_name(name);
    // Attribute types are JSON text, so a primitive type name carries its own quotation marks.
    a->set_type("\"string\"");
  }
  auto* msg =
      (*p.mutable_action_types())["notify"].mutable_schema()->mutable_block()->add_attributes();
  msg->set_name("msg");
  msg->set_type("\"string\"");
  // The key "p" has to equal the provider_addr that the builders set. A change naming another
  // provider, such as "nope" in the failure test, is refused for want of a schema.
  return std::make_shared<const schemas::Schemas>(
      std::map<std::string, schemas::ProviderSchema>{{"p", p}});
}

// The packing result is dereferenced unchecked, so v has to fit t. Each name in sensitive_attrs
// becomes a path of one attribute step, which means top-level attributes can be marked here and
// nested ones cannot. With Type::Dynamic() the type travels inside the packed bytes; outputs,
// inputs and the instance index are sent that way.
pb::DynamicValue DV(const dynval::Value& v, const Type& t,
                    std::vector<std::string> sensitive_attrs = {}) {
  pb::DynamicValue out;
  out.set_msgpack(*dynval::MarshalMsgpack(v, t));
  for (auto& a : sensitive_attrs) out.add_sensitive()->add_steps()->set_attribute_name(a);
  return out;
}

dynval::Value S(std::string_view s) { return dynval::StringVal(s); }
dynval::Value R(dynval::Value id, dynval::Value secret) {
  return dynval::ObjectVal({{"id", std::move(id)}, {"secret", std::move(secret)}});
}

// Round trip through the wire form, as the messages arrive from the core.
template <class M>
M Wire(const M& m) {
  M out;
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not compile
  // in a function that returns one.
  EXPECT_TRUE(out.ParseFromString(m.SerializeAsString()));
  return out;
}

// A before of nullopt leaves the old value out of the message, and the document then shows before,
// before_sensitive and before_unknown all as null. A typed null is different: it is sent, and
// comes out as null with a sensitivity of false and an unknown map of {}. The same sensitive
// attributes are marked on both sides. An empty deposed key means the current object.
PC::ChangeDescription Resource(std::string ci, std::string ri, std::string deposed,
                               std::vector<pb::ChangeType> actions,
                               std::optional<dynval::Value> before, dynval::Value after,
                               std::vector<std::string> sensitive = {}) {
  PC::ChangeDescription d;
  auto* r = d.mutable_resource_instance_planned();
  r->mutable_addr()->set_component_instance_addr(std::move(ci));
  r->mutable_addr()->set_resource_instance_addr(std::move(ri));
  r->mutable_addr()->set_deposed_key(std::move(deposed));
  for (auto a : actions) r->add_actions(a);
  if (before) *r->mutable_values()->mutable_old() = DV(*before, kRType, sensitive);
  *r->mutable_values()->mutable_new_() = DV(after, kRType, sensitive);
  r->set_resource_mode(pb::MANAGED);
  r->set_resource_type("r");
  r->set_provider_addr("p");
  r->set_resource_name("n");
  r->set_module_addr("");
  return d;
}

// trigger_ri is used when lifecycle is true and ignored otherwise. The trigger names its resource
// without a component instance; the recorded document lists the invocation under that resource in
// the action's own component instance.
PC::ChangeDescription Action(std::string ci, std::string addr, bool lifecycle,
                             std::string trigger_ri) {
  PC::ChangeDescription d;
  auto* a = d.mutable_action_invocation_planned();
  a->mutable_addr()->set_component_instance_addr(std::move(ci));
  a->mutable_addr()->set_action_invocation_instance_addr(std::move(addr));
  a->set_provider_addr("p");
  a->set_action_type("notify");
  *a->mutable_config_value() =
      DV(dynval::ObjectVal({{"msg", S("hi")}}), Type::Object({{"msg", Type::String()}}));
  if (lifecycle) {
    auto* t = a->mutable_resource_action_trigger();
    t->mutable_triggering_resource_address()->set_resource_instance_addr(std::move(trigger_ri));
    t->set_trigger_event(PC::AFTER_CREATE);
    // The two indexes differ on purpose of the comparison: a document that swapped
    // trigger_block_index and list_index would not match.
    t->set_action_trigger_block_index(0);
    t->set_actions_list_index(1);
  } else {
    // Calling the mutable accessor marks the trigger as present even though no field is set.
    // Without this line the action would carry no trigger at all.
    a->mutable_invoke_action_trigger();
  }
  return d;
}

// Every call builds its own schemas and redactor, so no two descriptions share either. A fresh one
// also serves as the expected empty document in the failure test.
std::unique_ptr<Description> New(pb::PlanMode mode = pb::NORMAL) {
  return *NewDescriptionWithRedactor(mode, Fixture(), std::make_shared<PathRedactor>());
}

// An empty description still writes its lists as [] and its maps as {}. The "interim" key appears
// when the argument is true and is left out otherwise. A plan mode without a name, here 7, is
// written as its number in a string.
TEST(ChangeDescription, EmptyDocument) {
  auto d = New();
  EXPECT_EQ(
      *d->MarshalAsJSON(false),
      R"({"zorvane_stack_change_description":1,"applyable":false,"plan_mode":"normal","components":[],"resource_instances":[],"deferred_resource_instances":[],"outputs":{},"inputs":{}})");
  EXPECT_EQ(
      *New(pb::REFRESH_ONLY)->MarshalAsJSON(true),
      R"({"zorvane_stack_change_description":1,"interim":true,"applyable":false,"plan_mode":"refresh_only","components":[],"resource_instances":[],"deferred_resource_instances":[],"outputs":{},"inputs":{}})");
  EXPECT_NE(New(static_cast<pb::PlanMode>(7))->MarshalAsJSON(false)->find(R"("plan_mode":"7")"),
            std::string::npos);
}

// The messages arrive in an order that differs from the document's, and the full text is compared,
// so sorting, replacement, nesting and applied values are all checked in one go.
TEST(ChangeDescription, RecordedPlanAndApply) {
  auto d = New();
  const dynval::Value unknown_id = dynval::UnknownVal(Type::String());
  std::vector<PC::ChangeDescription> planned;
  {
    PC::ChangeDescription c;
    auto* m = c.mutable_component_instance_planned();
    m->mutable_addr()->set_component_addr("component.web");
    m->mutable_addr()->set_component_instance_addr("component.web[\"b\"]");
    m->add_actions(pb::UPDATE);
    m->set_plan_complete(true);
    // push_back copies the message, so m can be edited for the second instance. "b" goes in before
    // "a" yet is written after it. Clearing the actions makes the entry for "a" print
    // "actions":null, not an empty list.
    planned.push_back(c);
    m->mutable_addr()->set_component_instance_addr("component.web[\"a\"]");
    m->clear_actions();
    m->set_plan_complete(false);
    planned.push_back(c);
  }
  // r.z arrives first; r.x twice (the later one wins) and a deposed object of r.x.
  planned.push_back(Resource("component.web[\"a\"]", "r.z", "", {pb::DELETE}, R(S("z"), S("s")),
                             dynval::NullVal(kRType)));
  planned.push_back(Resource("component.web[\"a\"]", "r.x", "", {pb::NOOP}, R(S("x"), S("s")),
                             R(S("x"), S("s"))));
  {
    // Replaces the no-op r.x above, as component instance, address and empty deposed key are the
    // same. The unknown id is left out of "after" and reported as true in after_unknown, while the
    // secret shows as its digest and as true in after_sensitive.
    auto later = Resource("component.web[\"a\"]", "r.x", "", {pb::CREATE}, std::nullopt,
                          R(unknown_id, S("<p>")), {"secret"});
    auto* r = later.mutable_resource_instance_planned();
    r->mutable_index()->set_unknown(true);
    // A path is written as a list in which attribute names are strings and integer keys are
    // numbers, here ["id",2].
    auto* path = r->add_replace_paths();
    path->add_steps()->set_attribute_name("id");
    path->add_steps()->set_element_key_int(2);
    r->add_replace_paths();  // no steps: null
    r->mutable_imported()->set_unknown(true);
    // The empty string still has to be written: imported resources carry generated_config even
    // when it is empty, while r.z, which is not imported, has no such key.
    r->mutable_imported()->set_generated_config("");
    planned.push_back(later);
  }
  {
    // The deposed key "d1" makes this an entry of its own, written straight after the current r.x.
    // Change type 9 has no name and is dropped, leaving "delete" alone; an unnamed plan mode, by
    // contrast, is written as a number.
    auto dep =
        Resource("component.web[\"a\"]", "r.x", "d1", {pb::DELETE, static_cast<pb::ChangeType>(9)},
                 R(S("old"), S("s")), dynval::NullVal(kRType));
    auto* r = dep.mutable_resource_instance_planned();
    *r->mutable_index()->mutable_value() = DV(S("k"), Type::Dynamic());
    r->mutable_moved()->mutable_prev_addr()->set_component_instance_addr("component.old");
    r->mutable_moved()->mutable_prev_addr()->set_resource_instance_addr("r.w");
    r->mutable_imported()->set_import_id("i-1");
    r->mutable_imported()->set_generated_config("cfg");
    r->set_action_reason("replace_because_cannot_update");
    planned.push_back(dep);
  }
  // Shows up twice in the expected document, under the current r.x and under its deposed object,
  // because the trigger gives the address r.x and no deposed key. r.z has another address and gets
  // no invocation.
  planned.push_back(Action("component.web[\"a\"]", "action.notify.n", true, "r.x"));
  // This one has no triggering resource to be listed under. It is accepted, and the expected
  // document does not mention it.
  planned.push_back(Action("component.web[\"a\"]", "action.notify.i", false, ""));
  {
    PC::ChangeDescription c;
    auto* m = c.mutable_resource_instance_deferred();
    *m->mutable_resource_instance() =
        Resource("component.web[\"b\"]", "r.d", "", {pb::CREATE}, std::nullopt, R(S("d"), S("s")))
            .resource_instance_planned();
    m->mutable_deferred()->set_reason(pb::Deferred::ABSENT_PREREQ);
    planned.push_back(c);
    // Triggered by r.d, so it is nested in the deferred entry of r.d and not in the list of
    // planned resources.
    PC::ChangeDescription a;
    auto* ad = a.mutable_action_invocation_deferred();
    // INVALID is written as "unknown", whereas ABSENT_PREREQ above keeps a name of its own,
    // "absent_prereq".
    ad->mutable_deferred()->set_reason(pb::Deferred::INVALID);
    *ad->mutable_action_invocation() =
        Action("component.web[\"b\"]", "action.notify.d", true, "r.d").action_invocation_planned();
    planned.push_back(a);
  }
  {
    PC::ChangeDescription o;
    o.mutable_output_value_planned()->set_name("url");
    o.mutable_output_value_planned()->add_actions(pb::CREATE);
    *o.mutable_output_value_planned()->mutable_values()->mutable_new_() =
        DV(dynval::UnknownVal(Type::String()), Type::Dynamic());
    planned.push_back(o);
    PC::ChangeDescription i;
    i.mutable_input_variable_planned()->set_name("region");
    i.mutable_input_variable_planned()->add_actions(pb::NOOP);
    *i.mutable_input_variable_planned()->mutable_values()->mutable_old() =
        DV(S("eu"), Type::Dynamic());
    *i.mutable_input_variable_planned()->mutable_values()->mutable_new_() =
        DV(S("eu"), Type::Dynamic());
    planned.push_back(i);
    PC::ChangeDescription ap;
    // "applyable" starts as false, as the empty document shows, and this message turns it to true.
    ap.set_plan_applyable(true);
    planned.push_back(ap);
  }
  for (const auto& p : planned) {
    auto r = d->AddPlannedChangeDescription(Wire(p));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Applied values: the output's new value, and one for a resource that was never planned.
  pb::AppliedChange::ChangeDescription out;
  out.mutable_output_value()->set_name("url");
  *out.mutable_output_value()->mutable_new_value() = DV(S("https://x"), Type::Dynamic());
  ASSERT_TRUE(d->AddAppliedChangeDescription(Wire(out)).has_value());
  // An applied change for an address that was not planned is no error. The expected document holds
  // no trace of r.none.
  pb::AppliedChange::ChangeDescription stray;
  stray.mutable_resource_instance()->mutable_addr()->set_resource_instance_addr("r.none");
  EXPECT_TRUE(d->AddAppliedChangeDescription(Wire(stray)).has_value());

  // Action sends the same msg each time, so this block fits all three places where the expected
  // document lists an invocation.
  const std::string config =
      R"("config":{"config":{"msg":"hi"},"config_sensitive":{},"config_unknown":{}})";
  // The <I:...> and <C:...> markers are placeholders for correlators that ExpandCorrelators fills
  // in. The rest is matched exactly, including the order of keys. Components are ordered by
  // instance address, and resources by address with the current object before the deposed one.
  EXPECT_EQ(
      *d->MarshalAsJSON(false),
      ExpandCorrelators(
          R"({"zorvane_stack_change_description":1,"applyable":true,"plan_mode":"normal","components":[)"
          R"({"address":"component.web[\"a\"]","component_address":"component.web","instance_correlator":"<I:component.web["a"]>","component_correlator":"<C:component.web>","actions":null,"complete":false},)"
          R"({"address":"component.web[\"b\"]","component_address":"component.web","instance_correlator":"<I:component.web["b"]>","component_correlator":"<C:component.web>","actions":["update"],"complete":true}],)"
          R"("resource_instances":[)"
          R"({"component_instance_correlator":"<I:component.web["a"]>","component_instance_address":"component.web[\"a\"]","address":"r.x","mode":"managed","type":"r","provider_name":"p",)"
          R"("change":{"actions":["create"],"after":{"secret":"digest:secret"},"after_sensitive":{"secret":true},"after_unknown":{"id":true},"before":null,"before_sensitive":null,"before_unknown":null,"generated_config":"","importing":{"unknown":true},"replace_paths":[["id",2],null]},)"
          R"("resource_name":"n","index":null,"index_unknown":true,"module_address":"",)"
          R"("action_invocations":[{"address":"action.notify.n","provider_name":"p","action_trigger_event":"AFTER_CREATE","list_index":1,"trigger_block_index":0,)" +
          config +
          R"(}]},)"
          R"({"component_instance_correlator":"<I:component.web["a"]>","component_instance_address":"component.web[\"a\"]","address":"r.x","previous_component_instance_address":"component.old","previous_address":"r.w","deposed":"d1","mode":"managed","type":"r","provider_name":"p",)"
          R"("change":{"actions":["delete"],"after":null,"after_sensitive":false,"after_unknown":{},"before":{"id":"old","secret":"s"},"before_sensitive":{},"before_unknown":{},"generated_config":"cfg","importing":{"id":"i-1"}},)"
          R"("resource_name":"n","index":"k","index_unknown":false,"module_address":"","action_reason":"replace_because_cannot_update",)"
          R"("action_invocations":[{"address":"action.notify.n","provider_name":"p","action_trigger_event":"AFTER_CREATE","list_index":1,"trigger_block_index":0,)" +
          config +
          R"(}]},)"
          R"({"component_instance_correlator":"<I:component.web["a"]>","component_instance_address":"component.web[\"a\"]","address":"r.z","mode":"managed","type":"r","provider_name":"p",)"
          R"("change":{"actions":["delete"],"after":null,"after_sensitive":false,"after_unknown":{},"before":{"id":"z","secret":"s"},"before_sensitive":{},"before_unknown":{}},)"
          R"("resource_name":"n","index":null,"index_unknown":false,"module_address":""}],)"
          R"("deferred_resource_instances":[{"resource_instance":{"component_instance_correlator":"<I:component.web["b"]>","component_instance_address":"component.web[\"b\"]","address":"r.d","mode":"managed","type":"r","provider_name":"p",)"
          R"("change":{"actions":["create"],"after":{"id":"d","secret":"s"},"after_sensitive":{},"after_unknown":{},"before":null,"before_sensitive":null,"before_unknown":null},)"
          R"("resource_name":"n","index":null,"index_unknown":false,"module_address":""},"deferred":{"reason":"absent_prereq"},)"
          R"("deferred_action_invocations":[{"action_invocation":{"address":"action.notify.d","provider_name":"p","action_trigger_event":"AFTER_CREATE","list_index":1,"trigger_block_index":0,)" +
          config +
          R"(},"deferred":{"reason":"unknown"}}]}],)"
          R"("outputs":{"url":{"change":{"actions":["create"],"after":"https://x","after_sensitive":false,"after_unknown":{},"before":null,"before_sensitive":null,"before_unknown":null}}},)"
          R"("inputs":{"region":{"change":{"actions":["no-op"],"after":"eu","after_sensitive":false,"after_unknown":{},"before":"eu","before_sensitive":false,"before_unknown":{}}}}})"));

  // Values come back as JSON text, so the string keeps its quotation marks. What is returned is
  // the applied value, not the unknown one that was planned.
  auto values = d->OutputValuesForStackAggregation();
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"url", "\"https://x\""}}));
}

// Three refusals go into the same description: an unknown provider, missing values and a trigger
// without its address. The final comparison with a fresh description shows that none of them left
// a partial entry behind.
TEST(ChangeDescription, FailuresLeaveItUnchanged) {
  auto d = New();
  auto no_schema = Resource("c", "r.x", "", {pb::CREATE}, std::nullopt, R(S("x"), S("s")));
  no_schema.mutable_resource_instance_planned()->set_provider_addr("nope");
  EXPECT_EQ(d->AddPlannedChangeDescription(no_schema).error().Message(),
            "could not find schema for provider nope, resource type r, resource mode managed");
  auto no_values = Resource("c", "r.x", "", {pb::CREATE}, std::nullopt, R(S("x"), S("s")));
  // Removes the whole values message. That is not the same as values that are present but hold no
  // new value, which an output may have, as the aggregation test shows.
  no_values.mutable_resource_instance_planned()->clear_values();
  EXPECT_EQ(d->AddPlannedChangeDescription(no_values).error().Message(),
            "error converting change from proto: value should not be nil");
  auto no_trigger_addr = Action("c", "action.notify.n", true, "r.x");
  no_trigger_addr.mutable_action_invocation_planned()
      ->mutable_resource_action_trigger()
      ->clear_triggering_resource_address();
  EXPECT_EQ(d->AddPlannedChangeDescription(no_trigger_addr).error().Message(),
            "Lifecycle trigger for action invocation instance \"action.notify.n\" is missing "
            "triggering resource address");
  EXPECT_EQ(*d->MarshalAsJSON(false), *New()->MarshalAsJSON(false));
}

// `depth` lists around a string.
dynval::Value Deep(size_t depth) {
  dynval::Value v = S("x");
  for (size_t i = 0; i < depth; ++i) v = dynval::ListVal({v});
  return v;
}

// The text that Deep(depth) is written as, for example [["x"]] for 2. Depth counts lists, so the
// string adds no level and a depth of 0 gives a bare "x".
std::string DeepJSON(size_t depth) {
  return std::string(depth, '[') + "\"x\"" + std::string(depth, ']');
}

// Every value of a change description sits some levels deep in the document. A value as deep as
// fits there is described and the whole document stays within the JSON rules' depth, so that its
// reader takes it; one level deeper is refused naming what it is and the limit, and leaves the
// document as it was. An output too deep for the document still goes to the aggregation, whose
// reader takes each value as deep as the rules allow.
TEST(ChangeDescription, ValuesNestAsDeepAsTheDocumentHolds) {
  // Provider "p" with resource type "deep" and action type "deep", each an attribute "v" of any
  // type: the value of depth n is {"v": n-1 lists}.
  schemas::ProviderSchema p;
  for (auto* block : {(*p.mutable_managed_resource_types())["deep"].mutable_block(),
                      (*p.mutable_action_types())["deep"].mutable_schema()->mutable_block()}) {
    auto* a = block->add_attributes();
    a->set_name("v");
    a->set_type("\"dynamic\"");
  }
  const auto schemas = std::make_shared<const schemas::Schemas>(
      std::map<std::string, schemas::ProviderSchema>{{"p", p}});
  const Type obj = Type::Object({{"v", Type::Dynamic()}});
  // The object counts as one level, so object(3) is {"v":[["x"]]}. The depth must be at least 1:
  // at 0 the unsigned subtraction wraps round and Deep would loop for an enormous count.
  const auto object = [](size_t depth) { return dynval::ObjectVal({{"v", Deep(depth - 1)}}); };

  const auto output = [](size_t depth) {
    PC::ChangeDescription c;
    c.mutable_output_value_planned()->set_name("o");
    c.mutable_output_value_planned()->add_actions(pb::CREATE);
    *c.mutable_output_value_planned()->mutable_values()->mutable_new_() =
        DV(Deep(depth), Type::Dynamic());
    return c;
  };
  // Puts the deep value on the old side and leaves the new one unset, so the refusal has to say
  // "value before" where the output case says "value after".
  const auto input = [](size_t depth) {
    PC::ChangeDescription c;
    c.mutable_input_variable_planned()->set_name("i");
    c.mutable_input_variable_planned()->add_actions(pb::NOOP);
    *c.mutable_input_variable_planned()->mutable_values()->mutable_old() =
        DV(Deep(depth), Type::Dynamic());
    return c;
  };
  const auto resource = [&](size_t depth) {
    PC::ChangeDescription c;
    auto* r = c.mutable_resource_instance_planned();
    r->mutable_addr()->set_component_instance_addr("c");
    r->mutable_addr()->set_resource_instance_addr("deep.r");
    r->add_actions(pb::CREATE);
    *r->mutable_values()->mutable_new_() = DV(object(depth), obj);
    r->set_resource_mode(pb::MANAGED);
    r->set_resource_type("deep");
    r->set_provider_addr("p");
    return c;
  };
  const auto deferred = [&](size_t depth) {
    PC::ChangeDescription c;
    *c.mutable_resource_instance_deferred()->mutable_resource_instance() =
        resource(depth).resource_instance_planned();
    c.mutable_resource_instance_deferred()->mutable_deferred()->set_reason(
        pb::Deferred::ABSENT_PREREQ);
    return c;
  };
  const auto invocation = [&](size_t depth) {
    PC::ChangeDescription c;
    auto* a = c.mutable_action_invocation_planned();
    a->mutable_addr()->set_component_instance_addr("c");
    a->mutable_addr()->set_action_invocation_instance_addr("action.deep.a");
    a->set_provider_addr("p");
    a->set_action_type("deep");
    *a->mutable_config_value() = DV(object(depth), obj);
    // Has to be the address that the resource builder above uses, because the invocation is
    // written inside that resource's entry.
    a->mutable_resource_action_trigger()
        ->mutable_triggering_resource_address()
        ->set_resource_instance_addr("deep.r");
    return c;
  };
  const auto deferred_invocation = [&](size_t depth) {
    PC::ChangeDescription c;
    *c.mutable_action_invocation_deferred()->mutable_action_invocation() =
        invocation(depth).action_invocation_planned();
    return c;
  };

  struct Case {
    const char* what;
    std::function<PC::ChangeDescription(size_t)> change;
    size_t room;                                  // the deepest value that fits
    std::optional<PC::ChangeDescription> beside;  // what the change is written under
    std::string named;                            // how a refusal names it
  };
  // Room is 512 less the levels around the value. An output lies in the document, "outputs", its
  // entry and "change", so 512 - 4 = 508, and inputs and resources also have four. A deferred
  // resource gains the "resource_instance" object, giving 507. An invocation's config lies in the
  // document, the resource list, the resource, "action_invocations", the invocation and "config",
  // giving 506; when deferred it gains "action_invocation", giving 505. Changing the document's
  // nesting shifts these numbers.
  const std::vector<Case> cases = {
      {"output", output, 508, std::nullopt, R"(output value "o": value after: )"},
      {"input", input, 508, std::nullopt, R"(input variable "i": value before: )"},
      {"resource", resource, 508, std::nullopt, R"(resource instance "deep.r": value after: )"},
      {"deferred resource", deferred, 507, std::nullopt,
       R"(resource instance "deep.r": value after: )"},
      {"invocation", invocation, 506, resource(1), R"(action invocation "action.deep.a" config: )"},
      {"deferred invocation", deferred_invocation, 505, deferred(1),
       R"(action invocation "action.deep.a" config: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = *NewDescription(pb::NORMAL, schemas);
    // Invocations are written under their resource, so it has to be present for the config to
    // appear in the document. Its own value has a depth of 1 and stays clear of the limit.
    if (c.beside) {
      ASSERT_TRUE(d->AddPlannedChangeDescription(*c.beside).has_value());
    }
    const std::string before = *d->MarshalAsJSON(false);

    // The value that is one level too deep goes in first, and the same description must then take
    // the one that fits, so a refusal may not leave anything that blocks a retry.
    auto r = d->AddPlannedChangeDescription(Wire(c.change(c.room + 1)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              c.named + fmt::format("it nests {} levels of arrays and objects, more than the {} "
                                    "that fit at its place in the document within the JSON depth "
                                    "limit of 512",
                                    c.room + 1, c.room));
    EXPECT_EQ(*d->MarshalAsJSON(false), before);

    auto fits = d->AddPlannedChangeDescription(Wire(c.change(c.room)));
    ASSERT_TRUE(fits.has_value()) << fits.error().Message();
    auto doc = d->MarshalAsJSON(false);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    // Outputs and inputs are the lists themselves, the others {"v": lists}.
    const bool lists = c.named.starts_with("output") || c.named.starts_with("input");
    // Shows that the value was not cut short; the next check bounds the document from the other
    // side. For an output, 4 + 508 levels is exactly 512, and TooDeepOffset must still find
    // nothing.
    EXPECT_NE(doc->find(DeepJSON(lists ? c.room : c.room - 1)), std::string::npos);
    EXPECT_EQ(json::TooDeepOffset(*doc, json::kMaxNestingDepth), std::nullopt);
  }

  // The aggregation takes outputs as deep as the JSON rules allow, the document's limit aside.
  auto d = *NewDescription(pb::NORMAL, schemas);
  // With the four levels around it this value would need 516, so the document refuses it, yet the
  // aggregation has it. An error from this call therefore does not mean that nothing was kept.
  EXPECT_FALSE(d->AddPlannedChangeDescription(Wire(output(json::kMaxNestingDepth))).has_value());
  EXPECT_EQ(*d->OutputValuesForStackAggregation(),
            (std::map<std::string, std::string>{{"o", DeepJSON(json::kMaxNestingDepth)}}));
  EXPECT_EQ(*d->MarshalAsJSON(false),
            *NewDescription(pb::NORMAL, schemas).value()->MarshalAsJSON(false));

  // So does an applied output that the document cannot hold.
  auto applied = *NewDescription(pb::NORMAL, schemas);
  ASSERT_TRUE(applied->AddPlannedChangeDescription(Wire(output(1))).has_value());
  pb::AppliedChange::ChangeDescription a;
  a.mutable_output_value()->set_name("o");
  *a.mutable_output_value()->mutable_new_value() = DV(Deep(509), Type::Dynamic());
  // Unlike a refused planned change, this refusal does alter the document: the output accepted at
  // depth 1 is gone afterwards, as the empty "outputs" below shows, while the aggregation holds
  // the new value.
  auto ar = applied->AddAppliedChangeDescription(Wire(a));
  ASSERT_FALSE(ar.has_value());
  EXPECT_TRUE(ar.error().Message().starts_with(R"(output value "o": value after: it nests 509 )"))
      << ar.error().Message();
  EXPECT_EQ(*applied->OutputValuesForStackAggregation(),
            (std::map<std::string, std::string>{{"o", DeepJSON(509)}}));
  EXPECT_NE(applied->MarshalAsJSON(false)->find(R"("outputs":{},)"), std::string::npos);

  // A value deeper than the rules allow is refused by the reader, named with its output.
  std::string type = R"("string")";
  // The <= makes 513 passes, one level past the limit. Each pass adds nine characters to the eight
  // of the quoted "string", so the type is 513 * 9 + 8 = 4625 bytes long and its length needs two
  // bytes.
  for (size_t i = 0; i <= json::kMaxNestingDepth; ++i) type = R"(["list",)" + type + "]";
  // Msgpack written by hand for a dynamic value, a pair of type and value. 0x92 opens an array of
  // two, and 0xc5 announces binary data with a 16-bit length, high byte first: 4625 is sent as 18
  // and then 17.
  std::string packed = "\x92\xc5";
  packed += static_cast<char>(type.size() >> 8);
  packed += static_cast<char>(type.size() & 0xff);
  // 0x91 is an array of one element, repeated 513 times to agree with the list type, and 0xa1 is a
  // string of one byte. The escape ends before the x because x is not a hex digit; a letter such
  // as a would be read as part of it.
  packed += type + std::string(json::kMaxNestingDepth + 1, '\x91') + "\xa1x";
  PC::ChangeDescription too_deep = output(1);
  too_deep.mutable_output_value_planned()->mutable_values()->mutable_new_()->set_msgpack(packed);
  auto r = d->AddPlannedChangeDescription(too_deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(R"(output value "o": )")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("deeper than 512 levels"), std::string::npos)
      << r.error().Message();
}

// Uses the default redactor, not PathRedactor. Both descriptions get the same message, so the
// digest of the secret is what makes the documents differ, and it has to stay the same when one
// description is written twice.
TEST(ChangeDescription, DigestsDifferBetweenDescriptions) {
  auto a = *NewDescription(pb::NORMAL, Fixture());
  auto b = *NewDescription(pb::NORMAL, Fixture());
  const auto msg =
      Resource("c", "r.x", "", {pb::CREATE}, std::nullopt, R(S("x"), S("pw")), {"secret"});
  ASSERT_TRUE(a->AddPlannedChangeDescription(msg).has_value());
  ASSERT_TRUE(b->AddPlannedChangeDescription(msg).has_value());
  const std::string da = *a->MarshalAsJSON(false), db = *b->MarshalAsJSON(false);
  EXPECT_EQ(da.find("pw"), std::string::npos);
  EXPECT_NE(da, db);
  EXPECT_EQ(*a->MarshalAsJSON(false), da);  // stable within one description
}

TEST(ChangeDescription, ChangeSummariesAndAggregationValues) {
  auto d = New();
  pb::StackChangeProgress::ComponentInstanceChanges m;
  m.mutable_addr()->set_component_instance_addr("component.a");
  m.set_total(3);
  m.set_move(2);
  m.set_forget(1);
  m.set_action_invocation(5);
  d->AddComponentInstanceChangeSummary(m);
  m.mutable_addr()->set_component_instance_addr("component.b");
  d->AddComponentInstanceChangeSummary(m);
  m.set_move(0);
  d->AddComponentInstanceChangeSummary(m);  // replaces component.b's counts
  // The last counts for each component are summed: totals 3 + 3 = 6, moves 2 + 0 = 2, forgets 1 +
  // 1 = 2. Adding up all three calls would give a total of 9. The action invocation counts do not
  // appear in the summary.
  EXPECT_EQ(d->ChangeSummary(), (ChangeSummary{6, 0, 0, 0, 0, 0, 2, 2}));

  const auto output = [&](std::string name, std::optional<pb::DynamicValue> v) {
    PC::ChangeDescription o;
    o.mutable_output_value_planned()->set_name(std::move(name));
    // Created even when v is absent, so the message has values but no new value. Such an output is
    // accepted and aggregated as null.
    auto* values = o.mutable_output_value_planned()->mutable_values();
    if (v) *values->mutable_new_() = *v;
    ASSERT_TRUE(d->AddPlannedChangeDescription(o).has_value());
  };
  output("absent", std::nullopt);
  output("unknown",
         DV(dynval::ListVal({S("a"), dynval::UnknownVal(Type::String())}), Type::Dynamic()));
  output("sensitive", DV(dynval::ObjectVal({{"a", S("x")}}), Type::Dynamic(), {"a"}));
  output("plain", DV(dynval::ObjectVal({{"a", S("<x>")}}), Type::Dynamic()));
  EXPECT_EQ(*d->OutputValuesForStackAggregation(),
            (std::map<std::string, std::string>{{"absent", "null"},
                                                {"plain", R"({"a":"\u003cx\u003e"})"}}));
}

// Outputs holding nulls, planned and then applied as the core sends them: the values handed to
// the aggregation and the description's "before"/"after" are plain JSON, a null being null
// whatever its type (at the top, in an object, in a tuple of unlike objects).
TEST(ChangeDescription, OutputNullsAreWrittenAsNull) {
  auto d = New();
  const dynval::Value dyn_null = dynval::NullVal(Type::Dynamic());
  const std::map<std::string, dynval::Value> values{
      {"top", dyn_null},
      {"obj", dynval::ObjectVal({{"a", dyn_null}})},
      {"list", dynval::TupleVal(
                   {dynval::ObjectVal({{"a", dyn_null}}), dynval::ObjectVal({{"a", S("s")}})})}};
  // The old side carries the value itself, while the new side is planned as unknown, so the
  // "after" checked below can have come from the applied message alone.
  for (const auto& [name, v] : values) {
    PC::ChangeDescription o;
    o.mutable_output_value_planned()->set_name(name);
    *o.mutable_output_value_planned()->mutable_values()->mutable_old() = DV(v, Type::Dynamic());
    *o.mutable_output_value_planned()->mutable_values()->mutable_new_() =
        DV(dynval::UnknownVal(Type::Dynamic()), Type::Dynamic());
    ASSERT_TRUE(d->AddPlannedChangeDescription(Wire(o)).has_value());
    pb::AppliedChange::ChangeDescription a;
    a.mutable_output_value()->set_name(name);
    *a.mutable_output_value()->mutable_new_value() = DV(v, Type::Dynamic());
    ASSERT_TRUE(d->AddAppliedChangeDescription(Wire(a)).has_value());
  }
  const std::map<std::string, std::string> want{
      {"top", "null"}, {"obj", R"({"a":null})"}, {"list", R"([{"a":null},{"a":"s"}])"}};
  EXPECT_EQ(*d->OutputValuesForStackAggregation(), want);
  auto doc = d->MarshalAsJSON(false);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // A null that took its type along into the JSON would bring this word into the document.
  EXPECT_EQ(doc->find("dynamic"), std::string::npos) << *doc;
  for (const auto& [name, json] : want) {
    SCOPED_TRACE(name);
    // The search is not tied to the output's name. It still tells the outputs apart because their
    // three texts differ, and the key that follows pins the end of the value.
    EXPECT_NE(doc->find("\"after\":" + json + ",\"after_sensitive\""), std::string::npos) << *doc;
    EXPECT_NE(doc->find("\"before\":" + json + ",\"before_sensitive\""), std::string::npos) << *doc;
  }
}

// Mutators on one thread, both descriptions written repeatedly on another.
TEST(ChangeDescription, ConcurrentMutationAndSerialization) {
  // Declared before the writer thread, so it is destroyed after it. The jthread joins in its
  // destructor, which keeps the description alive for the writer even when an ASSERT below leaves
  // the test early.
  auto d = New();
  std::jthread writer([&] {
    for (int i = 0; i < 120; ++i) {
      // Adds 120 distinct addresses spread over c0 to c4, so the document keeps growing while the
      // other thread writes it out.
      ASSERT_TRUE(d->AddPlannedChangeDescription(
          Resource("c" + std::to_string(i % 5), "r." + std::to_string(i), "", {pb::CREATE},
                   std::nullopt, R(S("x"), S("s")), {"secret"})));
      pb::StackChangeProgress::ComponentInstanceChanges m;
      m.mutable_addr()->set_component_instance_addr("c");
      m.set_total(i);
      d->AddComponentInstanceChangeSummary(m);
    }
  });
  for (int i = 0; i < 40; ++i) {
    // How far the writer has got is not fixed, so no particular content is expected. Each snapshot
    // just has to be complete, parseable JSON.
    auto doc = d->MarshalAsJSON(true);
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(json::Document::Parse(*doc).has_value());
    (void)d->ChangeSummary();
  }
}

}  // namespace
}  // namespace zvk::stacks::changedesc
