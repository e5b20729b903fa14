#include "core/components/stacks/zvstacksagent1/snapshot.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::zvstacksagent1 {
namespace {

// True when `m` or a message inside it holds a field of the schema under the wrong wire type. The
// C++ runtime keeps such a field as an unknown field instead of failing; in a snapshot it means
// corrupt bytes, so it counts as a decoding error.
bool HasMistypedField(const google::protobuf::Message& m) {
  const google::protobuf::Reflection* r = m.GetReflection();
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::UnknownFieldSet& unknown = r->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (d->FindFieldByNumber(unknown.field(i).number()) != nullptr) return true;
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (HasMistypedField(r->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (HasMistypedField(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

template <class T>
Decoded<T> DecodeProto(std::string_view blob) {
  Decoded<T> out{std::make_unique<T>(), std::nullopt};
  // A failed parse leaves what was read before the failure in the record. The runtime cannot
  // decode messages of 2 GiB or more.
  if (blob.size() > static_cast<std::size_t>(INT32_MAX) ||
      !out.record->ParseFromArray(blob.data(), static_cast<int>(blob.size())) ||
      HasMistypedField(*out.record)) {
    out.error = Error(fmt::format("can't parse message of type \"{}\": invalid wire-format data",
                                  T::descriptor()->full_name()));
  }
  return out;
}

Result<std::string> ReadAll(const ReadFn& read) {
  std::string data;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    Result<std::size_t> n = read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.append(buf.data(), std::min(*n, buf.size()));
  }
}

// readProto: read to the end, then decode into a new record.
template <class T>
Result<Decoded<T>> ReadProto(const ReadFn& read) {
  Result<std::string> data = ReadAll(read);
  if (!data) return Fail(data.error());
  return DecodeProto<T>(*data);
}

template <class T>
Result<std::string> Encode(const T& record) {
  std::string out;
  bool ok;
  if (record.format_version() == kFormatVersion) {
    ok = record.SerializeToString(&out);
  } else {
    T copy = record;
    copy.set_format_version(kFormatVersion);
    ok = copy.SerializeToString(&out);
  }
  if (!ok) {
    return Fail(fmt::format("can't encode message of type \"{}\": {} bytes is too large",
                            T::descriptor()->full_name(), record.ByteSizeLong()));
  }
  return out;
}

}  // namespace

std::unique_ptr<StackState> NewStackState() {
  auto state = std::make_unique<StackState>();
  state->set_format_version(kFormatVersion);
  return state;
}

Decoded<StackState> DecodeStateSnapshot(std::string_view blob) {
  return DecodeProto<StackState>(blob);
}
Decoded<StackPlan> DecodePlan(std::string_view blob) { return DecodeProto<StackPlan>(blob); }
Decoded<StackConfig> DecodeStackConfig(std::string_view blob) {
  return DecodeProto<StackConfig>(blob);
}

Result<Decoded<StackState>> ReadStateSnapshot(const ReadFn& read) {
  return ReadProto<StackState>(read);
}
Result<Decoded<StackPlan>> ReadPlan(const ReadFn& read) { return ReadProto<StackPlan>(read); }
Result<Decoded<StackConfig>> ReadStackConfig(const ReadFn& read) {
  return ReadProto<StackConfig>(read);
}

Result<std::string> EncodeSnapshot(const StackConfig& record) { return Encode(record); }
Result<std::string> EncodeSnapshot(const StackPlan& record) { return Encode(record); }
Result<std::string> EncodeSnapshot(const StackState& record) { return Encode(record); }

}  // namespace zvk::zvstacksagent1
