/*
 * Fills core RPC messages from configuration values and source ranges; only the value conversion
 * can fail, when encoding does.
 */
#include "core/components/stacks/zvcorerpc/convert.h"

#include "lib/dynval/msgpack.h"
#include "lib/dynval/type.h"

namespace zvk::zvcorerpc {

Result<::zorvane1::stacks::DynamicValue> DynamicallyTypedValueAsProto(const dynval::Value& val) {
  // Encoding under the dynamic type makes the output carry the value's own type.
  auto encoded = dynval::MarshalMsgpack(val, dynval::Type::Dynamic());
  if (!encoded) return Fail(Wrap("encoding value as MessagePack", encoded.error()));
  ::zorvane1::stacks::DynamicValue out;
  out.set_msgpack(std::move(*encoded));
  return out;
}

::zorvane1::SourceRange VSKSourceRangeAsProto(const vsk::Range& rng) {
  ::zorvane1::SourceRange out;
  out.set_source_addr(rng.Filename.str());
  // mutable_start and mutable_end create the sub-messages, so both are present even for all-zero
  // positions.
  for (auto [pos, dst] :
       {std::pair{&rng.Start, out.mutable_start()}, std::pair{&rng.End, out.mutable_end()}}) {
    dst->set_byte(pos->Byte);
    dst->set_line(pos->Line);
    dst->set_column(pos->Column);
  }
  return out;
}

}  // namespace zvk::zvcorerpc
