// A job's feature flags, as the service sets them on every job.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/writer.h"

namespace zvk::feature {

// Flag names mapped to any JSON value. A flag is on only when its value is the JSON boolean true;
// an absent flag, null, the text "true", the number 1 and every other value count as off.
class Flags {
 public:
  Flags() = default;

  // Builds the set from a decoded JSON object; null gives an empty set, any other non-object an
  // error.
  [[nodiscard]] static Result<Flags> FromJSON(const nlohmann::json& v);

  // True only for a present flag whose value is the boolean true.
  bool Enabled(std::string_view name) const;

  // Sets a flag to a JSON value given as its encoded text ("true", "\"x\"", "1").
  void SetRaw(std::string name, std::string json_value) {
    values_[std::move(name)] = std::move(json_value);
  }
  // Sets a flag to a boolean.
  void Set(std::string name, bool on) { SetRaw(std::move(name), on ? "true" : "false"); }

  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  // Flag names and their values' JSON texts, names in byte order.
  const std::map<std::string, std::string, std::less<>>& Raw() const { return values_; }

  // Writes the set as a JSON object with its names in byte order.
  void WriteJSON(json::Writer& w) const;

  bool operator==(const Flags&) const = default;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace zvk::feature
