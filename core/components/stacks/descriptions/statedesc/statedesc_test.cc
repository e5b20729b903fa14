/*
 * Feeds hand-built applied-change descriptions into a StateDescription and compares the JSON
 * document, the resource summary and the component list that come out, mostly as whole strings.
 * Small helpers build the protobuf messages and values, while a fixed schema set and a predictable
 * redactor make the output exact. An object is filed under the key inside its message, so sending
 * a key again replaces the earlier object, which several tests rely on. Some failures surface at
 * the update, others only when the document is written, and the tests pin down which is which.
 */
#include "core/components/stacks/descriptions/statedesc/statedesc.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/components/stacks/correlator/correlator_test_util.h"
#include "lib/dynval/msgpack.h"
#include "lib/json/rules.h"
#include "lib/json/value.h"

namespace zvk::stacks::statedesc {
namespace {

namespace pb = ::zorvane1::stacks;
using correlator::calculateCorrelator;
using correlator::ExpandCorrelators;
using dynval::Type;

// Digests that name their path, so documents can be compared byte for byte.
class PathRedactor : public redactor::Redactor {
 public:
  // The value is ignored, so different secrets at one path give one digest: "s1" and "s2" both
  // appear as "digest:secret" in the expected document.
  Result<std::optional<std::string>> Redact(const zvjson::FreeValue&,
                                            const redactor::Path& path) const override {
    // An empty path, as for an output that is sensitive as a whole, leaves just "digest:".
    return "digest:" + redactor::pathToString(path);
  }
};

// Provider "p" with managed resource "r": attributes "id" and "secret" (sensitive by schema).
std::shared_ptr<const schemas::Schemas> Fixture() {
  schemas::ProviderSchema p;
  auto* block = (*p.mutable_managed_resource_types())["r"].mutable_block();
  auto* id = block->add_attributes();
  id->set_name("id");
  // The type is given as JSON text, so the inner quotes belong to it.
  id->set_type("\"string\"");
  auto* secret = block->add_attributes();
  secret->set_name("secret");
  secret->set_type("\"string\"");
  // Resource() puts no sensitive paths into its messages, so the redaction of "secret" in the
  // documents rests on this flag.
  secret->set_sensitive(true);
  return std::make_shared<const schemas::Schemas>(
      std::map<std::string, schemas::ProviderSchema>{{"p", p}});
}

// Must keep the same attributes and types as the block in Fixture(), because Resource() encodes
// its values with this type and the description reads them by the schema.
const Type kRType = Type::Object({{"id", Type::String()}, {"secret", Type::String()}});

// v must conform to t, as the marshalling result is dereferenced without a check.
pb::DynamicValue DV(const dynval::Value& v, const Type& t) {
  pb::DynamicValue out;
  out.set_msgpack(*dynval::MarshalMsgpack(v, t));
  return out;
}

// An empty deposed key means the current object. The resource type is fixed to "r", so the tests
// provoke a missing schema through the provider or the mode.
pb::AppliedChange::ChangeDescription Resource(std::string key, std::string ci, std::string ri,
                                              std::string deposed, pb::ResourceMode mode,
                                              std::string provider,
                                              std::optional<dynval::Value> v) {
  pb::AppliedChange::ChangeDescription d;
  d.set_key(std::move(key));
  auto* r = d.mutable_resource_instance();
  r->mutable_addr()->set_component_instance_addr(std::move(ci));
  r->mutable_addr()->set_resource_instance_addr(std::move(ri));
  r->mutable_addr()->set_deposed_key(std::move(deposed));
  r->set_resource_mode(mode);
  r->set_resource_type("r");
  r->set_provider_addr(std::move(provider));
  // Left unset when v is empty, so that a caller can encode a value of another type, as the
  // nesting test does.
  if (v) *r->mutable_new_value() = DV(*v, kRType);
  return d;
}

// ci is the instance address and c the address without an instance key, so component.web["a"] and
// component.web["b"] share one c.
pb::AppliedChange::ChangeDescription Component(std::string key, std::string ci, std::string c) {
  pb::AppliedChange::ChangeDescription d;
  d.set_key(std::move(key));
  d.mutable_component_instance()->set_component_instance_addr(std::move(ci));
  d.mutable_component_instance()->set_component_addr(std::move(c));
  return d;
}

// The value is encoded as dynamic and so carries its own type, which is where the "type" of an
// output in the document comes from; no schema is involved.
pb::AppliedChange::ChangeDescription Output(std::string key, std::string name,
                                            const dynval::Value& v) {
  pb::AppliedChange::ChangeDescription d;
  d.set_key(std::move(key));
  d.mutable_output_value()->set_name(std::move(name));
  *d.mutable_output_value()->mutable_new_value() = DV(v, Type::Dynamic());
  return d;
}

// Both attributes are known here; the test that needs an unknown one builds its object by hand.
dynval::Value RVal(std::string_view id, std::string_view secret) {
  return dynval::ObjectVal({{"id", dynval::StringVal(id)}, {"secret", dynval::StringVal(secret)}});
}

// Tests that compare redacted values must start here, since the other two ways of building a
// description in these tests do not install PathRedactor.
std::unique_ptr<StateDescription> New(semver::Version v = {1, 9, 0}) {
  return *NewStateDescriptionWithRedactor(Fixture(), std::move(v),
                                          std::make_shared<PathRedactor>());
}

TEST(StateDescription, EmptyDocuments) {
  auto d = New();
  EXPECT_EQ(
      *d->MarshalAsJSON(),
      R"({"format_version":1,"zorvane_version":"1.9.0","components":[],"resource_instances":[],"outputs":{}})");
  // The summary shows an empty list as null, where the document above shows [].
  EXPECT_EQ(d->ResourceSummary().MarshalAsJSON(),
            R"({"zorvane_resource_summary":1,"resource_types":null})");
  // The prerelease is joined with "-" and the metadata with "+", giving 1.10.0-beta1+x.
  auto pre = New({1, 10, 0, "beta1", "x"});
  EXPECT_NE(pre->MarshalAsJSON()->find(R"("zorvane_version":"1.10.0-beta1+x")"), std::string::npos);
}

// Checks sorting, redaction, a deposed object and three kinds of bad resource in one description.
// A bad resource does not stop the document: its record gets null values and an entry in "errors".
TEST(StateDescription, DocumentSummaryAndComponents) {
  auto d = New();
  // One unknown attribute is enough to make the whole object not fully known, so even the known id
  // "u" is missing from the document.
  const dynval::Value partly_unknown = dynval::ObjectVal(
      {{"id", dynval::StringVal("u")}, {"secret", dynval::UnknownVal(Type::String())}});
  // The order of arrival differs from the order of the output: component.empty is sent third but
  // listed first, and output "b" is sent before "a".
  for (const auto& msg : {
           Component("k-c2", "component.web[\"b\"]", "component.web"),
           Component("k-c1", "component.web[\"a\"]", "component.web"),
           Component("k-c3", "component.empty", "component.empty"),
           // Arrival out of order; a deposed object after the current one of the same address.
           Resource("k3", "component.web[\"a\"]", "r.y", "", pb::MANAGED, "p", RVal("y", "s<y>")),
           Resource("k2", "component.web[\"a\"]", "r.x", "dep1", pb::MANAGED, "p",
                    RVal("x-old", "s1")),
           Resource("k1", "component.web[\"a\"]", "r.x", "", pb::MANAGED, "p", RVal("x", "s2")),
           Resource("k4", "component.web[\"b\"]", "r.z", "", pb::MANAGED, "nope", RVal("z", "s")),
           Resource("k5", "component.web[\"b\"]", "r.m", "", pb::UNKNOWN, "p", RVal("m", "s")),
           Resource("k6", "component.web[\"b\"]", "r.u", "", pb::MANAGED, "p", partly_unknown),
           Output("k-o1", "b", dynval::StringVal("&")),
           Output("k-o2", "a", dynval::NumberIntVal(1)),
       }) {
    // The messages k4, k5 and k6 are accepted as well; their trouble shows in the document and not
    // as a failed update.
    ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(msg).has_value());
  }
  // The core's own sensitive path on an output.
  auto secret_out = Output("k-o3", "c", dynval::StringVal("hide"));
  // A sensitive path without steps covers the whole value, so the output becomes the single digest
  // "digest:" and its sensitive_values is plain true.
  secret_out.mutable_output_value()->mutable_new_value()->add_sensitive();
  ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(secret_out).has_value());

