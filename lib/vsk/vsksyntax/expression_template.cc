// Evaluation of string templates.
#include <fmt/format.h>

#include "lib/dynval/convert.h"
#include "lib/vsk/vsksyntax/eval_internal.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {

using dynval::Type;
using DynValue = dynval::Value;

namespace {
// The longest known prefix a template's unknown result is refined with.
constexpr size_t kMaxTemplatePrefix = 128;
}  // namespace

// Converts the parts to strings and joins them left to right. Neither an unknown part nor a bad
// one ends the loop, so every part is evaluated and its diagnostics kept.
ValueDiags TemplateExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  std::string buf;
  dynval::MarkSet marks;
  vsk::Diagnostics diags;
  bool is_known = true;
  for (const ExprPtr& part : Parts) {
    auto [v, part_diags] = part->Value(ctx);
    diags.Extend(part_diags);
    // The error stops the buffer from growing: "ab", null, "cd" ends as the known string "ab" with
    // one diagnostic.
    if (v.IsNull()) {
      diags.Append(internal::ErrorDiag(
          "Invalid template interpolation value",
          "The expression result is null. Cannot include a null value in a string template.",
          part->Range(), SrcRange, part, ctx));
      continue;
    }
    auto [uv, part_marks] = v.Unmark();
    // Added before the unknown check, so an unknown part still marks the result.
    marks.AddAll(part_marks);
    if (!uv.IsKnown()) {
      is_known = false;
      continue;
    }
    Result<DynValue> s = dynval::Convert(uv, Type::String());
    if (!s) {
      diags.Append(internal::ErrorDiag(
          "Invalid template interpolation value",
          fmt::format("Cannot include the given value in a string template: {}.",
                      s.error().Message()),
          part->Range(), SrcRange, part, ctx));
      continue;
    }
    // The buffer holds the longest prefix that is known and free of errors.
    if (is_known && !diags.HasErrors()) buf += s->Unmark().first.AsString();
  }
  if (is_known) {
    return {dynval::StringVal(buf).WithMarks(marks), std::move(diags)};
  }
  dynval::RefinementBuilder rb(dynval::UnknownVal(Type::String()));
  // Whatever the unknown parts become, a template yields a string or an error, not null.
  rb.NotNull();
  if (!diags.HasErrors() && !buf.empty()) {
    // The cut counts bytes and may split a character, in which case the refinement drops the
    // broken one: 127 letters and a two-byte character keep just the letters.
    rb.StringPrefix(std::string_view(buf).substr(0, kMaxTemplatePrefix));
  }
  return {rb.NewValue().WithMarks(marks), std::move(diags)};
}

// Joins the elements of a tuple, as a for expression produces, into one string: "a-" and "b-" give
// "a-b-".
ValueDiags TemplateJoinExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  auto [tuple, diags] = Tuple->Value(ctx);
  // A null or a wrong type means the tree was built wrongly, so it panics instead of giving a
  // diagnostic. A dynamic type is let through, as failed evaluation yields it.
  if (tuple.IsNull()) vsk::internal::Panic("TemplateJoinExpr got null tuple");
  const Type& t = tuple.Type();
  if (!t.IsDynamic() && !t.IsTuple()) vsk::internal::Panic("TemplateJoinExpr got non-tuple tuple");
  if (t.IsDynamic() || !tuple.IsKnown()) {
    return {dynval::UnknownVal(Type::String()), std::move(diags)};
  }
  auto [ut, tuple_marks] = tuple.Unmark();
  dynval::MarkSet marks = tuple_marks;
  std::string buf;
  for (const DynValue& el : ut.AsValueSlice()) {
    // A bad element is reported and left out, and the rest are still joined.
    if (el.IsNull()) {
      diags.Append(internal::ErrorDiag(
          "Invalid template interpolation value",
          "An iteration result is null. Cannot include a null value in a string template.",
          Tuple->Range(), std::nullopt, SelfExpr(), ctx));
      continue;
    }
    // Unlike a bad element, an undecided one ends the join at once, so later elements are not
    // checked.
    if (el.Type().IsDynamic()) {
      return {dynval::UnknownVal(Type::String()).WithMarks(tuple_marks), std::move(diags)};
    }
    Result<DynValue> s = dynval::Convert(el, Type::String());
    if (!s) {
      diags.Append(internal::ErrorDiag(
          "Invalid template interpolation value",
          fmt::format("Cannot include one of the interpolation results into the string template: "
                      "{}.",
                      s.error().Message()),
          Tuple->Range(), std::nullopt, SelfExpr(), ctx));
      continue;
    }
    // Tested after conversion, so an unknown number, for example, ends the join here too.
    if (!s->IsKnown()) {
      return {dynval::UnknownVal(Type::String()).WithMarks(tuple_marks), std::move(diags)};
    }
    // Marks on single elements are gathered here, and AsString reads the bare value.
    auto [us, smarks] = s->Unmark();
    marks.AddAll(smarks);
    buf += us.AsString();
  }
  // An empty tuple gives the empty string.
  return {dynval::StringVal(buf).WithMarks(marks), std::move(diags)};
}

}  // namespace zvk::vsk::vsksyntax
