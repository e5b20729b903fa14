/*
 * Turns the bytes of an encoded StackConfig record, either fetched from a URL or already in
 * memory, into a decoded record. Both entry points pass through the same format version check.
 */
#include "core/components/stacks/raw_config_blob.h"

#include <fmt/format.h>

#include "core/components/stacks/transfer.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {
namespace {

// Only format version 1 is understood: a record of another version is a decoding error.
zvstacksagent1::Decoded<StackConfig> checkFormatVersion(zvstacksagent1::Decoded<StackConfig> d) {
  // The version is read only when decoding succeeded, so an earlier decoding error is kept and the
  // record is not touched.
  if (!d.error && d.record->format_version() != 1) {
    d.error =
        Error(fmt::format("unsupported raw config format version {}", d.record->format_version()));
  }
  return d;
}

Result<zvstacksagent1::Decoded<StackConfig>> readRawConfigBlob(const zvstacksagent1::ReadFn& body) {
  auto decoded = zvstacksagent1::ReadStackConfig(body);
  // A failed Result means that the body could not be read. A bad record or version is reported
  // inside Decoded instead, which keeps the two cases apart.
  if (!decoded) return Fail(Errorf("error reading response body: {}", decoded.error()));
  return checkFormatVersion(std::move(*decoded));
}

}  // namespace

Result<std::unique_ptr<StackConfig>> fetchRawConfigBlob(const Context& ctx,
                                                        const telemetry::Telemetry& tel,
                                                        const url::URL& source) {
  return fetchSnapshotRecord(ctx, tel, source, "Fetch raw config blob", "raw config blob",
                             readRawConfigBlob);
}

Result<std::unique_ptr<StackConfig>> loadRawConfigBlob(std::string_view bytes) {
  auto decoded = checkFormatVersion(zvstacksagent1::DecodeStackConfig(bytes));
  if (decoded.error) return Fail(*decoded.error);
  return std::move(decoded.record);
}

}  // namespace zvk::stacks
