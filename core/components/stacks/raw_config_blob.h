// The raw configuration blob that a prepare job uploads and the later plan and apply jobs read
// back: one encoded StackConfig snapshot record with the locked providers and their schemas.
#pragma once

#include <memory>
#include <string_view>

#include "core/components/stacks/zvstacksagent1/snapshot.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/url/url.h"

namespace zvk::stacks {

// Decodes the blob; a record of a format version other than 1 is refused with "unsupported raw
// config format version N".
[[nodiscard]] Result<std::unique_ptr<zvstacksagent1::StackConfig>> loadRawConfigBlob(
    std::string_view blob);

// GETs the blob (Accept: application/x-protobuf) with retries and decodes it.
[[nodiscard]] Result<std::unique_ptr<zvstacksagent1::StackConfig>> fetchRawConfigBlob(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& source);

}  // namespace zvk::stacks
