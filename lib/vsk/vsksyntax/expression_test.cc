#include "lib/vsk/vsksyntax/expression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "lib/vsk/vsksyntax/expr_test_util.h"
#include "lib/vsk/vsksyntax/walk.h"

namespace zvk::vsk::vsksyntax {
namespace {

using namespace testing;  // NOLINT(build/namespaces)
using ::testing::ElementsAre;

std::vector<std::string> RootNames(const std::vector<vsk::Traversal>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.RootName());
  return out;
}

ExprPtr ForNode(std::string key_var, std::string val_var, ExprPtr coll, ExprPtr key, ExprPtr val,
                ExprPtr cond = nullptr, bool group = false) {
  auto f = newNode<ForExpr>();
  f->KeyVar = std::move(key_var);
  f->ValVar = std::move(val_var);
  f->CollExpr = std::move(coll);
  f->KeyExpr = std::move(key);
  f->ValExpr = std::move(val);
  f->CondExpr = std::move(cond);
  f->Group = group;
  f->SrcRange = Rg(0, 30);
  f->OpenRange = Rg(0, 1);
  return f;
}

TEST(Variables, WalkOrderAndScopes) {
  // a.b + c
  EXPECT_THAT(RootNames(Bin(Ref({"a", "b"}), OpAdd(), Ref("c"))->Variables()),
              ElementsAre("a", "c"));
  // [for k, v in m : v if k != x]
  auto f = ForNode("k", "v", Ref("m"), nullptr, Ref("v"), Bin(Ref("k"), OpNotEqual(), Ref("x")));
  EXPECT_THAT(RootNames(f->Variables()), ElementsAre("m", "x"));
  // The collection lies outside the scope: [for v in v : v + y]
  EXPECT_THAT(
      RootNames(ForNode("", "v", Ref("v"), nullptr, Bin(Ref("v"), OpAdd(), Ref("y")))->Variables()),
      ElementsAre("v", "y"));
  // { foo = bar }, { (foo) = bar }, { null = 1 }
  EXPECT_THAT(RootNames(Obj({{Ref("foo"), Ref("bar")}})->Variables()), ElementsAre("bar"));
  EXPECT_THAT(RootNames(Obj({{Ref("foo"), Ref("bar")}}, true)->Variables()),
              ElementsAre("foo", "bar"));
  EXPECT_TRUE(Obj({{Lit(dv::NullVal(dv::Type::Dynamic())), Num(1)}})->Variables().empty());
  // A parenthesised expression gives the wrapped expression's list.
  auto paren = newNode<ParenthesesExpr>(Ref("p"), Rg(0, 3));
  EXPECT_THAT(RootNames(paren->Variables()), ElementsAre("p"));
  EXPECT_TRUE(Num(1)->Variables().empty());
}

TEST(Walk, EnterExitOrderAndVisitAll) {
  struct Recorder : Walker {
    std::vector<std::string> log;
    vsk::Diagnostics Enter(const Node& n) override {
      log.push_back("enter " + n.Range().String());
      return {};
    }
    vsk::Diagnostics Exit(const Node& n) override {
      log.push_back("exit " + n.Range().String());
      return {};
    }
  } rec;
  auto tree = Bin(Num(1, Rg(0, 1)), OpAdd(), Num(2, Rg(4, 5)), Rg(0, 5));
  (void)Walk(*tree, rec);
  EXPECT_THAT(rec.log, ElementsAre("enter t.vsk:1,1-6", "enter t.vsk:1,1-2", "exit t.vsk:1,1-2",
                                   "enter t.vsk:1,5-6", "exit t.vsk:1,5-6", "exit t.vsk:1,1-6"));
  int visits = 0;
  vsk::Diagnostics diags = VisitAll(*tree, [&](const Node& n) {
    ++visits;
    vsk::Diagnostics d;
    if (dynamic_cast<const LiteralValueExpr*>(&n))
      d.Append(vsk::MakeDiagnostic(vsk::DiagWarning, "lit", n.Range().String()));
    return d;
  });
  EXPECT_EQ(visits, 3);
  EXPECT_THAT(Details(diags), ElementsAre("t.vsk:1,1-2", "t.vsk:1,5-6"));
}

TEST(Walk, OnlyNativeExpressionsAreNativeNodes) {
  // Every expression shares the tree node base; a native node is still told apart from an
  // expression of another syntax, and the latter has no children and refuses an arena.
  const vsk::ExpressionPtr other = vsk::StaticExpr(dv::NumberIntVal(1), Rg(0, 1));
  EXPECT_EQ(dynamic_cast<const Expression*>(other.get()), nullptr);
  EXPECT_EQ(other->nodeBytes(), 0u);
  std::vector<std::string> visited;
  (void)VisitAll(*other, [&](const Node& n) {
    visited.push_back(n.Range().String());
    return vsk::Diagnostics{};
  });
  EXPECT_THAT(visited, ElementsAre("t.vsk:1,1-2"));

  const vsk::ExpressionPtr native = Bin(Num(1, Rg(0, 1)), OpAdd(), Num(2, Rg(4, 5)), Rg(0, 5));
  const auto* as_native = dynamic_cast<const Expression*>(native.get());
  ASSERT_NE(as_native, nullptr);
  EXPECT_EQ(static_cast<const Node*>(as_native), static_cast<const Node*>(native.get()));
  EXPECT_EQ(as_native->nodeBytes(), sizeof(BinaryOpExpr));
  visited.clear();
  (void)VisitAll(*native, [&](const Node& n) {
    if (dynamic_cast<const Expression*>(&n) != nullptr) visited.push_back(n.Range().String());
    return vsk::Diagnostics{};
  });
  EXPECT_THAT(visited, ElementsAre("t.vsk:1,1-6", "t.vsk:1,1-2", "t.vsk:1,5-6"));
}

TEST(Walk, DeepTreesDoNotOverflow) {
  nodeArenaScope nodes;  // one arena for the thousands of nodes made here
  ExprPtr e = Num(1);
  for (int i = 0; i < 3 * kMaxEvalDepth; ++i) e = newNode<ParenthesesExpr>(e, Rg(0, 1));
  EXPECT_TRUE(e->Variables().empty());
  // Evaluation reports the nesting instead of exhausting the stack.
  auto [v, diags] = e->Value(nullptr);
  EXPECT_VAL(v, dv::DynamicVal());
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Summary, "Expression nested too deeply");
  EXPECT_EQ(diags[0]->Detail, "This expression is nested too deeply to be evaluated.");
  // Just within the bound evaluates normally.
  ExprPtr ok = Num(7);
  for (int i = 1; i < kMaxEvalDepth; ++i) ok = newNode<ParenthesesExpr>(ok, Rg(0, 1));
  EXPECT_VAL(ok->Value(nullptr).first, dv::NumberIntVal(7));
  // Heavier frames (for expressions over tuples) nest fine at a realistic depth.
  ExprPtr fors = Num(1);
  for (int i = 0; i < 300; ++i) fors = ForNode("", "x", Tuple({Num(1)}), nullptr, fors);
  auto [fv, fd] = fors->Value(nullptr);
  EXPECT_TRUE(fd.empty());

