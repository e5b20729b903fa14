/*
 * Checks a codec that moves data between C++ structs and VSK configuration text, driven by the tag
 * strings each struct lists in Fields(). Source text goes through parse into a file whose body
 * DecodeBody spreads over the fields, while EncodeIntoBody writes the fields into a writable body
 * that is then compared as text. The fixture structs stand just above the tests that use them, and
 * their C++ types matter as much as their tags, since pointers, optionals, vectors and maps decide
 * what may be absent. Bad input comes back as a list of diagnostics, whereas a faulty struct
 * declaration ends the process.
 */
#include "lib/vsk/vskrecord/vskrecord.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::vskrecord {
namespace {

namespace dv = zvk::dynval;
using record::Field;

// Records shaped like the policy engine's configuration file.
struct PolicyConfig {
  // A label tag ties the field to the block header, so "p1" is read from and written to policy
  // "p1" rather than an attribute in the body.
  std::string Name;
  std::string EnforcementLevel;
  // The optional tag lets decoding accept a policy without source. Encoding still writes an empty
  // string as source = "", because a plain std::string has no unset state.
  std::string Source;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Name", &PolicyConfig::Name, R"(vsk:"name,label")"),
        Field("EnforcementLevel", &PolicyConfig::EnforcementLevel, R"(vsk:"enforcement_level")"),
        Field("Source", &PolicyConfig::Source, R"(vsk:"source,optional")"));
  }
  bool operator==(const PolicyConfig&) const = default;
};

// Two label fields give two header labels in the order of Fields(): Kind "plugin" and Name "lib"
// become import "plugin" "lib". Swapping the two entries would swap the labels.
struct Import {
  std::string Kind, Name;
  // An empty std::optional is left out when encoding, unlike an empty string, so an import with
  // all three unset is written with an empty body.
  std::optional<std::string> Source, Format;
  std::optional<std::map<std::string, std::string>> Config;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Kind", &Import::Kind, R"(vsk:"kind,label")"),
                           Field("Name", &Import::Name, R"(vsk:"name,label")"),
                           Field("Source", &Import::Source, R"(vsk:"source,optional")"),
                           Field("Format", &Import::Format, R"(vsk:"format,optional")"),
                           Field("Config", &Import::Config, R"(vsk:"config,optional")"));
  }
  bool operator==(const Import&) const = default;
};

struct Engine {
  std::map<std::string, bool> Features;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Features", &Engine::Features, R"(vsk:"features")"));
  }
  bool operator==(const Engine&) const = default;
};

struct ParamConfig {
  std::string Param;
  dv::Value Value;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Param", &ParamConfig::Param, R"(vsk:"param,label")"),
                           Field("Value", &ParamConfig::Value, R"(vsk:"value")"));
  }
  // Value is compared through RawEquals, so this operator is written by hand instead of defaulted
  // like the others.
  bool operator==(const ParamConfig& o) const {
    return Param == o.Param && Value.RawEquals(o.Value);
  }
};

// The member type sets how many blocks are accepted: a vector takes any number, including none,
// and the shared_ptr stays null when there is no pravik block.
struct Config {
  std::vector<PolicyConfig> Policies;
  std::vector<Import> Imports;
  std::shared_ptr<Engine> Pravik;
  std::vector<ParamConfig> Params;
  // Collects the attributes and blocks that no other tag claims, so unknown content does not
  // produce diagnostics.
  vsk::BodyPtr Remain;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Policies", &Config::Policies, R"(vsk:"policy,block")"),
                           Field("Imports", &Config::Imports, R"(vsk:"import,block")"),
                           Field("Pravik", &Config::Pravik, R"(vsk:"pravik,block")"),
                           Field("Params", &Config::Params, R"(vsk:"param,block")"),
                           Field("Remain", &Config::Remain, R"(vsk:",remain")"));
  }
};

