#include "lib/vsk/vsksyntax/node_traversal.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/vsk/vsksyntax/expr_test_util.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::vsksyntax {
namespace {

using testing::Ctx;
using testing::DV;
namespace dv = zvk::dynval;

// Every step of t: its kind, name or key, and range.
std::string StepsText(const vsk::Traversal& t) {
  std::string out;
  for (const vsk::Traverser& s : t) {
    if (const auto* r = s.As<vsk::TraverseRoot>()) out += "root " + r->Name;
    if (const auto* a = s.As<vsk::TraverseAttr>()) out += " attr " + a->Name;
    if (const auto* i = s.As<vsk::TraverseIndex>()) out += " index " + i->Key.GoString();
    out += " @" + s.SourceRange().String();
  }
  return out;
}

// Summary, detail and subject of every diagnostic.
std::string DiagsText(const vsk::Diagnostics& diags) {
  std::string out;
  for (const auto& d : diags) {
    out += d->Summary + ": " + d->Detail + " @" + (d->Subject ? d->Subject->String() : "-") + "\n";
  }
  return out;
}

std::string Dotted(int steps, const std::string& name) {
  std::string out = "a";
  for (int i = 0; i < steps; ++i) out += "." + name;
  return out;
}

// A parsed traversal keeps its steps compactly (in the source's terms, or on the heap when they
// do not fit one arena object); either way the steps handed out and the results of evaluating
// them are those of the vsk::Traversal made of the same steps.
TEST(NodeTraversal, ParsedStepsMatchTheirFullForm) {
  const std::string long_name = "gr\u00f6\u00dfe_\u0437\u043d\u0430\u0447\u0435\u043d\u0438\u0435";
  const DV leaf = dv::ObjectVal({{"c", dv::StringVal("deep")}});
  const DV list = dv::TupleVal({leaf, dv::NumberIntVal(7)});
  DV chain = dv::StringVal("end");
  for (int i = 0; i < 80; ++i) chain = dv::ObjectVal({{"b", chain}});
  // Long chains, whose steps the parser places a batch at a time.
  DV long_chain = dv::StringVal("long end");
  for (int i = 0; i < 2100; ++i) long_chain = dv::ObjectVal({{"b", long_chain}});
  DV mixed = dv::StringVal("mixed end");
  for (int i = 0; i < 1100; ++i) mixed = dv::ObjectVal({{"b", dv::TupleVal({mixed})}});
  std::string mixed_src = "x";
  for (int i = 0; i < 1100; ++i) mixed_src += ".b[0]";
  DV wide = dv::StringVal("wide end");
  for (int i = 0; i < 4; ++i) wide = dv::ObjectVal({{long_name, wide}});
  DV nested = dv::StringVal("bottom");
  for (int i = 0; i < 21; ++i) nested = dv::TupleVal({nested});
  const auto ctx = Ctx({{"a", dv::ObjectVal({{"b", list}, {"k", dv::MapVal({{"x", leaf}})}})},
                        {"chain", chain},
                        {"w", wide},
                        {"m", nested},
                        {"l", long_chain},
                        {"x", mixed}});
  std::string indexes = "m";
  for (int i = 0; i < 20; ++i) indexes += "[0]";
  // Long chains with a step that does not pack into 8 bytes: a name, a step's range or a key's
  // number beyond them (the steps before it are then kept whole).
  const std::string long_then_wide_name =
      "l" + Dotted(100, "b").substr(1) + "." + std::string(40000, 'n') + Dotted(20, "b").substr(1);
  const std::string long_then_wide_range =
      "l" + Dotted(100, "b").substr(1) + "." + std::string(70000, ' ') + "b.b";
  std::string distinct_keys = "m";
  for (int i = 0; i < 33000; ++i) distinct_keys += "[" + std::to_string(i % 2 == 0 ? i : 0) + "]";
  for (const std::string& src : std::vector<std::string>{
           "a", "a.b", "a.b[0].c", "a.k[\"x\"].c", "a.b[1]",
           // errors: unknown variable (with a suggestion), missing attribute, bad index
           "aa.b", "a.nope", "a.b[5]", "a.b[0].c.d",
           // more steps than one compact block holds; index keys just within and just beyond
           "chain" + Dotted(80, "b").substr(1), indexes, indexes + "[0]",
           // the most steps a compact block packs (63), and one more
           "chain" + Dotted(62, "b").substr(1), "chain" + Dotted(63, "b").substr(1),
           // non-ASCII names
           "w" + Dotted(4, long_name).substr(1),
           // long chains, to their end and one step beyond it
           "l" + Dotted(2100, "b").substr(1), "l" + Dotted(2101, "b").substr(1), mixed_src,
           mixed_src + "[0]", long_then_wide_name, long_then_wide_range, distinct_keys,
           // short chains with a step that does not pack
           "a.b." + std::string(40000, 'n'), "a." + std::string(70000, ' ') + "b[0].c"}) {
    SCOPED_TRACE(src.substr(0, 40));
    auto [expr, diags] = ParseExpression(src, "t.vsk", vsk::InitialPos);
    ASSERT_TRUE(diags.empty()) << DiagsText(diags);
    const auto* st = dynamic_cast<const ScopeTraversalExpr*>(expr.get());
    ASSERT_NE(st, nullptr);
    auto [want_t, want_diags] = ParseTraversalAbs(src, "t.vsk", vsk::InitialPos);
    ASSERT_TRUE(want_diags.empty()) << DiagsText(want_diags);
    EXPECT_EQ(StepsText(st->Traversal.Full()), StepsText(want_t));
    EXPECT_EQ(std::string(st->Traversal.RootName()), want_t.RootName());

    auto [got, got_diags] = st->Traversal.TraverseAbs(ctx);
    auto [want, want_eval] = want_t.TraverseAbs(ctx);
    EXPECT_VAL(got, want);
    EXPECT_EQ(DiagsText(got_diags), DiagsText(want_eval));
  }
}

// The nodes of constant index keys are not kept (their memory goes to the nodes after them):
// the values of the steps and of the nodes made later are unharmed.
TEST(NodeTraversal, ConstantKeysAmongOtherNodes) {
  auto [expr, diags] = ParseExpression(
      "[a[1], a[0][\"k\"], a[1] + a[1], {x = a[0].k}, a[0][\"k\"] == \"v\" ? a[2] : false]",
      "t.vsk", vsk::InitialPos);
  ASSERT_TRUE(diags.empty()) << DiagsText(diags);
  const auto ctx = Ctx({{"a", dv::TupleVal({dv::ObjectVal({{"k", dv::StringVal("v")}}),
                                            dv::NumberIntVal(20), dv::True()})}});
  auto [v, vd] = expr->Value(ctx);
  EXPECT_TRUE(vd.empty()) << DiagsText(vd);
  EXPECT_VAL(v, dv::TupleVal({dv::NumberIntVal(20), dv::StringVal("v"), dv::NumberIntVal(40),
                              dv::ObjectVal({{"x", dv::StringVal("v")}}), dv::True()}));
}

// A node kept beyond its file still has its steps: the names viewing the source stay valid once
// the caller's text and the file are gone.
TEST(NodeTraversal, KeptNodeOutlivesItsSource) {
  ExprPtr kept;
  {
    std::string src = "v = var.first_name[\"k\"].second_name\n";
    auto [file, diags] = ParseConfig(src, "t.vsk", vsk::InitialPos);
    ASSERT_TRUE(diags.empty()) << DiagsText(diags);
    src.assign(src.size(), '#');
    kept = ownedNode(static_cast<const Body&>(*file->Body).Attributes.at("v")->Expr);
  }
  const auto vars = kept->Variables();
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(StepsText(vars[0]),
            "root var @t.vsk:1,5-8 attr first_name @t.vsk:1,8-19 index dynval.StringVal(\"k\") "
            "@t.vsk:1,19-24 attr second_name @t.vsk:1,24-36");
  const auto ctx =
      Ctx({{"var",
            dv::ObjectVal({{"first_name",
                            dv::MapVal({{"k", dv::ObjectVal({{"second_name", dv::True()}})}})}})}});
  EXPECT_VAL(kept->Value(ctx).first, dv::True());
}

// Steps made by hand keep the names they were given, also where their ranges point into a parse's
// source at other text.
TEST(NodeTraversal, HandMadeStepsKeepTheirNames) {
  auto [expr, diags] = ParseExpression("abc.def", "t.vsk", vsk::InitialPos);
  ASSERT_TRUE(diags.empty()) << DiagsText(diags);
  const vsk::Traversal parsed = *expr->AsTraversal();
  vsk::Traversal t{vsk::TraverseRoot{"other", parsed[0].As<vsk::TraverseRoot>()->SrcRange},
                   vsk::TraverseAttr{"def", parsed[1].As<vsk::TraverseAttr>()->SrcRange},
                   vsk::TraverseAttr{"x", testing::Rg(2, 3)}};
  for (size_t n : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE(n);
    const vsk::Traversal given(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
    auto node = newNode<ScopeTraversalExpr>(given, parsed.SourceRange());
    EXPECT_EQ(StepsText(node->Traversal.Full()), StepsText(given));
    EXPECT_EQ(node->Traversal.RootName(), "other");
  }
}

// Steps gathered as a parser gathers them are placed as their full forms are: in an arena whose
// ranges refer to the parse's source as in any other, also where they are not what a parse of
// that source makes (other names, ranges held in full).
TEST(NodeTraversal, PendingStepsMatchTheirFullForm) {
  auto [expr, diags] = ParseExpression("abc.def", "t.vsk", vsk::InitialPos);
  ASSERT_TRUE(diags.empty()) << DiagsText(diags);
  const vsk::Traversal parsed = *expr->AsTraversal();
  const nodeRange root_rng = parsed[0].As<vsk::TraverseRoot>()->SrcRange;
  const nodeRange attr_rng = parsed[1].As<vsk::TraverseAttr>()->SrcRange;
  using P = nodeTraversal::PendingStep;
  const P root{nodeTraversal::Step::Root, "abc", {}, root_rng};
  const P attr{nodeTraversal::Step::Attr, "def", {}, attr_rng};
  const P other{nodeTraversal::Step::Attr, "other", {}, attr_rng};
  const P index{nodeTraversal::Step::Index, {}, dv::StringVal("k"), testing::Rg(2, 3)};
  const P held{nodeTraversal::Step::Attr, "x", {}, testing::Rg(4, 5)};
  // A root whose name is only the end of its range (a lone root is kept without a block only
  // when its name is the whole range).
  const P root_tail{nodeTraversal::Step::Root, "bc", {}, root_rng};
  // Long steps, and long steps followed by one held in full.
  std::vector<P> many{root};
  for (int i = 0; i < 70; ++i) many.push_back(i % 2 ? attr : index);
  std::vector<P> many_held = many;
  many_held.push_back(held);
  const std::vector<std::vector<P>> cases{
      {root},      {root, attr},      {root, attr, index},       {root, other},
      {root_tail}, {root_tail, attr}, {attr, held, index, attr}, {index},
      many,        many_held};
  for (const bool source_arena : {true, false}) {
    std::optional<nodeArenaScope> scope;
    if (source_arena) {
      scope.emplace();
      scope->Arena()->setRangeOrigin(root_rng.SourceOrigin());
    }
    for (const std::vector<P>& steps : cases) {
      vsk::Traversal want;
      for (const P& s : steps) want.push_back(s.Full());
      SCOPED_TRACE(StepsText(want) + (source_arena ? " in the source's arena" : ""));
      auto node = newNode<RelativeTraversalExpr>(expr, vsk::Traversal{}, parsed.SourceRange());
      node->Traversal.Append(steps);
      EXPECT_EQ(StepsText(node->Traversal.Full()), StepsText(want));
      EXPECT_EQ(node->Traversal.IsRelative(), steps.front().kind != nodeTraversal::Step::Root);
      // Steps added to steps already placed (to a long block of them too).
      for (const size_t first : {size_t{1}, size_t{65}}) {
        if (first >= steps.size()) continue;
        auto added = newNode<RelativeTraversalExpr>(expr, vsk::Traversal{}, parsed.SourceRange());
        added->Traversal.Append(std::span<const P>(steps).first(first));
        added->Traversal.Append(std::span<const P>(steps).subspan(first));
        EXPECT_EQ(StepsText(added->Traversal.Full()), StepsText(want));
        // The later steps in their full form.
        auto full = newNode<RelativeTraversalExpr>(expr, vsk::Traversal{}, parsed.SourceRange());
        full->Traversal.Append(std::span<const P>(steps).first(first));
        full->Traversal.Append(std::span<const vsk::Traverser>(want).subspan(first));
        EXPECT_EQ(StepsText(full->Traversal.Full()), StepsText(want));
      }
    }
  }
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax
