#include "core/components/policy/config/pravik/pravik.h"

#include <nlohmann/json.hpp>

#include "lib/vsk/vskrecord/vskrecord.h"
#include "lib/vsk/vskwrite/ast.h"

namespace zvk::policy::config::pravik {
namespace {

using nlohmann::json;

Result<void> text(const json& j, const char* key, std::string& dst) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("\"{}\" is not a string", key));
  dst = it->get<std::string>();
  return {};
}

Result<PolicyResult> parsePolicyResult(const json& j) {
  if (!j.is_object()) return Fail("policy result is not an object");
  PolicyResult r;
  if (auto ok = text(j, "error", r.Error); !ok) return Fail(ok.error());
  if (auto it = j.find("policy"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("\"policy\" is not an object");
    for (auto [key, dst] : {std::pair{"name", &r.Policy.Name},
                            {"enforcement_level", &r.Policy.EnforcementLevel},
                            {"path", &r.Policy.Path}}) {
      if (auto ok = text(*it, key, *dst); !ok) return Fail(ok.error());
    }
  }
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("\"result\" is not a boolean");
    r.Result = it->get<bool>();
  }
  if (auto it = j.find("trace"); it != j.end() && !it->is_null()) r.Trace = it->dump();
  return r;
}

}  // namespace

std::string Config::Render() const {
  auto file = vsk::vskwrite::NewEmptyFile();
  vsk::vskrecord::EncodeIntoBody(*this, *file->Body());
  return file->Bytes();
}

Result<Outcome> ParseOutcome(std::string_view output) {
  json j = json::parse(output, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail("result is not an object");
  Outcome o;
  if (auto ok = text(j, "error", o.Error); !ok) return Fail(ok.error());
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("\"result\" is not a boolean");
    o.Result = it->get<bool>();
  }
  if (auto it = j.find("warnings"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("\"warnings\" is not a list");
    o.Warnings.emplace();
    for (const json& w : *it) {
      if (!w.is_string()) return Fail("a warning is not a string");
      o.Warnings->push_back(w.get<std::string>());
    }
  }
  if (auto it = j.find("policies"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("\"policies\" is not a list");
    for (const json& p : *it) {
      auto r = parsePolicyResult(p);
      if (!r) return Fail(r.error());
      o.Policies.push_back(std::move(*r));
    }
  }
  return o;
}

}  // namespace zvk::policy::config::pravik
