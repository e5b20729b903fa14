/*
 * Copies a parsed plan or state to an Encoder record by record, letting a visitor look at and
 * change the parts on the way. walkRecord goes through the fields of a record type and offers each
 * to a `claim` callback; what the callback declines is decoded and encoded whole. The claims for
 * plans, states, values and modules take over the long lists and nested records, so that one list
 * element is decoded, visited and written before the next is read. Format versions are collected
 * during the walk and validated at its end, after the output has been written.
 */
#include "lib/zvjson/walk.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <vector>

namespace zvk::zvjson {

namespace internal {

// Uses the same FindMember lookup as walkRecord, so a member read ahead of the walk is the one
// that the walk itself will pick. A value that is not an object has no members and gives nullopt,
// which leaves the kind error to the walk.
std::optional<json::Value> MemberFor(json::Value v, std::string_view key) {
  if (!v.IsObject()) return std::nullopt;
  std::vector<record::internal::MemberSlot> members;
  for (const json::Value::Member& m : v.members()) members.push_back({m.key, m.value});
  int s = record::internal::FindMember(members, key);
  // A negative index means no match and must be ruled out before the cast to an unsigned type.
  if (s < 0) return std::nullopt;
  return members[static_cast<std::size_t>(s)].value;
}

}  // namespace internal

namespace {

// A field of the record being written: its key, whether it is left out when empty, and its
// member in the document, if any.
struct walkSlot {
  std::string_view key;
  bool omitempty = false;
  std::optional<json::Value> member;
  // Absent or null: the field keeps its empty value.
  bool Empty() const { return !member || member->IsNull(); }
};

// For example, a plan whose planned_values is a string fails with "decoding planned_values:
// expected object, got string".
Error walkKindError(std::string_view key, std::string_view expected, json::Kind got) {
  return Error(fmt::format("decoding {}: expected {}, got {}", key, expected, json::KindName(got)));
}

// Member pointers of different types cannot be compared, so the type is checked at compile time
// first. The value check is still needed: ResourceDrift and ResourceChanges have the same type and
// differ only in which member they point to. Since the result is used in a plain `if`, the claims'
// branches compile for each field of the record, which is why they name the field's type instead
// of taking it from `f`.
template <auto M, class F>
bool walkIsField(const F& f) {
  if constexpr (std::is_same_v<decltype(f.member), decltype(M)>) {
    return f.member == M;
  } else {
    return false;
  }
}

// Writes a decoded field value as the record encoder does.
template <class T>
void walkWriteField(Encoder& e, const walkSlot& slot, const T& value) {
  // Tests the decoded value, after a visitor may have changed it, so a map that a visitor empties
  // is left out too.
  if (slot.omitempty && internal::IsEmpty(value)) return;
  e.w().Key(slot.key);
  Encode(e, value);
}

// Decodes a field's member into a fresh T.
template <class T>
Result<void> walkDecodeSlot(const walkSlot& slot, T& out) {
  // Only an absent member is skipped here; a null one still goes to the record decoder.
  if (!slot.member) return {};
  return record::Decode(*slot.member, out, kDecodeOptions);
}

// Writes the record R read from the object `v` field by field, as decoding `v` into R and
// encoding it would. `claim(field, slot)` gives true when it has written the field itself.
template <record::Record R, class Claim>
Result<void> walkRecord(Encoder& e, json::Value v, Claim&& claim) {
  if (!v.IsObject()) return Fail(walkKindError("record", "object", v.kind()));
  // Gathered once for the record, since each field then searches the whole list.
  std::vector<record::internal::MemberSlot> members;
  for (const json::Value::Member& m : v.members()) members.push_back({m.key, m.value});
  json::Writer& w = e.w();
  w.BeginObject();
  // The callback can only tell ForEachField to stop, so the failure that made it stop is carried
  // out through `res`.
  Result<void> res;
  record::ForEachField<R>([&](const auto& f) {
    const internal::TagSpec spec = internal::ParseTag(f.tags);
    // Fields without a JSON key, or with the key "-", are not part of the document.
    if (spec.key.empty() || spec.key == "-") return true;
    walkSlot slot{spec.key, spec.omitempty, std::nullopt};
    int s = record::internal::FindMember(members, spec.key);
    if (s >= 0) slot.member = members[static_cast<std::size_t>(s)].value;
    // The claim comes first because it decides whether the field is decoded whole at all. It must
    // write the key and value itself, or leave both out, before giving true.
    Result<bool> claimed = claim(f, slot);
    if (!claimed) {
      res = Fail(claimed.error());
      return false;
    }
    if (*claimed) return true;
    // Starts from the empty value, so a field missing in the document is still written with its
    // default unless it is marked omitempty.
    typename std::decay_t<decltype(f)>::FieldType value{};
    res = walkDecodeSlot(slot, value);
    if (!res) return false;
    walkWriteField(e, slot, value);
    return true;
  });
  if (!res) return res;
  w.EndObject();
  e.Tick();
  return {};
}

// Turns a writer's result into a claim's answer. Success always counts as written, even when the
// writer left an empty field out, because walkRecord would otherwise handle the field a second
// time.
Result<bool> walkWritten(Result<void> r) {
  if (!r) return Fail(r.error());
  return true;
}

// A list field written one element at a time by `element(json::Value)`.
template <class Element>
Result<void> walkList(Encoder& e, const walkSlot& slot, Element&& element) {
  json::Writer& w = e.w();
  // Checked before the key is written, and before elements() is called on the member.
  if (!slot.Empty() && !slot.member->IsArray()) {
    return Fail(walkKindError(slot.key, "array", slot.member->kind()));
  }
  const bool empty =
      slot.Empty() || slot.member->elements().begin() == slot.member->elements().end();
  // An absent, null or empty list disappears with omitempty; without it the result is an empty
  // array, not null.
  if (empty && slot.omitempty) return {};
  w.Key(slot.key);
  w.BeginArray();
  if (!empty) {
    for (json::Value el : slot.member->elements()) {
      if (auto r = element(el); !r) return r;
      e.Tick();
    }
  }
  w.EndArray();
  return {};
}

// An element writer that decodes each element into a T, shows it to `visit` and writes it.
template <class T, class Visit>
auto walkDecodedElements(Encoder& e, Visit visit) {
  // The returned writer refers to `e` and keeps its own copy of `visit`, so it must not outlive
  // the encoder or what `visit` refers to.
  return [&e, visit](json::Value el) -> Result<void> {
    // A new T for each element keeps one element's members from showing up in the next and frees
    // each before the following one is read.
    T t{};
    if (auto r = record::Decode(el, t, kDecodeOptions); !r) return r;
    if (auto r = visit(t); !r) return r;
    Encode(e, t);
    return {};
  };
}

// A Nullable record field: null when empty, otherwise the object that `write(json::Value)`
// writes.
template <class Write>
Result<void> walkNullable(Encoder& e, const walkSlot& slot, Write&& write) {
  if (slot.Empty()) {
    if (!slot.omitempty) e.w().Key(slot.key).Null();
    return {};
  }
  if (!slot.member->IsObject()) return Fail(walkKindError(slot.key, "object", slot.member->kind()));
  e.w().Key(slot.key);
  return write(*slot.member);
}

// Claims the resources and child modules of one module and calls itself for each child, so the
// depth of the recursion is the depth of the module tree.
Result<void> walkModule(Encoder& e, json::Value v, WalkVisitor& visitor) {
  return walkRecord<StateModule>(e, v, [&](const auto& f, const walkSlot& slot) -> Result<bool> {
    if (walkIsField<&StateModule::Resources>(f)) {
      return walkWritten(walkList(
          e, slot, walkDecodedElements<Nullable<StateResource>>(e, [&](Nullable<StateResource>& r) {
            return visitor.Resource(r);
          })));
    }
    if (walkIsField<&StateModule::ChildModules>(f)) {
      return walkWritten(walkList(e, slot, [&](json::Value el) -> Result<void> {
        // The visitor hears of a child before anything of it is written, and can refuse a null one
        // here.
        if (auto r = visitor.ChildModule(el.IsNull()); !r) return r;
        if (el.IsNull()) {
          e.w().Null();
          return {};
        }
        return walkModule(e, el, visitor);
      }));
    }
    return false;
  });
}

Result<void> walkValues(Encoder& e, json::Value v, WalkVisitor& visitor) {
  // Looked up ahead because Outputs gets this flag whatever the order of the two fields in the
  // record.
  std::optional<json::Value> root = internal::MemberFor(v, FieldKeyOf<&StateValues::RootModule>());
  const bool has_root = root && !root->IsNull();
  return walkRecord<StateValues>(e, v, [&](const auto& f, const walkSlot& slot) -> Result<bool> {
    if (walkIsField<&StateValues::Outputs>(f)) {
      // Outputs are decoded together as one map, unlike resources, and pass through the visitor
      // before they are written.
      decltype(StateValues::Outputs) outputs;
      if (auto r = walkDecodeSlot(slot, outputs); !r) return Fail(r.error());
      if (auto r = visitor.Outputs(outputs, has_root); !r) return Fail(r.error());
      walkWriteField(e, slot, outputs);
      return true;
    }
    if (walkIsField<&StateValues::RootModule>(f)) {
      return walkWritten(
          walkNullable(e, slot, [&](json::Value m) { return walkModule(e, m, visitor); }));
    }
    return false;
  });
}

// A field whose decoded value `visit` sees before it is written.
template <class T, class Visit>
Result<bool> walkVisitedField(Encoder& e, const walkSlot& slot, Visit&& visit) {
  T value{};
  if (auto r = walkDecodeSlot(slot, value); !r) return Fail(r.error());
  if (auto r = visit(value); !r) return Fail(r.error());
  walkWriteField(e, slot, value);
  return true;
}

// A format version, kept in `out` for validation and written as it is.
Result<bool> walkFormatVersion(Encoder& e, const walkSlot& slot, std::string& out) {
  return walkVisitedField<std::string>(e, slot, [&](std::string& fv) -> Result<void> {
    out = fv;
    return {};
  });
}

// A Nullable<StateValues> field.
Result<bool> walkValuesField(Encoder& e, const walkSlot& slot, WalkVisitor& visitor) {
  return walkWritten(
      walkNullable(e, slot, [&](json::Value m) { return walkValues(e, m, visitor); }));
}

// Serves both a whole state document and the prior state inside a plan, so a nested state has its
// own format version validated as well.
Result<void> walkStateRecord(Encoder& e, json::Value v, WalkVisitor& visitor) {
  State head;  // the members that validation reads
  auto res = walkRecord<State>(e, v, [&](const auto& f, const walkSlot& slot) -> Result<bool> {
    if (walkIsField<&State::FormatVersion>(f)) {
      return walkFormatVersion(e, slot, head.FormatVersion);
    }
    if (walkIsField<&State::Values>(f)) return walkValuesField(e, slot, visitor);
    return false;
  });
  if (!res) return res;
  return head.Validate();
}

}  // namespace

Result<void> WalkState(const std::shared_ptr<const json::Document>& doc, Encoder& e,
                       WalkVisitor& visitor) {
  // Makes the document the current one while the walk decodes; types that keep a view of it, such
  // as LazyList, fetch it through CurrentDocument.
  internal::DocumentScope scope(doc);
  return walkStateRecord(e, doc->root(), visitor);
}

Result<void> WalkPlan(const std::shared_ptr<const json::Document>& doc, Encoder& e,
                      WalkVisitor& visitor) {
  internal::DocumentScope scope(doc);
  const json::Value root = doc->root();
  // The variables need the configuration, which comes later in the document.
  Nullable<zvjson::Config> config;
  if (auto r = DecodeMember<&Plan::Config>(root, config); !r) return r;
  Plan head;  // the members that validation reads
  // Makes the element writer for both lists of resource changes; `drift` only tells the visitor
  // which list an element comes from.
  auto changes = [&](bool drift) {
    return walkDecodedElements<Nullable<ResourceChange>>(
        e, [&visitor, drift](Nullable<ResourceChange>& rc) {
          return visitor.ResourceChange(rc, drift);
        });
  };
  auto res = walkRecord<Plan>(e, root, [&](const auto& f, const walkSlot& slot) -> Result<bool> {
    if (walkIsField<&Plan::FormatVersion>(f)) {
      return walkFormatVersion(e, slot, head.FormatVersion);
    }
    if (walkIsField<&Plan::Variables>(f)) {
      return walkVisitedField<decltype(Plan::Variables)>(
          e, slot, [&](auto& vars) { return visitor.Variables(vars, config); });
    }
    if (walkIsField<&Plan::PlannedValues>(f)) return walkValuesField(e, slot, visitor);
    if (walkIsField<&Plan::ResourceDrift>(f)) return walkWritten(walkList(e, slot, changes(true)));
    if (walkIsField<&Plan::ResourceChanges>(f))
      return walkWritten(walkList(e, slot, changes(false)));
    if (walkIsField<&Plan::DeferredChanges>(f)) {
      return walkWritten(walkList(e, slot,
                                  walkDecodedElements<Nullable<DeferredResourceChange>>(
                                      e, [&](Nullable<DeferredResourceChange>& dc) {
                                        return visitor.DeferredChange(dc);
                                      })));
    }
    if (walkIsField<&Plan::OutputChanges>(f)) {
      return walkVisitedField<decltype(Plan::OutputChanges)>(
          e, slot, [&](auto& changes_) { return visitor.OutputChanges(changes_); });
    }
    if (walkIsField<&Plan::PriorState>(f)) {
      return walkWritten(
          walkNullable(e, slot, [&](json::Value m) { return walkStateRecord(e, m, visitor); }));
    }
    if (walkIsField<&Plan::Config>(f)) {
      // Uses the configuration decoded before the walk instead of decoding it again. The visitor
      // may change it here, and the changed value is what gets written.
      if (auto r = visitor.Configuration(config); !r) return Fail(r.error());
      walkWriteField(e, slot, config);
      return true;
    }
    if (walkIsField<&Plan::ActionInvocations>(f)) {
      return walkWritten(walkList(
          e, slot,
          walkDecodedElements<Nullable<ActionInvocation>>(
              e, [&](Nullable<ActionInvocation>& ai) { return visitor.ActionInvocation(ai); })));
    }
    return false;
  });
  // A failed walk returns before validation, so a document with two faults may report another one
  // than Unmarshal would.
  if (!res) return res;
  return head.Validate();
}

}  // namespace zvk::zvjson
