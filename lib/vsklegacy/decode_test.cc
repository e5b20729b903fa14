/*
 * Tests DecodeObject from source text to filled records, and with it key matching, tag options,
 * range checks and the depth limit. Load imitates a module loader: it parses a text, lets Blocks
 * pick the items of one block type, takes map keys from Label and fills each record with
 * DecodeBlock. The other tests decode a whole parsed file, or a tree built by hand, straight into
 * a target. Blocks, DecodeBlock and Load return values, so they report with EXPECT, as the ASSERT
 * macros need a function returning void; they therefore go on after a failure.
 */
#include "lib/vsklegacy/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/vsklegacy/strconv/strconv.h"
#include "lib/vsklegacy/vsk.h"

namespace zvk::vsklegacy {
namespace {

using nlohmann::json;
using record::Field;

// The block records the legacy module loader reads legacy module files into.
struct ZorvaneBlock {
  std::string RequiredVersion;
  json RequiredProviders;
  // The class already has a static function Fields, so the member needs another name; the record
  // still knows it as Fields. The tag gives no key, just the option after the comma.
  std::vector<std::string> Fields_;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("RequiredVersion", &ZorvaneBlock::RequiredVersion, R"(vsk:"required_version")"),
        Field("RequiredProviders", &ZorvaneBlock::RequiredProviders, R"(vsk:"required_providers")"),
        Field("Fields", &ZorvaneBlock::Fields_, R"(vsk:",decodedFields")"));
  }
  // Compares member by member, which lets a test check a whole Module with one EXPECT_EQ.
  bool operator==(const ZorvaneBlock&) const = default;
};
// Default and Description have no tag, so their own names serve as keys. Fields_ collects own
// names too, so the key type is listed there as Type.
struct VariableBlock {
  std::string Type;
  json Default;
  std::string Description;
  std::vector<std::string> Fields_;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Type", &VariableBlock::Type, R"(vsk:"type")"),
                           Field("Default", &VariableBlock::Default),
                           Field("Description", &VariableBlock::Description),
                           Field("Fields", &VariableBlock::Fields_, R"(vsk:",decodedFields")"));
  }
  bool operator==(const VariableBlock&) const = default;
};
struct OutputBlock {
  std::string Description;
  // Stays false when the block has no such key, since DecodeBlock starts from a new record.
  bool Sensitive = false;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Description", &OutputBlock::Description),
                           Field("Sensitive", &OutputBlock::Sensitive));
  }
  bool operator==(const OutputBlock&) const = default;
};
struct ResourceBlock {
  std::string Provider;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Provider", &ResourceBlock::Provider));
  }
  bool operator==(const ResourceBlock&) const = default;
};
struct ModuleBlock {
  std::string Source;
  std::string Version;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Source", &ModuleBlock::Source),
                           Field("Version", &ModuleBlock::Version));
  }
  bool operator==(const ModuleBlock&) const = default;
};
// A key without a field, such as alias in the provider block, is passed over and causes no
// failure.
struct ProviderBlock {
  std::string Version;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Version", &ProviderBlock::Version));
  }
  bool operator==(const ProviderBlock&) const = default;
};

struct Module {
  std::map<std::string, ZorvaneBlock> zorvane;  // by position text, there are no labels
  std::map<std::string, VariableBlock> variables;
  std::map<std::string, OutputBlock> outputs;
  std::map<std::string, ResourceBlock> resources;  // "type.name", data as "data.type.name"
  std::map<std::string, ModuleBlock> modules;
  std::map<std::string, ProviderBlock> providers;
  bool operator==(const Module&) const = default;
};

// What the legacy module loader does before decoding: select items by block type and, for the
// JSON form, turn flattened keys beyond the block's labels back into nested objects.
std::vector<ast::ObjectItemPtr> Blocks(const ast::ObjectListPtr& root, const std::string& type,
                                       std::size_t labels) {
  std::vector<ast::ObjectItemPtr> out;
  // Letter case doesn't matter here, so VARIABLE and variable items both come back. The type key
  // is gone from the result: variable "tags" is left with one key, its label.
  ast::ObjectListPtr selected = root->Filter({type}).value();
  for (auto item : selected->Items) {
    // Without a key there is no label to read, and front() below needs at least one.
    if (labels > 0 && item->Keys.empty()) continue;
    // Each round moves the last key back into an object of its own. The item for the variable
    // nested arrives with the keys nested, default, a and the value {b: 1.5}. With one label, the
    // first round leaves nested, default with {a: {b: 1.5}}, and the second leaves nested with
    // {default: {a: {b: 1.5}}}. The test on labels comes first because an item with no keys has no
    // front.
    while (labels > 0 && item->Keys.front()->Token.JSON && item->Keys.size() > labels) {
      auto inner = std::make_shared<ast::ObjectItem>();
      inner->Keys.push_back(item->Keys.back());
      inner->Val = item->Val;
      auto obj = std::make_shared<ast::ObjectType>();
      obj->List = std::make_shared<ast::ObjectList>();
      obj->List->Add(inner);
      // Items are held by pointer and may have other holders, so the keys are shortened on a copy.
      auto rebuilt = std::make_shared<ast::ObjectItem>(*item);
      rebuilt->Keys.pop_back();
      rebuilt->Val = obj;
      item = rebuilt;
    }
    // Native items are never rebuilt, so a block written with too many labels shows up here.
    EXPECT_EQ(item->Keys.size(), labels);
    out.push_back(item);
  }
  return out;
}

// Gives the text of key i. The index isn't checked, so i must be below the number of keys, and
// std::get throws if the key's token holds something other than text.
std::string Label(const ast::ObjectItemPtr& item, std::size_t i) {
  auto v = item->Keys.ToVector()[i]->Token.Value();
  return std::get<std::string>(v.value());
}

// Hands over just the item's value, so the labels stay out of the decoding and the caller reads
// them with Label. After a failure the record comes back as far as it was filled.
template <class R>
R DecodeBlock(const ast::ObjectItemPtr& item) {
  R r;
  auto res = DecodeObject(&r, item->Val);
  EXPECT_TRUE(res.has_value()) << res.error().Message();
  return r;
}

Module Load(std::string_view src) {
  auto f = Parse(src);
  EXPECT_TRUE(f.has_value()) << f.error().Message();
  // EXPECT doesn't leave the function, and *f below needs a parsed file.
  if (!f) return {};
  auto root = ast::As<ast::ObjectList>((*f)->Node);
  Module m;
  // These blocks share one map key, so with several of them the last one decoded stays.
  for (const auto& item : Blocks(root, "zorvane", 0)) {
    m.zorvane["zorvane"] = DecodeBlock<ZorvaneBlock>(item);
  }
  // A repeated label replaces the earlier record as a whole; nothing is merged.
  for (const auto& item : Blocks(root, "variable", 1)) {
    m.variables[Label(item, 0)] = DecodeBlock<VariableBlock>(item);
  }
  for (const auto& item : Blocks(root, "output", 1)) {
    m.outputs[Label(item, 0)] = DecodeBlock<OutputBlock>(item);
  }
  for (const auto& item : Blocks(root, "resource", 2)) {
    m.resources[Label(item, 0) + "." + Label(item, 1)] = DecodeBlock<ResourceBlock>(item);
  }
  // The prefix keeps a data block apart from a resource of the same type and name, as both go into
  // one map.
  for (const auto& item : Blocks(root, "data", 2)) {
    m.resources["data." + Label(item, 0) + "." + Label(item, 1)] = DecodeBlock<ResourceBlock>(item);
  }
  for (const auto& item : Blocks(root, "module", 1)) {
    m.modules[Label(item, 0)] = DecodeBlock<ModuleBlock>(item);
  }
  for (const auto& item : Blocks(root, "provider", 1)) {
    m.providers[Label(item, 0)] = DecodeBlock<ProviderBlock>(item);
  }
  return m;
}

