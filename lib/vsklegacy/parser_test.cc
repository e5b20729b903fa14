/*
 * Checks the native parser through its public functions: the shape and positions of the tree, the
 * exact text of failures, the rule on repeated keys, the attachment of comments and the nesting
 * limit. The tests parse short texts and walk the result from the root list down, with Keys
 * flattening an item's keys into one string. Positions are written as line:column, both counted
 * from 1.
 */
#include "lib/vsklegacy/parser/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zvk::vsklegacy::parser {
namespace {

using ast::As;

ast::ObjectListPtr Root(const ast::FilePtr& f) { return As<ast::ObjectList>(f->Node); }

std::string Keys(const ast::ObjectItemPtr& item) {
  std::string out;
  // Uses the token text, so quoted keys keep their quotes in the result.
  for (const auto& k : item->Keys.ToVector()) out += (out.empty() ? "" : " ") + k->Token.Text;
  return out;
}

TEST(Parser, Items) {
  // Covers the separators between items: a comma, a line feed, and a block with no "=".
  auto f = Parse("a = 1, b = 2\nc = \"x\"\nd {}\n");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  auto root = Root(*f);
  ASSERT_EQ(root->Items.size(), 4u);
  EXPECT_EQ(Keys(root->Items[1]), "b");
  EXPECT_EQ(root->Items[0]->Assign.String(), "1:3");
  EXPECT_EQ(As<ast::LiteralType>(root->Items[2]->Val)->Token.Text, "\"x\"");

  auto block = Parse("resource \"x\" \"y\" { }");
  ASSERT_TRUE(block.has_value());
  auto item = Root(*block)->Items.at(0);
  EXPECT_EQ(Keys(item), "resource \"x\" \"y\"");
  // A block leaves Assign unset, the mark that exempts it from the repeated-key check.
  EXPECT_FALSE(item->Assign.IsValid());
  auto obj = As<ast::ObjectType>(item->Val);
  ASSERT_NE(obj, nullptr);
  EXPECT_TRUE(obj->List->Items.empty());
  EXPECT_EQ(obj->Lbrace.String(), "1:18");
  EXPECT_EQ(obj->Rbrace.String(), "1:20");

  // An "=" at the very end drops its item; lists accept stray commas and nested lists.
  EXPECT_TRUE(Root(Parse("a =").value())->Items.empty());
  EXPECT_TRUE(Root(Parse("").value())->Items.empty());
  // Stray commas add no empty elements, so two numbers make a list of two.
  auto list = As<ast::ListType>(Root(Parse("a = [,1,,2,]").value())->Items[0]->Val);
  EXPECT_EQ(list->List.size(), 2u);
  EXPECT_EQ(As<ast::ListType>(Root(Parse("a = [[1] [2]]").value())->Items[0]->Val)->List.size(),
            2u);

  // Carriage-return line feeds read as line feeds; positions count the normalised text.
  auto crlf = Parse("a = 1\r\nb = <<EOF\r\nx\r\nEOF\r\n");
  ASSERT_TRUE(crlf.has_value()) << crlf.error().Message();
  EXPECT_EQ(Root(*crlf)->Items[1]->Pos().String(), "2:1");
  EXPECT_EQ(Root(*crlf)->Items[1]->Pos().Offset, 6);
  auto heredoc = As<ast::LiteralType>(Root(*crlf)->Items[1]->Val)->Token.Value();
  EXPECT_EQ(std::get<std::string>(heredoc.value()), "x\n");
}

TEST(Parser, Failures) {
  struct Case {
    std::string_view src, error;
  };
  // For keys without a value the position is that of the token found instead, so a lone "a" fails
  // at the end of input, reported as 1:3. Failures inside a list carry two positions, the inner
  // element's opening and the place of the actual failure. The control character gives the
  // scanner's message, "illegal char", and not the parser's "illegal character", because lexical
  // errors win.
  for (const Case& c : std::initializer_list<Case>{
           {"a b = 1", "At 1:5: nested object expected: LBRACE got: ASSIGN"},
           {"= 1", "At 1:1: no object keys found!"},
           {"a", "At 1:3: key 'a' expected start of object ('{') or assignment ('=')"},
           {"a { b }", "At 1:7: key 'b' expected start of object ('{') or assignment ('=')"},
           {"a = b", "At 1:5: Unknown token: 1:5 IDENT b"},
           {"a {", "At 1:5: object expected closing RBRACE got: EOF"},
           {"{", "At 1:1: expected: IDENT | STRING got: LBRACE"},
           {"a ]", "At 1:3: expected: IDENT | STRING | ASSIGN | LBRACE got: RBRACK"},
           {"true = 1", "At 1:1: expected: IDENT | STRING | ASSIGN | LBRACE got: BOOL"},
           {"a = [1 2]", "At 1:8: error parsing list, expected comma or list end, got: NUMBER"},
           {"a = [{b = 1} {c = 2}]",
            "At 1:14: error parsing list, expected comma or list end, got: LBRACE"},
           {"a = [{b}]",
            "At 1:6: error while trying to parse object within list: At 1:8: key 'b' expected "
            "start of object ('{') or assignment ('=')"},
           {"a = [[=]]",
            "At 1:6: error while trying to parse list within list: At 1:7: unexpected token while "
            "parsing list: ASSIGN"},
           {"a = 1\nb = 2 \x01", "At 2:7: illegal char"},
           {std::string_view("a = 1\n\0", 7), "At 2:1: unexpected null character (0x00)"},
           {"a = \"x\ny\"", "At 2:3: literal not terminated"},  // the last lexical error
           {"a = 1\na = 2",
            "The argument \"a\" at 2:1 was already set. Each argument can only be "
            "defined once"},
           {"x { a = 1\na = 2 }",
            "The argument \"a\" at 2:1 was already set. Each argument can "
            "only be defined once"},
           {"\"a\" = 1\n\"a\" = 2",
            "The argument \"\\\"a\\\"\" at 2:1 was already set. Each "
            "argument can only be defined once"},
       }) {
    SCOPED_TRACE(c.src);
    auto f = Parse(c.src);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.error);
  }
  // Position failures carry their position.
  auto failed = Parse("a b = 1");
  const auto* pe = failed.error().As<PosError>();
  // The typed error gives position and message apart, so a caller can use them without taking the
  // "At 1:5: " text to pieces.
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Pos.String(), "1:5");
  EXPECT_EQ(pe->Err.Message(), "nested object expected: LBRACE got: ASSIGN");
}

