// Descriptions of native record types, shared by the packages that read records field by field
// (dynamic values, JSON:API documents, ...). A record type describes itself with a static member
// function Fields() returning a tuple of Field(...) entries in declaration order; each entry holds
// the member's name, its member pointer and a tag text that the reading packages interpret,
// written as space-separated key:"value" pairs (`dynval:"name" jsonapi:"attr,name"`):
//
//   struct Deployment {
//     std::string name;
//     std::optional<std::int64_t> count;
//     static constexpr auto Fields() {
//       return std::make_tuple(Field("name", &Deployment::name, R"(dynval:"name")"),
//                              Field("count", &Deployment::count, R"(dynval:"count")"));
//     }
//   };
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zvk::record {

// The value under `key` in a tag text, or none when the key is absent or the text is malformed
// from that point on. Values may hold backslash escapes as in double-quoted string literals.
std::optional<std::string> LookupTag(std::string_view tags, std::string_view key);

// The comma-separated elements of a tag value, unchanged (blanks kept): "a,,b" gives a, "", b.
std::vector<std::string_view> SplitTagValue(std::string_view value);

// One field of record R whose member has type F.
template <class R, class F>
struct RecordField {
  using RecordType = R;
  using FieldType = F;
  std::string_view name;  // the member's own name, for messages
  F R::*member;
  std::string_view tags;

  std::optional<std::string> Tag(std::string_view key) const { return LookupTag(tags, key); }
  F& Of(R& r) const { return r.*member; }
  const F& Of(const R& r) const { return r.*member; }
};

template <class R, class F>
constexpr RecordField<R, F> Field(std::string_view name, F R::*member, std::string_view tags = {}) {
  return RecordField<R, F>{name, member, tags};
}

template <class T>
concept Record = requires {
  T::Fields();
};

namespace internal {
template <class Fn, class F>
bool CallField(Fn& fn, const F& f) {
  if constexpr (std::is_same_v<decltype(fn(f)), void>) {
    fn(f);
    return true;
  } else {
    return static_cast<bool>(fn(f));
  }
}
}  // namespace internal

// Calls fn(field) for every field of R, in declaration order. When fn returns a bool, false stops
// the walk; the result tells whether every field was visited.
template <Record R, class Fn>
bool ForEachField(Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        bool go = true;
        ((go = go && internal::CallField(fn, f)), ...);
        return go;
      },
      R::Fields());
}

// The number of fields R describes.
template <Record R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(R::Fields())>;
}

// A readable name of a native type, for messages ("std::vector<int>", "zvk::Deployment").
std::string NativeTypeName(const std::type_info& t);

}  // namespace zvk::record
