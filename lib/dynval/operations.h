// Operations on values and the standard functions of the language's operators.
//
// The value operations take the top-level marks of their operands onto the result. Where an
// operand is unknown they still decide what they can (a comparison of number ranges that do not
// overlap, an "or" with one true operand) and otherwise give an unknown result refined as not
// null.
#pragma once

#include "lib/base/error.h"
#include "lib/dynval/function.h"
#include "lib/dynval/value.h"

namespace zvk::dynval {

// Deep equality as the language's == sees it: nulls of any types are equal to each other; values
// of different types are not equal; numbers compare by value; an answer that depends on values
// not yet known is the unknown bool. Marks inside the operands are ignored.
Value Equals(const Value& a, const Value& b);
Value NotEqual(const Value& a, const Value& b);

// Number comparisons (non-null numbers or dynamic-typed values).
Value GreaterThan(const Value& a, const Value& b);
Value GreaterThanOrEqualTo(const Value& a, const Value& b);
Value LessThan(const Value& a, const Value& b);
Value LessThanOrEqualTo(const Value& a, const Value& b);

// Arithmetic on non-null numbers, with Number's rounding and error texts.
Result<Value> Add(const Value& a, const Value& b);
Result<Value> Subtract(const Value& a, const Value& b);
Result<Value> Multiply(const Value& a, const Value& b);
Result<Value> Divide(const Value& a, const Value& b);
Result<Value> Modulo(const Value& a, const Value& b);
Value Negate(const Value& a);

// Logic on non-null bools.
Value Not(const Value& a);
Value And(const Value& a, const Value& b);
Value Or(const Value& a, const Value& b);

// The standard functions behind the operators. Every one has a fixed result type (bool or number)
// and refines its unknown results as not null. Parameters ("a" and "b", or "num" and "val" for
// the unary ones) admit, beyond known, non-null, unmarked values of their type:
//   OrFunc, AndFunc, NotFunc (bool): the dynamic type, marked values;
//   EqualFunc, NotEqualFunc (any type): null, unknown, the dynamic type;
//   GreaterThanFunc, GreaterThanOrEqualToFunc, LessThanFunc, LessThanOrEqualToFunc (number):
//     unknown, the dynamic type, marked values;
//   AddFunc, SubtractFunc, MultiplyFunc, DivideFunc, ModuloFunc (number): the dynamic type;
//   NegateFunc (number): the dynamic type, marked values.
const Function& OrFunc();
const Function& AndFunc();
const Function& NotFunc();
const Function& EqualFunc();
const Function& NotEqualFunc();
const Function& GreaterThanFunc();
const Function& GreaterThanOrEqualToFunc();
const Function& LessThanFunc();
const Function& LessThanOrEqualToFunc();
const Function& AddFunc();
const Function& SubtractFunc();
const Function& MultiplyFunc();
const Function& DivideFunc();
const Function& ModuloFunc();
const Function& NegateFunc();

}  // namespace zvk::dynval
