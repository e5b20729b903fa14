// Evaluation of for expressions.
#include <fmt/format.h>

#include <map>

#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/vsk/vsksyntax/eval_internal.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {

using dynval::Type;
using DynValue = dynval::Value;

namespace internal {
// A missing parent is allowed: the child is then a fresh context with nothing to inherit. Callers
// fill in Variables themselves.
std::shared_ptr<vsk::EvalContext> ChildContext(const vsk::EvalContextPtr& ctx) {
  if (ctx) return ctx->NewChild();
  return std::make_shared<vsk::EvalContext>();
}
}  // namespace internal

// Evaluates the collection, tries the condition once on placeholders, then runs the body for each
// element in a child context of its own. Without KeyExpr the results form a tuple, with it an
// object. Problems in one element clear the known flag, and the loop still visits the others.
ValueDiags ForExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  vsk::Diagnostics diags;
  auto [coll, coll_diags] = CollExpr->Value(ctx);
  diags.Extend(coll_diags);
  // The context is a parameter because errors inside the loop pass the element's child context,
  // which holds the loop variables at the time of the error.
  auto err = [&](std::string summary, std::string detail, const ExprPtr& subject,
                 const vsk::EvalContextPtr& ectx) {
    diags.Append(internal::ErrorDiag(std::move(summary), std::move(detail), subject->Range(),
                                     SrcRange, subject, ectx));
  };

  // Tested before the dynamic type, so that an untyped null is reported and not passed on as an
  // unknown value.
  if (coll.IsNull()) {
    err("Iteration over null value",
        "A null value cannot be used as the collection in a 'for' expression.", CollExpr, ctx);
    return {dynval::DynamicVal(), std::move(diags)};
  }
  // The type may still turn out to be one that can be iterated, so this is no error.
  if (coll.Type().IsDynamic()) return {dynval::DynamicVal(), std::move(diags)};

  auto [ucoll, marks] = coll.Unmark();
  const Type& ct = ucoll.Type();
  if (!(ct.IsList() || ct.IsMap() || ct.IsSet() || ct.IsTuple() || ct.IsObject())) {
    err("Iteration over non-iterable value",
        fmt::format("A value of type {} cannot be used as the collection in a 'for' expression.",
                    ct.FriendlyName()),
        CollExpr, ctx);
    return {dynval::DynamicVal(), std::move(diags)};
  }

  // With a condition, check it once with both variables unknown, so that a condition that can
  // never work is reported once rather than per element.
  dynval::MarkSet cond_marks;
  if (CondExpr) {
    auto child = internal::ChildContext(ctx);
    child->Variables.emplace();
    // KeyVar is empty when the expression declares only the value variable.
    if (!KeyVar.empty()) (*child->Variables)[KeyVar] = dynval::DynamicVal();
    (*child->Variables)[ValVar] = dynval::DynamicVal();
    auto [cond, cond_diags] = CondExpr->Value(child);
    diags.Extend(cond_diags);
    if (cond.IsNull()) {
      err("Condition is null", "The value of the 'if' clause must not be null.", CondExpr, ctx);
      return {dynval::DynamicVal(), std::move(diags)};
    }
    auto [ucond, cm] = cond.Unmark();
    cond_marks = cm;
    Result<DynValue> b = dynval::Convert(ucond, Type::Bool());
    if (!b) {
      err("Invalid 'for' condition",
          fmt::format("The 'if' clause value is invalid: {}.", b.error().Message()), CondExpr, ctx);
      return {dynval::DynamicVal(), std::move(diags)};
    }
    // Comes after the null and type checks, so those messages are added as well. Stopping here
    // keeps the same failure from being repeated for each element.
    if (cond_diags.HasErrors()) return {dynval::DynamicVal(), std::move(diags)};
  }

  // Without the elements, neither the length of a tuple nor the attribute names of an object are
  // settled, so even the type of the result is open.
  if (!ucoll.IsKnown()) {
    dynval::MarkSet all = marks;
    all.AddAll(cond_marks);
    return {dynval::DynamicVal().WithMarks(all), std::move(diags)};
  }

  // Cleared once an element's condition or key cannot be used. The collected values are then
  // incomplete and are discarded after the loop.
  bool known = true;
  std::vector<DynValue> tuple_vals;
  std::map<std::string, DynValue> obj_vals;
  std::map<std::string, std::vector<DynValue>> groups;

  // Each path returns true, which moves on to the next element, including those that skip the
  // current one.
  ucoll.ForEachElement([&](const DynValue& k, const DynValue& v) {
    auto child = internal::ChildContext(ctx);
    child->Variables.emplace();
    if (!KeyVar.empty()) (*child->Variables)[KeyVar] = k;
    (*child->Variables)[ValVar] = v;

    if (CondExpr) {
      auto [cond, cond_diags] = CondExpr->Value(child);
      diags.Extend(cond_diags);
      if (cond.IsNull()) {
        // Reported only while the result is still known, so a fault that recurs in each element
        // does not produce a message for each.
        if (known) {
          err("Invalid 'for' condition", "The value of the 'if' clause must not be null.", CondExpr,
              child);
        }
        known = false;
        return true;
      }
      auto [ucond, cm] = cond.Unmark();
      // Added even if the element is then filtered out, since its absence from the result also
      // depends on the condition.
      marks.AddAll(cm);
      // The tuple form checks for an unknown condition before converting it; the object form
      // converts first, so an unknown condition of the wrong type is reported there.
      if (!KeyExpr && !ucond.IsKnown()) {
        known = false;
        return true;
      }
      Result<DynValue> b = dynval::Convert(ucond, Type::Bool());
      if (!b) {
        if (known) {
          err("Invalid 'for' condition",
              fmt::format("The 'if' clause value is invalid: {}.", b.error().Message()), CondExpr,
              child);
        }
        known = false;
        return true;
      }
      // Whether the element belongs in the result cannot be told, so the result as a whole becomes
      // unknown.
      if (!b->IsKnown()) {
        known = false;
        return true;
      }
      // A false condition leaves the element out and keeps the result known: filtering 1, 2, 3 by
      // v > 1 keeps 2 and 3.
      if (!b->Unmark().first.True()) return true;
    }

    std::string key;
    if (KeyExpr) {
      auto [kv, key_diags] = KeyExpr->Value(child);
      diags.Extend(key_diags);
      if (kv.IsNull()) {
        if (known) {
          err("Invalid object key",
              "Key expression in 'for' expression must not produce a null value.", KeyExpr, child);
        }
        known = false;
        return true;
      }
      auto [ukv, km] = kv.Unmark();
      // The key becomes a plain attribute name, so its marks move to the result as a whole.
      marks.AddAll(km);
      if (!ukv.IsKnown()) {
        known = false;
        return true;
      }
      Result<DynValue> s = dynval::Convert(ukv, Type::String());
      if (!s) {
        if (known) {
          err("Invalid object key",
              fmt::format("The key expression produced an invalid result: {}.",
                          s.error().Message()),
              KeyExpr, child);
        }
        known = false;
        return true;
      }
      key = s->Unmark().first.AsString();
    }

    auto [val, val_diags] = ValExpr->Value(child);
    diags.Extend(val_diags);
    if (!KeyExpr) {
      tuple_vals.push_back(std::move(val));
    } else if (Group) {
      // Values with the same key are collected in iteration order. For 1, 2, 3 keyed by "odd" or
      // "even", the groups are odd = [1, 3] and even = [2].
      groups[key].push_back(std::move(val));
    } else if (obj_vals.contains(key)) {
      // The first value is kept and the known flag stays set, so the object is still returned,
      // together with the error.
      err("Duplicate object key",
          fmt::format("Two different items produced the key {} in this 'for' expression. If "
                      "duplicates are expected, use the ellipsis (...) after the value "
                      "expression to enable grouping by key.",
                      Quote(key)),
          KeyExpr, child);
    } else {
      obj_vals.emplace(std::move(key), std::move(val));
    }
    return true;
  });

  // The marks gathered so far are kept on the unknown result, just as on a complete one.
  if (!known) return {dynval::DynamicVal().WithMarks(marks), std::move(diags)};
  if (!KeyExpr) {
    DynValue t =
        tuple_vals.empty() ? dynval::EmptyTupleVal() : dynval::TupleVal(std::move(tuple_vals));
    return {t.WithMarks(marks), std::move(diags)};
  }
  std::vector<std::pair<std::string, DynValue>> attrs;
  if (Group) {
    // A group is created by its first value, so no tuple built here is empty.
    for (auto& [k, vals] : groups) attrs.emplace_back(k, dynval::TupleVal(std::move(vals)));
  } else {
    attrs.assign(obj_vals.begin(), obj_vals.end());
  }
  DynValue obj = attrs.empty() ? dynval::EmptyObjectVal() : dynval::ObjectVal(std::move(attrs));
  return {obj.WithMarks(marks), std::move(diags)};
}

}  // namespace zvk::vsk::vsksyntax
