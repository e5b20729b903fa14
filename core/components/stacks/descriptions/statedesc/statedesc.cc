/*
 * Keeps the latest record of each component instance, resource instance and output under the key
 * its change came with, and writes them out as JSON documents and summaries. Updates decode their
 * message first and take the exclusive lock only to store the record, while readers hold the
 * shared lock throughout. Values are stored as decoded, and marshalValue marks, checks and redacts
 * them each time a document is written. A resource instance that cannot be decoded or written
 * carries its error in the document, whereas a failing output makes the whole call fail.
 */
#include "core/components/stacks/descriptions/statedesc/statedesc.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/components/stacks/correlator/correlator.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/json.h"
#include "lib/json/rules.h"
#include "lib/json/writer.h"

namespace zvk::stacks::statedesc {
namespace {

using correlator::calculateCorrelator;
namespace pb = ::zorvane1::stacks;

// The arrays and objects of the document around a resource's values and an output's type and
// value: {"resource_instances":[{"values": and {"outputs":{"name":{"value":.
constexpr size_t kValueLevels = 3;

// The text goes into the document as it stands, so it must already be complete JSON. Writing null
// for a missing text gives the key written just before it a value.
void RawOrNull(json::Writer& w, const std::optional<std::string>& raw) {
  if (raw) {
    w.Raw(*raw);
  } else {
    w.Null();
  }
}

}  // namespace

Result<std::unique_ptr<StateDescription>> NewStateDescriptionWithRedactor(
    std::shared_ptr<const schemas::Schemas> schemas, semver::Version version,
    std::shared_ptr<const redactor::Redactor> redactor) {
  // The constructor is private and open to this function as a friend; std::make_unique could not
  // reach it.
  return std::unique_ptr<StateDescription>(
      new StateDescription(std::move(schemas), std::move(version), std::move(redactor)));
}

Result<std::unique_ptr<StateDescription>> NewStateDescription(
    std::shared_ptr<const schemas::Schemas> schemas, semver::Version version) {
  auto r = redactor::NewRedactor();
  if (!r) return Fail(r.error());
  return NewStateDescriptionWithRedactor(std::move(schemas), std::move(version), std::move(*r));
}

Result<std::unique_ptr<StateDescription>> FromProtoStackState(
    const ::zvstacksagent1::StackState& state, std::shared_ptr<const schemas::Schemas> schemas,
    semver::Version version) {
  auto desc = NewStateDescription(std::move(schemas), std::move(version));
  if (!desc) return Fail(desc.error());
  // The map's key is ignored because each message carries its own, and records are filed under
  // that one. Only an output can stop the loop, since component and resource instances report
  // success even when a resource's value could not be decoded.
  for (const auto& [unused_key, msg] : state.descriptions()) {
    if (auto r = (*desc)->UpdateFromAppliedChangeDescription(msg); !r) return Fail(r.error());
  }
  return desc;
}

Result<void> StateDescription::UpdateFromAppliedChangeDescription(
    const pb::AppliedChange::ChangeDescription& msg) {
  switch (msg.description_case()) {
    case pb::AppliedChange::ChangeDescription::kComponentInstance:
      addComponentInstanceObject(msg.key(), msg.component_instance());
      return {};
    case pb::AppliedChange::ChangeDescription::kResourceInstance:
      addResourceInstanceObject(msg.key(), msg.resource_instance());
      return {};
    case pb::AppliedChange::ChangeDescription::kOutputValue:
      return addOutput(msg.key(), msg.output_value());
    // Other kinds of description, and a message with none set, succeed and change nothing.
    default:
      return {};
  }
}

void StateDescription::addComponentInstanceObject(const std::string& key,
                                                  const pb::AppliedChange::ComponentInstance& m) {
  component c{m.component_instance_addr(), m.component_addr()};
  std::unique_lock lock(mu_);
  // A later change with the same key replaces the whole record; nothing is merged.
  components_[key] = std::move(c);
}

void StateDescription::addResourceInstanceObject(const std::string& key,
                                                 const pb::AppliedChange::ResourceInstance& m) {
  // Decoding and the type lookup run before the lock; every problem stays inside the record.
  resourceInstance r;
  r.resourceMode = descriptions::GetResourceModeStringFrom(m.resource_mode());
  r.componentInstanceAddr = m.addr().component_instance_addr();
  r.resourceInstanceAddr = m.addr().resource_instance_addr();
  r.deposedKey = m.addr().deposed_key();
  r.resourceType = m.resource_type();
  r.providerAddr = m.provider_addr();
  // Stands in when no schemas were given, so the type lookup takes the same path and its failure
  // lands in the record like any other.
  static const schemas::Schemas kNoSchemas;
  const schemas::Schemas& s = schemas_ ? *schemas_ : kNoSchemas;
  auto type = s.TypeForResource(r.providerAddr, r.resourceType, r.resourceMode);
  if (!type) {
    // The value stays absent, so the document shows null for both "values" and "sensitive_values",
    // with the reason under "errors".
    r.errors.push_back(type.error());
  } else {
    // An unset protobuf field reads as a default message, so presence is tested and passed on as a
    // null pointer to tell "no value" from an empty one.
    auto v = descriptions::ValueFromProto(m.has_new_value() ? &m.new_value() : nullptr, *type);
    if (v) {
      r.value = std::move(*v);
    } else {
      r.errors.push_back(v.error());
    }
  }
  std::unique_lock lock(mu_);
  resourceInstances_[key] = std::move(r);
}

Result<void> StateDescription::addOutput(const std::string& key,
                                         const pb::AppliedChange::OutputValue& m) {
  // No schema describes an output, so its type is read from the bytes themselves. On failure the
  // function returns before the lock, and an earlier record under this key stays as it was.
  auto v = descriptions::ValueFromProto(m.has_new_value() ? &m.new_value() : nullptr,
                                        dynval::Type::Dynamic());
  if (!v) return Fail(v.error());
  output o{m.name(), std::move(*v)};
  std::unique_lock lock(mu_);
  outputs_[key] = std::move(o);
  return {};
}

void StateDescription::RemoveObjectByKey(const std::string& key) {
  // The key does not say which kind of object it names, so it is erased from all three maps under
  // one lock; erasing a key that is not there does nothing.
  std::unique_lock lock(mu_);
  components_.erase(key);
  resourceInstances_.erase(key);
  outputs_.erase(key);
}

Result<std::vector<ComponentDto>> StateDescription::GetComponentsDtoList() const {
  std::shared_lock lock(mu_);
  std::map<std::string, int64_t> counts;
  // Each record counts, deposed objects included: a resource instance with its current object and
  // one deposed object under different keys adds 2.
  for (const auto& [key, r] : resourceInstances_) counts[r.componentInstanceAddr]++;
  std::vector<ComponentDto> out;
  for (const auto& [key, c] : components_) {
    // A component instance without resource instances is still listed, with a count of 0. The list
    // follows the order of the record keys, not of the addresses as in MarshalAsJSON.
    auto it = counts.find(c.componentInstanceAddr);
    out.push_back(ComponentDto{c.componentInstanceAddr, c.componentAddr,
                               calculateCorrelator("component_instance", c.componentInstanceAddr),
                               calculateCorrelator("component", c.componentAddr),
                               it == counts.end() ? 0 : it->second});
  }
  return out;
}

// Takes no lock itself; MarshalAsJSON calls it with the shared lock held. The checks run before
// any text is made, so a failure leaves nothing half written.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>>
StateDescription::marshalValue(const descriptions::Value& v, const schemas::Schema* schema) const {
  if (v.Value.IsAbsent())
    return std::pair<std::optional<std::string>, std::optional<std::string>>{};
  // The stored value is unmarked, so marks are put on a copy here, from the paths the core sent
  // and those the schema adds. Without a schema only the core's paths count.
  std::vector<dynval::PathValueMarks> paths = v.SensitivePaths;
  if (schema != nullptr) {
    auto more = schemas::SensitivePathValueMarks(schema->block(), v.Value, {});
    paths.insert(paths.end(), more.begin(), more.end());
  }
  const dynval::Value marked = paths.empty() ? v.Value : v.Value.MarkWithPaths(paths);
  if (!marked.IsWhollyKnown()) return Fail("value should be fully known, but it is not");
  // What the document cannot carry within the JSON rules' depth is named, never written.
  if (auto fits = descriptions::CheckNesting(v.Value, kValueLevels); !fits)
    return Fail(fits.error());
  // Without a sensitive mark the redacted value writes the same JSON as the value itself.
  Result<dynval::Value> redacted = marked;
  // Redaction must come before the value is turned into text, since the plain JSON written below
  // has no place for marks.
  if (marked.HasMarkDeep(dynval::kSensitive)) {
    redactor::Path path;
    redacted = redactor::RedactDynamicValue(marked, *redactor_, path);
    if (!redacted) return Fail(Errorf("error redacting sensitive values: {}", redacted.error()));
  }
  // Taken from the marked value rather than the redacted one, so that it describes the original's
  // shape.
  auto sens_json = descriptions::SensitiveAsBoolJSON(marked);
  if (!sens_json) return Fail(Errorf("failed to marshal sensitive data: {}", sens_json.error()));
  // A null value has no text of its own but keeps its sensitivity: an unmarked null ends up as
  // "values":null beside "sensitive_values":false.
  if (redacted->IsNull()) {
    return std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt,
                                                                             *sens_json};
  }
  auto val_json = dynval::MarshalPlainJSON(*redacted);
  if (!val_json) return Fail(Errorf("failed to marshal json value: {}", val_json.error()));
  return std::pair<std::optional<std::string>, std::optional<std::string>>{*val_json, *sens_json};
}

