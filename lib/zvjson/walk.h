// Writing plan and state documents straight from their parsed text, one list element at a time.
//
// Reading a large plan into its records and writing them again holds every record and every
// changed value at once, next to the document and the output. WalkPlan and WalkState write the
// same bytes as Unmarshal followed by Encode, but decode only one element of the long lists
// (resources, resource changes and drift, deferred changes, action invocations, child modules)
// at a time and write it before reading the next. A visitor sees each part before it is written
// and may change it, which is how sanitization rewrites a document without holding it whole.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/zvjson/codec.h"
#include "lib/zvjson/plan.h"

namespace zvk::zvjson {

// Sees the parts of a document as WalkPlan and WalkState read them, before they are written. A
// failure stops the walk and is its result.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // A plan's variables, with its configuration (read ahead of its place in the document).
  [[nodiscard]] virtual Result<void> Variables(std::map<std::string, Nullable<PlanVariable>>&,
                                               const Nullable<zvjson::Config>&) {
    return {};
  }
  // The outputs of present state values (planned values, prior state, a state's values), and
  // whether they have a root module.
  [[nodiscard]] virtual Result<void> Outputs(std::map<std::string, Nullable<StateOutput>>&,
                                             bool /*has_root_module*/) {
    return {};
  }
  // Each resource of every module, null ones included.
  [[nodiscard]] virtual Result<void> Resource(Nullable<StateResource>&) { return {}; }
  // Each child module; `null` tells a null element.
  [[nodiscard]] virtual Result<void> ChildModule(bool /*null*/) { return {}; }
  // Each element of a plan's resource drift (`drift`) or resource changes.
  [[nodiscard]] virtual Result<void> ResourceChange(Nullable<zvjson::ResourceChange>&,
                                                    bool /*drift*/) {
    return {};
  }
  [[nodiscard]] virtual Result<void> DeferredChange(Nullable<DeferredResourceChange>&) {
    return {};
  }
  [[nodiscard]] virtual Result<void> OutputChanges(std::map<std::string, Nullable<Change>>&) {
    return {};
  }
  [[nodiscard]] virtual Result<void> Configuration(Nullable<zvjson::Config>&) { return {}; }
  [[nodiscard]] virtual Result<void> ActionInvocation(Nullable<zvjson::ActionInvocation>&) {
    return {};
  }
};

// Writes the plan in `doc` as Unmarshal into a Plan (validation included) and Encode would,
// changed by `visitor`. It fails wherever Unmarshal would fail, though not always with the same
// message, and the output is then incomplete.
[[nodiscard]] Result<void> WalkPlan(const std::shared_ptr<const json::Document>& doc, Encoder& e,
                                    WalkVisitor& visitor);
// The same for a state document.
[[nodiscard]] Result<void> WalkState(const std::shared_ptr<const json::Document>& doc, Encoder& e,
                                     WalkVisitor& visitor);

namespace internal {
template <class R, class F>
R RecordOf(F R::*);
// The member of the object `v` that the record decoder gives to the field keyed `key`.
std::optional<json::Value> MemberFor(json::Value v, std::string_view key);
}  // namespace internal

// The JSON key of a record field, given by its member pointer (&Plan::ResourceChanges).
template <auto M>
std::string_view FieldKeyOf() {
  using R = decltype(internal::RecordOf(M));
  std::string_view key;
  record::ForEachField<R>([&](const auto& f) {
    if constexpr (std::is_same_v<decltype(f.member), decltype(M)>) {
      if (f.member == M) key = internal::ParseTag(f.tags).key;
    }
  });
  return key;
}

// Decodes into `out` the member of the object `v` that reading `v` as M's record would give to
// the field M; `out` stays as it is when there is none. `out` may be of another type than the
// field (a LazyList for a list of records).
template <auto M, class T>
[[nodiscard]] Result<void> DecodeMember(json::Value v, T& out) {
  std::optional<json::Value> m = internal::MemberFor(v, FieldKeyOf<M>());
  if (!m) return {};
  return record::Decode(*m, out, kDecodeOptions);
}

// A JSON array kept as a view of its document and decoded one element at a time; empty when
// absent or null. A record field of this type holds a long list without decoding it.
template <class T>
class LazyList {
 public:
  bool empty() const { return !doc_ || v_.elements().begin() == v_.elements().end(); }

  // Decodes each element into a fresh T and calls fn(T&), which returns Result<void>; the first
  // failure stops the walk.
  template <class F>
  [[nodiscard]] Result<void> ForEach(F&& fn) const {
    if (!doc_) return {};
    internal::DocumentScope scope(doc_);
    for (json::Value el : v_.elements()) {
      T t{};
      if (auto r = record::Decode(el, t, kDecodeOptions); !r) return r;
      if (auto r = fn(t); !r) return r;
    }
    return {};
  }

  [[nodiscard]] Result<void> DecodeJSON(json::Value v) {
    if (v.IsNull()) return {};
    if (!v.IsArray()) return Fail("expected array, got " + std::string(json::KindName(v.kind())));
    doc_ = internal::CurrentDocument();
    v_ = v;
    return {};
  }

 private:
  std::shared_ptr<const json::Document> doc_;
  json::Value v_;
};

}  // namespace zvk::zvjson
