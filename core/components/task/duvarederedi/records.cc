/*
 * Turns the response records back into JSON by walking each record's field list. WriteRecord emits
 * an object member by member and WriteValue picks the encoding from the member's type at compile
 * time, each calling the other for nested data. Errors collect in the writer, so the caller has to
 * check its status afterwards.
 */
#include "core/components/task/duvarederedi/records.h"

#include <type_traits>

namespace zvk::duvarederedi {
namespace {

template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<Nullable<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Declared ahead because WriteRecord and WriteValue call each other.
template <class T>
void WriteValue(json::Writer& w, const T& v);

template <class R>
void WriteRecord(json::Writer& w, const R& r) {
  w.BeginObject();
  record::ForEachField<R>([&](const auto& field) {
    const std::string tag = record::LookupTag(field.tags, "json").value_or("");
    const auto parts = record::SplitTagValue(tag);
    const bool omit_empty = parts.size() > 1 && parts[1] == "omitempty";
    const auto& value = field.Of(r);
    using F = std::decay_t<decltype(value)>;
    if constexpr (IsNullable<F>::value) {
      if constexpr (IsVector<std::decay_t<decltype(*value.value)>>::value) {
        // Skips key and value together, so it has to come before w.Key. An empty
        // "failed_tag_rules" with omitempty vanishes, while an absent "breakdowns" without it is
        // written as null.
        if (omit_empty && (!value.has_value() || value->empty())) return true;
      }
    }
    w.Key(parts.empty() ? std::string_view(field.name) : parts[0]);
    WriteValue(w, value);
    return true;
  });
  w.EndObject();
}

template <class T>
void WriteValue(json::Writer& w, const T& v) {
  // Types are matched exactly: an `int` or `float` member would fall through to WriteRecord and
  // fail to compile there.
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, record::RawJSON>) {
    // Re-encoded through the shared writer: compact, HTML characters escaped.
    auto doc = json::Document::ParseView(v.text);
    if (!doc) {
      w.Fail(doc.error());
      return;
    }
    if (auto r = json::Write(w, doc->root()); !r) w.Fail(r.error());
  } else if constexpr (IsNullable<T>::value) {
    if (!v.has_value()) {
      w.Null();
    } else {
      WriteValue(w, *v.value);
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else {
    WriteRecord(w, v);
  }
}

}  // namespace

// The templates above are local to this file, so a new response type needs its own overload here
// to be writable from outside.
void WriteJSON(json::Writer& w, const CostEstimationResponse& v) { WriteValue(w, v); }
void WriteJSON(json::Writer& w, const PolicyEvaluationResponse& v) { WriteValue(w, v); }
void WriteJSON(json::Writer& w, const RecommendationResponse& v) { WriteValue(w, v); }

}  // namespace zvk::duvarederedi
