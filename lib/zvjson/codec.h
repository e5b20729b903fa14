// Reading and writing of the plan and state records.
//
// Records describe their fields with lib/record descriptors whose tag is `json:"key"` or
// `json:"key,omitempty"`. Writing follows the fields' order; a field marked omitempty is left out
// when empty (empty text, zero, false, an absent Nullable, an empty list or map, an absent free
// value); maps are written with their keys in ascending byte order (std::map order).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/record/decode.h"
#include "lib/record/record.h"
#include "lib/zvjson/free.h"

namespace zvk::zvjson {

// Options of every record decoding here: nesting is bounded by the document reader.
inline constexpr record::DecodeOptions kDecodeOptions{.max_depth = kReadLimits.max_depth + 1};

// A member that may be absent: missing and null both leave it empty (a pointer field of the
// documents' producer).
template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;

  [[nodiscard]] Result<void> DecodeJSON(json::Value v) {
    if (v.IsNull()) {
      this->reset();
      return {};
    }
    if (!this->has_value()) this->emplace();
    return record::Decode(v, **this, kDecodeOptions);
  }
};

namespace internal {

struct TagSpec {
  std::string_view key;
  bool omitempty = false;
};

// The key and options of a `json:"key,omitempty"` tag.
constexpr TagSpec ParseTag(std::string_view tags) {
  constexpr std::string_view kPrefix = "json:\"";
  std::size_t at = tags.find(kPrefix);
  if (at == std::string_view::npos) return {};
  std::string_view rest = tags.substr(at + kPrefix.size());
  rest = rest.substr(0, rest.find('"'));
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return {rest, false};
  return {rest.substr(0, comma), rest.substr(comma + 1) == "omitempty"};
}

template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<Nullable<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsNullable<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, FreeValue>) {
    return v.IsAbsent();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are always written
  }
}

}  // namespace internal

template <class T>
void Encode(Encoder& e, const T& v);

// Writes a record by its descriptors.
template <record::Record R>
void EncodeRecord(Encoder& e, const R& r) {
  json::Writer& w = e.w();
  w.BeginObject();
  record::ForEachField<R>([&](const auto& f) {
    internal::TagSpec spec = internal::ParseTag(f.tags);
    if (spec.key.empty() || spec.key == "-") return true;
    const auto& value = f.Of(r);
    if (spec.omitempty && internal::IsEmpty(value)) return true;
    w.Key(spec.key);
    Encode(e, value);
    return true;
  });
  w.EndObject();
}

template <class T>
void Encode(Encoder& e, const T& v) {
  json::Writer& w = e.w();
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (internal::IsNullable<T>::value) {
    if (v.has_value()) {
      Encode(e, *v);
    } else {
      w.Null();
    }
  } else if constexpr (internal::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& el : v) Encode(e, el);
    w.EndArray();
  } else if constexpr (internal::IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, el] : v) {
      w.Key(k);
      Encode(e, el);
    }
    w.EndObject();
  } else if constexpr (requires { v.Encode(e); }) {
    v.Encode(e);
  } else if constexpr (record::Record<T>) {
    EncodeRecord(e, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
  e.Tick();
}

// The compact JSON text of `v`, without a trailing newline.
template <class T>
[[nodiscard]] Result<std::string> Marshal(const T& v) {
  std::string out;
  Encoder e(out);
  Encode(e, v);
  if (auto st = e.Finish(); !st) return Fail(st.error());
  return out;
}

// Feeds the compact JSON text of `v` followed by one newline to `sink`, a few kilobytes at a
// time.
template <class T>
[[nodiscard]] Result<void> Stream(const T& v, const Encoder::FlushFunc& sink) {
  std::string buf;
  Encoder e(buf, sink);
  Encode(e, v);
  e.w().out().push_back('\n');
  return e.Finish();
}

}  // namespace zvk::zvjson