  // On a thread whose stack cannot hold a tree that is just within the count bound, the remaining
  // stack, not the count, stops the descent. Evaluation keeps 256 KiB in reserve; the 128 KiB
  // above it hold fewer than kMaxEvalDepth levels of any build (each level takes several frames).
  ExprPtr deep = Num(1);
  for (int i = 1; i < kMaxEvalDepth; ++i) deep = ForNode("", "x", Tuple({Num(1)}), nullptr, deep);
  struct Job {
    ExprPtr expr;
    vsk::Diagnostics diags;
  } job{deep, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, (256 + 128) * 1024);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->diags = j->expr->Value(nullptr).second;
                  return nullptr;
                },
                &job),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_FALSE(job.diags.empty());
  EXPECT_EQ(job.diags[0]->Summary, "Expression nested too deeply");
  // The detail names the stack: the tree is within the count bound.
  EXPECT_EQ(job.diags[0]->Detail,
            "This expression is nested too deeply for the stack space left to evaluate it.");
}

// Tearing down a tree takes no stack per level: a tree far deeper than any parse makes, of mixed
// node kinds, is destroyed on a thread with a small stack. Built in one arena, as a parse builds
// its tree (once the scope closes the tree is the only owner), or with each node in an arena of
// its own, each arena keeping the next alive through the node's child pointer.
TEST(Walk, DeepTreesAreDestroyedWithoutRecursion) {
  for (const bool one_arena : {true, false}) {
    SCOPED_TRACE(one_arena ? "one arena" : "an arena per node");
    std::optional<nodeArenaScope> nodes;
    if (one_arena) nodes.emplace();
    ExprPtr tree = Num(1);
    for (int i = 0; i < (one_arena ? 100000 : 8000); ++i) {
      switch (i % (one_arena ? 4 : 2)) {
        case 0:
          tree = newNode<ParenthesesExpr>(tree, Rg(0, 1));
          break;
        case 1:
          tree = Bin(tree, OpAdd(), Num(2));
          break;
        case 2:
          tree = Tuple({Num(1), tree});
          break;
        default:
          tree = Obj({{Str("k"), tree}});
          break;
      }
    }
    nodes.reset();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    ASSERT_EQ(pthread_create(
                  &th, &attr,
                  [](void* p) -> void* {
                    static_cast<ExprPtr*>(p)->reset();
                    return nullptr;
                  },
                  &tree),
              0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(tree, nullptr);
  }
}

// A child from another arena lives as long as the node that holds it, whichever owners of its
// own arena go first; a copy read out of the tree owns it too.
TEST(Walk, ChildrenFromOtherArenasLiveWithTheirHolder) {
  ExprPtr lhs = Num(1);  // each in an arena of its own
  ExprPtr rhs = Num(2);
  auto sum = newNode<BinaryOpExpr>(lhs, OpAdd(), nullptr, Rg(0, 5));
  sum->RHS = rhs;
  lhs.reset();
  rhs.reset();
  EXPECT_VAL(sum->Value(nullptr).first, dv::NumberIntVal(3));
  ExprPtr kept = sum->LHS;
  auto paren = newNode<ParenthesesExpr>(nullptr, Rg(0, 7));
  paren->Expression = sum->RHS;  // read from a node of another arena, kept by paren's arena
  sum.reset();
  EXPECT_VAL(kept->Value(nullptr).first, dv::NumberIntVal(1));
  EXPECT_VAL(paren->Value(nullptr).first, dv::NumberIntVal(2));
}

// A node's list of children (a single child held in place, an array inline in its arena, or on
// the heap when long) keeps children of other arenas alive as long as the node, and a child read
// out of it owns what it points to.
TEST(Walk, ListsKeepChildrenOfOtherArenas) {
  for (const int count : {1, 3, 300}) {
    SCOPED_TRACE(count);
    std::vector<ExprPtr> items;
    for (int i = 0; i < count; ++i) items.push_back(Num(i));  // each in an arena of its own
    ExprPtr tuple = Tuple(items);
    ExprPtr first;
    {
      nodeArenaScope nodes;
      auto call = newNode<FunctionCallExpr>();
      call->Name = "f";
      call->Args = items;
      EXPECT_EQ(call->Args.size(), static_cast<size_t>(count));
      EXPECT_THROW((void)call->Args.at(static_cast<size_t>(count)), std::out_of_range);
      first = call->Args.front();
    }
    items.clear();
    const auto* t = static_cast<const TupleConsExpr*>(tuple.get());
    ASSERT_EQ(t->Exprs.size(), static_cast<size_t>(count));
    EXPECT_VAL(t->Exprs.back()->Value(nullptr).first, dv::NumberIntVal(count - 1));
    ExprPtr kept = t->Exprs[static_cast<size_t>(count / 2)];
    tuple.reset();
    EXPECT_VAL(kept->Value(nullptr).first, dv::NumberIntVal(count / 2));
    EXPECT_VAL(first->Value(nullptr).first, dv::NumberIntVal(0));
  }
}

// A node class that reports another size than its own stops the program where it is placed: its
// arena could not step over it to destroy the nodes after it.
TEST(Walk, MisreportedNodeSizeStops) {
  struct misreported final : Node {
    size_t nodeBytes() const override { return sizeof(*this) + 8; }
    vsk::Range Range() const override { return {}; }
  };
  EXPECT_DEATH((void)newNode<misreported>(), "misreports its size");
}

// A list reassigned between its forms (none, one child held in place, an array) reads back
// exactly what it was given last, null children included.
TEST(Walk, ListsReassignedBetweenForms) {
  nodeArenaScope nodes;
  const ExprPtr a = Num(1);
  const ExprPtr b = Num(2);
  auto call = newNode<FunctionCallExpr>();
  const std::vector<std::vector<ExprPtr>> lists = {
      {a}, {}, {a, b}, {nullptr}, {b}, {nullptr, a}, {}, {b},
  };
  for (const std::vector<ExprPtr>& list : lists) {
    call->Args = list;
    ASSERT_EQ(call->Args.size(), list.size());
    EXPECT_EQ(call->Args.empty(), list.empty());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(call->Args.get(i), list[i].get()) << i;
      EXPECT_EQ(call->Args[i], list[i]) << i;
    }
    std::vector<ExprPtr> iterated(call->Args.begin(), call->Args.end());
    EXPECT_EQ(iterated, list);
  }
}