// The name "t.vsk" and the start position appear in every range string the tests expect, so
// changing either breaks those checks. A syntax error fails the test through EXPECT but does not
// stop it.
std::shared_ptr<vsk::File> parse(std::string_view src) {
  auto [file, diags] = vsksyntax::ParseConfig(src, "t.vsk", vsk::InitialPos);
  EXPECT_FALSE(diags.HasErrors()) << diags.Error();
  return file;
}

// Keeps the order of the diagnostics, so comparing the result also checks the order in which they
// were reported. Ranges are not included and are checked separately.
std::vector<std::string> summaries(const vsk::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(d->Summary + ": " + d->Detail);
  return out;
}

TEST(Codec, PolicyEngineConfigurationRoundTrips) {
  Config cfg;
  cfg.Policies = {{"p1", "advisory", ""}, {"p2", "mandatory", "./p2.rego"}};
  // The key with a space and the value with a quote exercise quoting: "b c" must be written as a
  // quoted key and y"z with an escape, while the key a stays bare.
  cfg.Imports = {{"plugin", "lib", "./lib", std::nullopt,
                  std::map<std::string, std::string>{{"a", "x"}, {"b c", "y\"z"}}},
                 {"module", "bare", std::nullopt, std::nullopt, std::nullopt}};
  cfg.Pravik = std::make_shared<Engine>(Engine{{{"feature-one", true}, {"two", false}}});
  // A default-constructed dv::Value is null. It is written as value = null rather than skipped,
  // and must decode to null again.
  cfg.Params = {{"limits", dv::ObjectVal({{"max", dv::NumberIntVal(3)},
                                          {"names", dv::TupleVal({dv::StringVal("a")})}})},
                {"unset", dv::Value()}};

  auto file = vskwrite::NewEmptyFile();
  EncodeIntoBody(cfg, *file->Body());
  std::string text;
  // The callback returns how many bytes it took. It appends, so the text may arrive in several
  // pieces, and the total in r.N is then checked against the whole length.
  vskwrite::WriteResult r = file->WriteTo([&](std::string_view b) -> Result<size_t> {
    text.append(b);
    return b.size();
  });
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.N, static_cast<int64_t>(text.size()));
  // The raw string starts with a newline, so the output is expected to open with a blank line.
  // Blocks from one field follow each other directly, while a blank line separates the blocks of
  // different fields. Equal signs line up within a body: source is padded to the width of
  // enforcement_level.
  EXPECT_EQ(text, R"(
policy "p1" {
  enforcement_level = "advisory"
  source            = ""
}
policy "p2" {
  enforcement_level = "mandatory"
  source            = "./p2.rego"
}

import "plugin" "lib" {
  source = "./lib"
  config = {
    a     = "x"
    "b c" = "y\"z"
  }
}
import "module" "bare" {
}

pravik {
  features = {
    feature-one = true
    two         = false
  }
}

param "limits" {
  value = {
    max   = 3
    names = ["a"]
  }
}
param "unset" {
  value = null
}
)");

  Config back;
  auto diags = DecodeBody(parse(text)->Body, nullptr, &back);
  EXPECT_TRUE(diags.empty()) << diags.Error();
  EXPECT_EQ(back.Policies, cfg.Policies);
  EXPECT_EQ(back.Imports, cfg.Imports);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(back.Pravik, nullptr);
  EXPECT_EQ(*back.Pravik, *cfg.Pravik);
  ASSERT_EQ(back.Params.size(), 2u);
  EXPECT_EQ(back.Params[0], cfg.Params[0]);
  EXPECT_EQ(back.Params[1].Param, "unset");
  EXPECT_TRUE(back.Params[1].Value.IsNull());
  // Remain is set even though every block in the text was claimed by another field, so non-null
  // does not mean that something was left over.
  ASSERT_NE(back.Remain, nullptr);
}

