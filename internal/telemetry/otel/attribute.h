// Attributes of metrics, spans and resources: a key and a value that is a boolean, a 64-bit
// integer, a 64-bit float or a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/mvlog/value.h"

namespace zvk::otel {

using AttrValue = std::variant<bool, int64_t, double, std::string>;

struct KeyValue {
  std::string key;
  AttrValue value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};
using Attributes = std::vector<KeyValue>;

// The attribute value of any value: 64-bit signed integers (the platform integer included) as
// integers, booleans, 64-bit floats and texts as themselves, and everything else (integers of
// other widths, unsigned integers, errors, durations, absent values) as its default text form,
// "<nil>" for an absent value.
template <class T>
AttrValue ToAttrValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) == 8) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_same_v<U, double>) {
    return v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return std::string("<nil>");
  } else {
    return mvlog::Text(mvlog::Value(v));
  }
}

inline KeyValue MakeKeyValue(std::string key, AttrValue value) {
  return KeyValue{std::move(key), std::move(value)};
}

// The value's text form: "true", decimal digits, the shortest float, the text itself.
std::string AttrValueText(const AttrValue& v);

// Sorts by key and keeps the last of equal keys: the canonical form of an attribute set.
Attributes Canonical(Attributes attrs);

}  // namespace zvk::otel
