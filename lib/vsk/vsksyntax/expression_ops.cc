// The operators: operation records, the precedence table and evaluation of the operator nodes.
#include <fmt/format.h>

#include <vector>

#include "lib/dynval/convert.h"
#include "lib/dynval/operations.h"
#include "lib/vsk/vsksyntax/eval_internal.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {

using DynValue = dynval::Value;
using dynval::Type;

namespace {

// A logical operator whose outcome is open still does not produce null, and the refinement records
// that for later checks.
DynValue UnknownBoolNotNull() { return dynval::UnknownVal(Type::Bool()).RefineNotNull(); }

// Logical or: true as soon as one operand is known true.
ValueDiags ShortCircuitOr(const DynValue& l, const DynValue& r, const vsk::Diagnostics& dl,
                          const vsk::Diagnostics& dr) {
  // An absent value in the result means there is no decision, and apply goes on with the normal
  // path. That is chosen here when the left side has errors, so that the diagnostics of both sides
  // are reported.
  if (!l.IsKnown() && !r.IsKnown()) {
    if (!dl.HasErrors()) return {UnknownBoolNotNull(), dl};
    return {DynValue(), {}};
  }
  // Only the diagnostics of the deciding operand are returned. In true || x with a failing x, the
  // left side decides and the errors of x are dropped.
  if (l.IsKnown() && l.True()) return {dynval::True(), dl};
  if (r.IsKnown() && r.True()) return {dynval::True(), dr};
  if (!l.IsKnown()) return {UnknownBoolNotNull(), dl};
  if (!r.IsKnown()) return {UnknownBoolNotNull(), dr};
  // Both operands are known and neither is true, so the ordinary function computes the result.
  return {DynValue(), {}};
}

// Logical and: false as soon as one operand is known not true (false or null).
ValueDiags ShortCircuitAnd(const DynValue& l, const DynValue& r, const vsk::Diagnostics& dl,
                           const vsk::Diagnostics& dr) {
  if (!l.IsKnown() && !r.IsKnown()) {
    if (!dl.HasErrors()) return {UnknownBoolNotNull(), dl};
    return {DynValue(), {}};
  }
  // The mirror image of the or case: with an unknown left side and a false right side, the result
  // is false and only the right side's diagnostics are kept.
  if (l.IsKnown() && !l.True()) return {dynval::False(), dl};
  if (r.IsKnown() && !r.True()) return {dynval::False(), dr};
  // The right side is known to be true at this point, so the outcome depends on the left side
  // alone and its diagnostics are returned.
  if (!l.IsKnown()) return {UnknownBoolNotNull(), dl};
  if (!r.IsKnown()) return {UnknownBoolNotNull(), dr};
  return {DynValue(), {}};
}

// The short-circuit callback is left empty for operators whose result needs both operands, and
// apply tests for that before calling it.
const Operation* MakeOp(const dynval::Function& impl, Type type,
                        decltype(Operation::ShortCircuit) sc = nullptr) {
  return new Operation{impl, std::move(type), std::move(sc)};
}

}  // namespace

// Each operator is a function with a local static, so its record is built on first use, whatever
// order static objects in other files are initialized in. Repeated calls return the same pointer,
// so operations can be compared by address.
#define ZVK_VSK_OPERATION(name, expr)    \
  const Operation* name() {              \
    static const Operation* op = (expr); \
    return op;                           \
  }

