// Builders of hand-made expression trees for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "lib/dynval/value.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax::testing {

namespace dv = zvk::dynval;
using DV = dynval::Value;

// A range on line 1 of t.vsk covering bytes [from, to).
inline vsk::Range Rg(int64_t from, int64_t to) {
  return vsk::Range{"t.vsk", {1, from + 1, from}, {1, to + 1, to}};
}

inline ExprPtr Lit(DV v, vsk::Range r = Rg(0, 1)) {
  return newNode<LiteralValueExpr>(std::move(v), r);
}
inline ExprPtr Str(std::string s, vsk::Range r = Rg(0, 1)) { return Lit(dv::StringVal(s), r); }
inline ExprPtr Num(int64_t n, vsk::Range r = Rg(0, 1)) { return Lit(dv::NumberIntVal(n), r); }

// name or name.attr.attr...
inline ExprPtr Ref(std::initializer_list<std::string> names, vsk::Range r = Rg(0, 1)) {
  vsk::Traversal t;
  for (const std::string& n : names) {
    if (t.empty()) {
      t.push_back(vsk::TraverseRoot{n, r});
    } else {
      t.push_back(vsk::TraverseAttr{n, r});
    }
  }
  return newNode<ScopeTraversalExpr>(std::move(t), r);
}
inline ExprPtr Ref(std::string name, vsk::Range r = Rg(0, 1)) { return Ref({name}, r); }

inline ExprPtr Bin(ExprPtr l, const Operation* op, ExprPtr r, vsk::Range src = Rg(0, 9)) {
  return newNode<BinaryOpExpr>(std::move(l), op, std::move(r), src);
}

inline ExprPtr Tuple(std::vector<ExprPtr> exprs, vsk::Range src = Rg(0, 9)) {
  auto t = newNode<TupleConsExpr>();
  t->Exprs = std::move(exprs);
  t->SrcRange = src;
  t->OpenRange = Rg(src.Start.Byte, src.Start.Byte + 1);
  return t;
}

// { key = value, ... } with each key wrapped as the parser does.
inline ExprPtr Obj(std::vector<std::pair<ExprPtr, ExprPtr>> items, bool force_non_literal = false) {
  auto o = newNode<ObjectConsExpr>();
  std::vector<ObjectConsItem> cons_items;
  for (auto& [k, v] : items) {
    // The parser keeps the parentheses of a key written as (expr).
    ExprPtr key = force_non_literal ? newNode<ParenthesesExpr>(k, k->Range()) : k;
    cons_items.push_back({newNode<ObjectConsKeyExpr>(key, force_non_literal), v});
  }
  o->Items = cons_items;
  o->SrcRange = Rg(0, 9);
  o->OpenRange = Rg(0, 1);
  return o;
}

// A context whose variables are vars.
inline std::shared_ptr<EvalContext> Ctx(std::map<std::string, DV> vars) {
  auto ctx = std::make_shared<EvalContext>();
  ctx->Variables = std::move(vars);
  return ctx;
}

// The details of all diagnostics, in order.
inline std::vector<std::string> Details(const vsk::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(d->Detail);
  return out;
}

#define EXPECT_VAL(got, want) \
  EXPECT_TRUE((got).RawEquals(want)) << "got " << (got).GoString() << "\nwant " << (want).GoString()

}  // namespace zvk::vsk::vsksyntax::testing