TEST(Ranges, StartRanges) {
  auto call = newNode<FunctionCallExpr>();
  call->Name = "f";
  call->NameRange = Rg(0, 1);
  call->OpenParenRange = Rg(1, 2);
  call->CloseParenRange = Rg(7, 8);
  EXPECT_EQ(call->StartRange(), Rg(0, 2));
  EXPECT_EQ(call->Range(), Rg(0, 8));
  EXPECT_EQ(Bin(Ref("a", Rg(0, 1)), OpAdd(), Ref("b", Rg(4, 5)))->StartRange(), Rg(0, 1));
  auto neg = newNode<UnaryOpExpr>(OpLogicalNot(), Ref("a", Rg(1, 2)), Rg(0, 2), Rg(0, 1));
  EXPECT_EQ(neg->StartRange(), Rg(0, 1));
  auto idx = newNode<IndexExpr>();
  idx->Collection = Ref("x");
  idx->Key = Ref("y");
  idx->OpenRange = Rg(1, 2);
  EXPECT_EQ(idx->StartRange(), Rg(1, 2));
}

TEST(SimpleNodes, TraversalEvaluation) {
  auto ctx = Ctx({{"other", dv::True()}, {"s", dv::StringVal("str")}});
  auto expr = Ref({"foo", "bar"}, Rg(0, 3));
  auto [v, diags] = expr->Value(ctx);
  EXPECT_VAL(v, dv::DynamicVal());
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Subject, Rg(0, 3));
  EXPECT_EQ(diags[0]->Expression, expr);
  EXPECT_EQ(diags[0]->EvalContext, ctx);

  auto paren = newNode<ParenthesesExpr>(Ref("s"), Rg(0, 3));
  EXPECT_VAL(paren->Value(ctx).first, dv::StringVal("str"));
  EXPECT_EQ(vsk::ExprAsKeyword(paren), "");

  // A relative traversal on a failed source adds nothing.
  vsk::Traversal rel{vsk::TraverseAttr{"x", Rg(5, 6)}};
  auto bad = newNode<RelativeTraversalExpr>(Ref("nope"), rel, Rg(0, 6));
  EXPECT_EQ(bad->Value(ctx).second.size(), 1u);
  auto attr_err = newNode<RelativeTraversalExpr>(Ref("s"), rel, Rg(0, 6));
  auto [av, ad] = attr_err->Value(ctx);
  ASSERT_EQ(ad.size(), 1u);
  EXPECT_EQ(ad[0]->Subject, Rg(5, 6));
  EXPECT_EQ(ad[0]->Expression, attr_err);

  vsk::Diagnostics parse_diags{vsk::MakeDiagnostic(vsk::DiagError, "Bad", "")};
  auto syn = newNode<ExprSyntaxError>(dv::DynamicVal(), parse_diags, Rg(0, 1));
  EXPECT_EQ(syn->Value(ctx).second.size(), 1u);
}

TEST(SimpleNodes, AsTraversalViews) {
  EXPECT_EQ(vsk::ExprAsKeyword(Lit(dv::NullVal(dv::Type::Dynamic()))), "null");
  EXPECT_EQ(vsk::ExprAsKeyword(Lit(dv::True())), "true");
  EXPECT_EQ(vsk::ExprAsKeyword(Lit(dv::False())), "false");
  EXPECT_EQ(vsk::ExprAsKeyword(Num(1)), "");
  EXPECT_EQ(vsk::ExprAsKeyword(Ref("foo")), "foo");
  EXPECT_EQ(vsk::ExprAsKeyword(Ref({"foo", "bar"})), "");
  vsk::Traversal rel{vsk::TraverseIndex{dv::Zero(), Rg(3, 6)}};
  auto rt = newNode<RelativeTraversalExpr>(Ref({"a", "b"}, Rg(0, 3)), rel, Rg(0, 6));
  auto [t, d] = vsk::AbsTraversalForExpr(rt);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.SourceRange(), Rg(0, 6));
  auto [t2, d2] = vsk::AbsTraversalForExpr(Bin(Num(1), OpAdd(), Num(2)));
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0]->Subject, Rg(0, 9));
}

// --- Index and constructors ---

TEST(IndexExpr, ComputedKeys) {
  auto ctx = Ctx({{"a", dv::ListVal({dv::StringVal("x"), dv::StringVal("y")})},
                  {"k", dv::StringVal("1")},
                  {"u", dv::UnknownVal(dv::Type::Number())}});
  auto idx = [](ExprPtr key) {
    auto e = newNode<IndexExpr>();
    e->Collection = Ref("a");
    e->Key = std::move(key);
    e->SrcRange = Rg(0, 4);
    e->OpenRange = Rg(1, 2);
    e->BracketRange = Rg(1, 4);
    return e;
  };
  EXPECT_VAL(idx(Ref("k"))->Value(ctx).first, dv::StringVal("y"));
  EXPECT_VAL(idx(Ref("u"))->Value(ctx).first, dv::UnknownVal(dv::Type::String()));
  auto bad = idx(Num(9));
  auto [v, d] = bad->Value(ctx);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]->Subject, Rg(1, 4));
  EXPECT_EQ(d[0]->Expression, bad);
  EXPECT_EQ(idx(Ref("missing"))->Value(ctx).second.size(), 1u);  // only the reference error
}

TEST(Constructors, ObjectKeys) {
  auto ctx = Ctx({{"foo", dv::StringVal("fromvar")},
                  {"kn", dv::NullVal(dv::Type::String())},
                  {"kl", dv::ListVal({dv::True()})},
                  {"ku", dv::UnknownVal(dv::Type::String())},
                  {"ks", dv::StringVal("sk").WithMark(dv::kSensitive)},
                  {"vs", dv::StringVal("sv").WithMark(dv::kSensitive)}});
  EXPECT_VAL(Obj({{Ref("foo"), Num(1)}})->Value(ctx).first,
             dv::ObjectVal({{"foo", dv::NumberIntVal(1)}}));
  EXPECT_VAL(Obj({{Ref("foo"), Num(1)}}, true)->Value(ctx).first,
             dv::ObjectVal({{"fromvar", dv::NumberIntVal(1)}}));
  EXPECT_VAL(Obj({{Lit(dv::NullVal(dv::Type::Dynamic())), Num(1)}, {Lit(dv::True()), Num(2)}})
                 ->Value(ctx)
                 .first,
             dv::ObjectVal({{"null", dv::NumberIntVal(1)}, {"true", dv::NumberIntVal(2)}}));
  EXPECT_VAL(Obj({{Num(1), Str("a")}})->Value(ctx).first,
             dv::ObjectVal({{"1", dv::StringVal("a")}}));
  EXPECT_VAL(Obj({{Ref("a"), Num(1)}, {Ref("a"), Num(2)}})->Value(ctx).first,
             dv::ObjectVal({{"a", dv::NumberIntVal(2)}}));

  auto [amb, amb_d] = Obj({{Ref({"foo", "bar"}), Num(1)}})->Value(ctx);
  EXPECT_VAL(amb, dv::DynamicVal());
  ASSERT_EQ(amb_d.size(), 1u);
  EXPECT_EQ(amb_d[0]->Summary, "Ambiguous attribute key");

  struct Case {
    std::string var, summary;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"kn", "Null value as key"}, {"kl", "Incorrect key type"}, {"ku", ""}}) {
    SCOPED_TRACE(c.var);
    auto [v, d] = Obj({{Ref(c.var, Rg(1, 3)), Num(1)}}, true)->Value(ctx);
    EXPECT_VAL(v, dv::DynamicVal());
    if (c.summary.empty()) {
      EXPECT_TRUE(d.empty());
    } else {
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0]->Summary, c.summary);
      EXPECT_EQ(d[0]->Subject, Rg(1, 3));
    }
  }
  EXPECT_TRUE(Obj({{Ref("ks"), Num(1)}}, true)->Value(ctx).first.HasMark(dv::kSensitive));
  const DV vm = Obj({{Ref("a"), Ref("vs")}})->Value(ctx).first;
  EXPECT_FALSE(vm.IsMarked());
  EXPECT_TRUE(vm.GetAttr("a").HasMark(dv::kSensitive));
  // Every item is evaluated and every problem reported.
  EXPECT_THAT(
      Details(Obj({{Ref("kn"), Num(1)}, {Ref("foo"), Ref("undefined")}}, true)->Value(ctx).second),
      ElementsAre("Can't use a null value as a key.", "There is no variable named \"undefined\"."));
}

