#include "core/components/stacks/raw_config_blob.h"

#include <fmt/format.h>

#include "core/components/stacks/transfer.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {
namespace {

// The record of a decoded blob; only format version 1 is understood.
Result<std::unique_ptr<StackConfig>> rawConfigRecord(zvstacksagent1::Decoded<StackConfig> decoded) {
  if (decoded.error) return Fail(*decoded.error);
  if (decoded.record->format_version() != 1) {
    return Fail(
        fmt::format("unsupported raw config format version {}", decoded.record->format_version()));
  }
  return std::move(decoded.record);
}

}  // namespace

Result<std::unique_ptr<StackConfig>> fetchRawConfigBlob(const Context& ctx,
                                                        const telemetry::Telemetry& tel,
                                                        const url::URL& source) {
  std::unique_ptr<StackConfig> blob;
  auto r =
      fetchProtobufBlob(ctx, tel, source, "Fetch raw config blob", "raw config blob",
                        [&](const zvstacksagent1::ReadFn& body) -> Result<void> {
                          auto decoded = zvstacksagent1::ReadStackConfig(body);
                          if (!decoded)
                            return Fail(Errorf("error reading response body: {}", decoded.error()));
                          auto record = rawConfigRecord(std::move(*decoded));
                          if (!record) return Fail(record.error());
                          blob = std::move(*record);
                          return {};
                        });
  if (!r) return Fail(r.error());
  return blob;
}

Result<std::unique_ptr<StackConfig>> loadRawConfigBlob(std::string_view bytes) {
  return rawConfigRecord(zvstacksagent1::DecodeStackConfig(bytes));
}

}  // namespace zvk::stacks
