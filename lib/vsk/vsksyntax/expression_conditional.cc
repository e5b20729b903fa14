// Evaluation of conditional expressions.
#include <fmt/format.h>

#include <algorithm>

#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/vsk/vsksyntax/eval_internal.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {

using DynValue = dynval::Value;
using dynval::Type;

// Describes the first difference found, going down into objects, tuples and collections of these.
// It expects two types that do not match, and returns text without a final period because the
// caller adds one. Tuples of two and three elements give "The 'true' tuple has length 2, but the
// 'false' tuple has length 3".
std::string describeConditionalTypeMismatch(const Type& t, const Type& f) {
  if (t.IsObject() && f.IsObject()) {
    // AttributeTypes are in ascending byte order of the names.
    for (const auto& [name, at] : t.AttributeTypes()) {
      const Type* ft = f.AttributeType(name);
      if (ft == nullptr) {
        return fmt::format(
            "The 'true' value includes object attribute {}, which is absent in the 'false' value",
            Quote(name));
      }
      if (!at.Equals(*ft)) {
        return fmt::format("Type mismatch for object attribute {}: {}", Quote(name),
                           describeConditionalTypeMismatch(at, *ft));
      }
    }
    // Reached only when each attribute of the true type also exists with an equal type in the
    // false one, so only extra attributes of the false type are left to look for.
    for (const auto& [name, _] : f.AttributeTypes()) {
      if (!t.HasAttribute(name)) {
        return fmt::format(
            "The 'false' value includes object attribute {}, which is absent in the 'true' value",
            Quote(name));
      }
    }
  } else if (t.IsTuple() && f.IsTuple()) {
    const auto& te = t.TupleElementTypes();
    const auto& fe = f.TupleElementTypes();
    if (te.size() != fe.size()) {
      return fmt::format("The 'true' tuple has length {}, but the 'false' tuple has length {}",
                         te.size(), fe.size());
    }
    for (size_t i = 0; i < te.size(); ++i) {
      if (!te[i].Equals(fe[i])) {
        return fmt::format("Type mismatch for tuple element {}: {}", i,
                           describeConditionalTypeMismatch(te[i], fe[i]));
      }
    }
  } else if ((t.IsList() && f.IsList()) || (t.IsMap() && f.IsMap()) || (t.IsSet() && f.IsSet())) {
    const Type& te = t.ElementType();
    const Type& fe = f.ElementType();
    // Only object and tuple elements are worth a further descent. For other element types, control
    // falls to the end, where the two whole types are named.
    if ((te.IsObject() && fe.IsObject()) || (te.IsTuple() && fe.IsTuple())) {
      const char* kind = t.IsList() ? "list" : (t.IsMap() ? "map" : "set");
      return fmt::format("Mismatched {} element types: {}", kind,
                         describeConditionalTypeMismatch(te, fe));
    }
  }
  // If both names read the same, naming them would tell the reader nothing, so a general sentence
  // is used instead.
  if (t.FriendlyName() == f.FriendlyName()) {
    return "At least one deeply-nested attribute or element is not compatible across both the "
           "'true' and the 'false' value";
  }
  return fmt::format("The 'true' value is {}, but the 'false' value is {}", t.FriendlyName(),
                     f.FriendlyName());
}

namespace {

// A null that has no type of its own, so it can take the type of the other arm.
bool IsDynamicNull(const DynValue& v) { return v.IsNull() && v.Type().IsDynamic(); }

// The lesser (lower bound) or greater (upper bound) of two bounds; on equal numbers the bound is
// inclusive if either is.
std::pair<dynval::Number, bool> PickBound(const std::pair<dynval::Number, bool>& a,
                                          const std::pair<dynval::Number, bool>& b, bool lower) {
  // The result has to cover both ranges, so the end point counts if either range contains it: 5
  // exclusive and 5 inclusive give 5 inclusive.
  if (a.first == b.first) return {a.first, a.second || b.second};
  const bool a_wins = lower ? a.first < b.first : a.first > b.first;
  return a_wins ? a : b;
}

}  // namespace