TEST(Constructors, TuplesAndViews) {
  EXPECT_VAL(Tuple({})->Value(nullptr).first, dv::EmptyTupleVal());
  EXPECT_VAL(Tuple({Num(1), Str("a")})->Value(nullptr).first,
             dv::TupleVal({dv::NumberIntVal(1), dv::StringVal("a")}));
  auto [v, d] = Tuple({Ref("x"), Num(2)})->Value(Ctx({}));
  EXPECT_VAL(v, dv::TupleVal({dv::DynamicVal(), dv::NumberIntVal(2)}));
  EXPECT_EQ(d.size(), 1u);

  auto obj = Obj({{Ref("a"), Num(1)}});
  auto obj2 = std::static_pointer_cast<const ObjectConsExpr>(obj);
  auto [pairs, pd] = vsk::ExprMap(obj);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].Key, obj2->Items[0].KeyExpr);
  EXPECT_EQ(vsk::ExprAsKeyword(pairs[0].Key), "a");
  auto forced = std::static_pointer_cast<const ObjectConsExpr>(Obj({{Ref("b"), Num(2)}}, true));
  EXPECT_EQ(vsk::ExprAsKeyword(forced->Items[0].KeyExpr), "");
  auto [list, ld] = vsk::ExprList(Tuple({}));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(ld.empty());
}

// --- Templates ---

ExprPtr Tmpl(std::vector<ExprPtr> parts) {
  auto t = newNode<TemplateExpr>();
  t->Parts = std::move(parts);
  t->SrcRange = Rg(0, 20);
  return t;
}

