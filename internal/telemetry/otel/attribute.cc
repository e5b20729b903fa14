/*
 * Gives attribute values their text form and attribute lists their canonical form, which lets
 * equal sets compare equal whatever order they were given in.
 */
#include "internal/telemetry/otel/attribute.h"

#include <algorithm>

#include "lib/json/writer.h"

namespace zvk::otel {

std::string AttrValueText(const AttrValue& v) {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      std::string out;
      // A double that the JSON writer declines takes the logger's text form instead.
      if (!json::AppendDouble(out, d)) return mvlog::Text(mvlog::Value(d));
      return out;
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

Attributes Canonical(Attributes attrs) {
  // The sort must be stable: equal keys then stay in input order, so b=1, a=2, b=3 becomes a=2,
  // b=3.
  std::stable_sort(attrs.begin(), attrs.end(),
                   [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
  // Keep the last of equal keys.
  Attributes out;
  out.reserve(attrs.size());
  for (auto& kv : attrs) {
    if (!out.empty() && out.back().key == kv.key) {
      out.back() = std::move(kv);
    } else {
      out.push_back(std::move(kv));
    }
  }
  return out;
}

}  // namespace zvk::otel
