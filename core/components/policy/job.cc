/*
 * Decodes policy evaluation jobs and their cancel signals from JSON and checks them before use.
 * Decoding and checking are separate steps: DecodePolicy rejects unsupported set kinds and fills
 * in default subject formats, while Validate then checks required fields and path safety, stopping
 * at the first failure. The decoders do not run these checks themselves, so a caller needs
 * Validate or Check after a successful decode. Names that become files or directories must be
 * single path components, whereas workdir and save_as may be nested but must stay local.
 */
#include "core/components/policy/job.h"

#include <string>
#include <string_view>

#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"

namespace zvk::policy {

// JSON null clears any earlier text and succeeds, so an absent object and an explicit null look
// alike. Any other non-object fails before text is touched, leaving the previous value in place.
Result<void> JSONObject::DecodeJSON(json::Value v) {
  if (v.IsNull()) {
    text.reset();
    return {};
  }
  if (!v.IsObject()) return Fail(Errorf("expected object, got {}", json::KindName(v.kind())));
  // Keeps the object's raw JSON, with no decoding of its members here.
  text.emplace(v.Raw());
  return {};
}

// Linear search in which the first match wins if names repeat. The result is a copy, so changing
// it does not alter the set.
std::optional<PolicyMetadata> PolicySet::Policy(std::string_view name) const {
  for (const PolicyMetadata& p : Policies) {
    if (p.Name == name) return p;
  }
  return std::nullopt;
}

// An archive counts only when it has a URL; an archive with an empty URL is reported as managed
// here, although ValidateSet rejects it.
PolicySetKind PolicySet::SetKind() const {
  if (Archive && !Archive->URL.empty()) return PolicySetKind(kPolicySetVersioned);
  return PolicySetKind(kPolicySetManaged);
}

bool IsPathComponent(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; without it the view would end at the
  // slash. So "a/b" and a name with an embedded NUL fail, while "..a" passes.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

namespace {

Result<void> ValidateSubject(const Subject& s) {
  const bool has_url = !s.Url.empty();
  // Exactly one source must be set. Data counts as present once it has a value, even an empty one,
  // whereas an empty Url counts as absent.
  if (!has_url && !s.Data.has_value()) return Fail("one of url or data is required");
  if (has_url && s.Data.has_value())
    return Fail("subject cannot have both url and data properties");
  if (s.Name.empty()) return Fail("subject name is required");
  // The name becomes a file name in the subjects directory.
  if (!IsPathComponent(s.Name)) {
    return Fail(Errorf("subject name {} is not a single path component", Quote(s.Name)));
  }
  // An empty format fails too, so this relies on DecodePolicy having filled in the default.
  if (s.Format != kFormatJSON) return Fail(Errorf("subject format {} unsupported", s.Format));
  return {};
}

Result<void> ValidateSet(const PolicySet& set) {
  if (set.Name.empty()) return Fail("policy set name is required");
  // The name becomes the set's directory.
  if (!IsPathComponent(set.Name)) {
    return Fail(Errorf("policy set name {} is not a single path component", Quote(set.Name)));
  }
  if (set.PolicySetOutcomeID.empty()) return Fail("policy_set_outcome_id is required");
  if (set.BinaryURL.empty() || set.BinaryChecksum.empty()) {
    return Fail(Errorf("{}: binary_url and binary_checksum are required", set.Name));
  }
  if (set.BinVersion.empty()) return Fail(Errorf("{}: bin_version is required", set.Name));
  // The version becomes part of the engine's file name in the bin directory.
  if (!IsPathComponent(set.BinVersion)) {
    return Fail(Errorf("{}: bin_version {} is not a single path component", set.Name,
                       Quote(set.BinVersion)));
  }
  if (set.Archive) {
    if (set.Archive->URL.empty()) return Fail(Errorf("{}: archive url is required", set.Name));
    // The engines run in the workdir, which must lie inside the unpacked archive.
    if (!set.Archive->WorkDir.empty() && !pathx::IsLocal(set.Archive->WorkDir)) {
      return Fail(Errorf("{}: archive workdir {} must stay inside the policy set directory",
                         set.Name, Quote(set.Archive->WorkDir)));
    }
    // An archive set is complete at this point, so Policies may be empty; the checks below apply
    // to managed sets only.
    return {};
  }
  if (set.Policies.empty()) {
    return Fail(Errorf("{}: one of archive or policies is required", set.Name));
  }
  for (const PolicyMetadata& p : set.Policies) {
    if (p.URL.empty()) {
      return Fail(Errorf("{}-{}: managed policy url is required", set.Name, p.Name));
    }
    // A managed policy is saved under save_as, which must name a file beneath the set's
    // directory.
    if (!pathx::IsLocal(p.SaveAs) || pathx::Clean(p.SaveAs) == ".") {
      return Fail(Errorf("{}-{}: save_as {} must stay inside the policy set directory", set.Name,
                         p.Name, Quote(p.SaveAs)));
    }
  }
  return {};
}

}  // namespace

Result<void> policy::Validate() const {
  if (Subjects.empty()) return Fail("at least one subject is required");
  for (const Subject& s : Subjects) {
    // Subject errors gain a prefix here, while set errors below are returned unchanged.
    if (auto r = ValidateSubject(s); !r) return Fail(Errorf("invalid subject: {}", r.error()));
  }
  if (PolicySets.empty()) return Fail("at least one policy_set is required");
  if (PolicyEvaluationID.empty()) return Fail("policy_evaluation_id is required");
  // The id names the evaluation's working directory.
  if (!IsPathComponent(PolicyEvaluationID)) {
    return Fail(Errorf("policy_evaluation_id {} is not a single path component",
                       Quote(PolicyEvaluationID)));
  }
  for (const PolicySet& set : PolicySets) {
    if (auto r = ValidateSet(set); !r) return r;
  }
  return {};
}

Result<void> signal::Check() const {
  if (Signal != kSignalCancel && Signal != kSignalForceCancel) {
    return Fail(Errorf("invalid signal type {}", Quote(Signal)));
  }
  if (PolicyEvaluationID.empty()) return Fail("missing policy evaluation id");
  return {};
}

Result<policy> DecodePolicy(json::Value data) {
  policy p;
  if (auto r = record::Decode(data, p); !r) return Fail(r.error());
  // An unsupported kind fails the whole decode, even if the other sets are fine.
  for (const PolicySet& set : p.PolicySets) {
    if (set.Kind != kKindOPA && set.Kind != kKindPravik) {
      return Fail(Errorf("policy: {} not supported", set.Kind));
    }
  }
  for (Subject& s : p.Subjects) {
    // Only an empty format is defaulted; an unsupported one is kept for Validate to reject.
    if (s.Format.empty()) s.Format = Format(kFormatJSON);
  }
  return p;
}

Result<signal> DecodeSignal(json::Value data) {
  signal s;
  // Unknown fields make a signal fail to decode, an option DecodePolicy does not set.
  if (auto r = record::Decode(data, s, {.reject_unknown = true}); !r) return Fail(r.error());
  return s;
}

}  // namespace zvk::policy
