// Small readers of job data objects shared by the stack job decoders.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::stacks {

// The member of `object` named `key`, or null when `object` is no object or lacks it.
inline const nlohmann::json* jobDataMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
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

}  // namespace zvk::stacks
