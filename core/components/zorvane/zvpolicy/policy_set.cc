/*
 * Checks that a policy set has a source to load from, and writes a set as JSON under the keys it
 * is decoded from.
 */
#include "core/components/zorvane/zvpolicy/policy_set.h"

#include <fmt/format.h>

namespace zvk::zvpolicy {

Result<void> ZvPolicySet::Validate() const {
  if (Name.empty()) return Fail("policy set name is required");
  // An archive with an empty URL counts as none, so the set then needs policies, each with its own
  // URL.
  bool has_archive = Archive && !Archive->URL.empty();
  if (has_archive) return {};
  if (ZvPolicySetMeta.empty())
    return Fail(fmt::format("{}: one of archive or policies is required", Name));
  for (const ZvPolicySetMetadata& p : ZvPolicySetMeta) {
    if (p.URL.empty())
      return Fail(fmt::format("{}-{}: managed policy url is required", Name, p.SaveAs));
  }
  return {};
}

void WriteJSON(json::Writer& w, const ZvPolicySet& set) {
  w.BeginObject();
  w.Key("name").String(set.Name);
  w.Key("policies").BeginArray();
  for (const ZvPolicySetMetadata& p : set.ZvPolicySetMeta) {
    w.BeginObject();
    w.Key("name").String(p.Name);
    w.Key("description").String(p.Description);
    if (!p.SaveAs.empty()) w.Key("save_as").String(p.SaveAs);
    w.Key("url").String(p.URL);
    w.EndObject();
  }
  w.EndArray();
  if (!set.Params.empty()) {
    w.Key("params");
    // Parameter values are already JSON text and go out raw, without quoting.
    json::WriteSortedMap(w, set.Params,
                         [](json::Writer& w, const record::RawJSON& v) { w.Raw(v.text); });
  }
  w.Key("policy_set_outcome_id").String(set.PolicySetOutcomeID);
  w.Key("policy_evaluation_id").String(set.PolicyEvaluationID);
  // Depends on presence alone: an archive with an empty URL is still written, although Validate
  // treats it as missing.
  if (set.Archive) {
    w.Key("archive").BeginObject();
    w.Key("url").String(set.Archive->URL);
    w.Key("workdir").String(set.Archive->WorkDir);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace zvk::zvpolicy
