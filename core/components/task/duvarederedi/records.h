// The answers of the three governance endpoints, decoded by member name without regard to letter
// case (other members ignored) and written back, as outcome bodies, in field order: an absent
// object, list or map as null, the two rule lists of a failed policy left out when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/record/decode.h"
#include "lib/record/record.h"

namespace zvk::duvarederedi {

// A value that JSON null (or a missing member) leaves absent.
template <class T>
struct Nullable {
  // Empty stands for null or missing. An empty string or list is a present value and stays
  // distinct from it.
  std::optional<T> value;

  zvk::Result<void> DecodeJSON(json::Value v) {
    if (v.IsNull()) {
      value.reset();
      return {};
    }
    // Decoded into a temporary first, so a failed decode leaves the earlier value in place.
    T t{};
    if (auto r = record::Decode(v, t); !r) return r;
    value = std::move(t);
    return {};
  }
  bool has_value() const { return value.has_value(); }
  // Both dereferences need has_value() to be true; on an absent value they are undefined
  // behaviour.
  const T* operator->() const { return &*value; }
  const T& operator*() const { return *value; }
};

// An object of any values, kept as its JSON text.
using AnyObject = Nullable<record::RawJSON>;

using record::Field;

// Missing plain members keep their defaults, and missing Nullable ones stay absent. An answer
// holding only "currency_used" is thus written with "currency_code" as "" and "deployment_id" as
// null.
struct CostEstimationMeta {
  std::string CurrencyUsed, CurrencyCode;
  Nullable<std::string> DeploymentID, DeploymentName;
  std::string HighestFailureLevel, CostGuardrailStatus;
  // Kept as JSON text, so their keys need no declaration here; the text is parsed again and
  // re-encoded when written.
  AnyObject UnsupportedResources, NoCostResources, ErroredResources;
  // WriteRecord walks this tuple, so its order is the order of the output, and a member left out
  // of it is not written.
  static constexpr auto Fields() {
    using T = CostEstimationMeta;
    return std::make_tuple(
        Field("CurrencyUsed", &T::CurrencyUsed, R"(json:"currency_used")"),
        Field("CurrencyCode", &T::CurrencyCode, R"(json:"currency_code")"),
        Field("DeploymentID", &T::DeploymentID, R"(json:"deployment_id")"),
        Field("DeploymentName", &T::DeploymentName, R"(json:"deployment_name")"),
        Field("HighestFailureLevel", &T::HighestFailureLevel, R"(json:"highest_failure_level")"),
        Field("CostGuardrailStatus", &T::CostGuardrailStatus, R"(json:"cost_guardrail_status")"),
        Field("UnsupportedResources", &T::UnsupportedResources, R"(json:"unsupported_resources")"),
        Field("NoCostResources", &T::NoCostResources, R"(json:"no_cost_resources")"),
        Field("ErroredResources", &T::ErroredResources, R"(json:"errored_resources")"));
  }
};

struct CostDiffBreakdown {
  // Costs are text, not numbers, so an amount goes back out digit for digit, with no rounding
  // through a double.
  std::string Description, State, CostBefore, CostAfter, CostDiff;
  bool CustomPrice = false;
  // The record nests in itself to any depth. The vector makes that possible, as it may be named
  // with a type still incomplete here; a direct Nullable<CostDiffBreakdown> would not compile.
  Nullable<std::vector<CostDiffBreakdown>> Breakdowns;
  static constexpr auto Fields() {
    using T = CostDiffBreakdown;
    return std::make_tuple(Field("Description", &T::Description, R"(json:"description")"),
                           Field("State", &T::State, R"(json:"state")"),
                           Field("CostBefore", &T::CostBefore, R"(json:"cost_before")"),
                           Field("CostAfter", &T::CostAfter, R"(json:"cost_after")"),
                           Field("CostDiff", &T::CostDiff, R"(json:"cost_diff")"),
                           Field("CustomPrice", &T::CustomPrice, R"(json:"custom_price")"),
                           Field("Breakdowns", &T::Breakdowns, R"(json:"breakdowns")"));
  }
};

// Carries the cost change of one resource, with an optional tree of CostDiffBreakdown beneath it.
// Nothing here checks that the tree adds up to the figures above it.
struct CloudResourceDiff {
  std::string Vendor, Selector, ResourceType, CostBefore, CostAfter, CostDiff;
  bool CustomPrice = false;
  Nullable<std::string> CspAccount;
  // A member spelled exactly like its type would change what that type name means inside the
  // class, which the language does not allow. The field name given in Fields() has no suffix, and
  // the JSON name comes from the tag.
  Nullable<CostDiffBreakdown> CostDiffBreakdownValue;
  static constexpr auto Fields() {
    using T = CloudResourceDiff;
    return std::make_tuple(
        Field("Vendor", &T::Vendor, R"(json:"vendor")"),
        Field("Selector", &T::Selector, R"(json:"selector")"),
        Field("ResourceType", &T::ResourceType, R"(json:"resource_type")"),
        Field("CostBefore", &T::CostBefore, R"(json:"cost_before")"),
        Field("CostAfter", &T::CostAfter, R"(json:"cost_after")"),
        Field("CostDiff", &T::CostDiff, R"(json:"cost_diff")"),
        Field("CustomPrice", &T::CustomPrice, R"(json:"custom_price")"),
        Field("CspAccount", &T::CspAccount, R"(json:"csp_account")"),
        Field("CostDiffBreakdown", &T::CostDiffBreakdownValue, R"(json:"cost_diff_breakdown")"));
  }
};

// Wraps a single string so that the JSON keeps its nesting, as in
// {"cost_diff":{"max_allowed_diff":"10"}}.
struct CostDiffLimit {
  std::string MaxAllowedDiff;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("MaxAllowedDiff", &CostDiffLimit::MaxAllowedDiff, R"(json:"max_allowed_diff")"));
  }
};

