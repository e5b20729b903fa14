/*
 * Checks the JSON form from text to tree: which lax inputs are accepted, how nested objects
 * flatten into items with several keys, what each failure says, and that huge inputs stay bounded.
 * Trees are compared as strings, which Show and ShowList build by calling each other down the
 * tree. One test drives the scanner directly, because the parser returns a single error where the
 * scanner may report several.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vsklegacy/json/parser/parser.h"
#include "lib/vsklegacy/json/scanner/scanner.h"

namespace zvk::vsklegacy::json {
namespace {

using ast::As;

ast::ObjectListPtr Root(const ast::FilePtr& f) { return As<ast::ObjectList>(f->Node); }

// "k1 k2: <value>" per item, values as their token text, objects as {...} and lists as [...].
std::string Show(const ast::NodePtr& n);
// Each key is followed by a space and the value by nothing, so a flattened item reads "a" "b" =
// {...}; an empty list gives an empty string.
std::string ShowList(const ast::ObjectListPtr& l) {
  std::string out;
  for (const auto& item : l->Items) {
    if (!out.empty()) out += ", ";
    for (const auto& k : item->Keys.ToVector()) out += k->Token.Text + " ";
    out += "= " + Show(item->Val);
  }
  return out;
}
std::string Show(const ast::NodePtr& n) {
  // A literal without text can be told apart as null, since a real empty string keeps its quotes
  // and would show as "".
  if (auto lit = As<ast::LiteralType>(n)) return lit->Token.Text.empty() ? "null" : lit->Token.Text;
  if (auto o = As<ast::ObjectType>(n)) return "{" + ShowList(o->List) + "}";
  if (auto l = As<ast::ListType>(n)) {
    std::string out = "[";
    // The text starts as "[", so a length above 1 means an element is already there and a
    // separator is due.
    for (const auto& e : l->List) out += (out.size() > 1 ? ", " : "") + Show(e);
    return out + "]";
  }
  return "?";
}

TEST(JSONForm, ParsesLaxlyAndFlattens) {
  struct Case {
    std::string_view src, want;
  };
  // Flattening goes down while a level holds nothing but objects: {"p": {}, "q": {"d": 1}} splits
  // into two items, but {"p": 1, "q": {}} stays whole because p is a number. The innermost object
  // is kept as the value, so four nested levels a, b, c, d give three keys and {"d" = 1}. A
  // missing comma ends the object early, which is why "b" is absent from the fourth case.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"a": 1})", R"("a" = 1)"},
           {"{}", ""},
           {R"({"a": 1,})", R"("a" = 1)"},
           {R"({"a": 1 "b": 2})", R"("a" = 1)"},
           {R"({"a": 1)", R"("a" = 1)"},
           {R"({"a":)", ""},
           {R"({"a"})", ""},
           {R"({"a" "b": {}})", R"("a" "b" = {})"},
           {R"({"a": {"b": {"c": {"d": 1}}}})", R"("a" "b" "c" = {"d" = 1})"},
           {R"({"v": [{"x": 1}, {"y": 2}]})", R"("v" = {"x" = 1}, "v" = {"y" = 2})"},
           {R"({"v": {"p": {}, "q": {"d": 1}}})", R"("v" "p" = {}, "v" "q" = {"d" = 1})"},
           {R"({"v": {"p": 1, "q": {}}})", R"("v" = {"p" = 1, "q" = {}})"},
           {R"({"x": {"v": {"p": {"d": 1}}}})", R"("x" "v" "p" = {"d" = 1})"},
           {R"({"o": {"a": 1, "n": {"m": {"k": 1}}}})", R"("o" = {"a" = 1, "n" "m" = {"k" = 1}})"},
           {R"({"t": [true, 1]})", R"("t" = [1])"},
           {R"({"n": null, "f": 0.5, "z": 0, "e": .5e3})",
            R"("n" = null, "f" = 0.5, "z" = 0, "e" = .5e3)"},
           {"{\"a\": 1}\0garbage", R"("a" = 1)"},
       }) {
    SCOPED_TRACE(c.src);
    auto f = parser::Parse(c.src);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(ShowList(Root(*f)), c.want);
    EXPECT_TRUE((*f)->Comments.empty());
  }
}

TEST(JSONForm, TokensConvertToNativeOnes) {
  auto f = parser::Parse(R"({"a\u00e9": null, "b": "x\ty"})");
  ASSERT_TRUE(f.has_value());
  auto root = Root(*f);
  const auto& item = root->Items[0];
  // The colon's position takes the place of "=": the brace is column 1, the key with its
  // six-character escape fills columns 2 to 10, and the colon is column 11.
  EXPECT_EQ(item->Assign.String(), "1:11");
  // Converted tokens carry no position, so keys and literals from JSON report an invalid one; code
  // that needs a place in the source has to use the item's Assign.
  EXPECT_FALSE(item->Keys.front()->Pos().IsValid());
  EXPECT_TRUE(item->Keys.front()->Token.JSON);
  // The escape is decoded when the value is asked for, here to the two UTF-8 bytes of U+00E9; the
  // token's text still holds the escape as written.
  EXPECT_EQ(std::get<std::string>(item->Keys.front()->Token.Value().value()), "a\xC3\xA9");
  auto null = As<ast::LiteralType>(item->Val);
  EXPECT_FALSE(null->Pos().IsValid());
  EXPECT_EQ(null->Token.Type, vsklegacy::token::STRING);
  EXPECT_EQ(std::get<std::string>(null->Token.Value().value()), "");
  EXPECT_EQ(std::get<std::string>(As<ast::LiteralType>(root->Items[1]->Val)->Token.Value().value()),
            "x\ty");
}

TEST(JSONForm, Failures) {
  struct Case {
    std::string_view src, error;
  };
  // Scanner errors start with a bare position and win over what the parser would say about the
  // same token. The position is where scanning stood when the error arose, so tru, which starts at
  // column 7, is reported at its last letter in column 9.
  for (const Case& c : std::initializer_list<Case>{
           {"", "EOF token found"},
           {"[1]", "Expected object, got unknown token: 1:1 LBRACK ["},
           {R"({"a": :})", "Expected object value, got unknown token: 1:7 COLON :"},
           {R"({: 1})", "expected: STRING got: COLON"},
           {R"({"a" 1: 1})", "expected: STRING got: NUMBER"},
           {R"({"t": [null]})", "unexpected token while parsing list: NULL"},
           {R"({"t": [[1, 2], [3]]})", "expected: STRING got: LBRACK"},
           {R"({"n": 01})", "1:8: numbers cannot start with 0"},
           {R"({"s": "a\/b"})", "1:10: illegal char escape"},
           {"{\"s\": \"\\u12", "1:13: literal not terminated"},
           {R"({"a": tru})", "1:9: illegal char"},
           {R"({"a": # x})", "1:7: illegal char: #"},
           {R"({"a": -x})", "1:7: illegal char"},
           {"{\"a\": \"x\ny\"}", "2:1: illegal char"},  // the last error before the parse stops
       }) {
    SCOPED_TRACE(c.src);
    auto f = parser::Parse(c.src);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.error);
  }
}

TEST(JSONForm, ScannerReportsEveryError) {
  scanner::Scanner s("\"\\u12");
  std::vector<std::string> errors;
  // Both errors come from one string token: first the cut-off escape, then the missing quote. Scan
  // still returns STRING and then EOF, so reading on after an error comes to an end.
  s.Error = [&](const token::Pos& p, const std::string& m) {
    errors.push_back(p.String() + " " + m);
  };
  EXPECT_EQ(s.Scan().Type, token::STRING);
  EXPECT_EQ(s.Scan().Type, token::EOF_);
  EXPECT_THAT(errors,
              ::testing::ElementsAre("1:6 illegal char escape", "1:7 literal not terminated"));
}

TEST(JSONForm, DeepAndWideInputsStayBounded) {
  // 100,000 nested objects or lists end in an error, not a crash.
  for (std::string_view open : {R"({"a":)", R"({"a":[)", "{\"a\":[{\"b\":"}) {
    std::string src;
    for (int i = 0; i < 100000; ++i) src += open;
    auto f = parser::Parse(src);
    ASSERT_FALSE(f.has_value());
    EXPECT_THAT(f.error().Message(), ::testing::HasSubstr("nesting deeper than 1000 levels"));
  }
  std::string brackets = R"({"a": )" + std::string(100000, '[') + "1";
  // Just the failure is checked here, since a list directly inside a list is refused in its own
  // right.
  EXPECT_FALSE(parser::Parse(brackets).has_value());

  // Many keys before many inner objects: every flattened item shares the outer keys instead of
  // copying them (the copies would take 5,000 x 5,000 key slots).
  std::string wide = "{";
  for (int i = 0; i < 5000; ++i) wide += "\"k\" ";
  wide += ": {";
  for (int i = 0; i < 5000; ++i) wide += (i ? ", " : "") + std::string(R"("x": {"v": 1})");
  wide += "}}";
  auto f = parser::Parse(wide);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  auto root = Root(*f);
  // Each of the 5,000 inner objects becomes a root item with the 5,000 outer keys plus its own
  // "x", hence 5,001 keys, the inner one last.
  ASSERT_EQ(root->Items.size(), 5000u);
  EXPECT_EQ(root->Items.back()->Keys.size(), 5001u);
  EXPECT_EQ(root->Items.back()->Keys.back()->Token.Text, "\"x\"");
}

}  // namespace
}  // namespace zvk::vsklegacy::json