// Loads the same module in both forms and compares each with one expected value. The texts vary
// the letter case of block types and keys and leave some keys out, so default values are checked
// as well.
TEST(DecodeObject, ModuleBlocksAlikeInBothForms) {
  Module native = Load(R"(
zorvane {
  required_version = ">= 0.12"
}
VARIABLE "region" {
  type        = "string"
  default     = "us"
  DESCRIPTION = "Where"
}
variable "tags" {
  default = { a = "1", b = 2 }
}
variable "nested" {
  default = { a = { b = 1.5 } }
}
variable "list" {
  default = ["x", 1]
}
output "ip" {
  Description = "addr"
  SENSITIVE   = true
}
resource "aws_instance" "a" {
  provider = "aws.west"
}
data "aws_ami" "b" {}
module "m" {
  source  = "./m"
  Version = "1.0"
}
provider "aws" {
  version = "~> 2.0"
  alias   = "ignored"
}
)");
  // The labels are nested objects in this form, and parsing joins them into keys: data, aws_ami
  // and b end up on one item. Its empty object has to survive that step, or the block would be
  // missing from the result.
  Module from_json = Load(R"({
  "zorvane": {"required_version": ">= 0.12"},
  "VARIABLE": {"region": {"type": "string", "default": "us", "DESCRIPTION": "Where"}},
  "variable": {
    "tags": {"default": {"a": "1", "b": 2}},
    "nested": {"default": {"a": {"b": 1.5}}},
    "list": {"default": ["x", 1]}
  },
  "output": {"ip": {"Description": "addr", "SENSITIVE": true}},
  "resource": {"aws_instance": {"a": {"provider": "aws.west"}}},
  "data": {"aws_ami": {"b": {}}},
  "module": {"m": {"source": "./m", "Version": "1.0"}},
  "provider": {"aws": {"version": "~> 2.0", "alias": "ignored"}}
})");

  Module want;
  // RequiredProviders has no key in the source and keeps the null that a json value starts with.
  want.zorvane["zorvane"] = {">= 0.12", nullptr, {"RequiredVersion"}};
  want.variables["region"] = {"string", "us", "Where", {"Default", "Description", "Type"}};
  // An object inside a block comes out as a list of maps, one entry each.
  want.variables["tags"] = {"", json::parse(R"([{"a": "1"}, {"b": 2}])"), "", {"Default"}};
  // Each object level gets its own list, so the inner {b: 1.5} is wrapped again inside the map for
  // a.
  want.variables["nested"] = {"", json::parse(R"([{"a": [{"b": 1.5}]}])"), "", {"Default"}};
  // A list in the source stays as it is and gets no second list around it.
  want.variables["list"] = {"", json::parse(R"(["x", 1])"), "", {"Default"}};
  want.outputs["ip"] = {"addr", true};
  want.resources["aws_instance.a"] = {"aws.west"};
  want.resources["data.aws_ami.b"] = {""};
  want.modules["m"] = {"./m", "1.0"};
  want.providers["aws"] = {"~> 2.0"};
  EXPECT_EQ(native, want);
  EXPECT_EQ(from_json, want);
  // Comparing json values treats 2 and 2.0 as equal, so the text is what proves that b came out as
  // an integer.
  EXPECT_EQ(native.variables["tags"].Default.dump(), R"([{"a":"1"},{"b":2}])");
}

// Scalar targets of several widths, plus two types the decoder refuses. U and IntKeys still
// compile as fields: one gets the kind kOther, the other a map kind with string_keys false. They
// fail only when the source has the key u or m, so the other fields can be decoded without them.
struct Scalars {
  int I = 0;
  std::int64_t L = 0;
  double D = 0;
  float F = 0;
  std::string S;
  bool B = false;
  std::optional<int> O;
  std::uint8_t U = 0;
  std::map<int, int> IntKeys;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("I", &Scalars::I, R"(vsk:"i")"), Field("L", &Scalars::L, R"(vsk:"l")"),
        Field("D", &Scalars::D, R"(vsk:"d")"), Field("F", &Scalars::F, R"(vsk:"f")"),
        Field("S", &Scalars::S, R"(vsk:"s")"), Field("B", &Scalars::B, R"(vsk:"b")"),
        Field("O", &Scalars::O, R"(vsk:"o")"), Field("U", &Scalars::U, R"(vsk:"u")"),
        Field("IntKeys", &Scalars::IntKeys, R"(vsk:"m")"));
  }
};

// Joins both steps, so a failed parse and a failed decode reach the caller alike.
Result<void> DecodeText(Scalars* s, std::string_view src) {
  auto f = Parse(src);
  if (!f) return Fail(f.error());
  return DecodeObject(s, *f);
}

