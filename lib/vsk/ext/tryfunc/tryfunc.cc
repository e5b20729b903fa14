/*
 * Evaluates closure arguments on demand and turns their diagnostics into a result: TryImpl stops
 * at the first argument without errors, and CanImpl reduces one argument to true, false or
 * unknown. TryFunc and CanFunc wrap these in function values that are built once, on the first
 * call, and shared by later callers.
 */
#include "lib/vsk/ext/tryfunc/tryfunc.h"

#include <fmt/format.h>

#include <span>
#include <string>

#include "lib/vsk/closure.h"
#include "lib/vsk/diagnostic.h"

namespace zvk::vsk::tryfunc {
namespace {

using dynval::Type;
using dynval::Value;

Result<Value> TryImpl(std::span<const Value> args) {
  if (args.empty()) return std::unexpected(zvk::Error("at least one argument is required"));
  Diagnostics diags;
  for (const Value& arg : args) {
    auto closure = ExpressionClosureFromVal(arg);
    auto [v, d] = closure->Value();
    diags.Extend(d);
    // Looks at this argument's diagnostics only, so errors of earlier arguments do not count
    // against it, and warnings alone do not make it fail.
    if (d.HasErrors()) continue;
    // An unknown result ends the search too: later arguments are not tried.
    if (!v.IsWhollyKnown()) return dynval::DynamicVal();
    return v;
  }
  std::string msg = "no expression succeeded:\n";
  for (const DiagnosticPtr& d : diags) {
    if (d->Subject) {
      msg += fmt::format("- {} (at {})\n  {}\n", d->Summary, d->Subject->String(), d->Detail);
    } else {
      msg += fmt::format("- {}\n  {}\n", d->Summary, d->Detail);
    }
  }
  msg += "\nAt least one expression must produce a successful result";
  return std::unexpected(zvk::Error(std::move(msg)));
}

Value CanImpl(const Value& arg) {
  auto closure = ExpressionClosureFromVal(arg);
  auto [v, d] = closure->Value();
  // Errors are tested before knownness, so a failed argument gives false even when its placeholder
  // value is unknown.
  if (d.HasErrors()) return dynval::False();
  if (!v.IsWhollyKnown()) return dynval::UnknownVal(Type::Bool());
  return dynval::True();
}

}  // namespace

const dynval::Function& TryFunc() {
  static const dynval::Function f([] {
    dynval::FunctionSpec spec;
    dynval::Parameter p;
    p.name = "expressions";
    p.type = ExpressionClosureType();
    spec.var_param = p;
    spec.type = [](std::span<const Value> args) -> Result<Type> {
      // The result type depends on which argument succeeds, so finding it takes a full evaluation;
      // impl then evaluates the arguments again.
      auto v = TryImpl(args);
      if (!v) return std::unexpected(v.error());
      return v->Type();
    };
    spec.impl = [](std::span<const Value> args, const Type&) { return TryImpl(args); };
    return spec;
  }());
  return f;
}

const dynval::Function& CanFunc() {
  static const dynval::Function f([] {
    dynval::FunctionSpec spec;
    dynval::Parameter p;
    p.name = "expression";
    p.type = ExpressionClosureType();
    spec.params.push_back(p);
    spec.type = dynval::StaticReturnType(Type::Bool());
    spec.impl = [](std::span<const Value> args, const Type&) -> Result<Value> {
      return CanImpl(args[0]);
    };
    return spec;
  }());
  return f;
}

}  // namespace zvk::vsk::tryfunc
