// Evaluation of index expressions and of tuple and object constructors.
#include <fmt/format.h>

#include <map>

#include "lib/dynval/convert.h"
#include "lib/vsk/vsksyntax/eval_internal.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {

using DynValue = dynval::Value;

// Both operands are evaluated even if the first one fails, so problems in the collection and in
// the key are reported together.
ValueDiags IndexExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  auto [coll, diags] = Collection->Value(ctx);
  auto [key, key_diags] = Key->Value(ctx);
  diags.Extend(key_diags);
  // Failed operands are the unknown value of the dynamic type, which Index passes through.
  auto [v, index_diags] = vsk::Index(coll, key, BracketRange);
  // The index helper receives only values and a range, so the expression and context are filled in
  // here. Doing this before the merge limits it to the diagnostics of the index step.
  internal::FillExprContext(index_diags, SelfExpr(), ctx);
  diags.Extend(index_diags);
  return {std::move(v), std::move(diags)};
}

// Keeps one value per expression, even for an element that failed, so positions and length match
// the source. Marks stay on the elements.
ValueDiags TupleConsExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  vsk::Diagnostics diags;
  std::vector<DynValue> vals;
  vals.reserve(Exprs.size());
  for (const ExprPtr& e : Exprs) {
    auto [v, d] = e->Value(ctx);
    diags.Extend(d);
    vals.push_back(std::move(v));
  }
  if (vals.empty()) return {dynval::EmptyTupleVal(), std::move(diags)};
  return {dynval::TupleVal(std::move(vals)), std::move(diags)};
}

// Builds the attributes in a map sorted by name. An item with an unusable key does not stop the
// loop, so the remaining items are still evaluated and their problems reported.
ValueDiags ObjectConsExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  vsk::Diagnostics diags;
  std::map<std::string, DynValue> attrs;
  bool known = true;
  dynval::MarkSet key_marks;
  for (const ObjectConsItem& item : Items) {
    auto [key, key_diags] = item.KeyExpr->Value(ctx);
    diags.Extend(key_diags);
    // The value is evaluated before the key is judged, so its diagnostics are collected even when
    // the item is then skipped.
    auto [val, val_diags] = item.ValueExpr->Value(ctx);
    diags.Extend(val_diags);
    if (key_diags.HasErrors()) {
      known = false;
      continue;
    }
    if (key.IsNull()) {
      diags.Append(internal::ErrorDiag("Null value as key", "Can't use a null value as a key.",
                                       item.KeyExpr->Range(), std::nullopt, item.KeyExpr, ctx));
      known = false;
      continue;
    }
    auto [ukey, marks] = key.Unmark();
    // An attribute name is a plain string and cannot carry marks, so the marks of the keys are
    // gathered and put on the whole object.
    key_marks.AddAll(marks);
    Result<DynValue> skey = dynval::Convert(ukey, dynval::Type::String());
    if (!skey) {
      diags.Append(internal::ErrorDiag(
          "Incorrect key type",
          fmt::format("Can't use this value as a key: {}.", skey.error().Message()),
          item.KeyExpr->Range(), std::nullopt, item.KeyExpr, ctx));
      known = false;
      continue;
    }
    if (!skey->IsKnown()) {
      known = false;
      continue;
    }
    // A later item replaces an earlier one with the same key: a = 1 followed by a = 2 leaves a =
    // 2.
    attrs[skey->Unmark().first.AsString()] = val;
  }
  // The attribute names are part of the object's type, so one missing key leaves the type itself
  // open and the result has to be dynamic.
  if (!known) return {dynval::DynamicVal(), std::move(diags)};
  if (attrs.empty()) return {dynval::EmptyObjectVal().WithMarks(key_marks), std::move(diags)};
  std::vector<std::pair<std::string, DynValue>> entries(attrs.begin(), attrs.end());
  return {dynval::ObjectVal(std::move(entries)).WithMarks(key_marks), std::move(diags)};
}

// Reads a bare name in key position as a literal string: the key foo gives "foo" even if a
// variable foo exists. ForceNonLiteral turns this off, and the wrapped expression is then
// evaluated normally.
ValueDiags ObjectConsKeyExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  if (!ForceNonLiteral) {
    const auto* st = dynamic_cast<const ScopeTraversalExpr*>(Wrapped.get());
    // A traversal of more than one step, such as a.b, could mean a reference or a name with a
    // period, so it is rejected instead of guessed at.
    if (st != nullptr && st->Traversal.size() > 1) {
      vsk::Diagnostics diags;
      diags.Append(vsk::MakeDiagnostic(
          vsk::DiagError, "Ambiguous attribute key",
          "If this expression is intended to be a reference, wrap it in parentheses. If it's "
          "instead intended as a literal name containing periods, wrap it in quotes to create a "
          "string literal.",
          Wrapped->Range()));
      return {dynval::DynamicVal(), std::move(diags)};
    }
    std::string name = vsk::ExprAsKeyword(Wrapped);
    // An empty name means that the expression is no plain keyword, and it falls through to normal
    // evaluation.
    if (!name.empty()) return {dynval::StringVal(name), {}};
  }
  return Wrapped->Value(ctx);
}

}  // namespace zvk::vsk::vsksyntax
