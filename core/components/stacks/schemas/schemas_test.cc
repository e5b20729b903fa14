/*
 * Checks the types and the sensitive paths derived from one small provider schema built in memory.
 * Fixture supplies that schema to both tests; the first compares derived types as JSON text or
 * error text, the second walks values shaped like the schema and compares the paths found, order
 * included.
 */
#include "core/components/stacks/schemas/schemas.h"

#include <gtest/gtest.h>

#include "lib/dynval/json.h"

namespace zvk::stacks::schemas {
namespace {

using dynval::Type;

// Folds success and failure into one string, so that a single comparison covers both the derived
// type and the error message.
std::string TypeJSON(const Result<Type>& t) {
  if (!t) return "error: " + t.error().Message();
  auto j = dynval::MarshalTypeJSON(*t);
  return j ? *j : "bad type";
}

// The type is given as JSON text, so a plain string type is passed with its own quotes. The
// returned pointer belongs to the block.
Schema::Attribute* Attr(Schema::Block* b, std::string name, std::string type,
                        bool sensitive = false) {
  auto* a = b->add_attributes();
  a->set_name(std::move(name));
  a->set_type(std::move(type));
  a->set_sensitive(sensitive);
  return a;
}

// A provider "p" whose managed resource "r" has a sensitive attribute "a", a LIST block "rule"
// with a sensitive "note", a GROUP block "g" and a nested attribute type "n" (SET of objects
// with a sensitive "k"); its data resource "d" has a schema without a block.
Schemas Fixture() {
  ProviderSchema p;
  Schema r;
  Attr(r.mutable_block(), "a", "\"string\"", true);
  // This attribute gets no JSON type, which makes the type derivation fall back to its nested
  // type.
  auto* n = r.mutable_block()->add_attributes();
  n->set_name("n");
  n->mutable_nested_type()->set_nesting(Schema::Object::SET);
  auto* k = n->mutable_nested_type()->add_attributes();
  k->set_name("k");
  k->set_type("\"string\"");
  k->set_sensitive(true);
  auto* rule = r.mutable_block()->add_block_types();
  rule->set_type_name("rule");
  rule->set_nesting(Schema::NestedBlock::LIST);
  Attr(rule->mutable_block(), "note", "\"string\"", true);
  auto* g = r.mutable_block()->add_block_types();
  g->set_type_name("g");
  g->set_nesting(Schema::NestedBlock::GROUP);
  // Not sensitive, so the group block takes part in the type but must not show up among the
  // sensitive paths.
  Attr(g->mutable_block(), "x", "\"number\"");
  (*p.mutable_managed_resource_types())["r"] = r;
  (*p.mutable_data_resource_types())["d"] = Schema();
  (*(*p.mutable_action_types())["act"].mutable_schema()->mutable_block()->add_attributes())
      .set_name("only_name");
  return Schemas({{"p", p}});
}

TEST(Schemas, TypesOfResourcesAndActions) {
  const Schemas s = Fixture();
  // The object's attributes come out in name order (a, g, n, rule), not in the order in which
  // Fixture adds them. The GROUP block is a bare object, while the LIST block is wrapped in a
  // list.
  EXPECT_EQ(
      TypeJSON(s.TypeForResource("p", "r", "managed")),
      R"(["object",{"a":"string","g":["object",{"x":"number"}],"n":["set",["object",{"k":"string"}]],"rule":["list",["object",{"note":"string"}]]}])");
  // The data resource is found but its schema has no block, hence an empty object and no error.
  EXPECT_EQ(TypeJSON(s.TypeForResource("p", "d", "data")), R"(["object",{}])");
  EXPECT_EQ(TypeJSON(s.TypeForResource("p", "r", "unknown")),
            "error: could not find schema for provider p, resource type r, resource mode unknown");
  EXPECT_EQ(TypeJSON(Schemas().TypeForResource("p", "r", "managed")),
            "error: could not find schema for provider p, resource type r, resource mode managed");
  // An attribute with neither a type nor a nested type has the absent type.
  EXPECT_TRUE(s.TypeForAction("p", "act")->AttributeType("only_name")->IsNone());
  EXPECT_EQ(TypeJSON(s.TypeForAction("p", "nope")),
            "error: could not find schema for provider p, action nope");
  EXPECT_NE(s.SchemaForResource("p", "r", "managed"), nullptr);
  // "r" exists only as a managed resource; the two modes are looked up in separate maps.
  EXPECT_EQ(s.SchemaForResource("p", "r", "data"), nullptr);
  EXPECT_NE(s.SchemaForAction("p", "act"), nullptr);

  // The type text is well-formed JSON but names no type, so the error has to travel up from the
  // attribute to the whole schema.
  Schema bad;
  Attr(bad.mutable_block(), "a", "[\"nope\"]");
  EXPECT_FALSE(impliedTypeFromProto(&bad).has_value());
}

TEST(Schemas, SensitivePathsDeclaredByTheSchema) {
  const Schemas s = Fixture();
  const Schema::Block& block = s.SchemaForResource("p", "r", "managed")->block();
  const auto S = [](std::string_view v) { return dynval::StringVal(v); };
  const auto rule = [&](std::string_view note) { return dynval::ObjectVal({{"note", S(note)}}); };
  const dynval::Value n = dynval::SetVal({dynval::ObjectVal({{"k", S("k1")}})});
  const dynval::Value g = dynval::ObjectVal({{"x", dynval::NumberIntVal(1)}});
  const dynval::Value v = dynval::ObjectVal(
      {{"a", S("a")}, {"g", g}, {"n", n}, {"rule", dynval::ListVal({rule("1"), rule("2")})}});
  // A non-empty base shows that each path found begins with the path passed in.
  const dynval::Path base = {dynval::PathStep::Attr("root")};
  const auto got = SensitivePathValueMarks(block, v, base);
  std::vector<std::string> paths;
  for (const auto& p : got) {
    paths.push_back(dynval::PathString(p.path));
    EXPECT_EQ(p.marks, dynval::MarkSet{dynval::kSensitive});
  }
  // The block's own attribute "a" comes first, then the nested attribute type, then the block
  // elements by index. A set element is indexed by its own value, a list element by its number.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       dynval::PathString({base[0], dynval::PathStep::Attr("a")}),
                       dynval::PathString({base[0], dynval::PathStep::Attr("n"),
                                           dynval::PathStep::Index(n.AsValueSlice()[0]),
                                           dynval::PathStep::Attr("k")}),
                       dynval::PathString({base[0], dynval::PathStep::Attr("rule"),
                                           dynval::PathStep::Index(dynval::NumberIntVal(0)),
                                           dynval::PathStep::Attr("note")}),
                       dynval::PathString({base[0], dynval::PathStep::Attr("rule"),
                                           dynval::PathStep::Index(dynval::NumberIntVal(1)),
                                           dynval::PathStep::Attr("note")}),
                   }));
  // The walk extends copies, so the caller's base path keeps its single step.
  EXPECT_EQ(base.size(), 1u);

  // With "n" and "rule" null there are no elements to visit, which leaves only the path of "a".
  const dynval::Value null_rule =
      dynval::ObjectVal({{"a", S("a")},
                         {"g", g},
                         {"n", dynval::NullVal(n.Type())},
                         {"rule", dynval::NullVal(Type::List(rule("x").Type()))}});
  EXPECT_EQ(SensitivePathValueMarks(block, null_rule, {}).size(), 1u);
}

}  // namespace
}  // namespace zvk::stacks::schemas