// "cost_diff" is an object with a limit here, but plain text in the resource and breakdown
// records, so the types are not interchangeable despite the shared name.
struct CostGuardrail {
  std::string GuardrailID, Name, Status, EnforcementLevel;
  Nullable<CostDiffLimit> CostDiff;
  static constexpr auto Fields() {
    using T = CostGuardrail;
    return std::make_tuple(
        Field("GuardrailID", &T::GuardrailID, R"(json:"guardrail_id")"),
        Field("Name", &T::Name, R"(json:"name")"), Field("Status", &T::Status, R"(json:"status")"),
        Field("EnforcementLevel", &T::EnforcementLevel, R"(json:"enforcement_level")"),
        Field("CostDiff", &T::CostDiff, R"(json:"cost_diff")"));
  }
};

// Both lists tell absent from empty: a missing "cost_guardrails" is written as null, while []
// stays [].
struct CostEstimationResult {
  Nullable<std::vector<CloudResourceDiff>> CloudResourceDiffs;
  std::string TotalCostBefore, TotalCostAfter, TotalCostDiff;
  Nullable<std::vector<CostGuardrail>> CostGuardrails;
  static constexpr auto Fields() {
    using T = CostEstimationResult;
    return std::make_tuple(
        Field("CloudResourceDiffs", &T::CloudResourceDiffs, R"(json:"cloud_resource_diffs")"),
        Field("TotalCostBefore", &T::TotalCostBefore, R"(json:"total_cost_before")"),
        Field("TotalCostAfter", &T::TotalCostAfter, R"(json:"total_cost_after")"),
        Field("TotalCostDiff", &T::TotalCostDiff, R"(json:"total_cost_diff")"),
        Field("CostGuardrails", &T::CostGuardrails, R"(json:"cost_guardrails")"));
  }
};

// Meta and Result can be absent independently, so test each with has_value() before reading it.
// The answer {} is written as {"meta":null,"result":null}.
struct CostEstimationResponse {
  Nullable<CostEstimationMeta> Meta;
  Nullable<CostEstimationResult> Result;
  static constexpr auto Fields() {
    using T = CostEstimationResponse;
    return std::make_tuple(Field("Meta", &T::Meta, R"(json:"meta")"),
                           Field("Result", &T::Result, R"(json:"result")"));
  }
};