  EXPECT_EQ(
      *d->MarshalAsJSON(),
      ExpandCorrelators(
          R"({"format_version":1,"zorvane_version":"1.9.0",)"
          R"("components":[)"
          R"({"address":"component.empty","component_address":"component.empty","instance_correlator":"<I:component.empty>","component_correlator":"<C:component.empty>"},)"
          R"({"address":"component.web[\"a\"]","component_address":"component.web","instance_correlator":"<I:component.web["a"]>","component_correlator":"<C:component.web>"},)"
          R"({"address":"component.web[\"b\"]","component_address":"component.web","instance_correlator":"<I:component.web["b"]>","component_correlator":"<C:component.web>"}],)"
          R"("resource_instances":[)"
          R"({"component_instance_correlator":"<I:component.web["a"]>","component_instance_address":"component.web[\"a\"]","address":"r.x","mode":"managed","type":"r","values":{"id":"x","secret":"digest:secret"},"sensitive_values":{"secret":true},"errors":[],"provider_name":"p"},)"
          R"({"component_instance_correlator":"<I:component.web["a"]>","component_instance_address":"component.web[\"a\"]","address":"r.x","deposed":"dep1","mode":"managed","type":"r","values":{"id":"x-old","secret":"digest:secret"},"sensitive_values":{"secret":true},"errors":[],"provider_name":"p"},)"
          R"({"component_instance_correlator":"<I:component.web["a"]>","component_instance_address":"component.web[\"a\"]","address":"r.y","mode":"managed","type":"r","values":{"id":"y","secret":"digest:secret"},"sensitive_values":{"secret":true},"errors":[],"provider_name":"p"},)"
          R"({"component_instance_correlator":"<I:component.web["b"]>","component_instance_address":"component.web[\"b\"]","address":"r.m","mode":"unknown","type":"r","values":null,"sensitive_values":null,"errors":["could not find schema for provider p, resource type r, resource mode unknown"],"provider_name":"p"},)"
          R"({"component_instance_correlator":"<I:component.web["b"]>","component_instance_address":"component.web[\"b\"]","address":"r.u","mode":"managed","type":"r","values":null,"sensitive_values":null,"errors":["failed to marshal resource values: value should be fully known, but it is not"],"provider_name":"p"},)"
          R"({"component_instance_correlator":"<I:component.web["b"]>","component_instance_address":"component.web[\"b\"]","address":"r.z","mode":"managed","type":"r","values":null,"sensitive_values":null,"errors":["could not find schema for provider nope, resource type r, resource mode managed"],"provider_name":"nope"}],)"
          R"("outputs":{"a":{"type":"number","value":1,"sensitive_values":false},"b":{"type":"string","value":"\u0026","sensitive_values":false},"c":{"type":"string","value":"digest:","sensitive_values":true}}})"));

  // component_addr holds the instance address, so "a" and "b" get separate rows. The count of 3
  // for "a" is r.y plus the current and the deposed r.x, and resources without a schema or with an
  // unknown value are counted too.
  EXPECT_EQ(
      d->ResourceSummary().MarshalAsJSON(),
      R"({"zorvane_resource_summary":1,"resource_types":[)"
      R"({"provider":"p","mode":"managed","type":"r","component_addr":"component.web[\"a\"]","count":3},)"
      R"({"provider":"nope","mode":"managed","type":"r","component_addr":"component.web[\"b\"]","count":1},)"
      R"({"provider":"p","mode":"managed","type":"r","component_addr":"component.web[\"b\"]","count":1},)"
      R"({"provider":"p","mode":"unknown","type":"r","component_addr":"component.web[\"b\"]","count":1}]})");

  auto dtos = *d->GetComponentsDtoList();
  // A map makes the check independent of the order of the list. A component without resources is
  // still listed, with a count of 0.
  std::map<std::string, int64_t> counts;
  for (const auto& c : dtos) {
    counts[c.Address] = c.ResourceInstanceCount;
    // For component.empty both addresses are equal, and only the first argument tells the two
    // calls apart.
    EXPECT_EQ(c.InstanceCorrelator, calculateCorrelator("component_instance", c.Address));
    EXPECT_EQ(c.ComponentCorrelator, calculateCorrelator("component", c.ComponentAddress));
  }
  EXPECT_EQ(counts,
            (std::map<std::string, int64_t>{
                {"component.empty", 0}, {"component.web[\"a\"]", 3}, {"component.web[\"b\"]", 3}}));
}

// A "deleted" or "moved" description is accepted but changes nothing, even when its key names a
// stored object; the object goes when RemoveObjectByKey is called.
TEST(StateDescription, RemovalAndIgnoredKinds) {
  auto d = New();
  ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(Output("k", "a", dynval::True())));
  ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(Component("c", "component.x", "component.x")));
  const std::string before = *d->MarshalAsJSON();
  pb::AppliedChange::ChangeDescription deleted;
  deleted.set_key("k");
  // Calling the mutable accessor is enough to mark the field as present; it needs no content.
  deleted.mutable_deleted();
  pb::AppliedChange::ChangeDescription moved;
  moved.set_key("c");
  moved.mutable_moved();
  EXPECT_TRUE(d->UpdateFromAppliedChangeDescription(deleted).has_value());
  EXPECT_TRUE(d->UpdateFromAppliedChangeDescription(moved).has_value());
  EXPECT_EQ(*d->MarshalAsJSON(), before);
  d->RemoveObjectByKey("k");
  EXPECT_NE(d->MarshalAsJSON()->find(R"("outputs":{})"), std::string::npos);
  // Removal touches the one key only, so the component filed under "c" stays.
  EXPECT_NE(d->MarshalAsJSON()->find(R"("address":"component.x")"), std::string::npos);

  auto bad = Output("k", "a", dynval::True());
  // MessagePack never uses the byte 0xc1, so the value cannot be decoded. This fails the update
  // itself, unlike an unknown value, which is reported in the resource's record.
  bad.mutable_output_value()->mutable_new_value()->set_msgpack("\xc1");
  EXPECT_FALSE(d->UpdateFromAppliedChangeDescription(bad).has_value());
}

// Resource values and outputs sit three levels deep in the document ({"resource_instances":[{
// "values": and {"outputs":{"name":{"value":), so 509 levels fit within the JSON rules' 512 and
// the whole document stays readable. What is deeper is named, never written: a resource by an
// error in its record, an output (or its type: a tuple's nests twice as deep) by the document's
// failure, which fails the job.
TEST(StateDescription, ValuesNestAsDeepAsTheDocumentHolds) {
  // Each pass adds one list around the value, so depth counts the list levels and a depth of 0
  // returns v itself.
  const auto lists = [](size_t depth, dynval::Value v) {
    for (size_t i = 0; i < depth; ++i) v = dynval::ListVal({v});
    return v;
  };
  // The type of a tuple is written as ["tuple",[...]], two arrays for each level. tuples(254)
  // therefore has a type of 508 levels, which fits within 509, while tuples(255) has one of 510,
  // which does not.
  const auto tuples = [](size_t depth) {
    dynval::Value v = dynval::StringVal("x");
    for (size_t i = 0; i < depth; ++i) v = dynval::TupleVal({v});
    return v;
  };
  schemas::ProviderSchema p;
  auto* attr = (*p.mutable_managed_resource_types())["r"].mutable_block()->add_attributes();
  attr->set_name("v");
  // A dynamic attribute accepts lists of whatever depth, so one schema serves all the depths tried
  // below.
  attr->set_type("\"dynamic\"");
  const auto schemas = std::make_shared<const schemas::Schemas>(
      std::map<std::string, schemas::ProviderSchema>{{"p", p}});
  // The object around "v" is a level of its own, so only depth - 1 lists go inside it:
  // resource(509) wraps "x" in 508 lists. depth must be at least 1.
  const auto resource = [&](size_t depth) {
    pb::AppliedChange::ChangeDescription d = Resource("k-r", "c", "r.a", "", pb::MANAGED, "p", {});
    *d.mutable_resource_instance()->mutable_new_value() =
        DV(dynval::ObjectVal({{"v", lists(depth - 1, dynval::StringVal("x"))}}),
           Type::Object({{"v", Type::Dynamic()}}));
    return d;
  };
  // 509 is 512 less the three levels around the value. The same words end both a resource's error
  // and an output's failure.
  const std::string limit =
      "it nests 510 levels of arrays and objects, more than the 509 that fit at its place in the "
      "document within the JSON depth limit of 512";

  // New() would not do here, because the "r" in Fixture() has no attribute "v".
  auto d = *NewStateDescription(schemas, {1, 9, 0});
  ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(resource(509)).has_value());
  ASSERT_TRUE(
      d->UpdateFromAppliedChangeDescription(Output("k-o", "o", lists(509, dynval::StringVal("x"))))
          .has_value());
  ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(Output("k-t", "t", tuples(254))).has_value());
  auto doc = d->MarshalAsJSON();
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // No offset means that no part of the document goes beyond the limit, although it holds a
  // resource and an output of exactly 509 levels.
  EXPECT_EQ(json::TooDeepOffset(*doc, json::kMaxNestingDepth), std::nullopt);
  // The 508 brackets after the object's own level show that the deepest value that fits is written
  // in full.
  EXPECT_NE(doc->find(R"("values":{"v":)" + std::string(508, '[') + "\"x\""), std::string::npos);

  // The key is again "k-r", so this replaces the 509-level resource. One level more costs the
  // record its values, yet the document is still written.
  ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(resource(510)).has_value());
  doc = d->MarshalAsJSON();
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(json::TooDeepOffset(*doc, json::kMaxNestingDepth), std::nullopt);
  EXPECT_NE(doc->find(R"("values":null,"sensitive_values":null,"errors":["failed to marshal )"
                      R"(resource values: )" +
                      limit + "\"]"),
            std::string::npos)
      << doc->substr(0, 400);

  // An output has no "errors" list in the document, so the same excess is accepted by the update
  // and then fails MarshalAsJSON as a whole.
  ASSERT_TRUE(
      d->UpdateFromAppliedChangeDescription(Output("k-o", "o", lists(510, dynval::StringVal("x"))))
          .has_value());
  EXPECT_EQ(d->MarshalAsJSON().error().Message(),
            R"(failed to marshal output value "o": )" + limit);
  // Replaces the list that is too deep, so that the failure checked next can only come from "t".
  ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(Output("k-o", "o", dynval::True())));
  // As a value this nests only 255 levels; it is the 510 levels of its type that do not fit.
  ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(Output("k-t", "t", tuples(255))));
  EXPECT_EQ(d->MarshalAsJSON().error().Message(),
            R"(failed to marshal output value "t": its type nests deeper than the 509 levels )"
            R"(that fit at its place in the document within the JSON depth limit of 512)");
}

