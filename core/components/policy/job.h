// The policy evaluation job and job signal records, their decoding from a job's data and their
// validation.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/hyok/config.h"
#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/record/decode.h"
#include "lib/record/record.h"

namespace zvk::policy {

using record::Field;

// A JSON object kept as its text; null or an absent member leave it unset.
struct JSONObject {
  std::optional<std::string> text;

  [[nodiscard]] Result<void> DecodeJSON(json::Value v);
  bool has_value() const { return text.has_value(); }
  bool operator==(const JSONObject&) const = default;
};

// A subject's format; only "json".
using Format = std::string;
inline constexpr std::string_view kFormatJSON = "json";

// A policy set's engine.
using Kind = std::string;
inline constexpr std::string_view kKindOPA = "opa";
inline constexpr std::string_view kKindPravik = "pravik";

// How a policy set's files arrive.
using PolicySetKind = std::string;
inline constexpr std::string_view kPolicySetVersioned = "versioned";
inline constexpr std::string_view kPolicySetManaged = "managed";

using EnforcementLevel = std::string;

struct HYOKContext {
  hyok::Config HYOKConfig;
  std::string EncryptionContext;
  static constexpr auto Fields() {
    return std::make_tuple(Field("HYOKConfig", &HYOKContext::HYOKConfig, R"(json:"hyok_config")"),
                           Field("EncryptionContext", &HYOKContext::EncryptionContext,
                                 R"(json:"encryption_context")"));
  }
};

struct Subject {
  std::string Name;
  std::string Url;
  zvk::policy::Format Format;
  JSONObject Data;
  std::optional<zvk::policy::HYOKContext> HYOKContext;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", &Subject::Name, R"(json:"name")"),
                           Field("Url", &Subject::Url, R"(json:"url")"),
                           Field("Format", &Subject::Format, R"(json:"format")"),
                           Field("Data", &Subject::Data, R"(json:"data")"),
                           Field("HYOKContext", &Subject::HYOKContext, R"(json:"hyok_context")"));
  }
};

struct Archive {
  std::string URL;
  std::string WorkDir;
  static constexpr auto Fields() {
    return std::make_tuple(Field("URL", &Archive::URL, R"(json:"url")"),
                           Field("WorkDir", &Archive::WorkDir, R"(json:"workdir")"));
  }
};

struct PolicyMetadata {
  zvk::policy::EnforcementLevel EnforcementLevel;
  std::string Name;
  std::string Description;
  std::string SaveAs;
  std::string URL;
  std::string Query;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("EnforcementLevel", &PolicyMetadata::EnforcementLevel, R"(json:"enforcement_level")"),
        Field("Name", &PolicyMetadata::Name, R"(json:"name")"),
        Field("Description", &PolicyMetadata::Description, R"(json:"description")"),
        Field("SaveAs", &PolicyMetadata::SaveAs, R"(json:"save_as")"),
        Field("URL", &PolicyMetadata::URL, R"(json:"url")"),
        Field("Query", &PolicyMetadata::Query, R"(json:"query")"));
  }
};

struct PolicySet {
  std::string Name;
  std::string PolicySetOutcomeID;
  zvk::policy::Kind Kind;
  std::optional<zvk::policy::Archive> Archive;
  std::string BinaryURL;
  std::string BinaryChecksum;
  bool IsOpaWrapper = false;
  std::string BinVersion;
  std::vector<PolicyMetadata> Policies;
  JSONObject Params;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Name", &PolicySet::Name, R"(json:"name")"),
        Field("PolicySetOutcomeID", &PolicySet::PolicySetOutcomeID,
              R"(json:"policy_set_outcome_id")"),
        Field("Kind", &PolicySet::Kind, R"(json:"kind")"),
        Field("Archive", &PolicySet::Archive, R"(json:"archive")"),
        Field("BinaryURL", &PolicySet::BinaryURL, R"(json:"bin_url")"),
        Field("BinaryChecksum", &PolicySet::BinaryChecksum, R"(json:"bin_checksum")"),
        Field("IsOpaWrapper", &PolicySet::IsOpaWrapper, R"(json:"is_opa_wrapper")"),
        Field("BinVersion", &PolicySet::BinVersion, R"(json:"bin_version")"),
        Field("Policies", &PolicySet::Policies, R"(json:"policies")"),
        Field("Params", &PolicySet::Params, R"(json:"params")"));
  }

  // A copy of the first policy named `name`, or none.
  std::optional<PolicyMetadata> Policy(std::string_view name) const;
  // "versioned" when the set has an archive with a url, else "managed".
  zvk::policy::PolicySetKind SetKind() const;
};

// The data of a "policy" job.
struct policy {
  std::string PolicyEvaluationID;
  std::vector<Subject> Subjects;
  std::vector<PolicySet> PolicySets;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("PolicyEvaluationID", &policy::PolicyEvaluationID, R"(json:"policy_evaluation_id")"),
        Field("Subjects", &policy::Subjects, R"(json:"subjects")"),
        Field("PolicySets", &policy::PolicySets, R"(json:"policy_sets")"));
  }

  // The first rule the record breaks, in a fixed order, or success.
  [[nodiscard]] Result<void> Validate() const;
};

// The data of a job signal for a policy evaluation.
struct signal {
  std::string Signal;
  std::string PolicyEvaluationID;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Signal", &signal::Signal, R"(json:"signal")"),
        Field("PolicyEvaluationID", &signal::PolicyEvaluationID, R"(json:"policy_evaluation_id")"));
  }

  // The signal is "cancel" or "force-cancel" and names an evaluation.
  [[nodiscard]] Result<void> Check() const;
};

inline constexpr std::string_view kSignalCancel = "cancel";
inline constexpr std::string_view kSignalForceCancel = "force-cancel";

// Decodes a job's data, ignoring members the record lacks; refuses engines other than "opa" and
// "pravik" and gives subjects without a format "json".
[[nodiscard]] Result<policy> DecodePolicy(json::Value data);
// Decodes a signal's data, refusing members the record lacks.
[[nodiscard]] Result<signal> DecodeSignal(json::Value data);

// True when `name` can stand as one entry of a directory: non-empty, no "/", no NUL, not "." or
// "..".
bool IsPathComponent(std::string_view name);

}  // namespace zvk::policy
