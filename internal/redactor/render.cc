/*
 * Replaces the sensitive values of a plan's changes with digests and pairs them with the provider
 * schemas. The factory functions parse both documents into a renderer; Render then redacts drift,
 * resource changes, action invocations and outputs on four threads, each with its own result slot,
 * and merges failures and used types after they join. The two resource lists stay lazy: Render
 * walks them for errors and types, and Encode redacts them again while writing. Action invocations
 * and outputs are redacted in place, so a renderer works once, even if that attempt fails.
 */
#include "internal/redactor/render.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "lib/errlist/errlist.h"

namespace zvk::redactor {
namespace {

using zvjson::FreeValue;

// `value` with the parts that `sensitivity` marks replaced by digests; `path` is restored on
// return. Levels where nothing changed keep the original value (`changed` stays as it was);
// rebuilt objects hold only their replaced members and share the rest with `value`.
Result<FreeValue> redactValue(const FreeValue& value, const FreeValue& sensitivity,
                              const Redactor& r, Path& path, bool& changed) {
  // No mark, like an explicit false below, ends the walk here: the whole subtree is kept and
  // `changed` is left alone.
  if (sensitivity.IsAbsent()) return value;
  if (sensitivity.IsBool()) {
    if (!sensitivity.AsBool()) return value;
    // A true mark covers everything below it: {"k":"s"} under true becomes one digest string, not
    // an object with a digested member.
    auto sum = r.Redact(value, path);
    if (!sum) return Fail(sum.error());
    changed = true;
    // Success without a digest gives an absent value. `changed` is already set, so the parent
    // stores that result instead of keeping its old element.
    return *sum ? FreeValue::String(std::move(**sum)) : FreeValue();
  }
  // Lists are matched by index. Marks beyond the end of the value are never looked at, while
  // values beyond the end of the marks are an error.
  if (value.IsArray() && sensitivity.IsArray()) {
    std::vector<FreeValue> elements = value.Elements();
    std::vector<FreeValue> sens = sensitivity.Elements();
    bool any = false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // Pushed before the length check so that the error names the element: ["a","b"] at l with
      // marks [true] fails at "l.1".
      path.push_back(std::to_string(i));
      // A sensitivity list shorter than the value cannot tell whether the rest is sensitive.
      if (i >= sens.size()) {
        Error err(fmt::format("redaction failed at {}", pathToString(path)));
        path.pop_back();
        return Fail(err);
      }
      // A fresh flag per element, so that a change in one does not make its unchanged neighbours
      // count as replaced.
      bool c = false;
      auto e = redactValue(elements[i], sens[i], r, path, c);
      // Popped before the error is looked at, so `path` is restored on failure too; the message
      // was built deeper down and already holds the full path.
      path.pop_back();
      if (!e) return e;
      if (!c) continue;
      any = true;
      elements[i] = std::move(*e);
    }
    if (!any) return value;
    changed = true;
    return FreeValue::Array(std::move(elements));
  }
  if (value.IsObject() && sensitivity.IsObject()) {
    std::vector<std::pair<std::string, FreeValue>> replaced;
    // The walk follows the value's members, so a mark for a key that the value lacks is ignored,
    // and a member without a mark is kept as it is.
    for (const auto& [key, v] : value.Members()) {
      FreeValue s = sensitivity.Find(key);
      if (s.IsAbsent()) continue;
      path.emplace_back(key);
      bool c = false;
      auto e = redactValue(v, s, r, path, c);
      path.pop_back();
      if (!e) return e;
      if (c) replaced.emplace_back(key, std::move(*e));
    }
    if (replaced.empty()) return value;
    changed = true;
    return FreeValue::WithMembers(value, std::move(replaced));
  }
  // A value that is not there has nothing to hide, so null under [true] passes. Other mismatches,
  // such as "text" under {"k":true}, fail below instead of letting the value through undigested.
  if (value.IsAbsent() && (sensitivity.IsArray() || sensitivity.IsObject())) return value;
  return Fail(fmt::format("redaction failed at {}", pathToString(path)));
}

// For callers that start at the top of a value. They can drop `changed` because an unchanged value
// comes back as itself.
Result<FreeValue> redactValue(const FreeValue& value, const FreeValue& sensitivity,
                              const Redactor& r, Path& path) {
  bool changed = false;
  return redactValue(value, sensitivity, r, path, changed);
}

// Redacts both sides of a change and leaves the sensitivity members as they are. One path serves
// both calls because redactValue restores it. If After fails, Before is already replaced, so a
// caller must not use the change after an error.
Result<void> redactChange(zvjson::Change& change, const Redactor& r) {
  Path path;
  auto before = redactValue(change.Before, change.BeforeSensitive, r, path);
  if (!before) return Fail(before.error());
  change.Before = std::move(*before);
  auto after = redactValue(change.After, change.AfterSensitive, r, path);
  if (!after) return Fail(after.error());
  change.After = std::move(*after);
  return {};
}

// One worker's findings: the (provider, type) pairs of the resources it saw, by mode.
struct Found {
  // The failure that stopped the worker, if there was one. Render reads the slots in index order,
  // so the order of messages does not depend on which thread ends first.
  std::optional<Error> error;
  // Sets, because many resources share one type and only the distinct pairs matter for pruning.
  std::set<std::pair<std::string, std::string>> managed, data, actions;
};

// The parts of a plan that rendering uses; the change lists stay in the plan's text.
struct planParts {
  std::string FormatVersion;
  std::map<std::string, zvjson::Nullable<zvjson::Change>> OutputChanges;
  zvjson::LazyList<zvjson::Nullable<zvjson::ResourceChange>> ResourceDrift, ResourceChanges;
  std::vector<zvjson::ResourceAttribute> RelevantAttributes;
  std::vector<zvjson::Nullable<zvjson::ActionInvocation>> ActionInvocations;
};

// Reads the parts of the plan in `doc` that rendering uses, once the whole plan is checked as
// reading it into its records would check it (one list element at a time).
Result<planParts> readPlanParts(const std::shared_ptr<const json::Document>& doc) {
  // This walk is run for its checks alone: what it encodes goes to a sink that drops it.
  zvjson::WalkVisitor none;
  std::string chunk;
  zvjson::Encoder discard(chunk, [](std::string_view) {});
  if (auto r = zvjson::WalkPlan(doc, discard, none); !r) {
    // The records tell the exact error.
    zvjson::Plan plan;
    // Decoding the whole plan at once costs memory, so it happens only after the walk has failed.
    // Should the records accept the text after all, the walk's own error is returned.
    if (auto exact = zvjson::UnmarshalView(doc->text(), plan); !exact) return Fail(exact.error());
    return Fail(r.error());
  }
  zvjson::internal::DocumentScope scope(doc);
  const json::Value root = doc->root();
  planParts p;
  // The braced list decodes all six members, in this order, before the loop body first runs; the
  // first failure in the list is the one reported.
  for (Result<void> r : {
           zvjson::DecodeMember<&zvjson::Plan::FormatVersion>(root, p.FormatVersion),
           zvjson::DecodeMember<&zvjson::Plan::OutputChanges>(root, p.OutputChanges),
           zvjson::DecodeMember<&zvjson::Plan::ResourceDrift>(root, p.ResourceDrift),
           zvjson::DecodeMember<&zvjson::Plan::ResourceChanges>(root, p.ResourceChanges),
           zvjson::DecodeMember<&zvjson::Plan::RelevantAttributes>(root, p.RelevantAttributes),
           zvjson::DecodeMember<&zvjson::Plan::ActionInvocations>(root, p.ActionInvocations),
       }) {
    if (!r) return Fail(r.error());
  }
  return p;
}

// Clears the descriptions of a block and of everything in it.
void clearDescriptions(zvjson::SchemaBlock& block);

// Recurses through nested attribute types, so descriptions at any depth are emptied. Null
// attributes are skipped.
void clearAttributeDescriptions(
    std::map<std::string, zvjson::Nullable<zvjson::SchemaAttribute>>& attributes) {
  for (auto& [name, attr] : attributes) {
    if (!attr) continue;
    attr->Description.clear();
    attr->DescriptionKind.clear();
    if (attr->AttributeNestedType)
      clearAttributeDescriptions(attr->AttributeNestedType->Attributes);
  }
}

void clearDescriptions(zvjson::SchemaBlock& block) {
  block.Description.clear();
  block.DescriptionKind.clear();
  clearAttributeDescriptions(block.Attributes);
  for (auto& [name, nested] : block.NestedBlocks) {
    if (nested && nested->Block) clearDescriptions(*nested->Block);
  }
}

// Drops the types that the plan does not use with this very provider, then empties the
// descriptions of the rest. The pair counts: type "a" used with provider "p" does not keep "a"
// under "q".
void pruneSchemas(std::map<std::string, zvjson::Nullable<zvjson::Schema>>& schemas,
                  const providerResourceTypes& used, const std::string& provider) {
  std::erase_if(schemas,
                [&](const auto& entry) { return !used.containsResource(provider, entry.first); });
  for (auto& [name, schema] : schemas) {
    if (schema && schema->Block) clearDescriptions(*schema->Block);
  }
}

class renderer : public JsonPlanRenderer {
 public:
  renderer(feature::Flags features, telemetry::Telemetry telemetry, planParts plan,
           zvjson::ProviderSchemas schemas, std::shared_ptr<const Redactor> r)
      : planData_(std::move(plan)),
        schemaData_(std::move(schemas)),
        redactor_(std::move(r)),
        features_(std::move(features)),
        telemetry_(std::move(telemetry)) {}

  Result<RedactedPlan> Render() override {
    // A second rendering would digest the digests.
    if (rendered_) return Fail("the plan has already been rendered");
    // Set before any work, so a failed attempt uses up the renderer too: by then some values may
    // already have been replaced.
    rendered_ = true;

    const Redactor& r = *redactor_;
    planParts& plan = planData_;
    // The change lists are redacted here to find their failures and the resources they use,
    // and again as they are written.
    RedactedChanges drift_changes(std::move(plan.ResourceDrift), redactor_);
    // Each list holds its own share of the redactor, because Encode needs it after Render has
    // returned, when the renderer may be gone.
    RedactedChanges resource_changes(std::move(plan.ResourceChanges), redactor_);
    // One slot per worker: 0 drift, 1 resource changes, 2 actions, 3 outputs. Each thread writes
    // only to its own, so no lock is needed.
    std::array<Found, 4> found;
    {
      auto changes_worker = [&](const RedactedChanges& rcs, Found& out, const char* context,
                                const char* warning) {
        // Collected during the walk and logged after it, so a list that fails to redact gives its
        // error and no warnings.
        std::vector<std::pair<std::string, std::string>> unsupported;  // mode and type
        auto res = rcs.ForEach([&](zvjson::Nullable<zvjson::ResourceChange>& rc) -> Result<void> {
          if (!rc) return {};
          if (rc->Mode == "managed") {
            out.managed.emplace(rc->ProviderName, rc->Type);
          } else if (rc->Mode == "data") {
            out.data.emplace(rc->ProviderName, rc->Type);
          } else {
            unsupported.emplace_back(rc->Mode, rc->Type);
          }
          return {};
        });
        if (!res) {
          out.error = Errorf("{}: {}", context, res.error());
          return;
        }
        for (const auto& [mode, type] : unsupported) {
          telemetry_.LogWarn(warning, "mode", mode, "type", type);
        }
      };
      // The threads join when the enclosing block ends, and `found` may be read only after that.
      // Both list workers can log at the same time and all four share the redactor, so LogWarn and
      // Redact have to allow concurrent calls.
      std::jthread drift([&] {
        changes_worker(drift_changes, found[0], "failed redacting resource_drift",
                       "Unsupported resource mode in resource_drift");
      });
      std::jthread changes([&] {
        changes_worker(resource_changes, found[1], "failed redacting resource_changes",
                       "Unsupported resource mode in resource_changes");
      });
      std::jthread actions([&] {
        // Works on ActionInvocations only, as the outputs worker does on OutputChanges; sharing a
        // member between two workers would need a lock.
        for (auto& ai : plan.ActionInvocations) {
          if (!ai) continue;
          Path path;
          auto v = redactValue(ai->ConfigValues, ai->ConfigSensitive, r, path);
          if (!v) {
            found[2].error = Errorf("failed redacting action_invocations: {}", v.error());
            return;
          }
          ai->ConfigValues = std::move(*v);
        }
        for (const auto& ai : plan.ActionInvocations) {
          if (ai) found[2].actions.emplace(ai->ProviderName, ai->Type);
        }
      });
      std::jthread outputs([&] {
        for (auto& [name, change] : plan.OutputChanges) {
          if (!change) continue;
          if (auto res = redactChange(*change, r); !res) {
            found[3].error = Errorf("failed redacting output_changes: {}", res.error());
            return;
          }
        }
      });
    }

    pruner p;
    errlist::List errors;
    // A slot without an error adds nothing to the list, so three failing workers out of four give
    // "3 errors occurred".
    for (const Found& f : found) {
      errors.Append(f.error);
      for (const auto& [provider, type] : f.managed) p.planResources.Add(provider, type);
      for (const auto& [provider, type] : f.data) p.planData.Add(provider, type);
      for (const auto& [provider, type] : f.actions) p.planActionInvocations.Add(provider, type);
    }
    // Checked before anything is pruned or moved out, so no partly redacted plan leaves this
    // method.
    if (auto err = errors.ErrorOrNil()) return Fail(*err);

    if (features_.Enabled("redacted-plan-prune")) {
      auto timer = telemetry_.StartTimer("redacted-plan-json.prune");
      auto traced = telemetry_.Trace("Pruning provider schema", [&]() -> Result<void> {
        p.Prune(schemaData_.Schemas);
        return {};
      });
      timer.Record();
      if (!traced) return Fail(traced.error());
    }

    // The plan is rendered only once, so its parts move into the result instead of being copied.
    RedactedPlan out;
    out.PlanFormatVersion = std::move(plan.FormatVersion);
    out.OutputChanges = std::move(plan.OutputChanges);
    // What moves here is still the unredacted list together with its redactor; digests appear only
    // when it is read through ForEach or Encode.
    out.ResourceChanges = std::move(resource_changes);
    out.ResourceDrift = std::move(drift_changes);
    if (!plan.RelevantAttributes.empty()) {
      out.RelevantAttributes = std::move(plan.RelevantAttributes);
    }
    out.ProviderFormatVersion = std::move(schemaData_.FormatVersion);
    // Left absent when the map is empty, which also happens when pruning has removed the last
    // provider.
    if (!schemaData_.Schemas.empty()) out.ProviderSchemas = std::move(schemaData_.Schemas);
    out.ActionInvocations = std::move(plan.ActionInvocations);
    return out;
  }

