// The redacted plan: a plan's changes with their sensitive values replaced by digests, next to
// the provider schemas (pruned to what the plan uses when the job's flag asks for it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/feature/feature.h"
#include "internal/redactor/redactor.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/zvjson/plan.h"
#include "lib/zvjson/walk.h"

namespace zvk::redactor {

// A plan's resource changes (or drift), redacted as they are written: each element is read from
// the plan's text, redacted and written before the next is read, so that the changes are never
// held whole. Written as a JSON array, [] when there are none.
class RedactedChanges {
 public:
  RedactedChanges() = default;
  RedactedChanges(zvjson::LazyList<zvjson::Nullable<zvjson::ResourceChange>> changes,
                  std::shared_ptr<const Redactor> redactor)
      : changes_(std::move(changes)), redactor_(std::move(redactor)) {}
  bool empty() const { return changes_.empty(); }
  // Calls fn(change) with each redacted element; the first failure stops the walk.
  [[nodiscard]] Result<void> ForEach(
      const std::function<Result<void>(zvjson::Nullable<zvjson::ResourceChange>&)>& fn) const;
  void Encode(zvjson::Encoder& e) const;

 private:
  zvjson::LazyList<zvjson::Nullable<zvjson::ResourceChange>> changes_;
  std::shared_ptr<const Redactor> redactor_;
};

struct RedactedPlan {
  std::string PlanFormatVersion;
  std::map<std::string, zvjson::Nullable<zvjson::Change>> OutputChanges;
  RedactedChanges ResourceChanges;
  RedactedChanges ResourceDrift;
  // Absent (null) when the plan has none.
  zvjson::Nullable<std::vector<zvjson::ResourceAttribute>> RelevantAttributes;
  std::string ProviderFormatVersion;
  // Absent (null) when the schema document has none.
  zvjson::Nullable<std::map<std::string, zvjson::Nullable<zvjson::ProviderSchema>>> ProviderSchemas;
  std::vector<zvjson::Nullable<zvjson::ActionInvocation>> ActionInvocations;

  static constexpr auto Fields() {
    using R = RedactedPlan;
    return std::make_tuple(
        record::Field("PlanFormatVersion", &R::PlanFormatVersion, R"(json:"plan_format_version")"),
        record::Field("OutputChanges", &R::OutputChanges, R"(json:"output_changes")"),
        record::Field("ResourceChanges", &R::ResourceChanges, R"(json:"resource_changes")"),
        record::Field("ResourceDrift", &R::ResourceDrift, R"(json:"resource_drift")"),
        record::Field("RelevantAttributes", &R::RelevantAttributes,
                      R"(json:"relevant_attributes")"),
        record::Field("ProviderFormatVersion", &R::ProviderFormatVersion,
                      R"(json:"provider_format_version")"),
        record::Field("ProviderSchemas", &R::ProviderSchemas, R"(json:"provider_schemas")"),
        record::Field("ActionInvocations", &R::ActionInvocations,
                      R"(json:"action_invocations,omitempty")"));
  }
};

class JsonPlanRenderer {
 public:
  virtual ~JsonPlanRenderer() = default;
  // Redacts the plan's changes in place and gives the redacted plan; a renderer renders once.
  [[nodiscard]] virtual Result<RedactedPlan> Render() = 0;
};

// A renderer of the plan and provider-schema documents (read and validated here).
[[nodiscard]] Result<std::unique_ptr<JsonPlanRenderer>> NewJsonPlanRenderer(
    feature::Flags features, telemetry::Telemetry telemetry, std::string plan_json,
    std::string schema_json);

namespace internal {
// NewJsonPlanRenderer with the given redactor.
[[nodiscard]] Result<std::unique_ptr<JsonPlanRenderer>> NewJsonPlanRendererWith(
    feature::Flags features, telemetry::Telemetry telemetry, std::string plan_json,
    std::string schema_json, std::shared_ptr<const Redactor> redactor);
}  // namespace internal

// Provider addresses mapped to the type names that a plan uses.
class providerResourceTypes {
 public:
  void Add(const std::string& provider, const std::string& type) { types_[provider].insert(type); }
  bool containsProvider(const std::string& provider) const { return types_.contains(provider); }
  bool containsResource(const std::string& provider, const std::string& type) const {
    auto it = types_.find(provider);
    return it != types_.end() && it->second.contains(type);
  }

 private:
  std::map<std::string, std::set<std::string>> types_;
};

// Prunes provider schemas to what a plan uses.
struct pruner {
  providerResourceTypes planResources, planData, planActionInvocations;
  void Prune(std::map<std::string, zvjson::Nullable<zvjson::ProviderSchema>>& schemas) const;
};

}  // namespace zvk::redactor