Result<std::string> StateDescription::MarshalAsJSON() const {
  // Held to the end, because the sorted lists below hold pointers into the maps. Do not call the
  // other locking readers from here: std::shared_mutex must not be locked again by a thread that
  // already holds it.
  std::shared_lock lock(mu_);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("format_version").Int(1);
  w.Key("zorvane_version").String(zorvaneVersion_.String());

  std::vector<const component*> comps;
  for (const auto& [key, c] : components_) comps.push_back(&c);
  // Ordering by address makes the document independent of the record keys, except that equal
  // addresses keep key order.
  std::stable_sort(comps.begin(), comps.end(), [](const component* a, const component* b) {
    return a->componentInstanceAddr < b->componentInstanceAddr;
  });
  w.Key("components").BeginArray();
  for (const component* c : comps) {
    w.BeginObject();
    w.Key("address").String(c->componentInstanceAddr);
    w.Key("component_address").String(c->componentAddr);
    // The same arguments as in GetComponentsDtoList; keep the two in step so that the list and the
    // document name a component alike.
    w.Key("instance_correlator")
        .String(calculateCorrelator("component_instance", c->componentInstanceAddr));
    w.Key("component_correlator").String(calculateCorrelator("component", c->componentAddr));
    w.EndObject();
  }
  w.EndArray();

  std::vector<const resourceInstance*> ris;
  for (const auto& [key, r] : resourceInstances_) ris.push_back(&r);
  // The deposed key comes last in the comparison, so a current object, whose deposed key is empty,
  // stands before the deposed objects at the same address.
  std::stable_sort(
      ris.begin(), ris.end(), [](const resourceInstance* a, const resourceInstance* b) {
        return std::tie(a->componentInstanceAddr, a->resourceInstanceAddr, a->deposedKey) <
               std::tie(b->componentInstanceAddr, b->resourceInstanceAddr, b->deposedKey);
      });
  w.Key("resource_instances").BeginArray();
  for (const resourceInstance* r : ris) {
    // Looked up at each writing, not stored in the record. A null schema is accepted by
    // marshalValue.
    const schemas::Schema* schema =
        schemas_ ? schemas_->SchemaForResource(r->providerAddr, r->resourceType, r->resourceMode)
                 : nullptr;
    // A failure here does not end the document: both value keys become null and the message joins
    // the decoding errors kept in the record.
    auto marshalled = marshalValue(r->value, schema);
    w.BeginObject();
    w.Key("component_instance_correlator")
        .String(calculateCorrelator("component_instance", r->componentInstanceAddr));
    w.Key("component_instance_address").String(r->componentInstanceAddr);
    w.Key("address").String(r->resourceInstanceAddr);
    if (!r->deposedKey.empty()) w.Key("deposed").String(r->deposedKey);
    if (!r->resourceMode.empty()) w.Key("mode").String(r->resourceMode);
    w.Key("type").String(r->resourceType);
    w.Key("values");
    RawOrNull(w, marshalled ? marshalled->first : std::nullopt);
    w.Key("sensitive_values");
    RawOrNull(w, marshalled ? marshalled->second : std::nullopt);
    w.Key("errors").BeginArray();
    for (const Error& e : r->errors) w.String(e.Message());
    if (!marshalled) {
      w.String("failed to marshal resource values: " + marshalled.error().Message());
    }
    w.EndArray();
    w.Key("provider_name").String(r->providerAddr);
    w.EndObject();
  }
  w.EndArray();

  // Outputs are keyed by name; an output whose change carried no value has no type to write
  // and is left out.
  std::map<std::string, const output*> outs;
  for (const auto& [key, o] : outputs_) {
    // Records are keyed by change key but written by name. If two records share a name, the one
    // with the greater key wins, as it is visited last.
    if (!o.value.Value.IsAbsent()) outs[o.name] = &o;
  }
  w.Key("outputs").BeginObject();
  for (const auto& [name, o] : outs) {
    auto marshalled = marshalValue(o->value, nullptr);
    // An output has no "errors" list to carry a problem, so the first one that cannot be written
    // fails the whole document.
    if (!marshalled) {
      return Fail(Errorf("failed to marshal output value {}: {}", Quote(name), marshalled.error()));
    }
    auto type = dynval::MarshalTypeJSON(o->value.Value.Type());
    if (!type) return Fail(Errorf("failed to marshal output value type: {}", type.error()));
    // A tuple's type nests twice as deep as its value.
    if (json::TooDeepOffset(*type, json::kMaxNestingDepth - kValueLevels)) {
      return Fail(Errorf(
          "failed to marshal output value {}: its type nests deeper than the {} levels that fit "
          "at its place in the document within the JSON depth limit of {}",
          Quote(name), json::kMaxNestingDepth - kValueLevels, json::kMaxNestingDepth));
    }
    w.Key(name).BeginObject();
    w.Key("type").Raw(*type);
    w.Key("value");
    RawOrNull(w, marshalled->first);
    w.Key("sensitive_values");
    RawOrNull(w, marshalled->second);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  // The writer's calls are not checked one by one; its status is read once here, before the text
  // is handed out.
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

statedesc::ResourceSummary StateDescription::ResourceSummary() const {
  std::shared_lock lock(mu_);
  statedesc::ResourceSummary s;
  for (const auto& [key, r] : resourceInstances_) {
    // The four fields are filled by position, in the order Mode, Type, Provider, ComponentAddr.
    // All are strings, so a swapped pair would still compile. A new key starts at 0 and becomes 1.
    s.ResourceTypes[{r.resourceMode, r.resourceType, r.providerAddr, r.componentInstanceAddr}]
        .Count++;
  }
  return s;
}

std::string ResourceSummary::MarshalAsJSON() const {
  std::vector<std::pair<const ResourceSummaryResourceType*, uint64_t>> entries;
  for (const auto& [k, m] : ResourceTypes) entries.emplace_back(&k, m.Count);
  // The map is ordered by mode first, while the document lists by component address first, hence
  // the second sort. The comparison covers all four key fields, so no two entries tie and a stable
  // sort is not needed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first->ComponentAddr, a.first->Type, a.first->Provider, a.first->Mode) <
           std::tie(b.first->ComponentAddr, b.first->Type, b.first->Provider, b.first->Mode);
  });
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("zorvane_resource_summary").Int(1);
  w.Key("resource_types");
  if (entries.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& [k, count] : entries) {
      w.BeginObject();
      w.Key("provider").String(k->Provider);
      w.Key("mode").String(k->Mode);
      w.Key("type").String(k->Type);
      w.Key("component_addr").String(k->ComponentAddr);
      w.Key("count").Uint(count);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  // The function returns a plain string and has no way to report an error, so a writer failure
  // ends the process rather than passing on a broken document.
  if (auto st = w.status(); !st) {
    std::fprintf(stderr, "JSON encoding failed: %s\n", st.error().Message().c_str());
    std::abort();
  }
  return out;
}

}  // namespace zvk::stacks::statedesc
