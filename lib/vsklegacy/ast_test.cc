/*
 * Checks the syntax tree on small parsed sources and on trees built by hand: filtering by key, key
 * lists that share storage, the replacing walk, and destruction. Parsed cases go through Root,
 * which hands back the top-level item list, and their expectations rest on the order and line
 * numbers of that source text. The hand-built trees reach depths that would be awkward to write as
 * source, to test the nesting limit and freeing without recursion.
 */
#include "lib/vsklegacy/ast/ast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vsklegacy/parser/parser.h"

namespace zvk::vsklegacy::ast {
namespace {

ObjectListPtr Root(std::string_view src) {
  // The returned pointer keeps the list alive after the File that owned it is gone.
  return As<ObjectList>(parser::ParseDontErrorOnDuplicateKeys(src).value()->Node);
}

TEST(Filter, MatchesFirstKeysIgnoringCaseAndSharesValues) {
  auto root = Root("resource \"a\" { }\n\"Resource\" \"b\" { }\nother = 1\n");
  auto keyless = std::make_shared<ObjectItem>();
  keyless->Val = root->Items[2]->Val;
  root->Add(keyless);

  auto f = root->Filter({"resource"});
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ((*f)->Items.size(), 2u);
  EXPECT_EQ((*f)->Items[0]->Keys.size(), 1u);
  EXPECT_EQ((*f)->Items[1]->Keys.front()->Token.Text, "\"b\"");
  EXPECT_EQ((*f)->Items[0]->Val, root->Items[0]->Val);  // shared, not copied
  EXPECT_EQ(root->Items[0]->Keys.size(), 2u);           // the source is unchanged

  // "B" matches the key "b" by case folding, while the item labelled "a" drops out.
  EXPECT_EQ(root->Filter({"resource", "B"}).value()->Items.size(), 1u);
  // An empty filter keeps the three parsed items and the added one; Children and Elem below split
  // the same four into 3 and 1.
  EXPECT_EQ(root->Filter({}).value()->Items.size(), 4u);  // only here the keyless item
  EXPECT_EQ(root->Children()->Items.size(), 3u);
  EXPECT_EQ(root->Elem()->Items.size(), 1u);

  // A quoted key whose value cannot be produced fails the filter.
  auto bad = Root("\"\\400\" = 1");
  EXPECT_EQ(bad->Filter({"x"}).error().Message(), "unquote \"\\400\" err: invalid syntax");
}

TEST(KeyList, DropsAndExtendsWithoutTouchingSharedKeys) {
  auto key = [](std::string text) {
    return std::make_shared<ObjectKey>(token::Token{token::IDENT, {}, std::move(text)});
  };
  KeyList a{key("a"), key("b"), key("c")};
  KeyList tail = a.DropFront(1);
  KeyList longer = a;
  longer.push_back(key("d"));
  KeyList shorter = a;
  shorter.pop_back();
  auto texts = [](const KeyList& l) {
    std::vector<std::string> out;
    for (const auto& k : l.ToVector()) out.push_back(k->Token.Text);
    return out;
  };
  EXPECT_THAT(texts(a), ::testing::ElementsAre("a", "b", "c"));
  EXPECT_THAT(texts(tail), ::testing::ElementsAre("b", "c"));
  EXPECT_THAT(texts(longer), ::testing::ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(texts(shorter), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(tail.front()->Token.Text, "b");
  // Dropping more keys than the list holds gives an empty list, not a wrapped size.
  EXPECT_EQ(a.DropFront(5).size(), 0u);
  // Appending after a hidden front must not bring "a" back at the start.
  tail.Append(shorter);
  EXPECT_THAT(texts(tail), ::testing::ElementsAre("b", "c", "a", "b"));

  // A very long list frees without recursing once per key.
  auto chain = std::make_unique<KeyList>();
  auto k = key("k");
  for (int i = 0; i < 100000; ++i) chain->push_back(k);
  chain.reset();
}

TEST(Walk, VisitsInOrderAndReplacesNodes) {
  auto root = Root("a = [1, { b = 2 }]\nc { d = \"x\" }\n");
  std::vector<std::string> seen;
  auto r = Walk(root, [&](const NodePtr& n) -> std::pair<NodePtr, bool> {
    // A null node marks the end of some node's children.
    if (!n) {
      seen.push_back("end");
      return {n, true};
    }
    seen.push_back(TypeName(n.get()));
    // The replacement is a changed copy, so the literal passed in is not edited.
    if (auto lit = As<LiteralType>(n); lit && lit->Token.Text == "2") {
      auto repl = std::make_shared<LiteralType>(*lit);
      repl->Token.Text = "3";
      return {repl, true};
    }
    return {n, n->NodeKind() != Kind::kObjectType || n->Pos().Line != 2};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen.front(), "*ast.ObjectList");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "*ast.LiteralType"), 2);  // 1 and 2; not "x"
  auto list = As<ListType>(root->Items[0]->Val);
  auto inner = As<ObjectType>(list->List[1])->List->Items[0];
  EXPECT_EQ(As<LiteralType>(inner->Val)->Token.Text, "3");

  // Nesting beyond the limit fails instead of recursing on.
  NodePtr deep = std::make_shared<LiteralType>();
  // 1001 lists around the literal, one more than the limit.
  for (int i = 0; i < kMaxNestingDepth + 1; ++i) {
    auto l = std::make_shared<ListType>();
    l->Add(deep);
    deep = l;
  }
  auto w = Walk(deep, [](const NodePtr& n) { return std::make_pair(n, true); });
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "At -: nesting deeper than 1000 levels");
}

}  // namespace
}  // namespace zvk::vsklegacy::ast

namespace zvk::vsklegacy::ast {
namespace {

TEST(Tree, DeepTreesFreeWithoutRecursing) {
  // As deep as label recovery of a very long flattened key list could make one.
  NodePtr node = std::make_shared<LiteralType>();
  for (int i = 0; i < 30000; ++i) {
    auto item = std::make_shared<ObjectItem>();
    // The item shares the node here, and the reassignment at the end of the round leaves the item
    // as its owner.
    item->Val = node;
    auto obj = std::make_shared<ObjectType>();
    obj->List = std::make_shared<ObjectList>();
    obj->List->Add(item);
    auto list = std::make_shared<ListType>();
    list->Add(obj);
    node = list;
  }
  auto file = std::make_shared<File>();
  file->Node = node;
  NodePtr kept = As<ListType>(node)->List[0];  // a subtree still held elsewhere survives
  // With the local reference gone, file.reset() drops the last one to the root.
  node.reset();
  file.reset();
  EXPECT_EQ(As<ObjectType>(kept)->List->Items.size(), 1u);
  kept.reset();
}

}  // namespace
}  // namespace zvk::vsklegacy::ast