ZVK_VSK_OPERATION(OpLogicalOr, MakeOp(dynval::OrFunc(), Type::Bool(), ShortCircuitOr))
ZVK_VSK_OPERATION(OpLogicalAnd, MakeOp(dynval::AndFunc(), Type::Bool(), ShortCircuitAnd))
ZVK_VSK_OPERATION(OpLogicalNot, MakeOp(dynval::NotFunc(), Type::Bool()))
ZVK_VSK_OPERATION(OpEqual, MakeOp(dynval::EqualFunc(), Type::Bool()))
ZVK_VSK_OPERATION(OpNotEqual, MakeOp(dynval::NotEqualFunc(), Type::Bool()))
ZVK_VSK_OPERATION(OpGreaterThan, MakeOp(dynval::GreaterThanFunc(), Type::Bool()))
ZVK_VSK_OPERATION(OpGreaterThanOrEqual, MakeOp(dynval::GreaterThanOrEqualToFunc(), Type::Bool()))
ZVK_VSK_OPERATION(OpLessThan, MakeOp(dynval::LessThanFunc(), Type::Bool()))
ZVK_VSK_OPERATION(OpLessThanOrEqual, MakeOp(dynval::LessThanOrEqualToFunc(), Type::Bool()))
ZVK_VSK_OPERATION(OpAdd, MakeOp(dynval::AddFunc(), Type::Number()))
ZVK_VSK_OPERATION(OpSubtract, MakeOp(dynval::SubtractFunc(), Type::Number()))
ZVK_VSK_OPERATION(OpMultiply, MakeOp(dynval::MultiplyFunc(), Type::Number()))
ZVK_VSK_OPERATION(OpDivide, MakeOp(dynval::DivideFunc(), Type::Number()))
ZVK_VSK_OPERATION(OpModulo, MakeOp(dynval::ModuloFunc(), Type::Number()))
ZVK_VSK_OPERATION(OpNegate, MakeOp(dynval::NegateFunc(), Type::Number()))

#undef ZVK_VSK_OPERATION

const std::vector<std::map<TokenType, const Operation*>>& binaryOps() {
  // Levels run from the loosest binding to the tightest, and operators in one map share a level.
  // In 1 + 2 * 3 the plus is at index 4 and the star at index 5, so the product binds first.
  // Moving a row changes how expressions group.
  static const auto* levels = new std::vector<std::map<TokenType, const Operation*>>{
      {{TokenOr, OpLogicalOr()}},
      {{TokenAnd, OpLogicalAnd()}},
      {{TokenEqualOp, OpEqual()}, {TokenNotEqual, OpNotEqual()}},
      {{TokenGreaterThan, OpGreaterThan()},
       {TokenGreaterThanEq, OpGreaterThanOrEqual()},
       {TokenLessThan, OpLessThan()},
       {TokenLessThanEq, OpLessThanOrEqual()}},
      {{TokenPlus, OpAdd()}, {TokenMinus, OpSubtract()}},
      {{TokenStar, OpMultiply()}, {TokenSlash, OpDivide()}, {TokenPercent, OpModulo()}},
  };
  return *levels;
}

// Follows the left operands down to the first one that is no binary operator. A loop is used so
// that a long chain such as a + b + c + ... needs no deep recursion.
vsk::Range BinaryOpExpr::StartRange() const {
  const BinaryOpExpr* op = this;
  while (const auto* inner = dynamic_cast<const BinaryOpExpr*>(op->LHS.get())) op = inner;
  return op->LHS->StartRange();
}

// A chain of left-nested operators is evaluated in a loop, so the stack does not grow with its
// length. For 1 - 2 - 3, the chain holds the outer and then the inner node; the walk starts with
// 1, the inner node gives -1 and the outer one -4.
ValueDiags BinaryOpExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  // The operators of the chain from the innermost one out; the innermost's left operand is no
  // operator node and is evaluated as usual, then each operator applies to the result so far.
  if (dynamic_cast<const BinaryOpExpr*>(LHS.get()) == nullptr) return apply(LHS->Value(ctx), ctx);
  std::vector<const BinaryOpExpr*> chain{this};
  while (const auto* inner = dynamic_cast<const BinaryOpExpr*>(chain.back()->LHS.get())) {
    chain.push_back(inner);
  }
  ValueDiags result = chain.back()->LHS->Value(ctx);
  // Walks in reverse because the outermost operator was stored first, while the innermost has to
  // be applied first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    result = (*it)->apply(std::move(result), ctx);
  }
  return result;
}

