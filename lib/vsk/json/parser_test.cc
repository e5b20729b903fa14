/*
 * Feeds literal JSON text to the parser and checks what comes back: the diagnostics, the node tree
 * with its source ranges, and the body, expressions and navigation built over that tree. Most
 * checks flatten diagnostics into strings, so wording, range, count and order are compared
 * together. Syntax checks call ParseTree directly, while the navigation and deep nesting checks go
 * through Parse to reach the file's Body and Nav. The last test repeats parsing and evaluation on
 * threads with chosen stack sizes, collecting results in variables outside the lambdas.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/stack.h"
#include "lib/vsk/json/public.h"
#include "lib/vsk/json/tree.h"

namespace zvk::vsk::json {
namespace {

// "Summary; Detail @ subject [context]" per diagnostic.
std::vector<std::string> Lines(const vsk::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) {
    // A diagnostic without a subject leaves nothing after the @, so a lost range shows up as a
    // text mismatch instead of a null dereference.
    std::string l =
        d->Summary + "; " + d->Detail + " @ " + (d->Subject ? d->Subject->String() : "");
    if (d->Context) l += " [" + d->Context->String() + "]";
    // Severity is not part of the string, so it is checked here; a warning with the expected text
    // would still fail.
    EXPECT_EQ(d->Severity, vsk::DiagError);
    out.push_back(l);
  }
  return out;
}

// Passing false leaves out the placeholder root, so a document such as 1 2, whose root is a
// number, reports its syntax error alone and nothing about the kind of its root.
std::vector<std::string> ParseLines(std::string_view src) {
  auto [tree, root, diags] = ParseTree(src, "t.json", vsk::InitialPos, false);
  return Lines(diags);
}

constexpr const char* kStart =
    "A JSON value must start with a brace, a bracket, a number, a string, or a keyword.";

// Ranges print as line:column-column with the end column exclusive: a lone closing brace in the
// first column is 1,1-2, and blank input ends in the empty range 2,2-2. String errors add the
// whole string as context in square brackets, after the narrower range of the offending character.
TEST(ParseTree, ReportsEachFault) {
  struct Case {
    std::string_view src;
    std::vector<std::string> want;
  };
  // A std::string is needed because the cases join it to literals with +, which does not compile
  // for two character pointers.
  const std::string start = kStart;
  for (const Case& c : std::vector<Case>{
           {"{}", {}},
           {"[]", {}},
           {" \n ", {"Missing value; The JSON data ends prematurely. @ t.json:2,2-2"}},
           {"}", {"Missing JSON value; " + start + " @ t.json:1,1-2"}},
           {"]", {"Missing array element value; " + start + " @ t.json:1,1-2"}},
           {":", {"Invalid start of value; " + start + " @ t.json:1,1-2"}},
           {"\xEF\xBB\xBF{}", {"Invalid start of value; " + start + " @ t.json:1,1-2"}},
           {"[1 \xC3\xA9 2",
            {"Missing attribute seperator comma; A comma must appear between "
             "each value in an array. @ t.json:1,5-5"}},
           {"1 2",
            {"Extraneous data after value; Extra characters appear after the JSON value. "
             "@ t.json:1,3-4"}},
           {"[]]",
            {"Extraneous data after value; Extra characters appear after the JSON value. "
             "@ t.json:1,3-4"}},
           {R"({"a":1,})",
            {"Trailing comma in object; JSON does not permit a trailing comma "
             "after the final property in an object. @ t.json:1,7-8"}},
           {"[1,]",
            {"Trailing comma in array; JSON does not permit a trailing comma after the "
             "final value in an array. @ t.json:1,3-4"}},
           {R"({"a" = 1})",
            {"Missing property value colon; JSON uses a colon as its name/value "
             "delimiter, not an equals sign. @ t.json:1,6-7"}},
           {R"({"a" 1})",
            {"Missing property value colon; A colon must appear between an "
             "object property's name and its value. @ t.json:1,6-7"}},
           {R"({"a"})",
            {"Missing object value; A JSON object attribute must have a value, "
             "introduced by a colon. @ t.json:1,5-6"}},
           {R"({1:2})",
            {"Invalid object property name; A JSON object property name must be a "
             "string @ t.json:1,2-3"}},
           // The skip passes the nested object whole and stops at the closing brace.
           {R"({"a":1 "b":{"c":2}} 3)",
            {"Missing attribute seperator comma; A comma must "
             "appear between each property definition in an "
             "object. @ t.json:1,19-20"}},
           {"[1 [2] 3] 4",
            {"Missing attribute seperator comma; A comma must appear between "
             "each value in an array. @ t.json:1,8-9"}},
           {R"({"a":1] 2)",
            {"Mismatched braces; A JSON object must be closed with a brace, "
             "not a bracket. @ t.json:1,9-10"}},
           {"[1} 2] 3",
            {"Mismatched brackets; A JSON array must be closed with a bracket, not "
             "a brace. @ t.json:1,8-9"}},
           {"[1:2] 3",
            {"Invalid array value; A colon is not used to introduce values in a JSON "
             "array. @ t.json:1,7-8"}},
           {R"(  {"a":1)",
            {"Unclosed object; No closing brace was found for this JSON object. "
             "@ t.json:1,3-4"}},
           {"[1",
            {"Unclosed object; No closing bracket was found for this JSON array. @ "
             "t.json:1,1-2"}},
           // An invalid element does not stop the array; its parse goes on after it.
           {"[nul, 2, +1]",
            {"Invalid JSON keyword; \"nul\" is not a valid JSON keyword. Did you mean \"null\"? "
             "@ t.json:1,2-5",
             "Invalid JSON number; There is a syntax error in the given JSON number. @ "
             "t.json:1,10-12"}},
           {"True",
            {"Invalid JSON keyword; \"True\" is not a valid JSON keyword. Did you mean "
             "\"true\"? @ t.json:1,1-5"}},
           {"xyzzy",
            {"Invalid JSON keyword; \"xyzzy\" is not a valid JSON keyword. @ "
             "t.json:1,1-6"}},
           {"NaN",
            {"Invalid JSON keyword; The JavaScript identifier \"NaN\" cannot be used in "
             "JSON. @ t.json:1,1-4"}},
           // The minus sign alone is the number; the keyword after it is not reached.
           {"-Infinity",
            {"Invalid JSON number; There is a syntax error in the given JSON "
             "number. @ t.json:1,1-2"}},
           {R"("a\qb")",
            {"Invalid JSON string; There is a syntax error in the given JSON "
             "string. @ t.json:1,4-5 [t.json:1,1-7]"}},
           {"\"ab\n\"",
            {"Invalid JSON string; There is a syntax error in the given JSON "
             "string. @ t.json:1,4-5 [t.json:1,1-4]"}},
           {R"("\u12G4")",
            {"Invalid JSON string; There is a syntax error in the given JSON "
             "string. @ t.json:1,6-7 [t.json:1,1-9]"}},
       }) {
    SCOPED_TRACE(c.src);
    // The match is on the full list in order, so a case also shows how the parser recovers: a
    // follow-on error after the expected one fails it, and so does a missing second error where
    // the input holds two.
    EXPECT_THAT(ParseLines(c.src), ::testing::ElementsAreArray(c.want));
  }
}

TEST(ParseTree, NumbersFollowTheJSONGrammarAndKeepTheirPrecision) {
  // These break the grammar by a plus sign, a leading zero, digits missing before or after the
  // point, an exponent without digits, or a doubled minus sign.
  for (std::string_view bad : {"+1", "01", ".5", "5.", "1e", "1e+", "1.e5", "--1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ParseLines(bad), ::testing::ElementsAre(::testing::StartsWith(
                                     "Invalid JSON number; There is a syntax error")));
  }
  // The list includes values just inside the range limits, and zeros with huge exponents. An
  // exponent alone must not cause a refusal: 0e-999999999 is still zero.
  for (std::string_view good : {"0", "-0", "1e400", "-1.5E-3", "12345678901234567890123",
                                "1.6e78913", "-3.2e-78914", "0e-999999999", "-0.0e99999999"}) {
    SCOPED_TRACE(good);
    auto [tree, root, diags] = ParseTree(good, "t.json", vsk::InitialPos, false);
    EXPECT_TRUE(diags.empty());
    EXPECT_EQ(tree->node(root).kind, NodeKind::kNumber);
  }
  auto [tree, root, diags] = ParseTree("[0.1, 1e400]", "t.json", vsk::InitialPos, false);
  const auto elems = tree->Elements(root);
  ASSERT_EQ(elems.size(), 2u);
  // Equality with the number parsed from the decimal text shows that the digits reach the number
  // type directly. Going through a double would give the nearest 53-bit value, which the next
  // check requires to be different.
  EXPECT_EQ(tree->Number(elems[0]), *dynval::Number::Parse("0.1"));
  EXPECT_NE(tree->Number(elems[0]), dynval::Number::FromDouble(0.1));
  EXPECT_EQ(tree->Number(elems[0]).Precision(), 512u);
  // 1e400 lies beyond the largest double, about 1.8e308, so a finite result also rules out a
  // detour through double.
  EXPECT_TRUE(tree->Number(elems[1]).IsFinite());
}

// A number beyond the range of numbers is an error naming it and the range, as in the native
// syntax: it would otherwise become an infinity, or zero.
TEST(ParseTree, NumbersBeyondTheRangeAreNamed) {
  // The three gaps take the number as quoted and its start and end columns. The seven characters
  // of 1e79000 starting in column 1 give 1-8. The templates are ordinary strings, so fmt::runtime
  // is needed to pass them where fmt expects a format checked at compile time.
  const std::string big =
      "Invalid number literal; The number {} is too large: numbers are at "
      "most about 1.6e78913 in size. @ t.json:1,{}-{}";
  const std::string tiny =
      "Invalid number literal; The number {} is too close to zero: numbers "
      "other than zero are at least about 3.1e-78914 in size. @ t.json:1,{}-{}";
  // The members own their text because the expected strings are temporaries made by fmt::format; a
  // string_view would dangle.
  struct Case {
    std::string src, want;
  };
  // One digit plus 100000 zeros is 100001 characters, hence the end column 100002. The message
  // quotes just the head and tail of such a number, joined by dots, while the range still covers
  // it whole.
  const std::string long_digits = "1" + std::string(100000, '0');
  // Two characters, 80000 zeros and a final 1 make 80003 characters, so the range ends at column
  // 80004. The number is tiny without having an exponent, so the range check cannot rest on the
  // exponent's text.
  const std::string long_fraction = "0." + std::string(80000, '0') + "1";
  for (const Case& c : std::vector<Case>{
           {"1e79000", fmt::format(fmt::runtime(big), "1e79000", 1, 8)},
           {"1e99999999", fmt::format(fmt::runtime(big), "1e99999999", 1, 11)},
           {"-1e99999999", fmt::format(fmt::runtime(big), "-1e99999999", 1, 12)},
           {"9e78913", fmt::format(fmt::runtime(big), "9e78913", 1, 8)},
           {long_digits,
            fmt::format(fmt::runtime(big), "100000000000000000000000...000000000000", 1, 100002)},
           {"1e-999999999", fmt::format(fmt::runtime(tiny), "1e-999999999", 1, 13)},
           {"-3e-78914", fmt::format(fmt::runtime(tiny), "-3e-78914", 1, 10)},
           {long_fraction,
            fmt::format(fmt::runtime(tiny), "0.0000000000000000000000...000000000001", 1, 80004)},
           {R"({"x": 1e-999999999})", fmt::format(fmt::runtime(tiny), "1e-999999999", 7, 19)},
       }) {
    // The trace is cut to 30 characters so that a failure does not print the inputs of many
    // thousand digits.
    SCOPED_TRACE(c.src.substr(0, 30));
    EXPECT_THAT(ParseLines(c.src), ::testing::ElementsAre(c.want));
  }
}

TEST(ParseTree, StringsDecode) {
  struct Case {
    std::string_view src, want;
  };
  for (const Case& c : {
           Case{R"("plain")", "plain"},
           Case{R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
           Case{R"("\u00e9\ud83d\udc4d")", "\xC3\xA9\xF0\x9F\x91\x8D"},
           Case{R"("\ud83dx")", "\xEF\xBF\xBDx"},                  // lone high surrogate
           Case{R"("\udc4d\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
           Case{"\"a\xFF\xC3\"", "a\xEF\xBF\xBD\xEF\xBF\xBD"},     // malformed UTF-8
           Case{"\"\xC3\xA9\"", "\xC3\xA9"},
       }) {
    SCOPED_TRACE(c.src);
    auto [tree, root, diags] = ParseTree(c.src, "t.json", vsk::InitialPos, false);
    EXPECT_THAT(Lines(diags), ::testing::IsEmpty());
    // The kind is asserted before the text is compared, so a node of another kind ends the test
    // here.
    ASSERT_EQ(tree->node(root).kind, NodeKind::kString);
    EXPECT_EQ(tree->Text(root), c.want);
  }
}

TEST(ParseTree, PositionsCountTabsTwiceCarriageReturnsNeverAndGraphemesOnce) {
  auto [tree, root, diags] =
      ParseTree("\t{\r\n\"a\": [1], \"e\xCC\x81\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\": 2}", "t.json",
                vsk::Pos{3, 5, 10}, false);
  ASSERT_TRUE(diags.empty());
  EXPECT_EQ(tree->Range(root).String(), "t.json:3,7-4,19");
  EXPECT_EQ(tree->Range(root).Start.Byte, 11);
  // A range within one line prints the line once, as 3,7-8, while one that spans lines prints both
  // ends in full, as 3,7-4,19.
  EXPECT_EQ(tree->OpenRange(root).String(), "t.json:3,7-8");
  EXPECT_EQ(tree->CloseRange(root).String(), "t.json:4,18-19");
  const auto attrs = tree->Attrs(root);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(tree->Range(attrs[0].name).String(), "t.json:4,1-4");
  EXPECT_EQ(tree->Range(attrs[0].value).String(), "t.json:4,6-9");
  EXPECT_EQ(tree->StartRange(attrs[0].value).String(), "t.json:4,6-7");
  // e + combining acute, and a thumbs-up with a skin tone: two clusters, eleven bytes.
  const vsk::Range name = tree->Range(attrs[1].name);
  EXPECT_EQ(name.String(), "t.json:4,11-15");
  // The quotes belong to the range of a name, so the eleven bytes inside become 13, and the two
  // clusters take four columns, 11 up to 15.
  EXPECT_EQ(name.End.Byte - name.Start.Byte, 13);
  EXPECT_EQ(tree->Range(attrs[1].value).String(), "t.json:4,17-18");
}

// The tree keeps both properties in document order and reports nothing. Refusing a repeated name
// is left to the bodies and expressions, which know the names they are asked for.
TEST(ParseTree, DuplicateNamesAreKept) {
  auto [tree, root, diags] = ParseTree(R"({"a": 1, "a": 2})", "t.json", vsk::InitialPos, false);
  EXPECT_TRUE(diags.empty());
  ASSERT_EQ(tree->Attrs(root).size(), 2u);
  // Text on a number node gives its source digits, which tells the second property from the first.
  EXPECT_EQ(tree->Text(tree->Attrs(root)[1].value), "2");
}

TEST(Navigation, NamesThePathToTheInnermostContainer) {
  const std::string src = R"({"build": [1, {"x": {"y": "z"}}], "a.b": {}, "s": "str"})";
  auto [file, diags] = Parse(src, "t.json");
  ASSERT_TRUE(diags.empty());
  struct Case {
    std::string_view at;
    std::string want;
  };
  // Names are joined with dots and array elements add an index. A scalar or a property name adds
  // no step of its own, so the offset of "str" or "build" gives the path of the root, which is
  // empty. A name that contains a dot, such as a.b, is put in as it stands.
  for (const Case& c :
       {Case{"\"y\"", "build[1].x"}, Case{"{\"x\"", "build[1]"}, Case{"1,", "build"},
        Case{"{}", "a.b"}, Case{"\"str\"", ""}, Case{"\"build\"", ""}}) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(file->Nav->ContextString(static_cast<int64_t>(src.find(c.at))), c.want);
  }
  // A negative offset lies in no container and gives an empty path.
  EXPECT_EQ(file->Nav->ContextString(-1), "");
  EXPECT_NE(std::dynamic_pointer_cast<const navigation>(file->Nav), nullptr);
}

TEST(Nesting, IsBoundedWithOneDiagnostic) {
  const std::string at_limit =
      std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_THAT(ParseLines(at_limit), ::testing::IsEmpty());

  // One more bracket puts the innermost array at level 513, so the error lies on the 513th opening
  // bracket, in column 513.
  const std::string over = "[" + at_limit + "]";
  EXPECT_THAT(ParseLines(over),
              ::testing::ElementsAre("Too deeply nested; JSON objects and arrays may nest at most "
                                     "512 levels deep. @ t.json:1,513-514"));

  constexpr size_t kDeep = 100000;
  // Balanced: the enclosing levels stay intact and every walker keeps within the bound.
  std::string objects;
  for (size_t i = 0; i < kDeep; ++i) objects += "{\"a\":";
  // The innermost string is a template naming x. It lies far below the cut, so Variables must come
  // back empty and Value must add no error.
  objects += "\"${x}\"" + std::string(kDeep, '}');
  auto [file, diags] = Parse(objects, "deep.json");
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Summary, "Too deeply nested");
  auto [attrs, attr_diags] = file->Body->JustAttributes();
  ASSERT_EQ(attrs.size(), 1u);
  auto [v, value_diags] = attrs.at("a")->Expr->Value(nullptr);
  EXPECT_TRUE(value_diags.empty());
  EXPECT_TRUE(attrs.at("a")->Expr->Variables().empty());
  // The offset 200000 lies about 40000 levels down, as a level takes five bytes, yet the path
  // stops at the bound. The root has no name, which leaves 511 names and 510 dots: 1021
  // characters, or 2 * 512 - 3.
  EXPECT_EQ(file->Nav->ContextString(static_cast<int64_t>(kDeep * 2)).size(),
            2 * static_cast<size_t>(kMaxNestingDepth) - 3);

  // Unclosed, of both kinds: the parse ends at the cut.
  for (char open : {'[', '{'}) {
    // No closing bracket follows, so the parser has no end of the cut-off part to resume from.
    const std::string unclosed(kDeep, open);
    auto [f, d] = Parse(unclosed, "deep.json");
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0]->Summary, "Too deeply nested");
    EXPECT_EQ(d.size(), 2u);  // and the root check
  }
  // Mixed brackets inside the cut-off part are passed over.
  const std::string mixed = std::string(kDeep, '[') + "{\"a\":[}]" + std::string(kDeep, ']');
  EXPECT_THAT(ParseLines(mixed), ::testing::ElementsAre(::testing::StartsWith("Too deeply")));
}

// The deepest document the parser accepts parses and evaluates on a job's stack whatever the
// process's stack limit; on a thread with little stack the parser and the evaluation stop with an
// error that names the stack, not the level bound the document keeps within.
TEST(Nesting, DeepestAcceptedInputNeedsAJobStackOrIsRefusedForTheStack) {
  // The object is one level and the arrays are 511 more, which makes exactly 512, the most the
  // level bound lets through.
  const std::string deepest = "{\"a\":" + std::string(kMaxNestingDepth - 1, '[') + "1" +
                              std::string(kMaxNestingDepth - 1, ']') + "}";
  auto lines = [](const vsk::Diagnostics& diags) {
    std::vector<std::string> out;
    for (const auto& d : diags) out.push_back(d->Summary + "; " + d->Detail);
    return out;
  };
  // Little more than the 256 KiB that parsing and evaluation keep in reserve.
  constexpr std::size_t kSmallStack = (256 + 32) * 1024;

  // The lambdas fill these by reference and the checks read them after RunWithStack returns. A
  // later run replaces the contents instead of adding to them.
  std::vector<std::string> parse_diags, eval_diags;
  RunWithStack(kJobStackSize, [&] {
    auto [file, diags] = Parse(deepest, "t.json");
    parse_diags = lines(diags);
    auto [attrs, attr_diags] = file->Body->JustAttributes();
    eval_diags = lines(attrs.at("a")->Expr->Value(nullptr).second);
  });
  EXPECT_THAT(parse_diags, ::testing::IsEmpty());
  EXPECT_THAT(eval_diags, ::testing::IsEmpty());

  RunWithStack(kSmallStack, [&] { parse_diags = lines(Parse(deepest, "t.json").second); });
  EXPECT_THAT(parse_diags, ::testing::ElementsAre("Too deeply nested; This configuration is "
                                                  "nested too deeply for the stack space left to "
                                                  "parse it."));

  // The document is parsed on the test's own stack first, so that evaluation alone meets the small
  // one; parsed there as well, it would already be refused by the parser.
  auto [file, diags] = Parse(deepest, "t.json");
  ASSERT_FALSE(diags.HasErrors());
  auto [attrs, attr_diags] = file->Body->JustAttributes();
  // The null context does not avoid the limit: the walk over nested arrays recurses with or
  // without one.
  RunWithStack(kSmallStack,
               [&] { eval_diags = lines(attrs.at("a")->Expr->Value(nullptr).second); });
  EXPECT_THAT(eval_diags, ::testing::ElementsAre("Expression nested too deeply; This expression "
                                                 "is nested too deeply for the stack space left "
                                                 "to evaluate it."));
}

}  // namespace
}  // namespace zvk::vsk::json
