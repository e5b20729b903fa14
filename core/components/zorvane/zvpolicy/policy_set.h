// A policy set as the service lists it in the run record, and its validation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/writer.h"
#include "lib/record/decode.h"
#include "lib/record/record.h"

namespace zvk::zvpolicy {

using record::Field;

struct ZvPolicySetMetadata {
  std::string Name;
  std::string Description;
  std::string SaveAs;  // left out of JSON when empty
  std::string URL;
  static constexpr auto Fields() {
    using R = ZvPolicySetMetadata;
    return std::make_tuple(Field("Name", &R::Name, R"(json:"name")"),
                           Field("Description", &R::Description, R"(json:"description")"),
                           Field("SaveAs", &R::SaveAs, R"(json:"save_as")"),
                           Field("URL", &R::URL, R"(json:"url")"));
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

struct ZvPolicySet {
  std::string Name{};
  std::vector<ZvPolicySetMetadata> ZvPolicySetMeta{};
  std::map<std::string, record::RawJSON> Params{};  // left out of JSON when empty
  std::string PolicySetOutcomeID{};
  std::string PolicyEvaluationID{};
  std::optional<zvpolicy::Archive> Archive{};  // left out of JSON when absent
  static constexpr auto Fields() {
    using R = ZvPolicySet;
    return std::make_tuple(
        Field("Name", &R::Name, R"(json:"name")"),
        Field("ZvPolicySetMeta", &R::ZvPolicySetMeta, R"(json:"policies")"),
        Field("Params", &R::Params, R"(json:"params")"),
        Field("PolicySetOutcomeID", &R::PolicySetOutcomeID, R"(json:"policy_set_outcome_id")"),
        Field("PolicyEvaluationID", &R::PolicyEvaluationID, R"(json:"policy_evaluation_id")"),
        Field("Archive", &R::Archive, R"(json:"archive")"));
  }

  // First failing rule wins: a name, then an archive URL or policies, then each policy's URL
  // when there is no archive URL.
  [[nodiscard]] Result<void> Validate() const;
};

// The set in its JSON form, with the same keys as it is decoded from.
void WriteJSON(json::Writer& w, const ZvPolicySet& set);

}  // namespace zvk::zvpolicy