struct PolicyEvaluationMeta {
  Nullable<std::string> DeploymentID, DeploymentName;
  // A flag missing from the answer reads as false, that is, as not passed.
  bool Passed = false, VendorPolicyPassed = false, TaggingPolicyPassed = false;
  // Has to be int64_t, the one integer type that WriteValue handles.
  int64_t TotalFailedPolicies = 0;
  std::string HighestFailureLevel;
  static constexpr auto Fields() {
    using T = PolicyEvaluationMeta;
    return std::make_tuple(
        Field("DeploymentID", &T::DeploymentID, R"(json:"deployment_id")"),
        Field("DeploymentName", &T::DeploymentName, R"(json:"deployment_name")"),
        Field("Passed", &T::Passed, R"(json:"passed")"),
        Field("VendorPolicyPassed", &T::VendorPolicyPassed, R"(json:"vendor_policy_passed")"),
        Field("TaggingPolicyPassed", &T::TaggingPolicyPassed, R"(json:"tagging_policy_passed")"),
        Field("TotalFailedPolicies", &T::TotalFailedPolicies, R"(json:"total_failed_policies")"),
        Field("HighestFailureLevel", &T::HighestFailureLevel, R"(json:"highest_failure_level")"));
  }
};

struct FailedAttributeRule {
  std::string Attribute, Operator;
  // Without omitempty in their tags, these are written as null when absent and [] when empty,
  // unlike the rule lists of FailedPolicy.
  Nullable<std::vector<std::string>> Values, Actual;
  std::string ResourceName, ResourceAddress;
  bool IsExistingResource = false;
  std::string ResourceVendor;
  static constexpr auto Fields() {
    using T = FailedAttributeRule;
    return std::make_tuple(
        Field("Attribute", &T::Attribute, R"(json:"attribute")"),
        Field("Operator", &T::Operator, R"(json:"operator")"),
        Field("Values", &T::Values, R"(json:"values")"),
        Field("Actual", &T::Actual, R"(json:"actual")"),
        Field("ResourceName", &T::ResourceName, R"(json:"resource_name")"),
        Field("ResourceAddress", &T::ResourceAddress, R"(json:"resource_address")"),
        Field("IsExistingResource", &T::IsExistingResource, R"(json:"is_existing_resource")"),
        Field("ResourceVendor", &T::ResourceVendor, R"(json:"resource_vendor")"));
  }
};

// No member is nullable, so a missing "actual_value" and an empty one look alike in the output:
// both become "".
struct FailedTagRule {
  std::string TagKey, ActualKey, ActualValue, ResourceName, ResourceAddress;
  bool IsExistingResource = false;
  std::string ResourceVendor;
  static constexpr auto Fields() {
    using T = FailedTagRule;
    return std::make_tuple(
        Field("TagKey", &T::TagKey, R"(json:"tag_key")"),
        Field("ActualKey", &T::ActualKey, R"(json:"actual_key")"),
        Field("ActualValue", &T::ActualValue, R"(json:"actual_value")"),
        Field("ResourceName", &T::ResourceName, R"(json:"resource_name")"),
        Field("ResourceAddress", &T::ResourceAddress, R"(json:"resource_address")"),
        Field("IsExistingResource", &T::IsExistingResource, R"(json:"is_existing_resource")"),
        Field("ResourceVendor", &T::ResourceVendor, R"(json:"resource_vendor")"));
  }
};

struct FailedPolicy {
  std::string EnforcementLevel, PolicyID, PolicyName, PolicyCategory;
  // The omitempty tags drop either list when it is absent or empty, so a policy with only tag
  // failures is written with "failed_tag_rules" alone. WriteRecord honours that option for
  // nullable lists; on a plain string or bool it has no effect.
  Nullable<std::vector<FailedAttributeRule>> FailedAttributeRules;
  Nullable<std::vector<FailedTagRule>> FailedTagRules;
  static constexpr auto Fields() {
    using T = FailedPolicy;
    return std::make_tuple(
        Field("EnforcementLevel", &T::EnforcementLevel, R"(json:"enforcement_level")"),
        Field("PolicyID", &T::PolicyID, R"(json:"policy_id")"),
        Field("PolicyName", &T::PolicyName, R"(json:"policy_name")"),
        Field("PolicyCategory", &T::PolicyCategory, R"(json:"policy_category")"),
        Field("FailedAttributeRules", &T::FailedAttributeRules,
              R"(json:"failed_attribute_rules,omitempty")"),
        Field("FailedTagRules", &T::FailedTagRules, R"(json:"failed_tag_rules,omitempty")"));
  }
};

