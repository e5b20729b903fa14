/*
 * Keeps each flag as the JSON text of its value, so Enabled is a plain text comparison and
 * WriteJSON copies the text out undecoded. The string "true" is stored with its quotes and
 * therefore never equals the bare true.
 */
#include "internal/feature/feature.h"

#include <nlohmann/json.hpp>

#include "lib/json/nlohmann.h"

namespace zvk::feature {

Result<Flags> Flags::FromJSON(const nlohmann::json& v) {
  Flags out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into feature flags", v.type_name()));
  }
  for (const auto& [name, value] : v.items()) {
    auto text = json::Marshal(value);
    // One value that cannot be encoded fails the whole set.
    if (!text) return Fail(text.error());
    out.values_[name] = std::move(*text);
  }
  return out;
}

bool Flags::Enabled(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second == "true";
}

void Flags::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  for (const auto& [name, value] : values_) {
    w.Key(name);
    w.Raw(value);
  }
  w.EndObject();
}

}  // namespace zvk::feature