 private:
  planParts planData_;
  zvjson::ProviderSchemas schemaData_;
  std::shared_ptr<const Redactor> redactor_;
  feature::Flags features_;
  telemetry::Telemetry telemetry_;
  bool rendered_ = false;
};

}  // namespace

Result<void> RedactedChanges::ForEach(
    const std::function<Result<void>(zvjson::Nullable<zvjson::ResourceChange>&)>& fn) const {
  return changes_.ForEach([&](zvjson::Nullable<zvjson::ResourceChange>& rc) -> Result<void> {
    // A null element, or one without a change, has nothing to redact and goes to `fn` as it is. A
    // failure returns before `fn`, which therefore never sees a half-redacted change.
    if (rc && rc->Change) {
      if (auto r = redactChange(*rc->Change, *redactor_); !r) return r;
    }
    return fn(rc);
  });
}

void RedactedChanges::Encode(zvjson::Encoder& e) const {
  e.w().BeginArray();
  // Elements go out as they are redacted, so a failure can come after earlier ones were written.
  // Encode returns nothing, so the error is handed to the writer below.
  auto r = ForEach([&](zvjson::Nullable<zvjson::ResourceChange>& rc) -> Result<void> {
    zvjson::Encode(e, rc);
    return {};
  });
  if (!r) e.w().Fail(r.error());
  e.w().EndArray();
}

