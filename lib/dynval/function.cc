/*
 * Checks arguments against a declared parameter list, works out the return type and runs the
 * implementation. Call starts with ReturnTypeForValues, which checks count, nulls and types and
 * asks the return-type callback; only then does it look at unknowns and marks and decide whether
 * the implementation runs. ReturnType feeds the same checks with unknown placeholders. The
 * specification is shared and read-only after construction.
 */
#include "lib/dynval/function.h"

#include <fmt/format.h>

#include <exception>

#include "lib/dynval/convert.h"
#include "lib/dynval/internal.h"

namespace zvk::dynval {

ReturnTypeFunc StaticReturnType(Type t) {
  return [t = std::move(t)](std::span<const Value>) -> Result<Type> { return t; };
}

Error NewArgError(std::size_t index, const Error& cause) {
  return Error::Typed(ArgError{index}, cause.Message(), {cause});
}

Error NewArgError(std::size_t index, std::string message) {
  return Error::Typed(ArgError{index}, std::move(message));
}

Function::Function(FunctionSpec spec) {
  if (!spec.type) internal::Abort("function has no return-type callback");
  if (!spec.impl) internal::Abort("function has no implementation");
  spec_ = std::make_shared<const FunctionSpec>(std::move(spec));
}

namespace {

const Parameter& ParamFor(const FunctionSpec& spec, std::size_t i) {
  // The index may pass the end of params only when var_param is set; the count check in
  // ReturnTypeForValues ensures that before either loop gets here.
  return i < spec.params.size() ? spec.params[i] : *spec.var_param;
}

}  // namespace

Result<Type> Function::ReturnTypeForValues(std::span<const Value> args) const {
  const FunctionSpec& spec = *spec_;
  std::size_t n = spec.params.size();
  if (!spec.var_param && args.size() != n) {
    return Fail(fmt::format("wrong number of arguments ({} required; {} given)", n, args.size()));
  }
  if (spec.var_param && args.size() < n) {
    return Fail(
        fmt::format("wrong number of arguments (at least {} required; {} given)", n, args.size()));
  }
  // A copy, because unmarked versions replace elements below while the caller's arguments stay as
  // they are.
  std::vector<Value> checked(args.begin(), args.end());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    const Parameter& p = ParamFor(spec, i);
    const Value& v = checked[i];
    if (v.IsNull() && !p.allow_null) return Fail(NewArgError(i, "argument must not be null"));
    if (v.Type().IsDynamic()) {
      // Ends the loop at once: with such a dynamic first argument, a null second one is not
      // reported.
      if (!p.allow_dynamic_type) return Type::Dynamic();
    } else if (!Conforms(v.Type(), p.type)) {
      return Fail(NewArgError(i, MismatchMessage(v.Type(), p.type)));
    }
    // The callback sees values as the implementation will: without marks it did not ask for.
    if (!p.allow_marked && v.ContainsMarked()) checked[i] = v.UnmarkDeep().first;
  }
  try {
    return spec.type(checked);
  } catch (const std::exception& e) {
    return Fail(fmt::format("function return-type callback failed: {}", e.what()));
  }
}

Result<Type> Function::ReturnType(std::span<const Type> arg_types) const {
  std::vector<Value> args;
  args.reserve(arg_types.size());
  for (const Type& t : arg_types) args.push_back(UnknownVal(t));
  return ReturnTypeForValues(args);
}

Result<Value> Function::Call(std::span<const Value> args) const {
  const FunctionSpec& spec = *spec_;
  auto ret = ReturnTypeForValues(args);
  if (!ret) return std::unexpected(ret.error());
  // Used on both exits, since an implementation may itself return an unknown; known results pass
  // through untouched.
  auto refine = [&](Value v) {
    if (!spec.refine_result || v.IsKnown()) return v;
    RefinementBuilder b = v.Refine();
    spec.refine_result(b);
    return b.NewValue();
  };

  std::vector<Value> plain(args.begin(), args.end());
  MarkSet result_marks;
  bool unknown = false;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const Parameter& p = ParamFor(spec, i);
    // Tested before the marks come off, and the loop goes on after an unknown so that marks of
    // later arguments still reach the result: an unknown followed by a marked 1 gives a marked
    // unknown.
    if (!p.allow_unknown && !plain[i].IsWhollyKnown()) unknown = true;
    if (!p.allow_marked && plain[i].ContainsMarked()) {
      auto [u, marks] = plain[i].UnmarkDeep();
      plain[i] = std::move(u);
      result_marks.AddAll(marks);
    }
  }
  if (unknown) return refine(UnknownVal(*ret)).WithMarks(result_marks);

  Result<Value> out;
  // Only exceptions derived from std::exception become errors; others pass through to the caller.
  try {
    out = spec.impl(plain, *ret);
  } catch (const std::exception& e) {
    return Fail(fmt::format("function implementation failed: {}", e.what()));
  }
  if (!out) return out;
  if (!Conforms(out->Type(), *ret)) {
    internal::Abort(fmt::format("returned value {} does not conform to expected return type {}",
                                out->GoString(), ret->GoString()));
  }
  return refine(std::move(*out)).WithMarks(result_marks);
}

}  // namespace zvk::dynval
