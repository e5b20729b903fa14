// The raw configuration blob that a prepare job uploads and the plan and apply jobs read back:
// the providers the configuration locked and their schemas.
#pragma once

#include <memory>
#include <string_view>

#include "core/components/stacks/zvstacksagent1/snapshot.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/url/url.h"

namespace zvk::stacks {

using StackConfig = zvstacksagent1::StackConfig;

// GETs the blob (Accept: application/x-protobuf) and decodes it.
[[nodiscard]] Result<std::unique_ptr<StackConfig>> fetchRawConfigBlob(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& source);

// Decodes one blob; only format version 1 is understood.
[[nodiscard]] Result<std::unique_ptr<StackConfig>> loadRawConfigBlob(std::string_view bytes);

}  // namespace zvk::stacks