TEST(DecodeObject, Scalars) {
  Scalars s;
  // The text 0x10 is read with its base prefix as 16, and the number 12 goes into the string field
  // as written. The value for l is the largest signed 64-bit integer; passing it through a double
  // would round it.
  ASSERT_TRUE(DecodeText(&s, R"(
i = "0x10"
l = 9223372036854775807
d = 2
f = 1.5
s = 12
b = true
o = -3
)")
                  .has_value());
  EXPECT_EQ(s.I, 16);
  EXPECT_EQ(s.L, 9223372036854775807);
  EXPECT_EQ(s.D, 2.0);
  // 1.5 has an exact binary form, so plain equality works for the float.
  EXPECT_EQ(s.F, 1.5f);
  EXPECT_EQ(s.S, "12");
  EXPECT_TRUE(s.B);
  EXPECT_EQ(s.O, -3);

  // The heredoc keeps the line break before its end marker. The text -0b11 is a signed binary
  // number: -(2 + 1) = -3.
  ASSERT_TRUE(DecodeText(&s, "s = <<EOF\nhi\nEOF\ni = \"-0b11\"\n").has_value());
  EXPECT_EQ(s.S, "hi\n");
  EXPECT_EQ(s.I, -3);
}

TEST(DecodeObject, Failures) {
  struct Case {
    std::string_view src, error;
  };
  // Where a position is given, it is that of the value: in i = 1.5 the 1 stands in column 5. In m
  // { a = 1 } the brace is in column 3, and column 5 is the inner key a. 3000000000 exceeds the
  // 32-bit maximum 2147483647 and would wrap to 3000000000 - 4294967296 = -1294967296.
  for (const Case& c : std::initializer_list<Case>{
           {"i = 1.5", "At 1:5: root.i: unknown type *ast.LiteralType"},
           {"s = true", "At 1:5: root.s: unknown type for string *ast.LiteralType"},
           {"s = [1]", "At 1:5: root.s: unknown type for string *ast.ListType"},
           {"b = 1", "At 1:5: root.b: unknown type *ast.LiteralType"},
           {R"(d = "1")", "At 1:5: root.d: unknown type *ast.LiteralType"},
           {"u = 1", "At 1:5: root.u: unknown kind to decode into: unsigned char"},
           {"m { a = 1 }", "At 1:5: root.m: map must have string keys"},
           // A value that does not fit the target fails instead of wrapping.
           {"i = 3000000000", R"(parsing "3000000000": value out of range)"},
           {R"(i = "-2147483649")", R"(parsing "-2147483649": value out of range)"},
           {"l = 9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
           {R"(i = "x")", R"(parsing "x": invalid syntax)"},
           {R"(s = "\400")", R"(unquote "\400" err: invalid syntax)"},
           {R"(o = "x")", R"(parsing "x": invalid syntax)"},
       }) {
    SCOPED_TRACE(c.src);
    // A new record for each case, so the check on O can't see a value left by an earlier one.
    Scalars s;
    auto r = DecodeText(&s, c.src);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_FALSE(s.O.has_value());  // set only when its value decodes
  }
  // The pointer needs a type, as T can't be deduced from a bare nullptr. The node is null too, and
  // the message shows that the target is looked at first.
  Scalars* none = nullptr;
  EXPECT_EQ(DecodeObject(none, nullptr).error().Message(), "result must be a pointer");
  Scalars s;
  // Both ends of the 32-bit range still fit.
  EXPECT_TRUE(DecodeText(&s, "i = 2147483647").has_value());
  EXPECT_EQ(s.I, 2147483647);
  EXPECT_TRUE(DecodeText(&s, "i = -2147483648").has_value());
  EXPECT_EQ(s.I, -2147483648);
}

// Name takes the first key of the item, not a value inside it. For thing "a" that is a, because
// the key thing has been used up by then.
struct Thing {
  std::string Name;
  int V = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", &Thing::Name, R"(vsk:",key")"), Field("V", &Thing::V));
  }
  bool operator==(const Thing&) const = default;
};
struct Things {
  std::vector<Thing> Thing_;
  std::map<std::string, json> Settings;
  ast::NodePtr Raw;
  json Any;
  std::map<std::string, std::vector<token::Pos>> Unused;
  // Skipped has the tag value - and shares the member Any, so Any must still hold the value of the
  // key any afterwards.
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Thing", &Things::Thing_, R"(vsk:"thing")"), Field("Settings", &Things::Settings),
        Field("Raw", &Things::Raw, R"(vsk:"raw")"), Field("Any", &Things::Any, R"(vsk:"any")"),
        Field("Skipped", &Things::Any, R"(vsk:"-")"),
        Field("Unused", &Things::Unused, R"(vsk:",unusedKeyPositions")"));
  }
};

TEST(DecodeObject, ListsMapsKeysAndSlots) {
  auto f = Parse(R"(thing "a" { v = 1 }
thing "b" { V = 2 }
settings { x = "y", n = [1, 2] }
raw = [1]
any = { k = 1 }
extra = 1
)");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  Things t;
  auto r = DecodeObject(&t, *f);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(t.Thing_, ::testing::ElementsAre(Thing{"a", 1}, Thing{"b", 2}));
  // The map sorts its keys, so n comes before x whatever the source order.
  EXPECT_EQ(json(t.Settings).dump(), R"({"n":[1,2],"x":"y"})");
  ASSERT_NE(ast::As<ast::ListType>(t.Raw), nullptr);
  EXPECT_EQ(t.Any.dump(), R"([{"k":1}])");
  // The other four key names belong to fields, which leaves extra, on the sixth line of the text.
  ASSERT_EQ(t.Unused.size(), 1u);
  EXPECT_EQ(t.Unused["extra"].at(0).String(), "6:1");

  // An object decoded into a dynamic value at the top is one map.
  json top;
  ASSERT_TRUE(DecodeObject(&top, Parse("a = 1\nb = { c = \"d\" }").value()).has_value());
  EXPECT_EQ(top.dump(), R"({"a":1,"b":[{"c":"d"}]})");

  // A "key" field needs an item to take it from.
  Thing alone;
  EXPECT_EQ(DecodeObject(&alone, Parse("v = 1").value()).error().Message(),
            "At 1:1: root: Name asked for 'key', impossible");
}

TEST(DecodeObject, FlattenedJSONItemsExpandIntoRecords) {
  // {"thing": {"a": {"v": 1}}} flattens to one item with the keys thing and a.
  auto f = Parse(R"({"thing": {"a": {"v": 1}, "b": {"v": 2}}})");
  ASSERT_TRUE(f.has_value());
  std::vector<Thing> things;
  ASSERT_TRUE(DecodeObject(&things, *f).has_value());
  // Decoding straight into a list makes one element per root item, so the first key is thing both
  // times. What is left under it is a or b, not v, so V stays 0.
  EXPECT_THAT(things, ::testing::ElementsAre(Thing{"thing", 0}, Thing{"thing", 0}));
  Things t;
  // Here the field Thing uses up the key thing, which leaves a and b as first keys and brings v
  // within reach of V.
  ASSERT_TRUE(DecodeObject(&t, *f).has_value());
  EXPECT_THAT(t.Thing_, ::testing::ElementsAre(Thing{"a", 1}, Thing{"b", 2}));
}

TEST(DecodeObject, DeepTreesEndInAnErrorNotACrash) {
  // A value nested 300 levels deep decodes.
  std::string ok = "any = ";
  for (int i = 0; i < 300; ++i) ok += "{ a = ";
  ok += "1";
  for (int i = 0; i < 300; ++i) ok += " }";
  Things t;
  auto r = DecodeObject(&t, Parse(ok).value());
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  std::string deeper = "any = ";
  // This text must still parse, as value() needs a result, so the refusal comes from the decoder.
  for (int i = 0; i < 999; ++i) deeper += "{ a = ";
  deeper += "1";
  for (int i = 0; i < 999; ++i) deeper += " }";
  r = DecodeObject(&t, Parse(deeper).value());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("At 1:"));
  EXPECT_THAT(r.error().Message(), ::testing::EndsWith(": value nested too deeply"));

  // Deeper trees fail, such as one built deeper than any parse gives (as label recovery of a very
  // long flattened key list would).
  auto leaf = std::make_shared<ast::LiteralType>();
  leaf->Token.Type = token::NUMBER;
  leaf->Token.Text = "1";
  ast::NodePtr node = leaf;
  // Builds from the inside out: each round wraps the node so far in one more object with the key
  // a.
  for (int i = 0; i < 5000; ++i) {
    auto item = std::make_shared<ast::ObjectItem>();
    item->Keys.push_back(std::make_shared<ast::ObjectKey>(token::Token{token::IDENT, {}, "a"}));
    item->Val = node;
    auto obj = std::make_shared<ast::ObjectType>();
    obj->List = std::make_shared<ast::ObjectList>();
    obj->List->Add(item);
    node = obj;
  }
  json deep;
  auto d = DecodeObject(&deep, node);
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().Message(), ::testing::HasSubstr("value nested too deeply"));
}

}  // namespace
}  // namespace zvk::vsklegacy