// Evaluates both arms first, since the result type depends on both even when the condition is
// unknown. It then settles the type, checks the condition, and either returns the chosen arm
// converted to that type or, for an unknown condition, an unknown value that covers both arms.
ValueDiags ConditionalExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  auto [true_val, true_diags] = TrueResult->Value(ctx);
  auto [false_val, false_diags] = FalseResult->Value(ctx);

  // The result type stays the same whichever arm is chosen. A conversion left empty means that the
  // arm is used as it is.
  Type result_type;
  dynval::Conversion true_conv, false_conv;
  // An untyped null takes the type of the other arm. If both arms are untyped nulls, this branch
  // handles them and the result type is dynamic.
  if (IsDynamicNull(true_val)) {
    result_type = false_val.Type();
    true_conv = dynval::GetConversionUnsafe(Type::Dynamic(), result_type);
  } else if (IsDynamicNull(false_val)) {
    result_type = true_val.Type();
    false_conv = dynval::GetConversionUnsafe(Type::Dynamic(), result_type);
  } else if (true_val.Type().IsDynamic() || false_val.Type().IsDynamic()) {
    // With one type still open there is nothing to unify, so the arms pass through without
    // conversion.
    result_type = Type::Dynamic();
  } else {
    dynval::Unified u = dynval::UnifyUnsafe({true_val.Type(), false_val.Type()});
    result_type = u.type;
    // The conversions come in the order of the types passed in: the true arm first, then the false
    // arm.
    if (u.conversions.size() == 2) {
      true_conv = u.conversions[0];
      false_conv = u.conversions[1];
    }
  }
  // No common type exists. This is reported before the condition is evaluated, since the mismatch
  // does not depend on which arm would be chosen.
  if (result_type.IsNone()) {
    vsk::Diagnostics diags;
    diags.Append(internal::ErrorDiag(
        "Inconsistent conditional result types",
        fmt::format("The true and false result expressions must have consistent types. {}.",
                    describeConditionalTypeMismatch(true_val.Type(), false_val.Type())),
        vsk::RangeBetween(TrueResult->Range(), FalseResult->Range()), SrcRange, SelfExpr(), ctx));
    return {dynval::DynamicVal(), std::move(diags)};
  }

  auto [cond, diags] = Condition->Value(ctx);
  if (cond.IsNull()) {
    diags.Append(internal::ErrorDiag(
        "Null condition", "The condition value is null. Conditions must either be true or false.",
        Condition->Range(), SrcRange, Condition, ctx));
    // The result type is already settled, so the placeholder carries it and enclosing expressions
    // can still be type checked.
    return {dynval::UnknownVal(result_type), std::move(diags)};
  }

  auto [ucond, cond_marks] = cond.Unmark();
  auto [utrue, true_marks] = true_val.Unmark();
  auto [ufalse, false_marks] = false_val.Unmark();
  // The result carries the marks of the condition and of both arms, including the arm not chosen,
  // because all three took part in working out the result.
  dynval::MarkSet marks = cond_marks;
  marks.AddAll(true_marks);
  marks.AddAll(false_marks);

  // The answer is one of the two arms, so whatever holds for both can still be stated about the
  // unknown result.
  if (!ucond.IsKnown()) {
    // Both arms' diagnostics are dropped: neither arm is selected yet.
    if (utrue.IsNull() && ufalse.IsNull()) {
      return {dynval::NullVal(result_type).WithMarks(marks), std::move(diags)};
    }
    const dynval::ValueRange tr = utrue.Range();
    const dynval::ValueRange fr = ufalse.Range();
    const bool not_null = tr.DefinitelyNotNull() && fr.DefinitelyNotNull();
    dynval::RefinementBuilder rb(dynval::UnknownVal(result_type));
    if (not_null) rb.NotNull();
    if (utrue.Type().IsNumber() && ufalse.Type().IsNumber()) {
      // The range must contain both arms: one between 1 and 5 and the other between 3 and 9 give 1
      // to 9.
      auto lo = PickBound(tr.NumberLowerBound(), fr.NumberLowerBound(), true);
      auto hi = PickBound(tr.NumberUpperBound(), fr.NumberUpperBound(), false);
      // An infinite bound limits nothing, so it is not added as a refinement.
      if (!lo.first.IsInf()) rb.NumberRangeLowerBound(lo.first, lo.second);
      if (!hi.first.IsInf()) rb.NumberRangeUpperBound(hi.first, hi.second);
    } else if (utrue.Type().IsCollection() && utrue.Type().Equals(ufalse.Type())) {
      // Lengths are joined in the same way: 2 to 4 and 3 to 7 elements give 2 to 7.
      rb.CollectionLengthLowerBound(std::min(tr.LengthLowerBound(), fr.LengthLowerBound()));
      const int64_t hi = std::max(tr.LengthUpperBound(), fr.LengthUpperBound());
      // INT64_MAX stands for no upper limit here and is left out.
      if (hi != INT64_MAX) rb.CollectionLengthUpperBound(hi);
    }
    return {rb.NewValue().WithMarks(marks), std::move(diags)};
  }

  Result<DynValue> b = dynval::Convert(ucond, Type::Bool());
  if (!b) {
    diags.Append(internal::ErrorDiag("Incorrect condition type",
                                     "The condition expression must be of type bool.",
                                     Condition->Range(), SrcRange, Condition, ctx));
    return {dynval::UnknownVal(result_type), std::move(diags)};
  }

  const bool pick_true = b->Unmark().first.True();
  const ExprPtr& arm = pick_true ? TrueResult : FalseResult;
  // Only the chosen arm's diagnostics are kept, so an error in the other arm does not fail the
  // expression. This lets a condition guard an arm that cannot be evaluated in some cases.
  diags.Extend(pick_true ? true_diags : false_diags);
  DynValue result = pick_true ? utrue : ufalse;
  const dynval::Conversion& conv = pick_true ? true_conv : false_conv;
  // Only the chosen arm is converted. The conversion can depend on the value and fail, so its
  // result is checked, and a failure yields an unknown value of the agreed type.
  if (conv) {
    Result<DynValue> c = conv(result);
    if (c) {
      result = *c;
    } else {
      diags.Append(
          internal::ErrorDiag("Inconsistent conditional result types",
                              fmt::format("The {} result value has the wrong type: {}.",
                                          pick_true ? "true" : "false", c.error().Message()),
                              arm->Range(), SrcRange, arm, ctx));
      result = dynval::UnknownVal(result_type);
    }
  }
  return {result.WithMarks(marks), std::move(diags)};
}

}  // namespace zvk::vsk::vsksyntax