// Policy "b" omits the optional source, and both other and extra match no tag in Config; neither
// case may raise a diagnostic.
TEST(Decode, ListsPointersAndRemainingContent) {
  Config cfg;
  auto diags = DecodeBody(parse(R"(
policy "a" {
  enforcement_level = "advisory"
}
policy "b" {
  enforcement_level = "mandatory"
}
other "x" {
}
extra = 1
)")
                              ->Body,
                          nullptr, &cfg);
  EXPECT_TRUE(diags.empty()) << diags.Error();
  ASSERT_EQ(cfg.Policies.size(), 2u);
  EXPECT_EQ(cfg.Policies[1], (PolicyConfig{"b", "mandatory", ""}));
  EXPECT_EQ(cfg.Pravik, nullptr);
  EXPECT_TRUE(cfg.Imports.empty());
  ASSERT_NE(cfg.Remain, nullptr);
  // Reads the leftovers with a second schema. Marking extra as required makes the empty
  // diagnostics prove that it was kept. The file returned by parse was a temporary, so Remain has
  // to keep alive whatever it reads here.
  auto [content, rdiags] = cfg.Remain->Content(
      vsk::BodySchema{{{"extra", true}}, {vsk::BlockHeaderSchema{"other", {"name"}}}});
  EXPECT_TRUE(rdiags.empty()) << rdiags.Error();
  EXPECT_EQ(content.Blocks.size(), 1u);

  // A list longer than the blocks is cut; existing elements are decoded into.
  Config again;
  again.Policies.resize(5);
  again.Policies[0].Source = "kept";
  diags =
      DecodeBody(parse("policy \"a\" {\n  enforcement_level = \"x\"\n}\n")->Body, nullptr, &again);
  EXPECT_TRUE(diags.empty()) << diags.Error();
  // Five elements against one block leave one. Name and EnforcementLevel are overwritten, but the
  // block has no source, so the earlier "kept" survives in the reused element.
  EXPECT_EQ(again.Policies, (std::vector<PolicyConfig>{{"a", "x", "kept"}}));
}

// Range fields receive source positions instead of values. LabelRange repeats the label's name to
// say which label it describes; the type and definition ranges concern the block as a whole and
// leave the name empty.
struct Inner {
  std::string Label;
  vsk::Range LabelRange, TypeRange, DefRange;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Label", &Inner::Label, R"(vsk:"name,label")"),
                           Field("LabelRange", &Inner::LabelRange, R"(vsk:"name,label_range")"),
                           Field("TypeRange", &Inner::TypeRange, R"(vsk:",type_range")"),
                           Field("DefRange", &Inner::DefRange, R"(vsk:",def_range")"));
  }
};

// One field for each way of receiving an attribute or a single block. The three req ranges share
// the tag name of Req and so describe the same attribute.
struct Shapes {
  std::string Req;
  std::string Opt = "unchanged";
  // The tag does not say optional, yet the std::optional type alone makes the attribute not
  // required.
  std::optional<int> Ptr;
  vsk::ExpressionPtr Expr;
  std::shared_ptr<const vsk::Attribute> Ref;
  vsk::Range ReqRange, ReqName, ReqValue;
  // Held by value, so exactly one block is needed: none or two are both reported. The unique_ptr
  // below may instead stay null when its block is absent.
  Inner One;
  std::unique_ptr<Inner> Maybe;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Req", &Shapes::Req, R"(vsk:"req")"),
                           Field("Opt", &Shapes::Opt, R"(vsk:"opt,optional")"),
                           Field("Ptr", &Shapes::Ptr, R"(vsk:"ptr")"),
                           Field("Expr", &Shapes::Expr, R"(vsk:"expr")"),
                           Field("Ref", &Shapes::Ref, R"(vsk:"ref")"),
                           Field("ReqRange", &Shapes::ReqRange, R"(vsk:"req,attr_range")"),
                           Field("ReqName", &Shapes::ReqName, R"(vsk:"req,attr_name_range")"),
                           Field("ReqValue", &Shapes::ReqValue, R"(vsk:"req,attr_value_range")"),
                           Field("One", &Shapes::One, R"(vsk:"one,block")"),
                           Field("Maybe", &Shapes::Maybe, R"(vsk:"maybe,block")"));
  }
};