TEST(Parser, RepeatedKeysRefusedOnlyForAssignmentsAtOneLevel) {
  // In turn: blocks may repeat, separate objects have separate key sets, a and "a" differ as
  // written, and an inner object may reuse an outer key.
  for (std::string_view ok :
       {"a { }\na { }", "x { a = 1 }\ny { a = 1 }", "a = 1\n\"a\" = 2", "a = 1\nb { a = 2 }"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(Parse(ok).has_value());
  }
  // The same text that fails under Parse.
  EXPECT_TRUE(ParseDontErrorOnDuplicateKeys("a = 1\na = 2").has_value());
}

TEST(Parser, Comments) {
  auto f = Parse(
      "# lead\n"
      "a = 1 # line\n"
      "\n"
      "# detached\n"
      "\n"
      "b = 2\n"
      "c { # inside\n"
      "  d = 3\n"
      "}\n"
      "e = [\n"
      "  # elem\n"
      "  1, # after\n"
      "  2,\n"
      "]\n");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  auto root = Root(*f);
  ASSERT_EQ(root->Items.size(), 4u);
  ASSERT_NE(root->Items[0]->LeadComment, nullptr);
  EXPECT_EQ(root->Items[0]->LeadComment->List[0]->Text, "# lead");
  ASSERT_NE(root->Items[0]->LineComment, nullptr);
  EXPECT_EQ(root->Items[0]->LineComment->List[0]->Text, "# line");
  EXPECT_EQ(root->Items[1]->LeadComment, nullptr);
  auto inner = As<ast::ObjectType>(root->Items[2]->Val)->List->Items.at(0);
  // The comment stands after the opening brace, but the block's first item takes it, as it is
  // still pending when that item is finished.
  ASSERT_NE(inner->LineComment, nullptr);
  EXPECT_EQ(inner->LineComment->List[0]->Text, "# inside");
  auto list = As<ast::ListType>(root->Items[3]->Val);
  auto first = As<ast::LiteralType>(list->List.at(0));
  ASSERT_NE(first->LeadComment, nullptr);
  EXPECT_EQ(first->LeadComment->List[0]->Text, "# elem");
  // Written behind the comma, yet attached to the 1 before it.
  ASSERT_NE(first->LineComment, nullptr);
  EXPECT_EQ(first->LineComment->List[0]->Text, "# after");

  std::vector<std::string> all;
  // The file's own list keeps each comment in source order, including the detached one that no
  // node holds.
  for (const auto& g : (*f)->Comments) {
    for (const auto& c : g->List) all.push_back(c->Text);
  }
  EXPECT_THAT(all, ::testing::ElementsAre("# lead", "# line", "# detached", "# inside", "# elem",
                                          "# after"));
}

TEST(Parser, DeepNestingFailsWithoutExhaustingTheStack) {
  for (std::string_view open : {"[", "a = {", "a {"}) {
    // A bare "[" cannot start an item, so the list case needs an assignment in front; the other
    // two openings bring their own key.
    std::string src = open == "[" ? "a = " : "";
    for (int i = 0; i < 100000; ++i) src += open;
    auto f = Parse(src);
    ASSERT_FALSE(f.has_value());
    // The pattern has to match the whole text, so this also shows that the message carries a
    // single position and does not grow with each enclosing list.
    EXPECT_THAT(f.error().Message(),
                ::testing::MatchesRegex("At 1:[0-9]+: nesting deeper than 1000 levels"));
  }
  // The brackets start at column 5, which puts the 1001st, the first one over the limit, at column
  // 1005.
  EXPECT_EQ(Parse("a = " + std::string(1001, '[')).error().Message(),
            "At 1:1005: nesting deeper than 1000 levels");
  // Just within the limit parses.
  std::string ok = "a = " + std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Parse(ok).has_value());
}

}  // namespace
}  // namespace zvk::vsklegacy::parser