// An absent list is written as {"failed_policies":null}, an empty one as {"failed_policies":[]}.
struct PolicyEvaluationResult {
  Nullable<std::vector<FailedPolicy>> FailedPolicies;
  static constexpr auto Fields() {
    return std::make_tuple(Field("FailedPolicies", &PolicyEvaluationResult::FailedPolicies,
                                 R"(json:"failed_policies")"));
  }
};

// Has the same two parts as CostEstimationResponse: flags and a count in Meta, the failed policies
// in Result. Nothing here checks that the two agree.
struct PolicyEvaluationResponse {
  Nullable<PolicyEvaluationMeta> Meta;
  Nullable<PolicyEvaluationResult> Result;
  static constexpr auto Fields() {
    using T = PolicyEvaluationResponse;
    return std::make_tuple(Field("Meta", &T::Meta, R"(json:"meta")"),
                           Field("Result", &T::Result, R"(json:"result")"));
  }
};

// The JSON names mix several styles and are written exactly as the tags spell them. Decoding
// ignores letter case, so a change of case in a tag would still read correctly but alter the
// output.
struct ResourceDetails {
  // Memory and price are numbers, unlike the text costs of the estimate, so they are re-encoded
  // from a double and need not keep the spelling they arrived with.
  double MemoryGB = 0;
  std::string InstanceType;
  double PricePerUnit = 0;
  int64_t Vcpu = 0;
  static constexpr auto Fields() {
    using T = ResourceDetails;
    return std::make_tuple(Field("MemoryGB", &T::MemoryGB, R"(json:"Memory_GB")"),
                           Field("InstanceType", &T::InstanceType, R"(json:"instanceType")"),
                           Field("PricePerUnit", &T::PricePerUnit, R"(json:"pricePerUnit")"),
                           Field("Vcpu", &T::Vcpu, R"(json:"vcpu")"));
  }
};

struct CloudResourceRecommendation {
  std::string Selector, Vendor, ResourceType;
  // Either side may be null on its own, so test both before comparing them.
  Nullable<ResourceDetails> CurrentResource, RecommendedResource;
  static constexpr auto Fields() {
    using T = CloudResourceRecommendation;
    return std::make_tuple(
        Field("Selector", &T::Selector, R"(json:"selector")"),
        Field("Vendor", &T::Vendor, R"(json:"vendor")"),
        Field("ResourceType", &T::ResourceType, R"(json:"resource_type")"),
        Field("CurrentResource", &T::CurrentResource, R"(json:"current_resource")"),
        Field("RecommendedResource", &T::RecommendedResource, R"(json:"recommended_resource")"));
  }
};

struct RecommendationMeta {
  std::string CurrencyCode;
  // Stays 0 when missing, so test it before dividing by it.
  double ExchangeRateUsed = 0;
  static constexpr auto Fields() {
    using T = RecommendationMeta;
    return std::make_tuple(
        Field("CurrencyCode", &T::CurrencyCode, R"(json:"currency_code")"),
        Field("ExchangeRateUsed", &T::ExchangeRateUsed, R"(json:"exchange_rate_used")"));
  }
};

// Unlike the other two responses, the list stands directly beside "meta", with no "result" object
// around it.
struct RecommendationResponse {
  Nullable<RecommendationMeta> Meta;
  Nullable<std::vector<CloudResourceRecommendation>> CloudResourceRecommendations;
  static constexpr auto Fields() {
    using T = RecommendationResponse;
    return std::make_tuple(Field("Meta", &T::Meta, R"(json:"meta")"),
                           Field("CloudResourceRecommendations", &T::CloudResourceRecommendations,
                                 R"(json:"cloud_resource_recommendations")"));
  }
};

// Decodes a response body into `out`.
template <class T>
[[nodiscard]] zvk::Result<void> DecodeResponse(std::string_view body, T& out) {
  // Nothing here clears `out` first, so pass a fresh record rather than one that holds an earlier
  // answer.
  return record::DecodeText(body, out);
}

// Writes a record as the outcome body.
void WriteJSON(json::Writer& w, const CostEstimationResponse& v);
// These overloads return nothing: a failure is left in `w`, to be read from its status once
// writing is done.
void WriteJSON(json::Writer& w, const PolicyEvaluationResponse& v);
void WriteJSON(json::Writer& w, const RecommendationResponse& v);

}  // namespace zvk::duvarederedi