TEST(Decode, SchemaRequiresOnlyPlainAttributesAndSingleBlocks) {
  auto [schema, partial] = ImpliedBodySchema<Shapes>();
  EXPECT_FALSE(partial);
  std::vector<std::pair<std::string, bool>> attrs;
  for (const auto& a : schema.Attributes) attrs.emplace_back(a.Name, a.Required);
  // Entries come sorted by name, not in field order. Eight attribute tags give five entries
  // because the range fields add none, and expr is not required although its tag lacks optional.
  EXPECT_EQ(attrs,
            (std::vector<std::pair<std::string, bool>>{
                {"expr", false}, {"opt", false}, {"ptr", false}, {"ref", true}, {"req", true}}));
  ASSERT_EQ(schema.Blocks.size(), 2u);
  // Blocks are sorted by type as well: maybe comes before one, although One is declared first.
  EXPECT_EQ(schema.Blocks[1].Type, "one");
  EXPECT_EQ(schema.Blocks[1].LabelNames, std::vector<std::string>{"name"});
}

TEST(Decode, ReportsMissingDuplicateAndUnsuitableAndVisitsEveryField) {
  Shapes s;
  s.Req = "before";
  // A list cannot become the string Req, and the second one block is a duplicate. ref and ptr are
  // valid and must still be decoded despite those errors.
  auto file = parse("req = [1]\nref = 2\nptr = 7\none \"a\" {\n}\none \"b\" {\n}\n");
  auto diags = DecodeBody(file->Body, nullptr, &s);
  ASSERT_EQ(diags.size(), 2u) << diags.Error();
  // Attributes before blocks; the map order of attributes is not part of the contract.
  EXPECT_EQ(summaries(diags),
            (std::vector<std::string>{
                "Unsuitable value type: Unsuitable value: string required",
                "Duplicate one block: Only one one block is allowed. Another was defined at "
                "t.vsk:4,1-8."}));
  // The end column is exclusive. In req = [1] the list spans columns 7 to 9, so the context is
  // 7-10 while the subject marks just the opening bracket, 7-8.
  EXPECT_EQ(diags[0]->Subject->String(), "t.vsk:1,7-8");
  EXPECT_EQ(diags[0]->Context->String(), "t.vsk:1,7-10");
  EXPECT_EQ(diags[1]->Subject->String(), "t.vsk:6,1-8");
  EXPECT_EQ(s.Req, "before");  // refused value leaves the field alone
  EXPECT_EQ(s.Opt, "unchanged");
  EXPECT_EQ(s.Ptr, 7);
  ASSERT_NE(s.Ref, nullptr);
  EXPECT_EQ(s.Ref->Name, "ref");
  // The ranges are filled in even though the value of req was refused.
  EXPECT_EQ(s.ReqRange.String(), "t.vsk:1,1-10");
  EXPECT_EQ(s.ReqName.String(), "t.vsk:1,1-4");
  EXPECT_EQ(s.ReqValue.String(), "t.vsk:1,7-10");
  ASSERT_NE(s.Expr, nullptr);  // absent expression attribute: evaluates to null
  EXPECT_TRUE(s.Expr->Value(nullptr).first.IsNull());
  EXPECT_EQ(s.Maybe, nullptr);
  EXPECT_EQ(s.One.Label, "");  // the duplicate left the field as it was

  Shapes t;
  diags = DecodeBody(parse("ptr = 1\nmaybe \"m\" {\n}\n")->Body, nullptr, &t);
  // Missing attributes are reported in name order, ref before req, and the missing block follows
  // them. No maybe block would have been needed.
  EXPECT_EQ(summaries(diags), (std::vector<std::string>{
                                  "Missing required argument: The argument \"ref\" is required, "
                                  "but no definition was found.",
                                  "Missing required argument: The argument \"req\" is required, "
                                  "but no definition was found.",
                                  "Missing one block: A one block is required."}));
  // file still holds the first source here, so this check relies on MissingItemRange giving the
  // same text for both bodies.
  EXPECT_EQ(diags[2]->Subject->String(), file->Body->MissingItemRange().String());
  ASSERT_NE(t.Maybe, nullptr);
  EXPECT_EQ(t.Maybe->Label, "m");
  EXPECT_EQ(t.Maybe->LabelRange.String(), "t.vsk:2,7-10");
  EXPECT_EQ(t.Maybe->TypeRange.String(), "t.vsk:2,1-6");
  // The definition range runs from the type to the end of the last label and leaves out the brace:
  // maybe "m" covers columns 1 to 9, hence 1-10.
  EXPECT_EQ(t.Maybe->DefRange.String(), "t.vsk:2,1-10");
}

