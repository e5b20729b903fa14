#include "lib/json/nlohmann.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace zvk::json {
namespace {

constexpr int kMaxDepth = 1000;

void Write(Writer& w, const nlohmann::json& v, int depth) {
  if (depth > kMaxDepth) {
    w.Fail(Error("json: value nested too deeply"));
    return;
  }
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.Null();
      return;
    case T::boolean:
      w.Bool(v.get<bool>());
      return;
    case T::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case T::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case T::number_float:
      w.Double(v.get<double>());
      return;
    case T::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case T::array:
      w.BeginArray();
      for (const auto& e : v) Write(w, e, depth + 1);
      w.EndArray();
      return;
    case T::object: {
      // nlohmann::json keeps members in a std::map, already in byte order; sorting keeps the
      // promise should the object type ever change.
      std::vector<std::pair<std::string_view, const nlohmann::json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      WriteSortedMap(w, members,
                     [depth](Writer& ww, const nlohmann::json* m) { Write(ww, *m, depth + 1); });
      return;
    }
    case T::binary:
      w.Fail(Error("json: unsupported type: binary"));
      w.Null();
      return;
  }
}

}  // namespace

Result<void> WriteValue(Writer& w, const nlohmann::json& v) {
  Write(w, v, 0);
  return w.status();
}

Result<std::string> Marshal(const nlohmann::json& v, bool escape_html) {
  std::string out;
  Writer w(out, escape_html);
  if (auto r = WriteValue(w, v); !r) return Fail(r.error());
  return out;
}

}  // namespace zvk::json