// The map keys of the state play no part: the output stored under "ignored-2" is removed by "o1",
// the key inside its description.
TEST(FromProtoStackState, FilesEntriesUnderTheirOwnKey) {
  ::zvstacksagent1::StackState state;
  (*state.mutable_descriptions())["ignored-1"] = Component("c1", "component.a", "component.a");
  (*state.mutable_descriptions())["ignored-2"] = Output("o1", "out", dynval::StringVal("v"));
  auto d = FromProtoStackState(state, Fixture(), {1, 9, 0});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(
      *(*d)->MarshalAsJSON(),
      ExpandCorrelators(
          R"({"format_version":1,"zorvane_version":"1.9.0","components":[{"address":"component.a","component_address":"component.a","instance_correlator":"<I:component.a>","component_correlator":"<C:component.a>"}],"resource_instances":[],"outputs":{"out":{"type":"string","value":"v","sensitive_values":false}}})"));
  (*d)->RemoveObjectByKey("o1");
  EXPECT_NE((*d)->MarshalAsJSON()->find(R"("outputs":{})"), std::string::npos);

  (*state.mutable_descriptions())["ignored-2"]
      .mutable_output_value()
      ->mutable_new_value()
      ->set_msgpack("\xc1");
  // One entry that cannot be decoded fails the whole load instead of being skipped.
  EXPECT_FALSE(FromProtoStackState(state, Fixture(), {1, 9, 0}).has_value());
}

// Updates on one thread while another writes the documents: every document parses.
TEST(StateDescription, ConcurrentUpdatesAndSerialization) {
  auto d = New();
  // The thread is declared after d, so it is destroyed, and thereby joined, before the description
  // it uses.
  std::jthread writer([&] {
    for (int i = 0; i < 300; ++i) {
      // With 40 keys for 300 updates, later rounds mix replacing and adding: i = 41 replaces r.1
      // under "k1", while i = 40 adds under "k0", which i = 0 had removed.
      const std::string key = "k" + std::to_string(i % 40);
      // A failed ASSERT returns from the lambda, so it ends the writer and not the test body.
      ASSERT_TRUE(d->UpdateFromAppliedChangeDescription(Resource(
          key, "component.a", "r." + std::to_string(i), "", pb::MANAGED, "p", RVal("i", "s"))));
      if (i % 7 == 0) d->RemoveObjectByKey(key);
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Which objects a document holds depends on timing, so only its being well formed is checked.
    auto doc = d->MarshalAsJSON();
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(json::Document::Parse(*doc).has_value());
    (void)d->ResourceSummary().MarshalAsJSON();
  }
}

}  // namespace
}  // namespace zvk::stacks::statedesc