// Applies this one operator to a left result that is already evaluated. It takes that result as a
// parameter so that EvalValue can feed in the outcome of the previous step instead of evaluating
// LHS again.
ValueDiags BinaryOpExpr::apply(ValueDiags lhs_result, const vsk::EvalContextPtr& ctx) const {
  const std::vector<dynval::Parameter>& params = Op->Impl.Params();
  const Type& lhs_type = params[0].type;
  const Type& rhs_type = params[1].type;
  vsk::Diagnostics conv_diags;

  auto& [lhs_val, lhs_diags] = lhs_result;
  Result<DynValue> lhs = dynval::Convert(lhs_val, lhs_type);
  if (!lhs) {
    conv_diags.Append(internal::ErrorDiag(
        "Invalid operand",
        fmt::format("Unsuitable value for left operand: {}.", lhs.error().Message()), LHS->Range(),
        SrcRange, LHS, ctx));
  }
  // The right side is evaluated even if the left one already decides the result or could not be
  // converted. Short-circuiting therefore affects the value and the diagnostics, not whether the
  // operand runs.
  auto [rhs_val, rhs_diags] = RHS->Value(ctx);
  Result<DynValue> rhs = dynval::Convert(rhs_val, rhs_type);
  if (!rhs) {
    conv_diags.Append(internal::ErrorDiag(
        "Invalid operand",
        fmt::format("Unsuitable value for right operand: {}.", rhs.error().Message()), RHS->Range(),
        SrcRange, RHS, ctx));
  }
  // Both conversions have been tried by now, so two bad operands give two errors. The operands'
  // own diagnostics follow them.
  if (!lhs || !rhs) {
    conv_diags.Extend(lhs_diags);
    conv_diags.Extend(rhs_diags);
    return {dynval::UnknownVal(Op->Type), std::move(conv_diags)};
  }

  // The callback and the function work on plain values. The marks of both sides go back on the
  // result, even if only one side decided it.
  auto [l, lmarks] = lhs->Unmark();
  auto [r, rmarks] = rhs->Unmark();
  // Must run before the two sets of diagnostics are merged, because the callback chooses which of
  // them survive.
  if (Op->ShortCircuit) {
    auto [v, sc_diags] = Op->ShortCircuit(l, r, lhs_diags, rhs_diags);
    if (!v.IsAbsent()) return {v.WithMarks(lmarks).WithMarks(rmarks), std::move(sc_diags)};
  }

  vsk::Diagnostics diags = std::move(lhs_diags);
  diags.Extend(rhs_diags);
  // A failed operand has no usable value, so the function is not called and the result is an
  // unknown of the operator's type.
  if (diags.HasErrors()) {
    return {dynval::UnknownVal(Op->Type).WithMarks(lmarks).WithMarks(rmarks), std::move(diags)};
  }
  Result<DynValue> res = Op->Impl.Call({l, r});
  if (!res) {
    diags.Append(internal::ErrorDiag(
        "Operation failed", fmt::format("Error during operation: {}.", res.error().Message()),
        SrcRange, std::nullopt, SelfExpr(), ctx));
    return {dynval::UnknownVal(Op->Type), std::move(diags)};
  }
  return {res->WithMarks(lmarks).WithMarks(rmarks), std::move(diags)};
}

// Converts the operand to the type the function declares, then calls it. Errors from the operand
// and from its conversion go into the same list and are checked together.
ValueDiags UnaryOpExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  const Type& operand_type = Op->Impl.Params()[0].type;
  auto [v, diags] = Val->Value(ctx);
  Result<DynValue> operand = dynval::Convert(v, operand_type);
  if (!operand) {
    diags.Append(internal::ErrorDiag(
        "Invalid operand",
        fmt::format("Unsuitable value for unary operand: {}.", operand.error().Message()),
        Val->Range(), SrcRange, Val, ctx));
  }
  // Also protects the dereference of operand below: a failed conversion has added an error, so
  // control does not get past this line.
  if (diags.HasErrors()) return {dynval::UnknownVal(Op->Type), std::move(diags)};
  // Both unary functions admit marked operands and keep the marks on their result.
  Result<DynValue> res = Op->Impl.Call({*operand});
  if (!res) {
    diags.Append(internal::ErrorDiag(
        "Operation failed", fmt::format("Error during operation: {}.", res.error().Message()),
        SrcRange, std::nullopt, SelfExpr(), ctx));
    return {dynval::UnknownVal(Op->Type), std::move(diags)};
  }
  return {*res, std::move(diags)};
}

}  // namespace zvk::vsk::vsksyntax
