// Decoding of JSON objects into records described by Fields() (record.h).
//
// Each field takes the member named by its tag (`json:"name"` by default; "-" leaves the field
// out) or, without a tag, by the field's own name: a member with exactly that name, else the
// first member whose name equals it without regard to letter case. Members that no field takes
// are ignored, or refused at any depth when DecodeOptions::reject_unknown is set.
//
// Values are not converted between JSON kinds, except that a number fills an integer field when
// it denotes an exact integer within the field's range ("3", "3.0" and "3e0" alike). A null
// leaves a field as it was. A std::optional field tells an absent member (no value) from a
// present one, even an empty one (null, "", [], {}). Supported field types: bool, integers,
// floating point, std::string, std::optional, std::vector, std::map and std::unordered_map with
// string keys, nested records, and RawJSON for a member kept as its JSON text. A type with a
// member `Result<void> DecodeJSON(json::Value)` decodes itself (see SelfDecoding); it sees nulls
// too.
//
// Errors name the member's path and the type expected, never the value (records carry tokens
// and keys). After an error the target may be partly filled.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/record/record.h"

namespace zvk::record {

struct DecodeOptions {
  // Refuse members that the record does not define, in nested records too.
  bool reject_unknown = false;
  // The tag whose value names a field's member.
  std::string_view tag = "json";
  // Records, lists and maps open at once.
  std::size_t max_depth = 64;
};

// Whether a JSON member name matches a field's name as the decoder matches them: ASCII letters
// without regard to case, and the Kelvin sign and the long s as "k" and "s".
bool EqualFold(std::string_view a, std::string_view b);

// A member kept as its JSON text, exactly as written.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// A type that reads itself from a JSON value, null included.
template <class T>
concept SelfDecoding = requires(T& t, json::Value v) {
  { t.DecodeJSON(v) } -> std::same_as<Result<void>>;
};

namespace internal {

// Where a value sits, for messages: a chain of frames on the decoder's stack.
struct PathFrame {
  const PathFrame* parent;
  std::string_view key;  // a member's name, when not an element
  std::size_t index;     // an element's position
  enum class Step : std::uint8_t { kField, kElement, kEntry } step;
};

Error KindError(const PathFrame* path, std::string_view expected, json::Kind got);
Error NumberError(const PathFrame* path, std::string_view expected, std::string_view why);
Error UnknownKeyError(const PathFrame* path, std::string_view key);
Error DepthError(const PathFrame* path, std::size_t max_depth);

// The sign and magnitude of the integer that a JSON number's text denotes.
struct IntegerText {
  enum class Status : std::uint8_t { kOk, kFraction, kRange } status;
  bool negative;
  std::uint64_t magnitude;
};
IntegerText ParseIntegerText(std::string_view text);
// A JSON number's text as a double or float; false when its magnitude is too large.
bool ParseFloating(std::string_view text, double& out);
bool ParseFloating(std::string_view text, float& out);

// The member a field takes: exact name first, then without regard to letter case; -1 if none.
struct MemberSlot {
  std::string_view key;
  json::Value value;
  bool used = false;
};
int FindMember(std::vector<MemberSlot>& members, std::string_view name);
// A field's member name from its tags, or none when the tag leaves the field out.
std::optional<std::string> FieldKey(std::string_view tags, std::string_view tag,
                                    std::string_view field_name);
std::string IntegerName(bool is_signed, std::size_t bits);

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
std::string ExpectedName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return IntegerName(std::is_signed_v<T>, sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    return ExpectedName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

class Decoder {
 public:
  explicit Decoder(const DecodeOptions& opts) : opts_(opts) {}

  template <class T>
  Result<void> Into(json::Value v, T& out, const PathFrame* path, std::size_t depth) {
    if constexpr (SelfDecoding<T>) {
      return out.DecodeJSON(v);
    } else if constexpr (std::is_same_v<T, RawJSON>) {
      out.text.assign(v.Raw());
      return {};
    } else if constexpr (IsOptional<T>::value) {
      if (!out) out.emplace();
      return Into(v, *out, path, depth);
    } else {
      if (v.IsNull()) return {};
      if constexpr (std::is_same_v<T, bool>) {
        if (!v.IsBool()) return Fail(KindError(path, ExpectedName<T>(), v.kind()));
        out = v.AsBool();
        return {};
      } else if constexpr (std::is_integral_v<T>) {
        return IntoInteger(v, out, path);
      } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.IsNumber()) return Fail(KindError(path, ExpectedName<T>(), v.kind()));
        if (!ParseFloating(v.NumberText(), out)) {
          return Fail(NumberError(path, ExpectedName<T>(), "out of range"));
        }
        return {};
      } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.IsString()) return Fail(KindError(path, ExpectedName<T>(), v.kind()));
        out.assign(v.AsString());
        return {};
      } else if constexpr (IsVector<T>::value) {
        if (!v.IsArray()) return Fail(KindError(path, ExpectedName<T>(), v.kind()));
        if (depth >= opts_.max_depth) return Fail(DepthError(path, opts_.max_depth));
        out.clear();
        std::size_t i = 0;
        for (json::Value e : v.elements()) {
          PathFrame frame{path, {}, i++, PathFrame::Step::kElement};
          if (auto r = Into(e, out.emplace_back(), &frame, depth + 1); !r) return r;
        }
        return {};
      } else if constexpr (IsStringMap<T>::value) {
        if (!v.IsObject()) return Fail(KindError(path, ExpectedName<T>(), v.kind()));
        if (depth >= opts_.max_depth) return Fail(DepthError(path, opts_.max_depth));
        for (const json::Value::Member& m : v.members()) {
          PathFrame frame{path, m.key, 0, PathFrame::Step::kEntry};
          if (auto r = Into(m.value, out[std::string(m.key)], &frame, depth + 1); !r) return r;
        }
        return {};
      } else if constexpr (Record<T>) {
        return IntoRecord(v, out, path, depth);
      } else {
        static_assert(sizeof(T) == 0, "record decoding does not support this field type");
      }
    }
  }

 private:
  template <class T>
  Result<void> IntoInteger(json::Value v, T& out, const PathFrame* path) {
    if (!v.IsNumber()) return Fail(KindError(path, ExpectedName<T>(), v.kind()));
    IntegerText n = ParseIntegerText(v.NumberText());
    if (n.status == IntegerText::Status::kFraction) {
      return Fail(NumberError(path, ExpectedName<T>(), "not an integer"));
    }
    using U = std::make_unsigned_t<T>;
    auto max = static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<T>::max()));
    bool fits = n.status == IntegerText::Status::kOk &&
                (n.negative ? (std::is_signed_v<T> ? n.magnitude <= max + 1 : n.magnitude == 0)
                            : n.magnitude <= max);
    if (!fits) return Fail(NumberError(path, ExpectedName<T>(), "out of range"));
    if (n.negative) {
      // Two's complement negation in the unsigned type gives the value without overflow.
      out = static_cast<T>(static_cast<U>(0) - static_cast<U>(n.magnitude));
    } else {
      out = static_cast<T>(n.magnitude);
    }
    return {};
  }

  template <class R>
  Result<void> IntoRecord(json::Value v, R& out, const PathFrame* path, std::size_t depth) {
    if (!v.IsObject()) return Fail(KindError(path, "object", v.kind()));
    if (depth >= opts_.max_depth) return Fail(DepthError(path, opts_.max_depth));
    std::vector<MemberSlot> members;
    members.reserve(v.size());
    for (const json::Value::Member& m : v.members()) members.push_back({m.key, m.value});

    // Match every field to its member first, so that an unknown member is reported before any
    // value is decoded.
    constexpr std::size_t kFields = FieldCount<R>();
    std::array<int, kFields> slot{};
    std::size_t f = 0;
    ForEachField<R>([&](const auto& field) {
      std::optional<std::string> key = FieldKey(field.tags, opts_.tag, field.name);
      slot[f++] = key ? FindMember(members, *key) : -1;
    });
    if (opts_.reject_unknown) {
      for (const MemberSlot& m : members) {
        if (!m.used) return Fail(UnknownKeyError(path, m.key));
      }
    }
    Result<void> res;
    f = 0;
    ForEachField<R>([&](const auto& field) {
      int s = slot[f++];
      if (s < 0) return true;
      PathFrame frame{path, members[s].key, 0, PathFrame::Step::kField};
      res = Into(members[s].value, field.Of(out), &frame, depth + 1);
      return res.has_value();
    });
    return res;
  }

  const DecodeOptions& opts_;
};

}  // namespace internal

// Decodes `v` into `out` (a record, or any supported field type).
template <class T>
[[nodiscard]] Result<void> Decode(json::Value v, T& out, const DecodeOptions& opts = {}) {
  internal::Decoder d(opts);
  return d.Into(v, out, nullptr, 0);
}

// Parses one JSON text within `limits` and decodes it into `out`.
template <class T>
[[nodiscard]] Result<void> DecodeText(std::string_view text, T& out, const DecodeOptions& opts = {},
                                      json::ReadLimits limits = {}) {
  auto doc = json::Document::ParseView(text, limits);
  if (!doc) return Fail(doc.error());
  return Decode(doc->root(), out, opts);
}

namespace internal {
// `v` through the shared writer, read back as an exact document.
Result<json::Document> FromNlohmann(const nlohmann::json& v);
}  // namespace internal

// Decodes a value already held as nlohmann::json.
template <class T>
[[nodiscard]] Result<void> Decode(const nlohmann::json& v, T& out, const DecodeOptions& opts = {}) {
  auto doc = internal::FromNlohmann(v);
  if (!doc) return Fail(doc.error());
  return Decode(doc->root(), out, opts);
}

}  // namespace zvk::record