// A provider stays if a resource, data source or action uses it, but types are matched against
// resources and data sources alone. One used just by an action keeps its entry with both schema
// maps emptied.
void pruner::Prune(std::map<std::string, zvjson::Nullable<zvjson::ProviderSchema>>& schemas) const {
  std::erase_if(schemas, [&](const auto& entry) {
    return !planResources.containsProvider(entry.first) &&
           !planData.containsProvider(entry.first) &&
           !planActionInvocations.containsProvider(entry.first);
  });
  for (auto& [provider, schema] : schemas) {
    if (!schema) continue;
    // Reset for used providers as well: the pruned result carries no provider configuration
    // schema.
    schema->ConfigSchema = zvjson::Schema{};
    pruneSchemas(schema->ResourceSchemas, planResources, provider);
    pruneSchemas(schema->DataSourceSchemas, planData, provider);
  }
}

namespace internal {

Result<std::unique_ptr<JsonPlanRenderer>> NewJsonPlanRendererWith(
    feature::Flags features, telemetry::Telemetry telemetry, std::string plan_json,
    std::string schema_json, std::shared_ptr<const Redactor> redactor) {
  // The plan is read completely before the schemas, so when both documents are bad the plan's
  // error is the one returned.
  if (plan_json.empty()) return Fail("plan JSON buffer cannot be nil or empty");
  if (schema_json.empty()) return Fail("providers schema JSON buffer cannot be nil or empty");
  auto doc = json::Document::Parse(std::move(plan_json), zvjson::kReadLimits);
  if (!doc) return Fail(doc.error());
  // Shared ownership, because the change lists read their elements from this document's text long
  // after this function has returned.
  auto plan = readPlanParts(std::make_shared<const json::Document>(std::move(*doc)));
  if (!plan) return Fail(plan.error());
  zvjson::ProviderSchemas schemas;
  if (auto r = zvjson::Unmarshal(std::move(schema_json), schemas); !r) return Fail(r.error());
  return std::unique_ptr<JsonPlanRenderer>(new renderer(std::move(features), std::move(telemetry),
                                                        std::move(*plan), std::move(schemas),
                                                        std::move(redactor)));
}

}  // namespace internal

Result<std::unique_ptr<JsonPlanRenderer>> NewJsonPlanRenderer(feature::Flags features,
                                                              telemetry::Telemetry telemetry,
                                                              std::string plan_json,
                                                              std::string schema_json) {
  // The documents are checked before a salt is drawn.
  if (plan_json.empty()) return Fail("plan JSON buffer cannot be nil or empty");
  if (schema_json.empty()) return Fail("providers schema JSON buffer cannot be nil or empty");
  // Malformed text that is not empty is found later, in NewJsonPlanRendererWith. That function
  // repeats the two checks above because it can also be called directly.
  auto r = NewRedactor();
  if (!r) return Fail(r.error());
  return internal::NewJsonPlanRendererWith(std::move(features), std::move(telemetry),
                                           std::move(plan_json), std::move(schema_json),
                                           std::move(*r));
}

}  // namespace zvk::redactor
