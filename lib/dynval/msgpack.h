// MessagePack encoding of values under a type.
//
// null is nil; strings are str; bools are bool; numbers are integers when whole and within int64,
// else float64 when exact (infinities included), else the shortest decimal text as str. Lists,
// sets and tuples are arrays; maps and objects are maps with keys in ascending byte order. Under
// the dynamic type a value is a two-element array: its type's JSON form (MarshalTypeJSON) as bin,
// then the value under that type; the null of the dynamic type is ["dynamic" as bin, nil]; the
// unknown value of the dynamic type stands alone as the unknown placeholder.
//
// Unknown values use MessagePack extension types (stable; peers decode them):
//   - ext type 0 with the single data byte 0 (fixext1): an unknown value with no refinements;
//   - ext type 12: a refined unknown value; the data is a MessagePack map with integer keys:
//       1: false when the value is definitely not null,
//       2: known string prefix (str),
//       3: number lower bound as [number, inclusive bool],
//       4: number upper bound as [number, inclusive bool],
//       5: collection length lower bound (int),
//       6: collection length upper bound (int).
//     Readers ignore keys they do not know.
// Marked values are refused: take marks off with UnmarkDeepWithPaths and send the paths beside.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/dynval/type.h"
#include "lib/dynval/value.h"

namespace zvk::dynval {

inline constexpr int kMaxMsgpackDepth = 512;

Result<std::string> MarshalMsgpack(const Value& v, const Type& t);
Result<Value> UnmarshalMsgpack(std::string_view data, const Type& t);

}  // namespace zvk::dynval
