// Conversion of values from one type to another, and unification of several types into one that
// all of them convert to.
//
// Safe conversions never lose information: number and bool to string, tuple to list, set or
// tuple, object to map or object (dropping attributes the target lacks), list to list, set to
// list or set, map to map, with element conversions applied deeply, and anything to the dynamic
// type (which passes the value through). Unsafe conversions may fail for some values or lose
// information: string to number or bool, list to set, map to object, and anything of the dynamic
// type to any type. Convert allows both. A string converts to bool only from "true" or "1" and
// "false" or "0".
//
// Every conversion keeps the value's marks where they stood, turns a null value into the null
// value of the target type and an unknown value into an unknown value of the target type that
// keeps what is still known (not null, a string prefix, number bounds, length bounds).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/dynval/value.h"

namespace zvk::dynval {

// The payload of every conversion error: where inside the converted value the problem lies
// (empty for the value itself). The error's message does not include the path.
struct PathError {
  Path path;
};

// A conversion of values of one type to another; empty when no conversion exists.
using Conversion = std::function<Result<Value>(const Value&)>;

Conversion GetConversion(const Type& from, const Type& to);
Conversion GetConversionUnsafe(const Type& from, const Type& to);

// Converts `v` to `want`, allowing unsafe conversions. Failures read "a number is required",
// "a bool is required", "string required", "attribute \"a\" is required", ... (texts for users).
Result<Value> Convert(const Value& v, const Type& want);

// Why no conversion from `got` to `want` exists, as a short lower-case text.
std::string MismatchMessage(const Type& got, const Type& want);

// The result of unification: a type that every input converts to (the absent type when there is
// none) and, per input, the conversion to it (empty for an input that already has that type).
struct Unified {
  Type type;
  std::vector<Conversion> conversions;
};
// Unification with safe conversions only, and with unsafe ones allowed.
Unified Unify(const std::vector<Type>& types);
Unified UnifyUnsafe(const std::vector<Type>& types);

// A list of the given elements whose types may differ only where some element holds a value not
// yet typed: a null of the dynamic type, or an empty collection of the dynamic element type (as
// decoding JSON gives for null and []). Such places take the type that the other elements have
// there, at any depth, and every element is converted to the one element type; places that stay
// untyped in every element stay dynamic. When the types differ elsewhere the call fails with a
// PathError locating the first disagreement (`at` is where the list itself sits), read as "list
// elements have different types at [1].a: number and string" (the type the earlier elements have
// there, then the disagreeing element's). An empty `elems` gives the empty list of the dynamic
// type.
Result<Value> ListValUnifyingUntyped(std::vector<Value> elems, const Path& at = {});

// True when a value of type `got` may stand where `want` is expected: the types are equal, except
// that the dynamic type in `want` admits any type at that place.
bool Conforms(const Type& got, const Type& want);

// The type with every optional-attribute annotation removed, at any depth.
Type WithoutOptionalAttributesDeep(const Type& t);

}  // namespace zvk::dynval
