// JSON forms of types and values.
//
// Types: "string", "number", "bool", "dynamic", ["list",T], ["set",T], ["map",T],
// ["object",{"name":T,...}] with a third element listing the optional attribute names in ascending
// order when there are any, and ["tuple",[T,...]].
//
// Values under a type: null, booleans, numbers (shortest decimal text; infinities are refused),
// strings, arrays for lists, sets and tuples, objects for maps and objects (keys in ascending byte
// order), capsule values as their type's JSON hook writes them (refused without one). Under the
// dynamic type a value is written as {"value":<value>,"type":<its type>}, which capsule types have
// not; a null of the dynamic type itself is plain null. Unknown and marked values are refused.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/dynval/type.h"
#include "lib/dynval/value.h"
#include "lib/json/value.h"

namespace zvk::dynval {

// Deepest nesting of arrays and objects that the readers accept.
inline constexpr int kMaxJSONDepth = 512;

Result<std::string> MarshalTypeJSON(const Type& t);
Result<Type> UnmarshalTypeJSON(std::string_view json);

Result<std::string> MarshalJSON(const Value& v, const Type& t);
Result<Value> UnmarshalJSON(std::string_view json, const Type& t);

// The type a JSON document implies: objects give object types, arrays tuple types, null the
// dynamic type; duplicate object keys are refused.
Result<Type> ImpliedTypeJSON(std::string_view json);

// Reads a JSON document as a value of the type it implies (ImpliedTypeJSON, then UnmarshalJSON).
Result<Value> ParseImpliedJSON(std::string_view json);

// The value that an already read JSON value implies, as ParseImpliedJSON gives it for the value's
// text, except that a repeated key keeps its last value (as the document reads it) instead of
// failing: for values read once as part of a larger document.
Result<Value> ImpliedValue(json::Value v);

// The plain JSON text of a value, as jsonencode writes it and as values are handed to consumers
// (published and deployment outputs, change descriptions): null whatever its type, booleans,
// numbers in their shortest decimal form, strings, arrays for lists, sets and tuples, objects for
// maps and objects (keys in ascending byte order), and no type information anywhere. Unknown and
// marked values, infinities and capsule values are refused.
Result<std::string> MarshalPlainJSON(const Value& v);
// The same, appended to `out` (which keeps what was written before a failure); marks are not
// checked.
Result<void> AppendPlainJSON(std::string& out, const Value& v);

// Writes a string as a JSON string literal: "<", ">" and "&" as \u003c, \u003e and \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace zvk::dynval
