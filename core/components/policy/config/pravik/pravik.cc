/*
 * Covers both directions of the exchange with the Pravik engine: Render writes the agent's
 * configuration record as text, and ParseOutcome turns the engine's JSON answer into an Outcome.
 * ParseOutcome reads the top-level members and passes each entry of "policies" to
 * parsePolicyResult; `text` reads string members on both levels. A missing or null member leaves
 * the field's default, while a wrong type fails the whole parse.
 */
#include "core/components/policy/config/pravik/pravik.h"

#include <fmt/format.h>

#include "lib/json/value.h"
#include "lib/vsk/vskrecord/vskrecord.h"
#include "lib/vsk/vskwrite/ast.h"

namespace zvk::policy::config::pravik {
namespace {

// The engine's output is read with the exact-number JSON value: a trace is kept as the engine
// wrote it, whatever numbers it holds.
Result<void> text(const json::Value& j, std::string_view key, std::string& dst) {
  auto v = j.Find(key);
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return Fail(fmt::format("\"{}\" is not a string", key));
  dst = std::string(v->AsString());
  return {};
}

Result<PolicyResult> parsePolicyResult(const json::Value& j) {
  if (!j.IsObject()) return Fail("policy result is not an object");
  PolicyResult r;
  if (auto ok = text(j, "error", r.Error); !ok) return Fail(ok.error());
  if (auto v = j.Find("policy"); v && !v->IsNull()) {
    if (!v->IsObject()) return Fail("\"policy\" is not an object");
    // Each pair ties a JSON key to the field it fills, so the three share one type check.
    for (auto [key, dst] : {std::pair{"name", &r.Policy.Name},
                            {"enforcement_level", &r.Policy.EnforcementLevel},
                            {"path", &r.Policy.Path}}) {
      if (auto ok = text(*v, key, *dst); !ok) return Fail(ok.error());
    }
  }
  if (auto v = j.Find("result"); v && !v->IsNull()) {
    if (!v->IsBool()) return Fail("\"result\" is not a boolean");
    r.Result = v->AsBool();
  }
  // Any JSON type is taken here, and its text is copied so that it outlives the document.
  if (auto v = j.Find("trace"); v && !v->IsNull()) r.Trace = std::string(v->Raw());
  return r;
}

}  // namespace

std::string Config::Render() const {
  auto file = vsk::vskwrite::NewEmptyFile();
  // The encoder works from Config::Fields, so a member not listed there does not reach the file.
  vsk::vskrecord::EncodeIntoBody(*this, *file->Body());
  return file->Bytes();
}

Result<Outcome> ParseOutcome(std::string_view output) {
  // What the Outcome keeps is copied into its own strings, so `output` need only last for this
  // call.
  auto doc = json::Document::ParseView(output);
  if (!doc) return Fail("invalid JSON");
  const json::Value j = doc->root();
  if (!j.IsObject()) return Fail("result is not an object");
  Outcome o;
  if (auto ok = text(j, "error", o.Error); !ok) return Fail(ok.error());
  // Stays unset when the engine gives no result, unlike PolicyResult::Result, which falls back to
  // false.
  if (auto v = j.Find("result"); v && !v->IsNull()) {
    if (!v->IsBool()) return Fail("\"result\" is not a boolean");
    o.Result = v->AsBool();
  }
  if (auto v = j.Find("warnings"); v && !v->IsNull()) {
    if (!v->IsArray()) return Fail("\"warnings\" is not a list");
    // Set before the loop, so that an empty list from the engine stays different from no list at
    // all.
    o.Warnings.emplace();
    for (const json::Value& w : v->elements()) {
      if (!w.IsString()) return Fail("a warning is not a string");
      o.Warnings->emplace_back(w.AsString());
    }
  }
  if (auto v = j.Find("policies"); v && !v->IsNull()) {
    if (!v->IsArray()) return Fail("\"policies\" is not a list");
    for (const json::Value& p : v->elements()) {
      auto r = parsePolicyResult(p);
      if (!r) return Fail(r.error());
      o.Policies.push_back(std::move(*r));
    }
  }
  return o;
}

}  // namespace zvk::policy::config::pravik
