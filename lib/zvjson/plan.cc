/*
 * Decodes parsed JSON documents into the records of plan.h and checks the format versions they
 * carry. Each Read overload runs DecodeRoot first; the plan, state and provider-schema overloads
 * then call Validate, which looks at the FormatVersion that decoding filled in, so the order can't
 * be swapped. Actions and Expression have codecs written by hand, because one is a list with its
 * own type and the other changes shape between a JSON array and an object.
 */
#include "lib/zvjson/plan.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"
#include "lib/version/version.h"

namespace zvk::zvjson {

namespace {

// Length and order both count: {"delete", "create"} matches DestroyBeforeCreate but neither Delete
// nor CreateBeforeDestroy.
bool Is(const Actions& a, std::initializer_list<std::string_view> want) {
  return std::equal(a.begin(), a.end(), want.begin(), want.end());
}

// The format-version checks shared by the plan, state and provider-schema documents. `what`
// names the document in the missing-version text, `kind` in the unsupported-version text.
Result<void> ValidateFormatVersion(std::string_view format_version, std::string_view constraints,
                                   std::string_view what, std::string_view kind) {
  // A document without the key leaves the field empty, so this test gives a clearer error than
  // parsing an empty version would.
  if (format_version.empty()) {
    return Fail(fmt::format("unexpected {}, format version is missing", what));
  }
  auto cs = version::NewConstraint(constraints);
  if (!cs) return Fail(Errorf("invalid version constraint: {}", cs.error()));
  auto v = version::NewVersion(format_version);
  if (!v) return Fail(Errorf("invalid format version {}: {}", Quote(format_version), v.error()));
  // With ">= 0.1, < 2.0", version 1.2 passes and 2.0 is refused by the upper bound.
  if (!cs->Check(*v)) {
    return Fail(fmt::format("unsupported {} format version: {} does not satisfy {}", kind,
                            Quote(v->String()), Quote(cs->String())));
  }
  return {};
}

template <class T>
Result<void> DecodeRoot(const std::shared_ptr<const json::Document>& doc, T& out) {
  // The scope must stay alive across the Decode call, so it is a named local that ends only on
  // return.
  internal::DocumentScope scope(doc);
  return record::Decode(doc->root(), out, kDecodeOptions);
}

}  // namespace

bool Actions::NoOp() const { return Is(*this, {"no-op"}); }
bool Actions::Create() const { return Is(*this, {"create"}); }
bool Actions::Read() const { return Is(*this, {"read"}); }
bool Actions::Update() const { return Is(*this, {"update"}); }
bool Actions::Delete() const { return Is(*this, {"delete"}); }
bool Actions::DestroyBeforeCreate() const { return Is(*this, {"delete", "create"}); }
bool Actions::CreateBeforeDestroy() const { return Is(*this, {"create", "delete"}); }
bool Actions::Replace() const { return DestroyBeforeCreate() || CreateBeforeDestroy(); }
bool Actions::Forget() const { return Is(*this, {"forget"}); }

void Actions::Encode(Encoder& e) const {
  // The cast to the base vector selects the plain string-list encoding instead of coming back to
  // this type's own Encode.
  zvjson::Encode(e, static_cast<const std::vector<std::string>&>(*this));
}

Result<void> Actions::DecodeJSON(json::Value v) {
  return record::Decode(v, static_cast<std::vector<std::string>&>(*this), kDecodeOptions);
}

void Expression::Encode(Encoder& e) const {
  const zvjson::ExpressionData& d = ExpressionData;
  // Nested blocks win: when there are any, the constant and the references are not written.
  if (!d.NestedBlocks.empty()) {
    zvjson::Encode(e, d.NestedBlocks);
    return;
  }
  if (d.ConstantValue.IsUnknownConstant()) {
    // The unknown constant is a marker held in memory, so a copy with only the references is
    // encoded and ConstantValue stays at its default.
    zvjson::ExpressionData refs_only;
    refs_only.References = d.References;
    zvjson::Encode(e, refs_only);
    return;
  }
  zvjson::Encode(e, d);
}

Result<void> Expression::DecodeJSON(json::Value v) {
  // Clears what an earlier decode left, so blocks and constants from two inputs can't mix.
  ExpressionData = {};
  if (v.IsArray()) {
    // An empty array keeps this true and is read as an empty block list; one element such as a
    // string clears it, and the value goes to the ordinary record decode below.
    bool all_objects = true;
    for (json::Value el : v.elements()) all_objects = all_objects && (el.IsObject() || el.IsNull());
    if (all_objects) {
      return record::Decode(v, ExpressionData.NestedBlocks, kDecodeOptions);
    }
  }
  if (auto r = record::Decode(v, ExpressionData, kDecodeOptions); !r) return r;
  // Must follow the decode, since it tests the references just read and replaces whatever constant
  // came with them.
  if (!ExpressionData.References.empty()) {
    ExpressionData.ConstantValue = FreeValue::UnknownConstant();
  }
  return {};
}

Result<void> State::Validate() const {
  return ValidateFormatVersion(FormatVersion, StateFormatVersionConstraints, "state input",
                               "state");
}

Result<void> Plan::Validate() const {
  return ValidateFormatVersion(FormatVersion, PlanFormatVersionConstraints, "plan input", "plan");
}

Result<void> ProviderSchemas::Validate() const {
  return ValidateFormatVersion(FormatVersion, ProviderSchemasFormatVersionConstraints,
                               "provider schema data", "provider schema");
}

namespace internal {

Result<void> Read(std::shared_ptr<const json::Document> doc, Plan& out) {
  if (auto r = DecodeRoot(doc, out); !r) return r;
  // The prior state is checked as it is met, before the plan itself.
  if (out.PriorState) {
    // A failure here is worded for a state and ends the read, even if the plan's own version is
    // acceptable.
    if (auto r = out.PriorState->Validate(); !r) return r;
  }
  return out.Validate();
}

Result<void> Read(std::shared_ptr<const json::Document> doc, State& out) {
  if (auto r = DecodeRoot(doc, out); !r) return r;
  return out.Validate();
}

Result<void> Read(std::shared_ptr<const json::Document> doc, ProviderSchemas& out) {
  if (auto r = DecodeRoot(doc, out); !r) return r;
  return out.Validate();
}

Result<void> Read(std::shared_ptr<const json::Document> doc, Config& out) {
  // Config has no format version field, so a successful decode is the whole result.
  return DecodeRoot(doc, out);
}

Result<void> Read(std::shared_ptr<const json::Document> doc, VersionOutput& out) {
  return DecodeRoot(doc, out);
}

}  // namespace internal

}  // namespace zvk::zvjson
