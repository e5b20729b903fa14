// Small readers of job data objects shared by the stack job decoders.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/components/stacks/transfer.h"
#include "lib/base/error.h"
#include "lib/base/gofmt.h"
#include "lib/url/url.h"

namespace zvk::stacks {

// The member of `object` named `key`, or null when `object` is no object or lacks it.
inline const nlohmann::json* jobDataMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Fails with "must be a JSON object" unless `value` points at one (null pointer: an absent key).
[[nodiscard]] inline Result<void> jobDataObject(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return Fail("must be a JSON object");
  return {};
}

// A required text member, with the three messages that name it: "missing required KEY", "KEY
// must be a string" (also for null) and "KEY must not be empty".
[[nodiscard]] inline Result<std::string> requiredJobDataText(const nlohmann::json& object,
                                                             std::string_view key) {
  const nlohmann::json* v = jobDataMember(object, key);
  if (v == nullptr) return Fail(fmt::format("missing required {}", key));
  if (!v->is_string()) return Fail(fmt::format("{} must be a string", key));
  if (v->get_ref<const std::string&>().empty()) {
    return Fail(fmt::format("{} must not be empty", key));
  }
  return v->get<std::string>();
}

// A text member when it is one, else the empty text.
inline std::string optionalJobDataText(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = jobDataMember(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A URL-valued member (absent or null give none); a bad value fails with "invalid KEY: %w".
[[nodiscard]] inline Result<std::optional<url::URL>> jobDataURL(const nlohmann::json& object,
                                                                std::string_view key) {
  auto u = decodeURLFromJSON(jobDataMember(object, key));
  if (!u) return Fail(Errorf("invalid {}: {}", key, u.error()));
  return std::move(*u);
}

// The job's "timeout" duration text; `fallback` when it is absent or no string. A text that is
// no duration fails with "failed parsing timeout: %v".
[[nodiscard]] inline Result<std::chrono::nanoseconds> jobDataTimeout(const nlohmann::json& data,
                                                                     std::string_view fallback) {
  const nlohmann::json* v = jobDataMember(data, "timeout");
  auto d =
      ParseDuration(v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : fallback);
  if (!d) return Fail(fmt::format("failed parsing timeout: {}", d.error().Message()));
  return *d;
}

// The operation id of a cancel signal's data, read as the required text member `id_key`. Its
// "type" must be "cancel" or "force-cancel" (the two mean the same); a "type" of another JSON
// kind is named by its JSON text.
[[nodiscard]] inline Result<std::string> decodeCancelSignalData(const nlohmann::json& data,
                                                                std::string_view id_key) {
  auto id = requiredJobDataText(data, id_key);
  if (!id) return Fail(id.error());
  const nlohmann::json* type = jobDataMember(data, "type");
  if (type == nullptr) return Fail("missing \"type\" property");
  if (type->is_string() && (*type == "cancel" || *type == "force-cancel")) return std::move(*id);
  const std::string text =
      type->is_string() ? type->get<std::string>()
                        : type->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Fail(fmt::format("unsupported signal type {}", Quote(text)));
}

}  // namespace zvk::stacks
