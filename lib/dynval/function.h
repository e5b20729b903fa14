// Functions over dynamic values: a parameter list with per-parameter flags, an optional variadic
// parameter, a return-type callback and an implementation. Call enforces the flags so that
// implementations see only the values they declared they can handle:
//   - a null argument for a parameter without allow_null fails with the argument error
//     "argument must not be null";
//   - an argument of the dynamic type for a parameter without allow_dynamic_type makes the return
//     type the dynamic type;
//   - an argument that is not wholly known for a parameter without allow_unknown makes the result
//     the unknown value of the return type (refined as the function's refine_result says) without
//     running the implementation;
//   - marks anywhere inside an argument for a parameter without allow_marked are taken off before
//     the implementation runs and put onto its result (onto the unknown result too).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/dynval/value.h"

namespace zvk::dynval {

struct Parameter {
  std::string name = {};
  std::string description = {};
  Type type = {};
  bool allow_null = false;
  bool allow_unknown = false;
  bool allow_dynamic_type = false;
  bool allow_marked = false;
};

// Computes the return type from the arguments (which may be unknown; marks are removed from
// arguments whose parameter does not allow them).
using ReturnTypeFunc = std::function<Result<Type>(std::span<const Value> args)>;
// Computes the result; `ret` is what the return-type callback gave, and the result must conform
// to it (a programming error otherwise).
using ImplFunc = std::function<Result<Value>(std::span<const Value> args, const Type& ret)>;

// A return-type callback that always gives `t`.
ReturnTypeFunc StaticReturnType(Type t);

struct FunctionSpec {
  std::string description;
  std::vector<Parameter> params;
  std::optional<Parameter> var_param;
  ReturnTypeFunc type;
  ImplFunc impl;
  // Refinements that hold for every result, applied to unknown results (may be empty).
  std::function<void(RefinementBuilder&)> refine_result;
};

// The payload of an argument error: the index of the argument it blames (counted over all
// arguments, the variadic ones included). Find it with err.As<ArgError>().
struct ArgError {
  std::size_t index = 0;
};
// An error blaming argument `index`, with `cause`'s message (and `cause` kept as its cause).
Error NewArgError(std::size_t index, const Error& cause);
Error NewArgError(std::size_t index, std::string message);

// A function; copies share one immutable specification.
class Function {
 public:
  Function() = default;
  explicit Function(FunctionSpec spec);

  bool IsValid() const { return spec_ != nullptr; }
  const std::string& Description() const { return spec_->description; }
  const std::vector<Parameter>& Params() const { return spec_->params; }
  // The variadic parameter, or null.
  const Parameter* VarParam() const { return spec_->var_param ? &*spec_->var_param : nullptr; }

  // The type that Call would return for these arguments. Fails with "wrong number of arguments"
  // texts, argument errors for null or non-conforming arguments, or the callback's error.
  Result<Type> ReturnTypeForValues(std::span<const Value> args) const;
  Result<Type> ReturnType(std::span<const Type> arg_types) const;

  Result<Value> Call(std::span<const Value> args) const;
  Result<Value> Call(std::initializer_list<Value> args) const {
    return Call(std::span<const Value>(args.begin(), args.size()));
  }

 private:
  std::shared_ptr<const FunctionSpec> spec_;
};

}  // namespace zvk::dynval
