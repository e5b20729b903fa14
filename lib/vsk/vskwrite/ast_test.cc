/*
 * Builds syntax trees through the writer's editing calls and compares the bytes they write,
 * exactly, with the expected text. An edit goes through the body, block or expression handle that
 * an earlier call returned, and the file at the root then writes the whole tree, so a wrong edit,
 * a stale handle or wrong spacing shows in the text. The later tests go beneath that surface to
 * the node list, where order, detaching and replacing are checked by pointer, and to deep equality
 * between trees that are built separately. Misuse by the caller is expected to stop the program,
 * so it is checked with death tests.
 */
#include "lib/vsk/vskwrite/ast.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zvk::vsk::vskwrite {
namespace {

namespace dv = zvk::dynval;

TEST(File, EmptyFileWritesNothing) {
  auto f = NewEmptyFile();
  std::string out;
  WriteResult r = f->WriteTo([&](std::string_view b) -> Result<size_t> {
    out.append(b);
    return b.size();
  });
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.N, 0);
  EXPECT_EQ(out, "");
}

TEST(Body, SetAttributeValueReplacesInPlaceOrAppends) {
  auto f = NewEmptyFile();
  auto body = f->Body();
  auto a = body->SetAttributeValue("a", dv::NumberIntVal(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(body->GetAttribute("a"), a);
  body->SetAttributeValue("bbb", dv::StringVal("x"));
  // The equals signs line up: the longest name has three columns, so "a" gets two extra spaces
  // before the usual one.
  EXPECT_EQ(f->Bytes(), "a   = 1\nbbb = \"x\"\n");

  // Setting an existing name hands back the same attribute object, so a handle taken earlier still
  // refers to the live item, which also keeps its place before "bbb".
  EXPECT_EQ(body->SetAttributeValue("a", dv::NumberIntVal(2)), a);
  EXPECT_EQ(f->Bytes(), "a   = 2\nbbb = \"x\"\n");
  // Writing again gives the same bytes.
  EXPECT_EQ(f->Bytes(), "a   = 2\nbbb = \"x\"\n");

  body->Clear();
  EXPECT_EQ(body->GetAttribute("a"), nullptr);
  EXPECT_EQ(f->Bytes(), "");
  // After Clear the old "bbb" no longer widens the column, so "c" is written with a single space.
  body->SetAttributeValue("c", dv::True());
  EXPECT_EQ(f->Bytes(), "c = true\n");
}

TEST(Body, BlocksWithLabelsAndNewlines) {
  auto f = NewEmptyFile();
  auto body = f->Body();
  body->AppendNewline();
  auto p = body->AppendNewBlock("p", {"x"});
  p->Body()->SetAttributeValue("k", dv::ListVal({dv::NumberIntVal(1), dv::NumberIntVal(2)}));
  // Labels are quoted and escaped, and put in NFC; names are written as given.
  body->AppendNewBlock("q", {"a\"b", "e\xCC\x81"});
  EXPECT_EQ(f->Bytes(), "\np \"x\" {\n  k = [1, 2]\n}\nq \"a\\\"b\" \"\u00e9\" {\n}\n");
  // The second label was given as "e" plus a combining accent, yet it is found and reported in its
  // composed form, since the stored label was normalized.
  auto q = body->FirstMatchingBlock("q", {"a\"b", "\u00e9"});
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Labels(), (std::vector<std::string>{"a\"b", "\u00e9"}));
  // An empty label list is not a wildcard: the labels must agree in number, and this block has
  // two.
  EXPECT_EQ(body->FirstMatchingBlock("q", {}), nullptr);
  // The newline appended first is no block, so it does not show up here, though it is still
  // written.
  EXPECT_EQ(body->Blocks(), (std::vector<std::shared_ptr<Block>>{p, q}));

  q->SetType("r");
  // One empty label differs from no labels: it is written as a pair of quotes after the type.
  q->SetLabels({""});
  EXPECT_EQ(q->Type(), "r");
  EXPECT_EQ(q->Labels(), std::vector<std::string>{""});
  EXPECT_TRUE(body->RemoveBlock(p));
  // The block already left the body on the call before, so a second removal changes nothing and
  // returns false.
  EXPECT_FALSE(body->RemoveBlock(p));
  EXPECT_EQ(f->Bytes(), "\nr \"\" {\n}\n");
}

TEST(Body, RemoveAndRenameAttributes) {
  auto f = NewEmptyFile();
  auto body = f->Body();
  body->SetAttributeValue("a", dv::NumberIntVal(1));
  body->SetAttributeValue("b", dv::NumberIntVal(2));
  body->SetAttributeValue("c", dv::NumberIntVal(3));
  // A rename onto a name that is already taken is refused, as is one of a name that does not
  // exist. Both must leave the body untouched, or the text checked below would differ.
  EXPECT_FALSE(body->RenameAttribute("a", "b"));
  EXPECT_FALSE(body->RenameAttribute("zz", "y"));
  EXPECT_TRUE(body->RenameAttribute("a", "long"));
  auto removed = body->RemoveAttribute("b");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(body->RemoveAttribute("b"), nullptr);
  // The renamed attribute keeps its first place. "long" has four columns, so "c" is padded by
  // three more spaces to match.
  EXPECT_EQ(f->Bytes(), "long = 1\nc    = 3\n");
  EXPECT_EQ(body->Attributes().size(), 2u);
}

TEST(Expression, TraversalsAndRenaming) {
  vsk::Traversal t{vsk::TraverseRoot{"var", {}}, vsk::TraverseAttr{"a", {}},
                   vsk::TraverseIndex{dv::NumberIntVal(0), {}},
                   vsk::TraverseIndex{dv::StringVal("x"), {}}};
  auto f = NewEmptyFile();
  auto attr = f->Body()->SetAttributeTraversal("r", t);
  EXPECT_EQ(f->Bytes(), "r = var.a[0][\"x\"]\n");
  // The traversal counts as one variable, whatever the number of its steps.
  EXPECT_EQ(attr->Expr()->Variables().size(), 1u);

  // The whole prefix has to match. The root "var" agrees, but the second step is "a" and not "b",
  // so not even the root is renamed.
  attr->Expr()->RenameVariablePrefix({"var", "b"}, {"x", "y"});  // no match
  // Two names are replaced by two, and the index steps after the prefix stay as they were.
  attr->Expr()->RenameVariablePrefix({"var", "a"}, {"local", "z"});
  EXPECT_EQ(f->Bytes(), "r = local.z[0][\"x\"]\n");

  // The raw tokens carry neither spaces nor a line end. The spaces around the minus and the
  // closing newline in the output are added by the writer.
  f->Body()->SetAttributeRaw(
      "s", Tokens{NewToken(vsksyntax::TokenIdent, "x"), NewToken(vsksyntax::TokenMinus, "-"),
                  NewToken(vsksyntax::TokenNumberLit, "1")});
  EXPECT_EQ(f->Bytes(), "r = local.z[0][\"x\"]\ns = x - 1\n");
}

TEST(ExpressionDeathTest, ProgrammerErrors) {
  // A traversal that begins with an attribute step has no root name to start from, so it is
  // relative.
  EXPECT_DEATH(NewExpressionAbsTraversal(vsk::Traversal{vsk::TraverseAttr{"a", {}}}),
               "can't construct expression from relative traversal");
  auto e = NewExpressionLiteral(dv::True());
  // The two prefixes must have equal length, because names are replaced one for one. The
  // parentheses are escaped because the expected message is a regular expression.
  EXPECT_DEATH(e->RenameVariablePrefix({"a"}, {}),
               "search and replacement length mismatch \\(1 and 0\\)");
}

TEST(Nodes, InsertDetachAndFindKeepTheListConsistent) {
  nodes list;
  auto a = list.Append(std::make_shared<Tokens>());
  auto c = list.Append(std::make_shared<Tokens>());
  // Insert places the new node before the given one, so after the next call the list reads first,
  // a, b, c.
  auto b = list.Insert(c.get(), std::make_shared<Tokens>());
  auto first = list.Insert(a.get(), std::make_shared<Tokens>());
  nodeSet set;
  set.Add(c);
  set.Add(a);
  set.Add(first);
  // The nodes were added as c, a, first, but List gives them in the order of the list they belong
  // to.
  EXPECT_EQ(set.List(), (std::vector<nodePtr>{first, a, c}));
  first->Detach();
  c->Detach();
  first->Detach();  // no longer in a list
  std::vector<const node*> order;
  list.ForEach([&](const node& n) { order.push_back(&n); });
  EXPECT_EQ(order, (std::vector<const node*>{a.get(), b.get()}));
  // Both remaining nodes hold empty token runs, and a comes first. Getting b shows that the search
  // goes by the address of the content and not by equality.
  EXPECT_EQ(list.FindNodeWithContent(b->content.get()), b);
  // The replacement takes over the position of a and is returned as a new node. From here on a is
  // outside the list, which is why replacing it again at the end must die.
  auto a2 = a->ReplaceWith(std::make_shared<Tokens>());
  order.clear();
  list.ForEach([&](const node& n) { order.push_back(&n); });
  EXPECT_EQ(order, (std::vector<const node*>{a2.get(), b.get()}));
  EXPECT_DEATH(a->ReplaceWith(std::make_shared<Tokens>()),
               "can't replace node that is not in a list");
}

// Equal compares contents deeply: kinds, tokens (bytes, kinds and spaces before), children in
// order and the children that hold each role; two trees built alike are equal.
TEST(Nodes, EqualComparesContentsDeeply) {
  using Make = std::function<contentPtr()>;
  // Yields a factory rather than a tree, so each call builds separate objects and two equal
  // results can't come from shared pointers.
  auto file = [](const std::function<void(Body&)>& fill) -> Make {
    return [fill] {
      auto f = NewEmptyFile();
      fill(*f->Body());
      return f;
    };
  };
  auto raw = [](std::vector<std::pair<TokenType, std::string>> toks, int spaces = 0) -> Make {
    return [toks, spaces] {
      auto t = std::make_shared<Tokens>();
      for (const auto& [type, bytes] : toks) t->push_back(NewToken(type, bytes));
      // The spaces go on the last token only. The check for an empty run is needed because back()
      // on an empty one is undefined.
      if (!t->empty()) t->back()->SpacesBefore = spaces;
      return t;
    };
  };
  // The lambdas in the case table capture this by reference, so it has to outlive the loop below.
  const vsk::Traversal trav{vsk::TraverseRoot{"var", {}}, vsk::TraverseAttr{"a", {}},
                            vsk::TraverseIndex{dv::NumberIntVal(0), {}}};
  struct Case {
    std::string name;
    Make a, b;
    bool equal;
  };
  const Make one_attr = file([](Body& b) { b.SetAttributeValue("a", dv::NumberIntVal(1)); });
  const Make block_x = file([](Body& b) {
    b.AppendNewBlock("p", {"x"})->Body()->SetAttributeValue("k", dv::StringVal("v"));
  });
  for (const Case& c : std::vector<Case>{
           {"empty files", [] { return NewEmptyFile(); }, [] { return NewEmptyFile(); }, true},
           {"attributes alike", one_attr, one_attr, true},
           {"attribute values differ", one_attr,
            file([](Body& b) { b.SetAttributeValue("a", dv::NumberIntVal(2)); }), false},
           {"attribute names differ", one_attr,
            file([](Body& b) { b.SetAttributeValue("b", dv::NumberIntVal(1)); }), false},
           {"a line break more", one_attr, file([](Body& b) {
              b.SetAttributeValue("a", dv::NumberIntVal(1));
              b.AppendNewline();
            }),
            false},
           // The same tokens, but as a raw run rather than an attribute item.
           {"same bytes, no item", one_attr, file([](Body& b) {
              b.AppendUnstructuredTokens(Tokens{NewToken(vsksyntax::TokenIdent, "a"),
                                                NewToken(vsksyntax::TokenEqual, "="),
                                                NewToken(vsksyntax::TokenNumberLit, "1"),
                                                NewToken(vsksyntax::TokenNewline, "\n")});
            }),
            false},
           {"blocks alike", block_x, block_x, true},
           {"block labels differ", block_x, file([](Body& b) {
              b.AppendNewBlock("p", {"y"})->Body()->SetAttributeValue("k", dv::StringVal("v"));
            }),
            false},
           {"block bodies differ", block_x, file([](Body& b) { b.AppendNewBlock("p", {"x"}); }),
            false},
           {"traversals alike", [&] { return NewExpressionAbsTraversal(trav); },
            [&] { return NewExpressionAbsTraversal(trav); }, true},
           {"traversal and its tokens as a raw run",
            [&] { return NewExpressionAbsTraversal(trav); },
            [&] {
              // Flattening the expression to tokens keeps its bytes but drops the child nodes, so
              // the raw copy must compare unequal.
              Tokens toks;
              NewExpressionAbsTraversal(trav)->BuildTokens(toks);
              return NewExpressionRaw(toks);
            },
            false},
           {"raw runs alike", raw({{vsksyntax::TokenIdent, "x"}}),
            raw({{vsksyntax::TokenIdent, "x"}}), true},
           {"token kinds differ", raw({{vsksyntax::TokenIdent, "x"}}),
            raw({{vsksyntax::TokenStringLit, "x"}}), false},
           {"spaces before differ", raw({{vsksyntax::TokenIdent, "x"}}),
            raw({{vsksyntax::TokenIdent, "x"}}, 1), false},
           {"identifier and raw run of its token",
            [] { return std::make_shared<identifier>(NewToken(vsksyntax::TokenIdent, "x")); },
            raw({{vsksyntax::TokenIdent, "x"}}), false},
       }) {
    SCOPED_TRACE(c.name);
    // Fresh contents are wrapped in nodes that belong to no list, so Equal works on detached nodes
    // as well.
    const node a(c.a());
    const node b(c.b());
    EXPECT_EQ(a.Equal(b), c.equal);
    // Equality is checked in both directions, because a comparison that walks only one side's
    // children could miss extra ones on the other.
    EXPECT_EQ(b.Equal(a), c.equal);
    EXPECT_TRUE(a.Equal(a));
  }
}

}  // namespace
}  // namespace zvk::vsk::vskwrite
