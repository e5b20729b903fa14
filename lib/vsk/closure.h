// Expression closures: an argument expression handed to a function unevaluated, together with the
// context of the call. A function declares a parameter of one of the two capsule types below; the
// call evaluation sees the type's custom expression decoder and passes the expression instead of
// its value.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/dynval/type.h"
#include "lib/dynval/value.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/expression.h"

namespace zvk::vsk {

// An expression together with the context it is to be evaluated in.
struct ExpressionClosure {
  ExpressionPtr Expression;
  EvalContextPtr EvalContext;

  // Evaluates the expression in the closure's context.
  std::pair<dynval::Value, Diagnostics> Value() const { return Expression->Value(EvalContext); }
};

// Turns an unevaluated argument expression into the argument value.
using CustomExpressionDecoderFunc = std::function<std::pair<dynval::Value, Diagnostics>(
    const ExpressionPtr&, const EvalContextPtr&)>;

// The capsule extension-data key under which a type offers its CustomExpressionDecoderFunc.
// Capsule types of other packages may answer it too.
inline constexpr std::string_view kCustomExpressionDecoderKey = "customdecode.customDecoderImpl(1)";

// Capsule type "expression": wraps the argument's expression.
const dynval::Type& ExpressionType();
// Capsule type "expression closure": wraps an ExpressionClosure of the argument and the call's
// context.
const dynval::Type& ExpressionClosureType();

// The decoder a type offers, or an empty function.
CustomExpressionDecoderFunc CustomExpressionDecoderForType(const dynval::Type& t);

// Capsule values of the two types.
dynval::Value ExpressionVal(ExpressionPtr expr);
dynval::Value ExpressionClosureVal(std::shared_ptr<const ExpressionClosure> closure);

// The expression inside a known, unmarked value of ExpressionType (programming error otherwise).
ExpressionPtr ExpressionFromVal(const dynval::Value& v);
// The closure inside a known, unmarked value of ExpressionClosureType (programming error
// otherwise).
std::shared_ptr<const ExpressionClosure> ExpressionClosureFromVal(const dynval::Value& v);

}  // namespace zvk::vsk