TEST(Decode, ExpressionsAndMaps) {
  // The source includes the quotes, so the expression is the string "true", not the boolean. It
  // converts to bool and string but not to a number, and the failed conversion leaves n at 5.
  auto [expr, pdiags] = vsksyntax::ParseExpression("\"true\"", "t.vsk", vsk::InitialPos);
  bool b = false;
  EXPECT_TRUE(DecodeExpression(expr, nullptr, &b).empty());
  EXPECT_TRUE(b);
  std::string s;
  EXPECT_TRUE(DecodeExpression(expr, nullptr, &s).empty());
  EXPECT_EQ(s, "true");
  int n = 5;
  auto diags = DecodeExpression(expr, nullptr, &n);
  EXPECT_EQ(summaries(diags), std::vector<std::string>{
                                  "Unsuitable value type: Unsuitable value: a number is required"});
  EXPECT_EQ(n, 5);

  // Decoding into a map takes every attribute name as a key and replaces the old contents, so
  // "old" disappears. The number 2 is converted to the string "2" to fit the value type.
  std::map<std::string, std::string> m{{"old", "gone"}};
  diags = DecodeBody(parse("a = \"x\"\nb = 2\n")->Body, nullptr, &m);
  EXPECT_TRUE(diags.empty()) << diags.Error();
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "x"}, {"b", "2"}}));
  // With expressions as the value type, decoding stores 1 + 1 unevaluated; the sum is computed
  // when Value is called below.
  std::map<std::string, vsk::ExpressionPtr> exprs;
  EXPECT_TRUE(DecodeBody(parse("a = 1 + 1\n")->Body, nullptr, &exprs).empty());
  ASSERT_EQ(exprs.size(), 1u);
  EXPECT_EQ(exprs["a"]->Value(nullptr).first.AsNumber().ToInt64(), 2);
}

struct Leaf {
  std::string Name;
  int N = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", &Leaf::Name, R"(vsk:"name,label")"),
                           Field("N", &Leaf::N, R"(vsk:"n")"));
  }
};

// Output follows the order in Fields(). Missing, Unset and the first Fixed element are empty and
// write nothing, while the empty list and map are still written as [] and {}.
struct Encoded {
  std::vector<Leaf> List;
  std::string Attr;
  std::unique_ptr<Leaf> Single;
  std::unique_ptr<Leaf> Missing;
  std::optional<std::string> Unset;
  std::vector<std::string> Empty;
  std::map<std::string, int> EmptyMap;
  std::array<std::optional<Leaf>, 2> Fixed;
  // Expr, Rest and Where also leave no trace in the expected text, even though the test sets Expr.
  vsk::ExpressionPtr Expr;
  vsk::BodyPtr Rest;
  vsk::Range Where;
  static constexpr auto Fields() {
    return std::make_tuple(Field("List", &Encoded::List, R"(vsk:"b,block")"),
                           Field("Attr", &Encoded::Attr, R"(vsk:"attr")"),
                           Field("Single", &Encoded::Single, R"(vsk:"single,block")"),
                           Field("Missing", &Encoded::Missing, R"(vsk:"missing,block")"),
                           Field("Unset", &Encoded::Unset, R"(vsk:"unset")"),
                           Field("Empty", &Encoded::Empty, R"(vsk:"empty")"),
                           Field("EmptyMap", &Encoded::EmptyMap, R"(vsk:"empty_map")"),
                           Field("Fixed", &Encoded::Fixed, R"(vsk:"fixed,block")"),
                           Field("Expr", &Encoded::Expr, R"(vsk:"expr")"),
                           Field("Rest", &Encoded::Rest, R"(vsk:",remain")"),
                           Field("Where", &Encoded::Where, R"(vsk:",def_range")"));
  }
};

TEST(Encode, FieldOrderBlankLinesAndSkippedFields) {
  Encoded e;
  e.List = {{"x", 1}, {"y\"q", 2}};
  e.Attr = "v";
  e.Single = std::make_unique<Leaf>(Leaf{"s", 3});
  e.Fixed[1] = Leaf{"f", 4};
  e.Expr = vsk::StaticExpr(dv::True(), {});
  auto file = vskwrite::NewEmptyFile();
  // Encoding has to clear what the body held before, so this attribute must not show up in the
  // result.
  file->Body()->SetAttributeValue("stale", dv::True());
  // Passes a pointer, where the round-trip test passes the struct itself; both forms are accepted.
  EncodeIntoBody(&e, *file->Body());
  // The null block field between "single" and "empty" resets the block flag, so no blank line.
  EXPECT_EQ(file->Bytes(), R"(
b "x" {
  n = 1
}
b "y\"q" {
  n = 2
}

attr = "v"

single "s" {
  n = 3
}
empty     = []
empty_map = {}

fixed "f" {
  n = 4
}
)");
  // The block type comes from the second argument, since a struct does not carry its own type
  // name; the labels come from the label-tagged field.
  auto block = EncodeAsBlock(Leaf{"l", 9}, "leaf");
  EXPECT_EQ(block->Labels(), std::vector<std::string>{"l"});
  EXPECT_EQ(block->Type(), "leaf");
}

// The word after the comma must be a known kind, and "attribute" is not one. A plain attribute is
// tagged with its name alone.
struct BadKind {
  std::string Name;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", &BadKind::Name, R"(vsk:"name,attribute")"));
  }
};
// Two remain fields would both claim the same leftovers, so the declaration is rejected.
struct TwoRemains {
  vsk::BodyPtr A, B;
  static constexpr auto Fields() {
    return std::make_tuple(Field("A", &TwoRemains::A, R"(vsk:",remain")"),
                           Field("B", &TwoRemains::B, R"(vsk:",remain")"));
  }
};
// A block needs a struct to supply its labels and attributes, which a string cannot do.
struct BlockOfString {
  std::string S;
  static constexpr auto Fields() {
    return std::make_tuple(Field("S", &BlockOfString::S, R"(vsk:"s,block")"));
  }
};

// These faults lie in the C++ declarations, not in the input, so they end the process instead of
// returning diagnostics. EXPECT_DEATH runs each statement in a child process and matches the
// message as a regular expression, which lets .* stand for the type name.
TEST(CodecDeathTest, DeclarationFaultsStopOnFirstUse) {
  EXPECT_DEATH(ImpliedBodySchema<BadKind>(),
               "invalid vsk field tag kind \"attribute\" on .* \"Name\"");
  EXPECT_DEATH(ImpliedBodySchema<TwoRemains>(), "only one 'remain' tag is permitted");
  EXPECT_DEATH(ImpliedBodySchema<BlockOfString>(),
               "vsk 'block' tag kind cannot be applied to .* field S: struct required");
  // A fixed-size array has no matching dynamic type to convert to, so the target itself is
  // refused, whatever the expression holds.
  std::array<int, 2> fixed{};
  EXPECT_DEATH((void)DecodeExpression(vsk::StaticExpr(dv::True(), {}), nullptr, &fixed),
               "unsuitable DecodeExpression target: no dynamic type is implied");
}

}  // namespace
}  // namespace zvk::vsk::vskrecord