TEST(Templates, Concatenation) {
  auto ctx = Ctx({{"n", dv::NumberIntVal(5)},
                  {"b", dv::True()},
                  {"l", dv::ListVal({dv::True()})},
                  {"null", dv::NullVal(dv::Type::String())},
                  {"u", dv::UnknownVal(dv::Type::String())},
                  {"us", dv::UnknownVal(dv::Type::String()).WithMark(dv::kSensitive)}});
  auto [e, ed] = Tmpl({Str("")})->Value(ctx);
  EXPECT_VAL(e, dv::StringVal(""));
  EXPECT_VAL(Tmpl({Str("n="), Ref("n"), Str(" "), Ref("b")})->Value(ctx).first,
             dv::StringVal("n=5 true"));
  auto [lv, ldiags] = Tmpl({Str("x"), Ref("l")})->Value(ctx);
  ASSERT_EQ(ldiags.size(), 1u);
  EXPECT_EQ(ldiags[0]->Summary, "Invalid template interpolation value");
  EXPECT_THAT(ldiags[0]->Detail,
              ::testing::StartsWith("Cannot include the given value in a string template: "));
  auto [nv, nd] = Tmpl({Str("ab"), Ref("null"), Str("cd")})->Value(ctx);
  EXPECT_VAL(nv, dv::StringVal("ab"));
  EXPECT_THAT(Details(nd), ElementsAre("The expression result is null. Cannot include a null "
                                       "value in a string template."));
  // An unknown part: unknown, not null, with the known prefix.
  auto [uv, ud] = Tmpl({Str("abc"), Ref("u"), Str("def")})->Value(ctx);
  EXPECT_TRUE(ud.empty());
  EXPECT_FALSE(uv.IsKnown());
  EXPECT_TRUE(uv.Range().DefinitelyNotNull());
  EXPECT_EQ(uv.Range().StringPrefix(), "abc");
  // A preceding error means no prefix refinement.
  auto [ev, edd] = Tmpl({Str("abc"), Ref("null"), Ref("u")})->Value(ctx);
  EXPECT_FALSE(ev.IsKnown());
  EXPECT_EQ(ev.Range().StringPrefix(), "");
  // Long prefixes are cut to 128 bytes, back to a whole character.
  std::string long_text(127, 'x');
  long_text += "é";  // two bytes straddling the limit
  auto [pv, pd] = Tmpl({Str(long_text), Ref("u")})->Value(ctx);
  EXPECT_EQ(pv.Range().StringPrefix(), std::string(127, 'x'));
  // Marks of an unknown part still mark the result.
  EXPECT_TRUE(Tmpl({Str("a"), Ref("us")})->Value(ctx).first.HasMark(dv::kSensitive));

  auto tmpl = std::static_pointer_cast<const TemplateExpr>(Tmpl({Str("a")}));
  EXPECT_TRUE(tmpl->IsStringLiteral());
  EXPECT_FALSE(std::static_pointer_cast<const TemplateExpr>(Tmpl({Ref("n")}))->IsStringLiteral());

  auto wrap = newNode<TemplateWrapExpr>(Ref("l"), Rg(0, 6));
  EXPECT_VAL(wrap->Value(ctx).first, dv::ListVal({dv::True()}));
  auto nwrap = newNode<TemplateWrapExpr>(Ref("null"), Rg(0, 6));
  auto [wv, wd] = nwrap->Value(ctx);
  EXPECT_TRUE(wv.IsNull());
  EXPECT_TRUE(wd.empty());
}

TEST(Templates, JoinOfForDirective) {
  auto ctx = Ctx({{"xs", dv::ListVal({dv::StringVal("a"), dv::StringVal("b")})},
                  {"ul", dv::UnknownVal(dv::Type::List(dv::Type::String()))}});
  // %{ for x in xs }${x}-%{ endfor }
  auto loop = [](std::string coll, ExprPtr body) {
    return newNode<TemplateJoinExpr>(ForNode("", "x", Ref(coll), nullptr, std::move(body)));
  };
  EXPECT_VAL(loop("xs", Tmpl({Ref("x"), Str("-")}))->Value(ctx).first, dv::StringVal("a-b-"));
  auto [uv, ud] = loop("ul", Tmpl({Ref("x")}))->Value(ctx);
  EXPECT_VAL(uv, dv::UnknownVal(dv::Type::String()));
  // A null interpolated per element: reported per element, result still known.
  auto [nv, nd] = loop("xs", Tmpl({Lit(dv::NullVal(dv::Type::String())), Str("z")}))->Value(ctx);
  EXPECT_VAL(nv, dv::StringVal(""));
  EXPECT_EQ(nd.size(), 2u);
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax
