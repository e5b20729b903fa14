// The agent's snapshot records of a stack, kept between its jobs as opaque blobs by the service:
// the provider data of a prepared configuration (StackConfig), a plan (StackPlan) and the state
// (StackState). A blob is exactly one encoded message: no length prefix, header or compression.
//
// The records are the generated messages of zvstacksagent1.proto; include
// "proto/zvcorerpc/zvstacksagent1.pb.h" to use them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvstacksagent1 {
class StackConfig;
class StackPlan;
class StackState;
}  // namespace zvstacksagent1

namespace zvk::zvstacksagent1 {

using StackConfig = ::zvstacksagent1::StackConfig;
using StackPlan = ::zvstacksagent1::StackPlan;
using StackState = ::zvstacksagent1::StackState;

// The format version that writers put into every record.
inline constexpr int64_t kFormatVersion = 1;

// A record decoded from a blob. The record is there even when decoding failed part way, filled
// with what was read before the failure; `error` then holds the decoding error, and callers do
// not use the record.
template <class T>
struct Decoded {
  std::unique_ptr<T> record;
  std::optional<Error> error;
};

// Reads the next bytes of a stream into `buf`: how many it read, 0 at the end of the stream, or
// the stream's error.
using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;

// A new, empty state: format version 1 and no raw items or descriptions. A stack without a state
// snapshot starts from this.
std::unique_ptr<StackState> NewStackState();

// Decodes a state blob. An empty blob is a state of format version 0 with empty maps.
Decoded<StackState> DecodeStateSnapshot(std::string_view blob);
// Decodes a plan blob.
Decoded<StackPlan> DecodePlan(std::string_view blob);
// Decodes a configuration blob. Its format version is not checked here.
Decoded<StackConfig> DecodeStackConfig(std::string_view blob);

// Reads `read` to its end and decodes the bytes as a state. A read error is returned unchanged,
// without a record.
Result<Decoded<StackState>> ReadStateSnapshot(const ReadFn& read);
// The same for a plan.
Result<Decoded<StackPlan>> ReadPlan(const ReadFn& read);
// The same for a configuration.
Result<Decoded<StackConfig>> ReadStackConfig(const ReadFn& read);

// The blob of a record, always written with format version 1 whatever the record holds. Map
// entries come in no defined order, so equal records may encode differently. Fails only for a
// record too large to encode (2 GiB and more).
Result<std::string> EncodeSnapshot(const StackConfig& record);
Result<std::string> EncodeSnapshot(const StackPlan& record);
Result<std::string> EncodeSnapshot(const StackState& record);

}  // namespace zvk::zvstacksagent1
