// Values received from the core as the change and state descriptions hold them: the decoded
// value with the paths that the core calls sensitive, and the parallel shapes written beside it
// (where it is sensitive, where it is not yet known, and the value without its unknown parts).
#pragma once

#include <cstddef>
#include <vector>

#include "lib/base/error.h"
#include "lib/dynval/type.h"
#include "lib/dynval/value.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"

namespace zvk::stacks::descriptions {

// A decoded value, itself unmarked, and where it is sensitive. The empty Value holds the absent
// value and no paths.
struct Value {
  dynval::Value Value;
  std::vector<dynval::PathValueMarks> SensitivePaths;

  // The value with the sensitive mark at each of its paths (a path leading nowhere is ignored).
  dynval::Value Marked() const;
};

// Decodes the core's value against `type` (the dynamic type: the bytes carry their own type).
// No message gives the empty Value.
[[nodiscard]] Result<descriptions::Value> ValueFromProto(
    const ::zorvane1::stacks::DynamicValue* msg, const dynval::Type& type);

[[nodiscard]] Result<dynval::Path> PathFromProto(const ::zorvane1::stacks::AttributePath& msg);

// True where `v` is sensitive: a tuple for lists, sets and tuples (positions kept), an object of
// the non-false entries for maps and objects.
dynval::Value SensitiveAsBool(const dynval::Value& v);
// The JSON text of SensitiveAsBool(v). A value without any mark, the common case, is written
// straight from its shape without building the parallel value.
[[nodiscard]] Result<std::string> SensitiveAsBoolJSON(const dynval::Value& v);
// The same for the value with its sensitive paths applied as marks.
[[nodiscard]] Result<std::string> SensitiveAsBoolJSON(const descriptions::Value& v);
// True where `v` is not yet known, in the same shapes.
dynval::Value UnknownAsBool(const dynval::Value& v);
// `v` without its unknown parts: an unknown value gives the absent value, a sequence element
// that is left out becomes a null so that positions are kept.
dynval::Value OmitUnknowns(const dynval::Value& v);

// The levels of arrays and objects in the value's plain JSON: 0 for a leaf, a null or an unknown
// value. The sensitive and unknown shapes written beside a value nest no deeper.
size_t NestingDepth(const dynval::Value& v);

// Fails when `v`, written `outer_levels` deep into a document (the arrays and objects around it),
// would take the document past the JSON rules' depth limit (json::kMaxNestingDepth), which no
// reader of the document could then read: the error names both limits.
[[nodiscard]] Result<void> CheckNesting(const dynval::Value& v, size_t outer_levels);

// The text of a core resource mode: "managed", "data", or "unknown" for any other number.
std::string GetResourceModeStringFrom(int mode);

}  // namespace zvk::stacks::descriptions
