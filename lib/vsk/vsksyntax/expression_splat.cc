// Evaluation of splat expressions.
#include <fmt/format.h>

#include <cstdint>

#include "lib/dynval/convert.h"
#include "lib/vsk/vsksyntax/eval_internal.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {

using dynval::Type;
using DynValue = dynval::Value;

namespace {

// The element type a list of vals can have: the first type that is not the dynamic type (all
// others must equal it), or none when the values cannot form one list.
std::optional<Type> ListElementType(const std::vector<DynValue>& vals) {
  // Dynamic doubles as "nothing found yet", so an empty or all-dynamic input gives Dynamic, not
  // nullopt. For types dynamic, string, dynamic the result is string; for string, number it is
  // nullopt.
  Type et = Type::Dynamic();
  for (const DynValue& v : vals) {
    if (et.IsDynamic()) {
      et = v.Type();
    } else if (!v.Type().IsDynamic() && !v.Type().Equals(et)) {
      return std::nullopt;
    }
  }
  return et;
}

}  // namespace

// Binds Item to each source element in turn and evaluates Each against it. A value that is not a
// list, set or tuple is treated as a one-element tuple, or as an empty one when it is null.
ValueDiags SplatExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  auto [src, diags] = Source->Value(ctx);
  if (diags.HasErrors()) return {dynval::DynamicVal(), std::move(diags)};

  // Must be worked out before src is rewrapped below. A dynamic type counts as upgradable too,
  // which matters only for a null, since other dynamic values return before the wrapping.
  const bool auto_upgrade = !(src.Type().IsTuple() || src.Type().IsList() || src.Type().IsSet());
  if (src.IsNull()) {
    if (auto_upgrade) return {dynval::EmptyTupleVal().WithMarks(src.Marks()), std::move(diags)};
    const vsk::Range sr = Source->Range();
    diags.Append(internal::ErrorDiag(
        "Splat of null value",
        "Splat expressions (with the * symbol) cannot be applied to null sequences.", sr,
        vsk::Range{sr.Filename, sr.Start, MarkerRange.Full().End}, Source, ctx));
    return {dynval::DynamicVal(), std::move(diags)};
  }
  if (src.Type().IsDynamic())
    return {dynval::DynamicVal().WithMarks(src.Marks()), std::move(diags)};

  bool upgraded_unknown = false;
  if (auto_upgrade) {
    // Such a value may turn out to give no elements or one, so the tuple's type is undecided. The
    // flag is acted on only after the element loop, so that problems in Each are still reported.
    if (!src.IsKnown() && src.Unmark().first.Range().CouldBeNull()) upgraded_unknown = true;
    src = dynval::TupleVal({src}).WithMarks(src.Marks());
  }
  // Taken after the wrapping, so a lone value is seen here as a tuple of one.
  const Type& st = src.Type();

  // The type of the result, found by evaluating Each on unknown elements in a child context.
  auto result_type = [&](const vsk::EvalContextPtr& base) -> std::pair<Type, vsk::Diagnostics> {
    // Binding Item in a child context leaves whatever is bound in base alone.
    auto child = internal::ChildContext(base);
    vsk::Diagnostics tdiags;
    auto each_type = [&](const Type& elem) {
      Item->setValue(child.get(), dynval::UnknownVal(elem));
      auto [v, d] = Each->Value(child);
      Item->clearValue(child.get());
      tdiags.Extend(d);
      return v.Type();
    };
    // List and set elements share one type, so one evaluation is enough. A tuple needs one per
    // element: string and number give a tuple of two result types.
    if (st.IsList() || st.IsSet()) return {Type::List(each_type(st.ElementType())), tdiags};
    std::vector<Type> types;
    for (const Type& et : st.TupleElementTypes()) types.push_back(each_type(et));
    return {Type::Tuple(std::move(types)), tdiags};
  };

  if (!src.IsKnown()) {
    auto [ty, tdiags] = result_type(ctx);
    diags.Extend(tdiags);
    DynValue ret = dynval::UnknownVal(ty);
    if (!ty.IsDynamic()) {
      dynval::RefinementBuilder rb(ret);
      // A null sequence is an error above, so a result that does arise is not null.
      rb.NotNull();
      // Each source element yields one result, so the length bounds carry over: 2 to 5 elements
      // in, 2 to 5 out.
      if (ty.IsList() && (st.IsList() || st.IsSet())) {
        const dynval::ValueRange r = src.Unmark().first.Range();
        rb.CollectionLengthLowerBound(r.LengthLowerBound());
        if (r.LengthUpperBound() != INT64_MAX) rb.CollectionLengthUpperBound(r.LengthUpperBound());
      }
      ret = rb.NewValue();
    }
    return {ret.WithMarks(src.Marks()), std::move(diags)};
  }

  auto [usrc, marks] = src.Unmark();
  // Item keeps its value per context, so a null ctx is replaced by a fresh one.
  const vsk::EvalContextPtr ectx = ctx ? ctx : std::make_shared<vsk::EvalContext>();
  bool each_failed = false;
  std::vector<DynValue> vals;
  usrc.ForEachElement([&](const DynValue&, const DynValue& elem) {
    Item->setValue(ectx.get(), elem);
    auto [v, d] = Each->Value(ectx);
    diags.Extend(d);
    // The loop goes on after a failure so that later elements get their diagnostics too.
    if (d.HasErrors()) each_failed = true;
    vals.push_back(std::move(v));
    return true;
  });
  // Each round overwrites the last binding, so one clearing at the end is enough to leave none in
  // the caller's context.
  Item->clearValue(ectx.get());

  if (upgraded_unknown) return {dynval::DynamicVal().WithMarks(marks), std::move(diags)};
  if (each_failed) {
    // tdiags is dropped because the loop has already reported the errors from Each.
    auto [ty, tdiags] = result_type(ectx);
    return {dynval::UnknownVal(ty).WithMarks(marks), std::move(diags)};
  }
  if (st.IsList() || st.IsSet()) {
    if (vals.empty()) {
      // No element was evaluated, so the type comes from an unknown one, and its diagnostics are
      // the first that Each gives.
      auto [ty, tdiags] = result_type(ectx);
      diags.Extend(tdiags);
      return {dynval::ListValEmpty(ty.ElementType()).WithMarks(marks), std::move(diags)};
    }
    // Results can differ even for a uniform source: an inner splat may give a one-element tuple
    // for one element and a two-element tuple for the next.
    std::optional<Type> et = ListElementType(vals);
    if (!et) {
      diags.Append(vsk::MakeDiagnostic(
          vsk::DiagError, "Invalid nested splat expressions",
          "The second level of splat expression produced elements of different types, so it "
          "isn't possible to construct a valid list to represent the top-level result.\n\n"
          "Consider using a for expression instead, to produce a tuple-typed result which can "
          "therefore have non-homogenous element types.",
          Each->Range(), SrcRange));
      return {dynval::DynamicVal(), std::move(diags)};
    }
    // Elements not yet known to be of any type stand as unknowns of the list's element type.
    for (DynValue& v : vals) {
      if (v.Type().IsDynamic() && !et->IsDynamic()) {
        if (Result<DynValue> c = dynval::Convert(v, *et)) v = *c;
      }
    }
    return {dynval::ListVal(std::move(vals)).WithMarks(marks), std::move(diags)};
  }
  if (vals.empty()) return {dynval::EmptyTupleVal().WithMarks(marks), std::move(diags)};
  return {dynval::TupleVal(std::move(vals)).WithMarks(marks), std::move(diags)};
}

}  // namespace zvk::vsk::vsksyntax
