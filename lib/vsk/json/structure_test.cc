/*
 * Checks how a JSON document reads as configuration: as a body of arguments and labelled blocks,
 * and as expressions. Each test feeds literal text to the parser, reads the result through a
 * schema or an expression call, and compares plain strings. DiagLines, Show and Decode do the
 * flattening, so one expected string pins the wording, the order and the source range together.
 * The ranges are exact columns in the literals, so changing even one space in a source moves the
 * expected numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/dynval/json.h"
#include "lib/vsk/json/public.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::json {
namespace {

namespace dv = zvk::dynval;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Flattens each diagnostic to "summary; detail @ range", in reported order. A diagnostic without a
// Subject ends in " @ " with nothing after it, so a lost range shows up as a mismatch rather than
// a null dereference.
std::vector<std::string> DiagLines(const vsk::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) {
    out.push_back(d->Summary + "; " + d->Detail + " @ " + (d->Subject ? d->Subject->String() : ""));
  }
  return out;
}

// Unknown values are sorted out before marshalling and get a fixed marker that no JSON text
// equals. A marshalling failure comes back as its message, so the caller's comparison fails with
// the reason in view.
std::string Show(const dv::Value& v) {
  if (!v.IsWhollyKnown()) return "(unknown)";
  auto j = dv::MarshalJSON(v, v.Type());
  return j ? *j : j.error().Message();
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a diagnostic
// the file is therefore still returned and the test goes on. The name "t.json" is what the
// expected ranges begin with.
std::shared_ptr<vsk::File> MustParse(std::string_view src) {
  auto [file, diags] = Parse(src, "t.json");
  EXPECT_THAT(DiagLines(diags), IsEmpty());
  return file;
}

// The first list holds arguments with their required flag, the second holds block types with their
// label names. "service" takes two labels and "tag" one, so both nesting depths are decoded.
const vsk::BodySchema kRoot{
    {{"name", true}, {"count", false}},
    {{"service", {"kind", "name"}}, {"tag", {"name"}}},
};
// Declares no block types, which is what ends the recursion in Decode after one level. Both
// arguments are optional, so an empty block body is accepted.
const vsk::BodySchema kInner{{{"port", false}, {"v", false}}, {}};

// Everything a schema-driven reader sees of a file: "name = value" and "type labels: ..." lines.
std::vector<std::string> Decode(const vsk::Body& body, const vsk::BodySchema& schema,
                                std::vector<std::string>& errors) {
  auto [content, diags] = body.Content(schema);
  // Nested calls append to the same vector, so errors of inner bodies follow those of the body
  // that holds them.
  for (const auto& l : DiagLines(diags)) errors.push_back(l);
  std::vector<std::string> out;
  // Attributes come out in name order, not source order: the expected list has "count" before
  // "name" although the sources write "name" first. Blocks keep their source order.
  for (const auto& [name, attr] : content.Attributes) {
    // Evaluates without a context, which is enough for constants and makes JSON strings plain
    // text.
    out.push_back(name + " = " + Show(attr->Expr->Value(nullptr).first));
  }
  for (const auto& blk : content.Blocks) {
    std::string line = blk->Type;
    for (const auto& l : blk->Labels) line += " " + l;
    line += ":";
    for (const auto& l : Decode(*blk->Body, kInner, errors)) line += " " + l;
    out.push_back(line);
  }
  return out;
}

// Writes one configuration in both syntaxes and requires the same decoded lines. The JSON side
// mixes the permitted shapes: "main" is a body object, "alt" an array holding one body, while
// "dns" and "tag" put the array a level higher, around the label objects. The root "//" property
// must vanish without an error.
TEST(Body, NativeAndJSONDecodeAlike) {
  auto [native, native_diags] = vsksyntax::ParseConfig(R"(
name  = "web"
count = 3
service "http" "main" {
  port = 80
}
service "http" "alt" {
  port = 81
}
service "dns" "a" {
}
tag "a" {
  v = true
}
tag "b" {
  v = false
}
)",
                                                       "t.vsk", vsk::InitialPos);
  ASSERT_THAT(DiagLines(native_diags), IsEmpty());
  auto file = MustParse(R"({
  "//": "a comment",
  "name": "web",
  "count": 3,
  "service": {"http": {"main": {"port": 80}, "alt": [{"port": 81}]}, "dns": [{"a": {}}]},
  "tag": [{"a": {"v": true}}, {"b": {"v": false}}]
})");
  std::vector<std::string> native_errors, json_errors;
  const auto want = Decode(*native->Body, kRoot, native_errors);
  EXPECT_THAT(want, ElementsAre("count = 3", "name = \"web\"", "service http main: port = 80",
                                "service http alt: port = 81", "service dns a:", "tag a: v = true",
                                "tag b: v = false"));
  // The native result was pinned to literal lines just above, so this equality cannot pass merely
  // because both sides came out empty.
  EXPECT_EQ(Decode(*file->Body, kRoot, json_errors), want);
  EXPECT_THAT(native_errors, IsEmpty());
  EXPECT_THAT(json_errors, IsEmpty());
}

TEST(Body, RangesOfAttributesBlocksAndMissingItems) {
  auto file = MustParse(
      "{\"a\": [1,\n 2],\n \"svc\": {\"x\": {\"p\": 1}, \"y\": [{}, {\"q\": 2}]}, \"s\": \"t\"}");
  const vsk::BodySchema schema{{{"a", false}, {"need", true}}, {{"svc", {"name"}}}};
  auto [content, diags] = file->Body->Content(schema);
  EXPECT_THAT(DiagLines(diags),
              ElementsAre("Missing required argument; The argument \"need\" is required, but no "
                          "definition was found. @ t.json:3,55-56",
                          "Extraneous JSON object property; No argument or block type is named "
                          "\"s\". Did you mean \"svc\"? @ t.json:3,47-50"));
  EXPECT_EQ(content.MissingItemRange.String(), "t.json:3,55-56");
  const auto& a = content.Attributes.at("a");
  EXPECT_EQ(a->Range.String(), "t.json:1,2-2,4");
  EXPECT_EQ(a->NameRange.String(), "t.json:1,2-5");
  EXPECT_EQ(a->Expr->StartRange().String(), "t.json:1,7-8");
  // "x" gives one block and the two-element array under "y" gives two. The check is fatal because
  // the loop below indexes Blocks by position.
  ASSERT_EQ(content.Blocks.size(), 3u);
  struct Want {
    std::string labels, def, type, label, missing;
  };
  const std::vector<Want> want{
      {"x", "t.json:3,15-16", "t.json:3,2-7", "t.json:3,10-13", "t.json:3,22-23"},
      // Elements of an array share its bracket as DefRange; an object body is missing items at
      // its closing brace.
      {"y", "t.json:3,30-31", "t.json:3,2-7", "t.json:3,25-28", "t.json:3,32-33"},
      {"y", "t.json:3,30-31", "t.json:3,2-7", "t.json:3,25-28", "t.json:3,42-43"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& b = *content.Blocks[i];
    EXPECT_EQ(b.Labels.at(0), want[i].labels);
    EXPECT_EQ(b.DefRange.String(), want[i].def);
    EXPECT_EQ(b.TypeRange.String(), want[i].type);
    EXPECT_EQ(b.LabelRanges.at(0).String(), want[i].label);
    EXPECT_EQ(b.Body->MissingItemRange().String(), want[i].missing);
  }

  // An array body is missing items at its opening bracket, any other value at its start.
  auto arr = MustParse(" [{\"a\": 1}]");
  EXPECT_EQ(arr->Body->MissingItemRange().String(), "t.json:1,2-3");
  // Reading happens in two steps: "s" is claimed first, then the remaining body is read for "svc"
  // blocks. That leaves "a" as the single property nobody asked for.
  auto [rest_content, rest, rest_diags] = file->Body->PartialContent({{{"s", false}}, {}});
  auto [inner, inner_diags] =
      rest->Content({{}, {{"svc", {"name"}}}});  // "s" is hidden now, the rest reported
  EXPECT_THAT(DiagLines(inner_diags), ElementsAre(::testing::HasSubstr("named \"a\".")));
  // The one label is used up by "l", so the string stands where the block's body belongs. The
  // error therefore speaks of block contents, not of labels.
  auto [str_blocks, str_diags] =
      MustParse(R"({"b": {"l": "text"}})")->Body->Content({{}, {{"b", {"l"}}}});
  ASSERT_THAT(DiagLines(str_diags), ElementsAre(::testing::HasSubstr("one or more \"b\" blocks.")));
}

TEST(Body, Faults) {
  // When just_attributes is set, the body is read with JustAttributes and the schema plays no
  // part.
  struct Case {
    std::string_view src;
    vsk::BodySchema schema;
    bool just_attributes;
    std::vector<std::string> want;
  };
  const vsk::BodySchema args{{{"a", false}, {"b", false}}, {}};
  // Covers block types with zero, one and two labels, since the wrong-type message differs between
  // a label level and the body level.
  const vsk::BodySchema blocks{{}, {{"blk", {}}, {"lab", {"name"}}, {"two", {"x", "y"}}}};
  // Order within each list matters. In the array root, the error for element 4 at column 32
  // precedes the duplicate "a" at column 23, so element types are checked before arguments are
  // merged. A scalar can also fail twice: "two": 5 is both the wrong type and a missing label. A
  // null block value yields neither a block nor an error.
  for (const Case& c : std::vector<Case>{
           {"",
            args,
            false,
            {"Missing value; The JSON data ends prematurely. @ t.json:1,1-1",
             "Root value must be object; The root value in a JSON-based configuration must be "
             "either a JSON object or a JSON array of objects. @ t.json:1,1-1"}},
           {R"({"a":1,})",
            args,
            false,
            {"Trailing comma in object; JSON does not permit a trailing comma after the final "
             "property in an object. @ t.json:1,7-8",
             "Root value must be object; The root value in a JSON-based configuration must be "
             "either a JSON object or a JSON array of objects. @ t.json:1,1-2"}},
           {"1 2",
            args,
            false,
            {"Extraneous data after value; Extra characters appear after the JSON value. @ "
             "t.json:1,3-4",
             "Root value must be object; The root value in a JSON-based configuration must be "
             "either a JSON object or a JSON array of objects. @ t.json:1,1-2"}},
           {"[]", args, false, {}},
           {R"([{"a": 1}, {"b": 2}, {"a": 3}, 4])",
            args,
            false,
            {"Incorrect JSON value type; A JSON object is required here, to define arguments and "
             "child blocks. @ t.json:1,32-33",
             "Duplicate argument; The argument \"a\" was already set at t.json:1,3-9. @ "
             "t.json:1,23-26"}},
           {R"("str")",
            args,
            false,
            {"Root value must be object; The root value in a JSON-based configuration must be "
             "either a JSON object or a JSON array of objects. @ t.json:1,1-6"}},
           {R"({"blk": null, "lab": {}, "two": {"p": {"//": {}}}})",
            blocks,
            false,
            {"Missing block label; At least one object property is required, whose name "
             "represents the lab block's name. @ t.json:1,22-23"}},
           {R"({"lab": [{"x": {}}, 3], "blk": "s", "two": 5})",
            blocks,
            false,
            {"Incorrect JSON value type; A JSON object is required here, to specify name labels "
             "for this block. @ t.json:1,21-22",
             "Incorrect JSON value type; Either a JSON object or a JSON array is required, "
             "representing the contents of one or more \"blk\" blocks. @ t.json:1,32-35",
             "Incorrect JSON value type; Either a JSON object or JSON array of objects is "
             "required here, to specify x labels for this block. @ t.json:1,44-45",
             "Missing block label; At least one object property is required, whose name "
             "represents the two block's x. @ t.json:1,44-45"}},
           {R"({"ab": 1, "blx": {}, "zzz": 1, "//": 2})",
            {{{"abc", false}}, {{"blk", {}}}},
            false,
            {"Extraneous JSON object property; No argument or block type is named \"ab\". Did "
             "you mean \"abc\"? @ t.json:1,2-6",
             "Extraneous JSON object property; No argument or block type is named \"blx\". Did "
             "you mean \"blk\"? @ t.json:1,11-16",
             "Extraneous JSON object property; No argument or block type is named \"zzz\". @ "
             "t.json:1,22-27"}},
           {R"([{"a": 1}])",
            args,
            true,
            {"Incorrect JSON value type; A JSON object is required here, setting the arguments "
             "for this block. @ t.json:1,1-2"}},
           {R"({"a": 1, "//": 0, "a": 2})",
            args,
            true,
            {"Duplicate attribute definition; The argument \"a\" was already set at "
             "t.json:1,2-8. @ t.json:1,19-22"}},
       }) {
    SCOPED_TRACE(c.src);
    auto [file, diags] = Parse(c.src, "t.json");
    // Both arms of the conditional must have one type, so the JustAttributes arm pairs its
    // diagnostics with an empty BodyContent. Only the diagnostics are compared.
    auto [content, body_diags] =
        c.just_attributes ? std::pair{vsk::BodyContent{}, file->Body->JustAttributes().second}
                          : file->Body->Content(c.schema);
    // Parse errors come first and body errors after them, as the expected lists assume. A failed
    // parse still supplies a body that can be read.
    diags.Extend(body_diags);
    EXPECT_THAT(DiagLines(diags), ::testing::ElementsAreArray(c.want));
  }
}

TEST(Body, LabelsNestInOrderAndTheCommentNameIsALabel) {
  auto file = MustParse(R"({"two": {"a": {"b": {}, "c": [{}, {}]}, "//": {"d": null, "e": {}}}})");
  auto [content, diags] = file->Body->Content({{}, {{"two", {"x", "y"}}}});
  EXPECT_THAT(DiagLines(diags), IsEmpty());
  std::vector<std::string> got;
  for (const auto& b : content.Blocks) got.push_back(b->Labels.at(0) + "/" + b->Labels.at(1));
  // Array "c" repeats its labels for each element, and the null under "d" gives no block. The last
  // entry is label "//", the separator "/" and label "e": below the root, "//" is an ordinary
  // label.
  EXPECT_THAT(got, ElementsAre("a/b", "a/c", "a/c", "///e"));
  EXPECT_EQ(content.Blocks[3]->LabelRanges.at(0).String(), "t.json:1,41-45");

  // A placeholder root sits at the start of the file whatever the start position, and its
  // missing items are at the zero range, with no file name.
  auto [empty, empty_diags] = ParseWithStartPos("\n null", "t.json", vsk::Pos{5, 3, 40});
  EXPECT_THAT(DiagLines(empty_diags),
              ElementsAre("Root value must be object; The root value in a JSON-based "
                          "configuration must be either a JSON object or a JSON array of "
                          "objects. @ t.json:6,2-6"));
  EXPECT_EQ(empty->Body->MissingItemRange(), vsk::Range{});
  auto [none, none_diags] = empty->Body->Content({{{"a", true}}, {}});
  EXPECT_THAT(DiagLines(none_diags),
              ElementsAre(::testing::StartsWith("Missing required argument")));
  EXPECT_EQ(empty->Nav->ContextString(0), "");
  // A wrongly typed array element is reported on a partial read too, where unknown properties
  // would be let through.
  auto [list, list_rest, list_diags] = MustParse("[1]")->Body->PartialContent({{{"a", false}}, {}});
  EXPECT_THAT(DiagLines(list_diags), ElementsAre(::testing::HasSubstr("to define arguments")));
}

std::pair<std::string, std::vector<std::string>> Eval(const vsk::ExpressionPtr& e,
                                                      const vsk::EvalContextPtr& ctx) {
  auto [v, diags] = e->Value(ctx);
  return {Show(v), DiagLines(diags)};
}

// The same string is literal text when the context is null and a template when there is one.
// Object keys follow the same rule, and the variables below give keys that are unknown, null, of
// the wrong type or repeated.
TEST(Expression, StringsAreTemplatesOnlyWithAContext) {
  auto file = MustParse(R"({
 "s": "${a}-${upper}",
 "bad": "${",
 "obj": {"k${a}": [1, null, true, 2.5], "${u}": 1},
 "nk": {"${n}": 1},
 "ok": {"${l}": 1},
 "dup": {"x": 1, "${b}": 2},
 "esc": "\u0041${a}"
})");
  auto [attrs, diags] = file->Body->JustAttributes();
  ASSERT_THAT(DiagLines(diags), IsEmpty());
  auto ctx = std::make_shared<vsk::EvalContext>();
  ctx->Variables = std::map<std::string, dv::Value>{{"a", dv::StringVal("A")},
                                                    {"u", dv::UnknownVal(dv::Type::String())},
                                                    {"n", dv::NullVal(dv::Type::String())},
                                                    {"l", dv::ListValEmpty(dv::Type::String())},
                                                    {"b", dv::StringVal("x")},
                                                    {"upper", dv::StringVal("U")}};
  // Has no variables but is not null, which shows that the presence of a context, not its content,
  // turns templates on.
  const vsk::EvalContextPtr empty = std::make_shared<vsk::EvalContext>();
  struct Case {
    std::string name;
    vsk::EvalContextPtr ctx;
    std::string want;
    std::vector<std::string> diags;
  };
  // A null or non-string key drops its property and leaves "{}". For a repeated key the first
  // value stays: "${b}" becomes "x", so 2 is dropped. In "esc" the JSON escape is decoded to "A"
  // before the template is read, giving "AA". The "bad" column counts from the opening quote at
  // 10, so its two characters end at 12.
  for (const Case& c : std::vector<Case>{
           {"s", nullptr, R"("${a}-${upper}")", {}},
           {"s", ctx, R"("A-U")", {}},
           {"bad", nullptr, R"("${")", {}},
           {"bad",
            empty,
            "(unknown)",
            {"Missing expression; Expected the start of an expression, but found the end of the "
             "file. @ t.json:3,12-12"}},
           {"obj", nullptr, R"({"${u}":1,"k${a}":[1,null,true,2.5]})", {}},
           // One unknown key makes the whole object unknown.
           {"obj", ctx, "(unknown)", {}},
           {"nk",
            ctx,
            "{}",
            {"Invalid object key expression; Cannot use null value as an object key. @ "
             "t.json:5,9-15"}},
           {"ok",
            ctx,
            "{}",
            {"Invalid object key expression; Cannot use this expression as an object key: "
             "string required. @ t.json:6,9-15"}},
           {"dup",
            ctx,
            R"({"x":1})",
            {"Duplicate object attribute; An attribute named \"x\" was already defined at "
             "t.json:7,10-13. @ t.json:7,18-24"}},
           {"esc", ctx, R"("AA")", {}},
       }) {
    SCOPED_TRACE(c.name + (c.ctx ? " with context" : ""));
    auto [v, d] = Eval(attrs.at(c.name)->Expr, c.ctx);
    EXPECT_EQ(v, c.want);
    EXPECT_THAT(d, ::testing::ElementsAreArray(c.diags));
  }
  // Diagnostics about keys name the expression and context they came from.
  auto [v, d] = attrs.at("dup")->Expr->Value(ctx);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]->Expression, attrs.at("dup")->Expr);
  EXPECT_EQ(d[0]->EvalContext, ctx);

  std::vector<std::string> vars;
  // Variables used in object keys are found without evaluating anything, and they come in source
  // order.
  for (const auto& t : attrs.at("obj")->Expr->Variables()) {
    vars.push_back(t.RootName() + "@" + t.SourceRange().String());
  }
  EXPECT_THAT(vars, ElementsAre("a@t.json:4,14-15", "u@t.json:4,44-45"));
  // A string that does not parse as a template yields no variables here; its error appears on
  // evaluation with a context.
  EXPECT_THAT(attrs.at("bad")->Expr->Variables(), IsEmpty());
}

// Reads expressions by their form, without evaluating them as a whole: string contents as a
// traversal or call, an array as a list, an object as key and value pairs.
TEST(Expression, StaticViews) {
  auto file = MustParse(
      R"j({"t": "a.b[0]", "c": "f(1, x)", "l": [1, "x"], "m": {"k": 1, "k": 2}, "n": 1})j");
  auto [attrs, diags] = file->Body->JustAttributes();
  auto [trav, trav_diags] = vsk::AbsTraversalForExpr(attrs.at("t")->Expr);
  ASSERT_THAT(DiagLines(trav_diags), IsEmpty());
  // The steps are the root "a", the attribute "b" and the index 0.
  ASSERT_EQ(trav.size(), 3u);
  EXPECT_EQ(trav.RootName(), "a");
  EXPECT_EQ(trav[0].SourceRange().String(), "t.json:1,7-8");  // counted from the opening quote
  auto [call, call_diags] = vsk::ExprCall(attrs.at("c")->Expr);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Name, "f");
  EXPECT_EQ(call->Arguments.size(), 2u);
  auto [list, list_diags] = vsk::ExprList(attrs.at("l")->Expr);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->Range().String(), "t.json:1,42-45");
  auto [pairs, map_diags] = vsk::ExprMap(attrs.at("m")->Expr);
  // Both "k" entries survive in source order, unlike in evaluation with a context, where a
  // repeated key is an error.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(Show(pairs[1].Key->Value(nullptr).first), "\"k\"");
  EXPECT_EQ(Show(pairs[1].Value->Value(nullptr).first), "2");
  // Values of the wrong kind leave the generic operations to report.
  EXPECT_TRUE(vsk::ExprList(attrs.at("n")->Expr).second.HasErrors());
  EXPECT_TRUE(vsk::ExprMap(attrs.at("l")->Expr).second.HasErrors());
  EXPECT_TRUE(vsk::AbsTraversalForExpr(attrs.at("n")->Expr).second.HasErrors());
  // The string "a.b[0]" is a valid traversal but not a call, so the returned call pointer is null.
  EXPECT_FALSE(vsk::ExprCall(attrs.at("t")->Expr).first);
}

}  // namespace
}  // namespace zvk::vsk::json
