// Descriptions of native record types: for each field its name, its member pointer and a tag
// text that packages reading records interpret, written as space-separated key:"value" pairs
// (`dynval:"name" vsk:"name,block"`). A record type describes itself with a static member
// function Fields() returning a tuple of Field(...) entries in declaration order:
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

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>

namespace zvk::dynval {

// The value under `key` in a tag text, or none when the key is absent or the text is malformed
// from that point on. Values may hold backslash escapes as in double-quoted string literals.
std::optional<std::string> LookupTag(std::string_view tags, std::string_view key);

template <class R, class F>
struct RecordField {
  using RecordType = R;
  using FieldType = F;
  std::string_view name;  // the member's own name, for messages
  F R::*member;
  std::string_view tags;

  std::optional<std::string> Tag(std::string_view key) const { return LookupTag(tags, key); }
};

template <class R, class F>
constexpr RecordField<R, F> Field(std::string_view name, F R::*member, std::string_view tags = {}) {
  return RecordField<R, F>{name, member, tags};
}

template <class T>
concept Record = requires {
  T::Fields();
};

// Calls fn(field) for every field of R, in declaration order.
template <Record R, class Fn>
void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, R::Fields());
}

// A readable name of a native type, for messages ("std::vector<int>", "zvk::Deployment").
std::string NativeTypeName(const std::type_info& t);

}  // namespace zvk::dynval
