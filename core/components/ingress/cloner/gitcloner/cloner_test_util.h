// Helpers shared by the tests of the two git cloners.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include "core/components/ingress/cloner/cloner.h"
#include "internal/telemetry/memory_scope.h"

namespace zvk::gitcloner::testutil {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `s` without its trailing line breaks (git's one-line answers).
inline std::string TrimEol(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The sum of every recorded point of the counter `name` (full or after its last dot).
inline int64_t MetricSum(telemetry::MemoryScope& scope, const std::string& name) {
  int64_t n = 0;
  for (const auto& [full, data] : scope.Metrics()) {
    if (full != name && !full.ends_with("." + name)) continue;
    for (const auto& p : data.numbers) n += std::get<int64_t>(p.value);
  }
  return n;
}

// Cloner settings from key and raw JSON value pairs.
inline cloner::Settings SettingsOf(std::initializer_list<std::pair<std::string, std::string>> kv) {
  cloner::Settings s;
  for (const auto& [k, v] : kv) s[k] = record::RawJSON{v};
  return s;
}

}  // namespace zvk::gitcloner::testutil
