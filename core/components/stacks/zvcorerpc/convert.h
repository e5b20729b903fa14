// Conversions that put configuration values and source ranges into core RPC messages.
#pragma once

#include "lib/base/error.h"
#include "lib/dynval/value.h"
#include "lib/vsk/pos.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"
#include "proto/zvcorerpc/zorvane1.pb.h"

namespace zvk::zvcorerpc {

// The value in the MessagePack encoding of the dynamic type (its type's JSON form and the value
// under that type), with no sensitive paths. The value must carry no marks: a marked value fails
// with "encoding value as MessagePack: ...".
[[nodiscard]] Result<::zorvane1::stacks::DynamicValue> DynamicallyTypedValueAsProto(
    const dynval::Value& val);

// The range with both ends copied unchanged (line, column and byte offset).
::zorvane1::SourceRange VSKSourceRangeAsProto(const vsk::Range& rng);

}  // namespace zvk::zvcorerpc
